/*
 * Asks the X server which process owns the active window. frontmostProcess settles which display
 * to use, connects while holding a process-wide lock, and hands the connection to activeWindowPid,
 * which follows _NET_ACTIVE_WINDOW on the root window to _NET_WM_PID on the window it names. Quiet
 * error handlers are in place before the connection is opened and are put back after it is closed.
 * A result of 0 means there is no answer, whatever the cause.
 */
#include "Platform/Frontmost.h"

#include <X11/Xatom.h>
#include <X11/Xauth.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "Platform/ConsoleUser.h"

namespace platform {

namespace {

// Xlib's error handlers and its authorization setting are process-wide.
std::mutex gXlibMutex;

// Xlib's default handler ends the process. The active window can vanish between the two property
// reads, and with this handler that merely makes the second read fail.
int ignoreError(Display*, XErrorEvent*) {
    return 0;
}
int ignoreIOError(Display*) {
    return 0;
}
// Returning keeps the process alive; the connection is dead from then on and we close it.
void ignoreIOErrorExit(Display*, void*) {}

constexpr const char* kCookieName = "MIT-MAGIC-COOKIE-1";
constexpr std::size_t kMaxAuthorityBytes = 1024 * 1024;

// ":0", ":0.0", "unix:1", "host:10.0" -> "0", "0", "1", "10".
std::string displayNumber(const std::string& display) {
    // The last colon counts, so colons inside the host part do no harm: "::1:10.0" gives "10".
    auto colon = display.rfind(':');
    if (colon == std::string::npos) return {};
    std::string rest = display.substr(colon + 1);
    return rest.substr(0, rest.find('.'));
}

// The cookie for the display from an authority file, read without following a link.
std::vector<char> readCookie(const std::string& file, const std::string& display) {
    std::vector<char> cookie;
    // O_NONBLOCK keeps the open from hanging if the path names a FIFO. The type and size are then
    // checked on the descriptor itself, so they describe the very file that is read.
    int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return cookie;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::size_t>(st.st_size) > kMaxAuthorityBytes) {
        ::close(fd);
        return cookie;
    }
    // From here the stream owns the descriptor and fclose closes both; only the failure branch
    // closes it directly.
    FILE* in = ::fdopen(fd, "rb");
    if (!in) {
        ::close(fd);
        return cookie;
    }
    // Zero-filled with the last byte held back, so the name stays terminated even if gethostname
    // fails or cuts it short.
    char host[HOST_NAME_MAX + 1] = {};
    ::gethostname(host, sizeof host - 1);
    std::string number = displayNumber(display);

    int best = 0;  // 3: this host, 2: any host, 1: another local host
    while (Xauth* entry = XauReadAuth(in)) {
        // Xauth fields are counted bytes without a terminator, so each is copied by its length.
        std::string name(entry->name, entry->name_length);
        std::string entryNumber(entry->number, entry->number_length);
        std::string address(entry->address, entry->address_length);
        int rank = 0;
        if (name == kCookieName && entryNumber == number) {
            if (entry->family == FamilyLocal && address == host) {
                rank = 3;
            } else if (entry->family == FamilyWild) {
                rank = 2;
            } else if (entry->family == FamilyLocal) {
                rank = 1;
            }
        }
        // Strictly greater, so the first entry of a rank wins. Entries ranked 2, 3, 1 in file
        // order leave the cookie of the one ranked 3.
        if (rank > best) {
            best = rank;
            cookie.assign(entry->data, entry->data + entry->data_length);
        }
        XauDisposeAuth(entry);
    }
    std::fclose(in);
    return cookie;
}

pid_t activeWindowPid(Display* display) {
    Window root = DefaultRootWindow(display);
    // True means the atom is looked up but not created. None then says that no client has ever
    // used the name, so there is no such property to read.
    Atom activeAtom = XInternAtom(display, "_NET_ACTIVE_WINDOW", True);
    Atom pidAtom = XInternAtom(display, "_NET_WM_PID", True);
    if (activeAtom == None || pidAtom == None) return 0;

    // Reads a single 32-bit item, or nothing if the property is missing or has another type,
    // format or count. The data belongs to Xlib, so the value is copied out before XFree.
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
    // Window managers store None here while no window is active.
    if (!active || *active == None) return 0;
    auto pid = readLong(static_cast<Window>(*active), pidAtom, XA_CARDINAL);
    // The owning client writes this number itself. The upper bound keeps the cast to pid_t from
    // giving a negative value.
    if (!pid || *pid == 0 || *pid > static_cast<unsigned long>(INT_MAX)) return 0;
    return static_cast<pid_t>(*pid);
}

}  // namespace

pid_t frontmostProcess(const std::optional<DisplayAccess>& access) {
    std::optional<DisplayAccess> chosen = access;
    if (!chosen && ::getauxval(AT_SECURE) != 0) {
        // A set-user-id caller's DISPLAY and XAUTHORITY are the invoker's to choose: use the
        // console session's display instead, with no authority file.
        auto session = activeConsoleSession();
        // A console session without an X display has no window to ask about.
        if (!session || !session->display) return 0;
        chosen = DisplayAccess{*session->display, std::nullopt};
    }

    std::lock_guard<std::mutex> lock(gXlibMutex);
    if (chosen) {
        // An explicit cookie (possibly none) keeps Xlib from reading XAUTHORITY or $HOME.
        std::vector<char> cookie;
        if (chosen->xauthority) cookie = readCookie(*chosen->xauthority, chosen->display);
        XSetAuthorization(const_cast<char*>(kCookieName), static_cast<int>(strlen(kCookieName)),
                          cookie.data(), static_cast<int>(cookie.size()));
    }

    XErrorHandler oldError = XSetErrorHandler(ignoreError);
    XIOErrorHandler oldIOError = XSetIOErrorHandler(ignoreIOError);
    Display* display = XOpenDisplay(chosen ? chosen->display.c_str() : nullptr);
    // The setting outlives this call, so it is cleared once the connection attempt is over; a
    // later XOpenDisplay elsewhere in the process would otherwise present this cookie.
    if (chosen) XSetAuthorization(nullptr, 0, nullptr, 0);

    pid_t pid = 0;
    if (display) {
        XSetIOErrorExitHandler(display, ignoreIOErrorExit, nullptr);
        pid = activeWindowPid(display);
        XCloseDisplay(display);
    }
    // Restored only after XCloseDisplay, which still talks to the server and can raise errors of
    // its own.
    XSetIOErrorHandler(oldIOError);
    XSetErrorHandler(oldError);
    return pid;
}

}  // namespace platform
