#pragma once
// The system processes the enumerator watches, ignores and treats specially. Two compiled-in
// forms exist; the service is handed one when its enumerator is made and never reads one
// from its environment.

#include <string>
#include <vector>

namespace sentrel {

struct EnumeratorProfile {
    // Camera assistant executables, in order of trial.
    std::vector<std::string> cameraAssistantPaths;
    // Audio daemon executables, in order of trial.
    std::vector<std::string> audioDaemonPaths;
    // Executables never counted as senders of either daemon (exact, whole-path match).
    std::vector<std::string> ignoredProcs;
    // The assistant daemon that the microphone query picks among several sender candidates;
    // empty when the platform has none.
    std::string assistantDaemonPath;
    // A conferencing application confirmed without sampling from this system minor version
    // on; empty path when the platform has no such rule.
    std::string faceTimePath;
    int faceTimeUnsampledMinorVersion = 12;
};

// The values the system was designed with.
EnumeratorProfile originalProfile();
// The Linux counterparts; the installed service uses these.
EnumeratorProfile linuxProfile();

}  // namespace sentrel
