/*
 * Counts, for each creator process, the direct children of the registry's root domain. The walk
 * takes the root, lists its children and reads each one's creator text, from which the process id
 * is parsed; a child without a usable id is left out. Scope guards give the handles back to the
 * registry on every way out. The failure logger is separate and keeps its own state.
 */
#include "SentrelXPC/UserClients.h"

#include <string>
#include <vector>

#include <syslog.h>

#include "SentrelXPC/ToolText.h"
#include "Shared/Logging.h"

namespace sentrel {

namespace {

// Releases a handle when the scope ends, whichever way it ends.
class HandleGuard {
  public:
    HandleGuard(platform::Registry& registry, platform::RegistryHandle handle)
        : registry_(registry), handle_(handle) {}
    ~HandleGuard() { reset(); }
    HandleGuard(const HandleGuard&) = delete;
    HandleGuard& operator=(const HandleGuard&) = delete;
    // Zeroing the handle makes a second call harmless, so the destructor releases nothing after an
    // explicit reset.
    void reset() {
        if (handle_ != 0) registry_.release(handle_);
        handle_ = 0;
    }

  private:
    platform::Registry& registry_;
    platform::RegistryHandle handle_;
};

}  // namespace

std::optional<pid_t> parseCreatorText(std::string_view text) {
    // "pid 812, coreaudiod" gives "pid", "812", "" and "coreaudiod": the comma and the space after
    // it enclose an empty field, which counts towards the four.
    const std::vector<std::string_view> fields = splitFields(text, " ,");
    if (fields.size() < 4) return std::nullopt;
    const pid_t pid = lenientInt32(fields[1]);
    if (pid == 0) return std::nullopt;
    return pid;
}

CountTable enumDomainUserClients(platform::Registry& registry) {
    CountTable table;
    const platform::RegistryHandle root = registry.rootDomain();
    if (root == 0) return table;
    HandleGuard rootGuard(registry, root);

    std::optional<std::vector<platform::RegistryHandle>> children = registry.children(root);
    if (!children) return table;

    // Children still to be visited are released too if a read throws part-way.
    std::size_t next = 0;
    struct Rest {
        platform::Registry& registry;
        const std::vector<platform::RegistryHandle>& all;
        const std::size_t& next;
        ~Rest() {
            for (std::size_t i = next; i < all.size(); ++i)
                if (all[i] != 0) registry.release(all[i]);
        }
    } rest{registry, *children, next};

    while (next < children->size()) {
        HandleGuard child(registry, (*children)[next]);
        const platform::RegistryHandle handle = (*children)[next];
        // Moved on before the read that may throw: this child now belongs to its guard and Rest
        // starts at the one after, so no handle is released twice.
        ++next;
        if (handle == 0) continue;
        const std::optional<std::string> creator = registry.creatorText(handle);
        child.reset();
        if (!creator) continue;
        if (const std::optional<pid_t> pid = parseCreatorText(*creator)) ++table[*pid];
    }
    return table;
}

std::function<void(const std::string&)> soundServerFailureLog() {
    // An empty message also replaces the remembered one, so the same failure is logged again after
    // a recovery.
    return [last = std::string()](const std::string& message) mutable {
        if (message == last) return;
        last = message;
        if (!message.empty())
            logMsg(LOG_ERR, "failed to ask the sound server for its capture streams: " + message);
    };
}

}  // namespace sentrel
