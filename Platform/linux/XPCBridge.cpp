// The service interface on both ends of a connection.

#include "Platform/linux/XPCBridge.h"

#include <atomic>
#include <limits>

namespace platform::xpc::detail {

namespace {

using sentrel::ProcessList;
using Values = std::vector<std::optional<plist::Value>>;

// The name must be one that findSelector knows, since the result is dereferenced; callers in this
// file pass fixed selector literals.
const SelectorSignature& signatureOf(std::string_view name) {
    return *findSelector(name);
}

// Engaged only for exactly one non-nil value that is a boolean. Otherwise sendBool rejects the
// reply, so a wrong type is not mistaken for false.
std::optional<bool> boolValue(const Reply& r) {
    return r.values.size() == 1 && r.values[0] ? r.values[0]->boolean() : std::nullopt;
}

// nullopt: not a list of process ids. A nil value is the valid "no daemon" answer.
std::optional<ProcessList> processList(const Reply& r) {
    if (r.values.size() != 1) return std::nullopt;
    if (!r.values[0]) return ProcessList{};
    auto array = r.values[0]->array();
    if (!array) return std::nullopt;
    std::vector<pid_t> pids;
    for (const auto& v : *array) {
        // Checked before the narrowing cast: 4294967296 is refused here, where a cast to a 32-bit
        // pid would give 0. One bad element rejects the whole list.
        auto i = v.integer();
        if (!v.is(plist::Type::Integer) || *i < std::numeric_limits<std::int32_t>::min() ||
            *i > std::numeric_limits<std::int32_t>::max()) {
            return std::nullopt;
        }
        pids.push_back(static_cast<pid_t>(*i));
    }
    // An empty array gives a list with no ids, which stays distinct from the nil answer above.
    return ProcessList{std::move(pids)};
}

// The list must hold a value; deliverRequest sends nil itself when there is none.
plist::Value encodeProcessList(const ProcessList& list) {
    plist::Array a;
    for (pid_t p : *list) a.emplace_back(p);
    return a;
}

// Each call becomes one request on the connection. The reply handlers only check the reply and
// return a block, which the connection runs later on its queue, outside its lock. An empty block
// tells the connection that the reply was malformed.
class RemoteProxy final : public sentrel::XPCProtocol {
  public:
    RemoteProxy(std::shared_ptr<Connection> c, std::function<void(ConnectionError)> e)
        : c_(std::move(c)), error_(std::move(e)) {}

    void initialize(std::function<void()> reply) override {
        // The caller's callback is itself the block, as there are no values to unpack. It has to
        // be callable: an empty one would count as a malformed reply and close the connection.
        send("initialize:", {}, [reply](const Reply&) { return reply; });
    }
    void heartBeat(std::function<void(bool)> reply) override { sendBool("heartBeat:", {}, reply); }
    void getAudioProcs(std::function<void(ProcessList)> reply) override {
        sendList("getAudioProcs:", {}, reply);
    }
    void getVideoProcs(bool polling, std::function<void(ProcessList)> reply) override {
        sendList("getVideoProcs:reply:", {polling}, reply);
    }
    void updateVideoStatus(std::uint32_t status, std::function<void()> reply) override {
        send("updateVideoStatus:reply:", {status}, [reply](const Reply&) { return reply; });
    }
    void updateAudioStatus(std::uint32_t status, std::function<void()> reply) override {
        send("updateAudioStatus:reply:", {status}, [reply](const Reply&) { return reply; });
    }
    void whitelistProcess(const std::string& path, std::int64_t device,
                          std::function<void(bool)> reply) override {
        sendBool("whitelistProcess:device:reply:", {path, device}, reply);
    }
    void unWhitelistProcess(const std::string& path, std::int64_t device,
                            std::function<void(bool)> reply) override {
        sendBool("unWhitelistProcess:device:reply:", {path, device}, reply);
    }
    void killProcess(std::int32_t processID, std::function<void(bool)> reply) override {
        sendBool("killProcess:reply:", {processID}, reply);
    }
    // Nothing is kept pending without a reply, so error_ runs only if the connection is unusable
    // at the moment of the call. A failed write shows up in the connection's own handlers instead.
    void exit() override { c_->sendRequest(signatureOf("exit"), {}, nullptr, error_); }

