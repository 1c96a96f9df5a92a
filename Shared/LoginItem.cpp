/*
 * Adding appends one entry; removing walks a snapshot of the list and drops the entries that
 * resolve to the given URL.
 */
#include "Shared/LoginItem.h"

#include <syslog.h>

#include "Shared/Format.h"
#include "Shared/Logging.h"

namespace sentrel {

bool toggleLoginItem(const std::string& url, bool add) {
    platform::LoginItemList list;
    return toggleLoginItem(list, url, add);
}

bool toggleLoginItem(platform::LoginItemList& list, const std::string& url, bool add) {
    if (add) {
        if (list.insertLast(url)) return true;
        logMsg(LOG_ERR, "failed to add login item");
        return false;
    }

    bool removed = false;
    for (const auto& item : list.snapshot()) {
        // Entries that are not ours or whose bundle is gone do not resolve and stay.
        auto resolved = list.resolve(item);
        // Compared as exact text, so a differing trailing slash leaves the entry in place.
        if (!resolved || *resolved != url) continue;
        if (!list.remove(item)) {
            logMsg(LOG_ERR, "failed to remove login item");
            break;
        }
        logMsg(LOG_DEBUG, sformat("removed loginItem: %@", url));
        removed = true;
    }
    // True once one entry went, even if a later removal failed; false without a log line when none
    // matched.
    return removed;
}

}  // namespace sentrel
