/*
 * Keeps one process-wide site address behind a mutex; readers get their own copy, so a later
 * change cannot disturb them.
 */
#include "Shared/SiteURL.h"

#include <mutex>

#include "Shared/BuildSettings.h"

namespace sentrel {

namespace {

std::mutex gSiteMutex;
std::string gSite = settings::kSiteURL;

}  // namespace

void setSiteURL(const std::string& url) {
    std::lock_guard<std::mutex> lock(gSiteMutex);
    gSite = url;
}

std::string siteURL() {
    std::lock_guard<std::mutex> lock(gSiteMutex);
    return gSite;
}

}  // namespace sentrel
