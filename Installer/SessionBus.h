#pragma once
// The installer's window runs as root on the user's display. Without a session bus address
// (pkexec clears it), the D-Bus library would start a bus of root's own on that display
// (X11 autolaunch), which outlives the installer. An address that cannot be opened keeps
// every bus client of the process from doing so; the window needs no session bus.

namespace sentrel::installer {

inline constexpr const char* kNoSessionBus = "disabled:";

// Sets DBUS_SESSION_BUS_ADDRESS to kNoSessionBus unless an address is set already.
void preventSessionBusAutolaunch();

}  // namespace sentrel::installer
