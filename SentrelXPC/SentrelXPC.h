#pragma once
// The service object: one per accepted connection, answering the ten requests through the
// shared enumerator, the allow-list store and the kernel. What the queries name is recorded
// against the client, and only that may be killed.

#include <chrono>
#include <functional>

#include "Platform/AuditToken.h"
#include "SentrelXPC/EnumeratorInterface.h"
#include "SentrelXPC/NamedProcesses.h"
#include "SentrelXPC/WhitelistStore.h"
#include "SentrelXPC/XPCProtocol.h"

namespace sentrel {

class SentrelXPC final : public XPCProtocol {
  public:
    static constexpr std::chrono::seconds kHeartBeatDelay{3};

    // peer: the process this connection was vetted for; terminate: what exit does; default
    // ends the process at once with status 0. named: what the service named to which client,
    // service-wide.
    SentrelXPC(EnumeratorInterface& enumerator, WhitelistStore store, platform::AuditToken peer,
               std::function<void()> terminate = {},
               NamedProcesses& named = sharedNamedProcesses());

    // The vetted process at the other end (pid, start time, pidfd).
    const platform::AuditToken& peer() const { return peer_; }

    void initialize(std::function<void()> reply) override;
    void heartBeat(std::function<void(bool)> reply) override;
    void getAudioProcs(std::function<void(ProcessList)> reply) override;
    void getVideoProcs(bool polling, std::function<void(ProcessList)> reply) override;
    void updateVideoStatus(std::uint32_t status, std::function<void()> reply) override;
    void updateAudioStatus(std::uint32_t status, std::function<void()> reply) override;
    void whitelistProcess(const std::string& processPath, std::int64_t device,
                          std::function<void(bool)> reply) override;
    void unWhitelistProcess(const std::string& processPath, std::int64_t device,
                            std::function<void(bool)> reply) override;
    void killProcess(std::int32_t processID, std::function<void(bool)> reply) override;
    void exit() override;

  private:
    // The vetted client process this connection serves, as the kernel tells it.
    ProcessIdentity client() const;
    ProcessList named(ProcessList list);

    EnumeratorInterface& enumerator_;
    WhitelistStore store_;
    const platform::AuditToken peer_;
    std::function<void()> terminate_;
    NamedProcesses& named_;
};

}  // namespace sentrel