  private:
    void send(std::string_view name, plist::Array args, Connection::ReplyHandler handler) {
        c_->sendRequest(signatureOf(name), std::move(args), std::move(handler), error_);
    }
    void sendBool(std::string_view name, plist::Array args, std::function<void(bool)> reply) {
        send(name, std::move(args), [reply](const Reply& r) -> std::function<void()> {
            auto b = boolValue(r);
            if (!b) return {};
            return [reply, v = *b] { reply(v); };
        });
    }
    void sendList(std::string_view name, plist::Array args,
                  std::function<void(ProcessList)> reply) {
        send(name, std::move(args), [reply](const Reply& r) -> std::function<void()> {
            auto list = processList(r);
            if (!list) return {};
            return [reply, v = std::move(*list)] { reply(v); };
        });
    }

    std::shared_ptr<Connection> c_;
    std::function<void(ConnectionError)> error_;
};

// Calls `send` once at most, whatever the object does with its reply callback.
ReplySender onlyOnce(ReplySender send) {
    // The flag is shared because a std::function copies its target: the callbacks built in
    // deliverRequest each hold a copy of the sender. The atomic exchange lets one caller win even
    // when two threads reply together.
    auto used = std::make_shared<std::atomic<bool>>(false);
    return [used, send = std::move(send)](Values values) {
        if (!used->exchange(true) && send) send(std::move(values));
    };
}

}  // namespace

std::shared_ptr<sentrel::XPCProtocol> makeRemoteProxy(
    std::shared_ptr<Connection> connection, std::function<void(ConnectionError)> errorHandler) {
    return std::make_shared<RemoteProxy>(std::move(connection), std::move(errorHandler));
}

void deliverRequest(sentrel::XPCProtocol& object, const Request& request, ReplySender reply) {
    reply = onlyOnce(std::move(reply));
    const auto& name = request.selector;
    // Arguments are indexed and strings dereferenced below without another look, so the request
    // must already match its selector's signature.
    const auto& args = request.arguments;
    auto none = [reply] { reply({}); };
    auto boolean = [reply](bool b) { reply({plist::Value(b)}); };
    auto list = [reply](ProcessList l) {
        // No list goes out as one nil value rather than as no values, because processList at the
        // other end wants exactly one.
        reply({l ? std::optional<plist::Value>(encodeProcessList(l)) : std::nullopt});
    };
    if (name == "initialize:") {
        object.initialize(none);
    } else if (name == "heartBeat:") {
        object.heartBeat(boolean);
    } else if (name == "getAudioProcs:") {
        object.getAudioProcs(list);
    } else if (name == "getVideoProcs:reply:") {
        object.getVideoProcs(args[0].boolean().value_or(false), list);
    } else if (name == "updateVideoStatus:reply:") {
        // The cast keeps the low 32 bits, so 4294967297 arrives as 1.
        object.updateVideoStatus(static_cast<std::uint32_t>(args[0].integer().value_or(0)), none);
    } else if (name == "updateAudioStatus:reply:") {
        object.updateAudioStatus(static_cast<std::uint32_t>(args[0].integer().value_or(0)), none);
    } else if (name == "whitelistProcess:device:reply:") {
        object.whitelistProcess(*args[0].string(), args[1].integer().value_or(0), boolean);
    } else if (name == "unWhitelistProcess:device:reply:") {
        object.unWhitelistProcess(*args[0].string(), args[1].integer().value_or(0), boolean);
    } else if (name == "killProcess:reply:") {
        // A number's 32-bit integer value.
        object.killProcess(static_cast<std::int32_t>(args[0].integer().value_or(0)), boolean);
    } else if (name == "exit") {
        object.exit();
    }
}

}  // namespace platform::xpc::detail
