/*
 * Finds the process behind the active X window by reading two properties: the active window from
 * the root, then the process id from that window. sessionDisplayAccess turns a console session
 * into a display name, an authority file and its owner; frontmostProcess uses that, or the
 * environment's display, for a connection that lasts one query. Failures end in 0, meaning no
 * known process. Error handlers and authorization are shared by the whole process, so one lock is
 * held from setting them to putting them back.
 */
#include "Platform/Frontmost.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <sys/auxv.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <mutex>
#include <vector>

#include "Platform/ConsoleUser.h"
#include "Platform/SessionDisplay.h"
#include "Platform/Users.h"

namespace platform {

namespace {

// Xlib's error handlers and its authorization setting are process-wide.
std::mutex gXlibMutex;

// Xlib's default handler ends the process. The active window may vanish between the two property
// reads, and that must only make the second read fail.
int ignoreError(Display*, XErrorEvent*) {
    return 0;
}
int ignoreIOError(Display*) {
    return 0;
}
// Returning keeps the process alive; the connection is dead from then on and we close it.
void ignoreIOErrorExit(Display*, void*) {}

constexpr const char* kCookieName = "MIT-MAGIC-COOKIE-1";

pid_t activeWindowPid(Display* display) {
    Window root = DefaultRootWindow(display);
    // True looks up existing atoms without creating them: a name nobody has interned cannot be on
    // any window, so the answer is 0.
    Atom activeAtom = XInternAtom(display, "_NET_ACTIVE_WINDOW", True);
    Atom pidAtom = XInternAtom(display, "_NET_WM_PID", True);
    if (activeAtom == None || pidAtom == None) return 0;

    auto readLong = [&](Window window, Atom property, Atom type) -> std::optional<unsigned long> {
        Atom actualType = None;
        int format = 0;
        unsigned long count = 0;
        unsigned long after = 0;
        unsigned char* data = nullptr;
        int status = XGetWindowProperty(display, window, property, 0, 1, False, type, &actualType,
                                        &format, &count, &after, &data);
        std::optional<unsigned long> value;
        if (status == Success && data && actualType == type && format == 32 && count == 1) {
            // Format-32 properties come back as an array of long.
            value = reinterpret_cast<unsigned long*>(data)[0];
        }
        if (data) XFree(data);
        return value;
    };

    auto active = readLong(root, activeAtom, XA_WINDOW);
    if (!active || *active == None) return 0;
    auto pid = readLong(static_cast<Window>(*active), pidAtom, XA_CARDINAL);
    // The client writes this value itself, so it may not fit a pid_t: 4294967295 would turn into
    // -1.
    if (!pid || *pid == 0 || *pid > static_cast<unsigned long>(INT_MAX)) return 0;
    return static_cast<pid_t>(*pid);
}

}  // namespace

std::optional<DisplayAccess> sessionDisplayAccess(const ConsoleSession& session,
                                                  const std::string& runtimeRoot) {
    if (!session.display || session.display->empty()) return std::nullopt;
    const auto account = accountForUid(session.uid);
    const std::string runtime = runtimeRoot + "/" + std::to_string(session.uid);
    return DisplayAccess{*session.display,
                         findXAuthority(session.uid, runtime, account ? account->home : ""),
                         session.uid};
}

pid_t frontmostProcess(const std::optional<DisplayAccess>& access) {
    std::optional<DisplayAccess> chosen = access;
    if (!chosen && ::getauxval(AT_SECURE) != 0) {
        // A set-user-id caller's DISPLAY and XAUTHORITY are the invoker's to choose: use the
        // console session's display and its user's authority file instead.
        auto session = activeConsoleSession();
        if (!session) return 0;
        chosen = sessionDisplayAccess(*session);
        if (!chosen) return 0;
    }

    std::lock_guard<std::mutex> lock(gXlibMutex);
    if (chosen) {
        // An explicit cookie (possibly none) keeps Xlib from reading XAUTHORITY or $HOME.
        std::vector<char> cookie;
        if (chosen->xauthority)
            cookie = readXAuthorityCookie(*chosen->xauthority, chosen->display, chosen->owner);
        XSetAuthorization(const_cast<char*>(kCookieName), static_cast<int>(strlen(kCookieName)),
                          cookie.data(), static_cast<int>(cookie.size()));
    }

    XErrorHandler oldError = XSetErrorHandler(ignoreError);
    XIOErrorHandler oldIOError = XSetIOErrorHandler(ignoreIOError);
    // With nullptr Xlib takes the display from DISPLAY; that happens only when no access was given
    // and the process is not in secure mode.
    Display* display = XOpenDisplay(chosen ? chosen->display.c_str() : nullptr);
    if (chosen) XSetAuthorization(nullptr, 0, nullptr, 0);

    pid_t pid = 0;
    if (display) {
        XSetIOErrorExitHandler(display, ignoreIOErrorExit, nullptr);
        pid = activeWindowPid(display);
        // Closed while the ignoring handlers are still in place, since closing talks to the server
        // and can fail too.
        XCloseDisplay(display);
    }
    XSetIOErrorHandler(oldIOError);
    XSetErrorHandler(oldError);
    return pid;
}

}  // namespace platform
