#pragma once
// Where the service finds the programs it runs as root: the agent bundle's Contents/Helpers,
// next to the folder that holds the service bundle, and only while root alone can change them.

#include <string>

namespace sentrel {

// The helper's path; empty (and the reason logged) when there is no service bundle or when
// the helper, or a folder above it, is not root's alone.
std::string helperProgramPath(const char* name);

}  // namespace sentrel
