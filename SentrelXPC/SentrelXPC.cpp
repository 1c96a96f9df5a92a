/*
 * Answers one client's requests by passing them to the shared enumerator, the client's whitelist
 * store or the process killer. Process lists are recorded as named to this client on their way
 * out, and a later kill request is checked against that record. Apart from exit, each request
 * hands its result or completion to a reply callback.
 */
#include "SentrelXPC/SentrelXPC.h"

#include <unistd.h>

#include <thread>

#include "SentrelXPC/ProcessKiller.h"

namespace sentrel {

namespace {

// Only the lowest 8 bits count: 1 is active, anything else inactive.
bool statusIsActive(std::uint32_t status) {
    // 257 (0x101) is active, as its low byte is 1; 256 (0x100) is inactive.
    return static_cast<std::uint8_t>(status) == 1;
}

}  // namespace

SentrelXPC::SentrelXPC(EnumeratorInterface& enumerator, WhitelistStore store,
                       platform::AuditToken peer, std::function<void()> terminate,
                       NamedProcesses& named)
    : enumerator_(enumerator),
      store_(std::move(store)),
      peer_(std::move(peer)),
      terminate_(std::move(terminate)),
      named_(named) {
    // _exit ends the process at once, without running exit handlers or static destructors.
    if (!terminate_) terminate_ = [] { ::_exit(0); };
}

// The start time taken with the peer is preferred, since a lookup now could find another process
// under a reused id. If neither is known the id is 0, for which nothing is recorded and no kill is
// allowed.
ProcessIdentity SentrelXPC::client() const {
    if (peer_.startTime) return ProcessIdentity{peer_.pid, *peer_.startTime};
    return currentIdentity(peer_.pid).value_or(ProcessIdentity{});
}

// Recording comes before the reply, so a client can ask to kill a listed process as soon as it has
// the list. A missing list passes through unrecorded.
ProcessList SentrelXPC::named(ProcessList list) {
    if (list) named_.record(client(), *list);
    return list;
}

void SentrelXPC::initialize(std::function<void()> reply) {
    // The enumerator's one loop, started by the first request; each later one asks it for a
    // fresh pass.
    enumerator_.start();
    reply();
}

void SentrelXPC::heartBeat(std::function<void(bool)> reply) {
    // Blocks the calling thread for the delay before answering.
    std::this_thread::sleep_for(kHeartBeatDelay);
    reply(true);
}

void SentrelXPC::getAudioProcs(std::function<void(ProcessList)> reply) {
    reply(named(enumerator_.enumAudioProcs(peer_.pid)));
}

void SentrelXPC::getVideoProcs(bool polling, std::function<void(ProcessList)> reply) {
    reply(named(enumerator_.enumVideoProcs(polling, peer_.pid)));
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

// The client's identity is worked out anew here and must equal the one the list was recorded
// under, start time included.
void SentrelXPC::killProcess(std::int32_t processID, std::function<void(bool)> reply) {
    reply(killNamedProcess(named_, client(), processID));
}

void SentrelXPC::exit() {
    terminate_();
}

}  // namespace sentrel
