#pragma once
// Adds or removes an application in the user's login items.

#include <string>

#include "Platform/LoginItems.h"

namespace sentrel {

// url: the file URL of an application bundle ("file:///Applications/...").
bool toggleLoginItem(const std::string& url, bool add);
// The same on a given list (the user's own in the overload above).
bool toggleLoginItem(platform::LoginItemList& list, const std::string& url, bool add);

}  // namespace sentrel
