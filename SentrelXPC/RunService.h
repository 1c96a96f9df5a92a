#pragma once
// The privileged service's whole run: vets each client and answers its requests as root, for
// the user who started it. The shipped executable and the tests' builds differ only in what
// ServiceConfig holds; each has a main of its own that fills it in.

#include <filesystem>
#include <functional>

#include "Platform/Bundle.h"
#include "SentrelXPC/EnumeratorInterface.h"

namespace sentrel {

struct ServiceConfig {
    // The enumerator that every client's service object asks; called once per client.
    std::function<EnumeratorInterface&()> enumerator;
    // The folder the user's socket is made in, given the service's bundle.
    std::function<std::filesystem::path(const platform::Bundle&)> socketRoot;
    // Where log lines go instead of the system log, set up with the service's bundle once the
    // inherited files are closed; empty: the system log.
    std::function<void(const platform::Bundle&)> redirectLog;
};

// Clears the environment, closes the inherited files, listens for the real user's clients and
// runs the main loop; returns the exit status. A config without an enumerator or socket folder
// is refused (status 1).
int runService(const ServiceConfig& config);

}  // namespace sentrel
