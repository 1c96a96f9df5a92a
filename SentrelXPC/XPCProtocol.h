#pragma once
// The ten requests between the agent and the privileged service. The service object
// implements it; on the agent's side a connection's remote proxy implements it by sending
// messages. Every request but exit() calls its reply exactly once.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace sentrel {

// A list of process ids; nullopt (no array) means the watched daemon was not found.
using ProcessList = std::optional<std::vector<pid_t>>;

class XPCProtocol {
  public:
    virtual ~XPCProtocol() = default;
    virtual void initialize(std::function<void()> reply) = 0;
    virtual void heartBeat(std::function<void(bool)> reply) = 0;
    virtual void getAudioProcs(std::function<void(ProcessList)> reply) = 0;
    virtual void getVideoProcs(bool polling, std::function<void(ProcessList)> reply) = 0;
    virtual void updateVideoStatus(std::uint32_t status, std::function<void()> reply) = 0;
    virtual void updateAudioStatus(std::uint32_t status, std::function<void()> reply) = 0;
    virtual void whitelistProcess(const std::string& processPath, std::int64_t device,
                                  std::function<void(bool)> reply) = 0;
    virtual void unWhitelistProcess(const std::string& processPath, std::int64_t device,
                                    std::function<void(bool)> reply) = 0;
    virtual void killProcess(std::int32_t processID, std::function<void(bool)> reply) = 0;
    virtual void exit() = 0;
};

// Device codes.
inline constexpr std::int64_t kDeviceMicrophone = 1;
inline constexpr std::int64_t kDeviceCamera = 2;

}  // namespace sentrel
