#include "SentrelXPC/SentrelXPC.h"

#include <signal.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "Shared/Format.h"
#include "Shared/Logging.h"

namespace sentrel {

namespace {

// Only the lowest 8 bits count: 1 is active, anything else inactive.
bool statusIsActive(std::uint32_t status) {
    return static_cast<std::uint8_t>(status) == 1;
}

}  // namespace

SentrelXPC::SentrelXPC(EnumeratorInterface& enumerator, WhitelistStore store,
                       platform::AuditToken peer, std::function<void()> terminate)
    : enumerator_(enumerator),
      store_(std::move(store)),
      peer_(std::move(peer)),
      terminate_(std::move(terminate)) {
    if (!terminate_) terminate_ = [] { ::_exit(0); };
}

void SentrelXPC::initialize(std::function<void()> reply) {
    // One more baseline loop per request; it runs until the process ends.
    std::thread([&enumerator = enumerator_] { enumerator.start(); }).detach();
    reply();
}

void SentrelXPC::heartBeat(std::function<void(bool)> reply) {
    std::this_thread::sleep_for(kHeartBeatDelay);
    reply(true);
}

void SentrelXPC::getAudioProcs(std::function<void(ProcessList)> reply) {
    reply(enumerator_.enumAudioProcs(peer_.pid));
}

void SentrelXPC::getVideoProcs(bool polling, std::function<void(ProcessList)> reply) {
    reply(enumerator_.enumVideoProcs(polling, peer_.pid));
}

void SentrelXPC::updateVideoStatus(std::uint32_t status, std::function<void()> reply) {
    enumerator_.updateVideoStatus(statusIsActive(status));
    reply();
}

void SentrelXPC::updateAudioStatus(std::uint32_t status, std::function<void()> reply) {
    enumerator_.updateAudioStatus(statusIsActive(status));
    reply();
}

void SentrelXPC::whitelistProcess(const std::string& processPath, std::int64_t device,
                                  std::function<void(bool)> reply) {
    reply(store_.add(processPath, device));
}

void SentrelXPC::unWhitelistProcess(const std::string& processPath, std::int64_t device,
                                    std::function<void(bool)> reply) {
    reply(store_.remove(processPath, device));
}

void SentrelXPC::killProcess(std::int32_t processID, std::function<void(bool)> reply) {
    // 0 and negative ids name process groups or everything: never one process.
    if (processID <= 0) {
        reply(false);
        return;
    }
    if (::kill(processID, SIGKILL) != 0) {
        logMsg(LOG_ERR, sformat("XPC: failed to kill %@, with %d", processID, errno));
        reply(false);
        return;
    }
    reply(true);
}

void SentrelXPC::exit() {
    terminate_();
}

}  // namespace sentrel
