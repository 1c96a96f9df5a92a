#pragma once
// Adds or removes an application in the user's login items.

#include <string>

namespace sentrel {

// url: the file URL of an application bundle ("file:///Applications/...").
bool toggleLoginItem(const std::string& url, bool add);

}  // namespace sentrel
