#pragma once
// The service's one enumerator: the idle baselines of the two daemons' senders and of the
// power-management user clients, the loop that refreshes them while the devices are idle,
// and the camera and microphone queries that compare against them.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Registry.h"
#include "SentrelXPC/BaselineWalk.h"
#include "SentrelXPC/EnumeratorInterface.h"
#include "SentrelXPC/EnumeratorProfile.h"
#include "SentrelXPC/EnumeratorSystem.h"
#include "SentrelXPC/MachSenders.h"

namespace sentrel {

struct EnumeratorConfig {
    EnumeratorProfile profile;
    std::string portListerPath;
    std::string samplerPath;
    std::shared_ptr<platform::Registry> registry;
    EnumeratorSystem system;
    std::filesystem::path reportFolder = "/tmp";
};

// A snapshot of the seven properties and the audio server the last lookup found, for inspection.
struct EnumeratorState {
    pid_t cameraAssistantProcess = 0;
    // The first daemon of the audio order that runs.
    pid_t coreAudioProcess = 0;
    // Every daemon of the audio order that ran at the last lookup, coreAudioProcess first: the
    // user's media server as a whole, whose shared objects the microphone's sender table counts.
    std::vector<pid_t> audioServerProcesses;
    bool videoActive = false;
    bool audioActive = false;
    std::optional<CountTable> machSendersVideo;
    std::optional<CountTable> machSendersAudio;
    std::optional<CountTable> userClients;
};

class Enumerator : public EnumeratorInterface {
  public:
    static constexpr std::chrono::seconds kBaselinePeriod{30};

    explicit Enumerator(EnumeratorConfig config);

    // One pass, then the period's sleep, forever.
    void start() override;
    // One pass of the loop: refreshes the baseline of each idle device.
    void pass();
    void updateVideoStatus(bool active) override;
    void updateAudioStatus(bool active) override;
    ProcessList enumVideoProcs(bool polling, pid_t client = 0) override;
    ProcessList enumAudioProcs(pid_t client = 0) override;

    EnumeratorState state() const;
    const std::vector<std::string>& ignoredProcs() const { return config_.profile.ignoredProcs; }

  private:
    // Callers hold mutex_.
    pid_t locateCameraAssistant();
    // index, when given, learns which of the paths the daemon found runs.
    pid_t locateDaemon(pid_t& recorded, const std::vector<std::string>& paths,
                       std::size_t* index = nullptr);
    bool stillDaemon(pid_t pid, const std::string& path) const;
    // The daemons as the last pass found them while they run; looked up only when none was
    // found or it has ended, so a request does not walk the process table.
    pid_t knownDaemon(pid_t recorded, const std::vector<std::string>& paths) const;
    pid_t knownCameraAssistant();
    // The audio daemon and every later daemon of the order that runs beside it.
    std::vector<pid_t> locateAudioServer();
    std::vector<pid_t> knownAudioServer();
    CountTable machSenders(pid_t daemon);
    // One port lister run for all the daemons given: a table for each, in order.
    std::vector<CountTable> machSenders(const std::vector<pid_t>& daemons);
    // What each process shares with the audio server's processes together, they left out.
    CountTable audioSenders(const std::vector<pid_t>& server);
    CountTable domainUserClients();
    std::vector<pid_t> sample(const std::vector<pid_t>& candidates);
    std::vector<pid_t> grown(const CountTable& current, const std::optional<CountTable>& baseline,
                             pid_t client) const;
    void logError(const std::string& message) const;

    const EnumeratorConfig config_;
    mutable std::mutex mutex_;
    EnumeratorState state_;
    // The pass's own walks only; requests always walk the whole table.
    BaselineWalk walk_;
};

}  // namespace sentrel
