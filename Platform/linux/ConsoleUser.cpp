#include "Platform/ConsoleUser.h"

#include <errno.h>
#include <systemd/sd-login.h>
#include <unistd.h>

#include <cstdlib>

#include "Platform/Users.h"

namespace platform {

namespace {

// Takes ownership of a string sd-login allocated.
std::optional<std::string> adopt(char* text) {
    if (!text) return std::nullopt;
    std::string value(text);
    std::free(text);
    return value;
}

std::optional<std::string> sessionField(int (*get)(const char*, char**),
                                        const std::string& session) {
    char* text = nullptr;
    if (get(session.c_str(), &text) < 0) return std::nullopt;
    return adopt(text);
}

struct Active {
    bool storeOpened = false;
    std::optional<std::string> session;
    uid_t uid = 0;
};

Active activeSeatSession() {
    Active active;
    char* session = nullptr;
    uid_t uid = 0;
    int r = sd_seat_get_active("seat0", &session, &uid);
    if (r < 0) {
        // The store is there when logind keeps its state, even with nobody active on seat0.
        active.storeOpened = ::access("/run/systemd/seats", F_OK) == 0;
        return active;
    }
    active.storeOpened = true;
    active.session = adopt(session);
    active.uid = uid;
    return active;
}

}  // namespace

ConsoleUser consoleUser() {
    ConsoleUser result;
    Active active = activeSeatSession();
    result.storeOpened = active.storeOpened;
    if (!active.session) return result;
    // A greeter or lock screen session on the seat is nobody's desktop.
    if (sessionField(sd_session_get_class, *active.session).value_or("") != "user") {
        return result;
    }
    auto account = accountForUid(active.uid);
    if (!account) return result;  // without the account there is no group to report
    result.user = account->name;
    result.uid = account->uid;
    result.gid = account->gid;
    return result;
}

std::optional<ConsoleSession> activeConsoleSession() {
    Active active = activeSeatSession();
    if (!active.session) return std::nullopt;
    ConsoleSession session;
    session.id = *active.session;
    session.uid = active.uid;
    session.type = sessionField(sd_session_get_type, session.id).value_or("");
    session.display = sessionField(sd_session_get_display, session.id);
    if (session.display && session.display->empty()) session.display.reset();
    return session;
}

}  // namespace platform
