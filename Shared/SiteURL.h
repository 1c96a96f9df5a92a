#pragma once
// The maker's site, asked for by the update check, the info window and the crash reports.
// Apart from the update check so that programs without downloads do not load the download
// library.

#include <string>

namespace sentrel {

// The maker's site, by default the build setting; the update check takes plain HTTP only
// for loopback.
void setSiteURL(const std::string& url);
std::string siteURL();

}  // namespace sentrel
