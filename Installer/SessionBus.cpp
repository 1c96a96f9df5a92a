/*
 * Gives the process an unopenable session bus address where the environment has none or an empty
 * one.
 */
#include "Installer/SessionBus.h"

#include <cstdlib>

namespace sentrel::installer {

void preventSessionBusAutolaunch() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address && *address) return;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", kNoSessionBus, 1);
}

}  // namespace sentrel::installer
