/*
 * Keeps a live list of a PipeWire server's audio capture nodes. connect() opens the user's socket,
 * asks for the registry and starts a sync; after that, callbacks run from dispatch() update the
 * node map and set flags in the shared Impl. A caller waits on fd(), calls dispatch(), and reads
 * sources() when it returns true. The list counts as ready after two sync round trips. A lost
 * connection is only flagged inside a callback and torn down once the loop iteration has returned,
 * after which connect() may be called again.
 */
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Platform/linux/SoundServerGraph.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <map>
#include <mutex>
#include <string_view>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wpedantic"
#include <pipewire/pipewire.h>
#include <spa/utils/result.h>
#pragma GCC diagnostic pop

#include "Platform/UniqueFd.h"

namespace platform::media::linux_detail {

// Not copyable, because the callbacks hold the address of the Impl. The PipeWire state stays out
// of the class itself, and the destructor is defined further down, where Impl is a complete type.
class PipeWireGraph final : public SoundServerGraph {
  public:
    // Connects to `runtimeFolder`/pipewire-0 when asked to (connect()).
    explicit PipeWireGraph(std::filesystem::path runtimeFolder);
    ~PipeWireGraph() override;
    PipeWireGraph(const PipeWireGraph&) = delete;
    PipeWireGraph& operator=(const PipeWireGraph&) = delete;

    bool connect() override;
    bool connected() const override;
    bool ready() const override;
    const std::string& error() const override;

    int fd() const override;
    bool dispatch() override;

    std::vector<GraphSource> sources() const override;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

namespace {

// More nodes than any desktop has; a server that lists more is not followed past them.
constexpr std::size_t kMaxSources = 256;

// Exact matches only, so sinks, duplex devices and application streams are left out, as is a node
// without a media class.
bool isCaptureSource(const char* mediaClass) {
    if (!mediaClass) return false;
    std::string_view value = mediaClass;
    return value == "Audio/Source" || value == "Audio/Source/Virtual";
}

// A value that is malformed or negative does not end the search: with "api.alsa.card" set to "x"
// and "alsa.card" set to "1", the result is 1.
std::optional<int> cardNumber(const spa_dict* props) {
    for (const char* key : {"api.alsa.card", "alsa.card"}) {
        const char* text = props ? spa_dict_lookup(props, key) : nullptr;
        if (!text) continue;
        int value = -1;
        std::string_view view = text;
        auto [end, ec] = std::from_chars(view.data(), view.data() + view.size(), value);
        if (ec == std::errc() && end == view.data() + view.size() && value >= 0) return value;
    }
    return std::nullopt;
}

// A missing key or dictionary gives an empty string. The cut at 256 bytes bounds what one property
// sent by the server can make us keep.
std::string text(const spa_dict* props, const char* key) {
    const char* value = props ? spa_dict_lookup(props, key) : nullptr;
    return value ? std::string(value).substr(0, 256) : std::string();
}

void initLibrary() {
    static std::once_flag once;
    std::call_once(once, [] { pw_init(nullptr, nullptr); });
}

// A connected stream socket to the server, when the listener is this user.
UniqueFd connectSocket(const std::filesystem::path& socket, std::string& error) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = socket.string();
    // The comparison leaves room for the terminating zero, which the copy below includes: with a
    // 108-byte sun_path, a path of 107 bytes passes and one of 108 does not.
    if (path.size() >= sizeof address.sun_path) {
        error = "the sound server's socket path is too long";
        return UniqueFd();
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) {
        error = std::string("socket: ") + std::strerror(errno);
        return UniqueFd();
    }
    // Non-blocking: a server whose backlog is full is tried again later instead of waited for.
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        error = "cannot connect to " + path + ": " + std::strerror(errno);
        return UniqueFd();
    }
    // The kernel supplies these credentials, not the peer. The user ids must be equal, so an
    // ordinary user's process refuses even a server run by root.
    ucred peer{};
    socklen_t size = sizeof peer;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 ||
        peer.uid != ::getuid()) {
        error = path + " is not served by this user";
        return UniqueFd();
    }
    return fd;
}

}  // namespace

// Owns the PipeWire objects and is the data pointer of the core and registry callbacks, so it must
// stay at one address while they are registered.
struct PipeWireGraph::Impl {
    // Held through a unique_ptr because the proxy's listener list links to `listener` and the info
    // callback receives the Node's address; neither may move while the hook is attached.
    struct Node {
        Impl* owner = nullptr;
        std::uint32_t id = 0;
        pw_proxy* proxy = nullptr;
        spa_hook listener{};
        GraphSource source;
    };

    std::filesystem::path runtime;
    std::string error;
    pw_loop* loop = nullptr;
    pw_context* context = nullptr;
    pw_core* core = nullptr;
    pw_registry* registry = nullptr;
    spa_hook coreListener{};
    spa_hook registryListener{};
    // The library keeps pointers to these tables instead of copying them, so they live as long as
    // the listeners do.
    pw_core_events coreEvents{};
    pw_registry_events registryEvents{};
    pw_node_events nodeEvents{};
    std::map<std::uint32_t, std::unique_ptr<Node>> nodes;
    // Sequence numbers of the two round trips; -1 means not sent.
    int firstSync = -1, secondSync = -1;
    bool isReady = false;
    // Set when the node list or readiness changes, and cleared by dispatch() as it reports it.
    bool changed = false;
    bool lost = false;

    explicit Impl(std::filesystem::path folder) : runtime(std::move(folder)) {
        initLibrary();
        // The version tells the library which callbacks the table has; those left null are not
        // called.
        coreEvents.version = PW_VERSION_CORE_EVENTS;
        coreEvents.done = [](void* data, std::uint32_t id, int seq) {
            static_cast<Impl*>(data)->onDone(id, seq);
        };
        coreEvents.error = [](void* data, std::uint32_t id, int, int res, const char* message) {
            static_cast<Impl*>(data)->onError(id, res, message);
        };
        registryEvents.version = PW_VERSION_REGISTRY_EVENTS;
        registryEvents.global = [](void* data, std::uint32_t id, std::uint32_t, const char* type,
                                   std::uint32_t, const spa_dict* props) {
            static_cast<Impl*>(data)->onGlobal(id, type, props);
        };
        registryEvents.global_remove = [](void* data, std::uint32_t id) {
            static_cast<Impl*>(data)->onGlobalRemove(id);
        };
        nodeEvents.version = PW_VERSION_NODE_EVENTS;
        nodeEvents.info = [](void* data, const pw_node_info* info) {
            auto* node = static_cast<Node*>(data);
            node->owner->onNodeInfo(*node, info);
        };
        loop = pw_loop_new(nullptr);
        if (loop) pw_loop_enter(loop);
    }

    // Goes from the dependent objects to what they rest on: proxies and core first, then the
    // context, which was made on the loop, then the loop.
    ~Impl() {
        disconnect();
        if (context) pw_context_destroy(context);
        if (loop) {
            pw_loop_leave(loop);
            pw_loop_destroy(loop);
        }
    }

    bool connect() {
        // Connecting twice is harmless. True means a connection exists, not that the list is
        // complete.
        if (core) return true;
        if (!loop) {
            error = "cannot make a PipeWire loop";
            return false;
        }
        // The context outlives disconnect(), so a reconnect uses it again.
        if (!context) {
            // Nothing of the server's processing runs here: no data loop work, no modules
            // beyond the protocol.
            context = pw_context_new(loop, nullptr, 0);
            if (!context) {
                error = "cannot make a PipeWire context";
                return false;
            }
        }
        UniqueFd fd = connectSocket(runtime / "pipewire-0", error);
        if (!fd) return false;
        // Ownership of the descriptor passes to PipeWire here, which closes it on disconnect and
        // also when this call fails.
        core = pw_context_connect_fd(context, fd.release(), nullptr, 0);
        if (!core) {
            error = std::string("PipeWire refused the connection: ") + std::strerror(errno);
            return false;
        }
        pw_core_add_listener(core, &coreListener, &coreEvents, this);
        registry = pw_core_get_registry(core, PW_VERSION_REGISTRY, 0);
        pw_registry_add_listener(registry, &registryListener, &registryEvents, this);
        // The server answers requests in order, so this reply arrives after the registry's
        // existing globals have been announced. The listeners must be in place before that.
        firstSync = pw_core_sync(core, PW_ID_CORE, 0);
        error.clear();
        return true;
    }

    // Works on a partly made or absent connection too. Each hook is removed before its proxy is
    // destroyed, and the proxies go before the core they belong to. The error text is left alone
    // so that the reason for a loss can still be read.
    void disconnect() {
        for (auto& [id, node] : nodes) {
            spa_hook_remove(&node->listener);
            pw_proxy_destroy(node->proxy);
        }
        // Must come before the clear, or the emptied list would go unreported.
        if (!nodes.empty()) changed = true;
        nodes.clear();
        if (registry) {
            spa_hook_remove(&registryListener);
            pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry));
            registry = nullptr;
        }
        if (core) {
            spa_hook_remove(&coreListener);
            pw_core_disconnect(core);
            core = nullptr;
        }
        isReady = false;
        firstSync = secondSync = -1;
    }

    void onDone(std::uint32_t id, int seq) {
        if (id != PW_ID_CORE) return;
        // The first reply says that the existing nodes are listed and their binds sent. Only the
        // second proves that those binds have been handled, so a list marked ready already has the
        // nodes' first details.
        if (seq == firstSync) {
            // The nodes bound while the list came answer before this second round trip.
            secondSync = pw_core_sync(core, PW_ID_CORE, seq);
        } else if (seq == secondSync && !isReady) {
            isReady = true;
            changed = true;
        }
    }

    // Errors on other objects, such as a node that vanished while being bound, do not concern the
    // connection and are ignored. Tearing down here would destroy the core while its own callback
    // is running, hence the flag.
    void onError(std::uint32_t id, int res, const char* message) {
        if (id != PW_ID_CORE) return;
        error = std::string("PipeWire: ") + (message ? message : spa_strerror(res));
        // The connection is gone (or the server gave up on us): leave it after this dispatch.
        if (res == -EPIPE || res == -ECONNRESET || res == -ENOTCONN) lost = true;
    }

    void onGlobal(std::uint32_t id, const char* type, const spa_dict* props) {
        if (!type || std::strcmp(type, PW_TYPE_INTERFACE_Node) != 0) return;
        if (!isCaptureSource(props ? spa_dict_lookup(props, PW_KEY_MEDIA_CLASS) : nullptr)) return;
        // The cap bounds memory and binds. A node refused here is not looked at again when others
        // leave, unless the server announces it anew.
        if (nodes.count(id) || nodes.size() >= kMaxSources) return;
        auto node = std::make_unique<Node>();
        node->owner = this;
        node->id = id;
        node->source.nodeID = id;
        node->source.name = text(props, PW_KEY_NODE_NAME);
        node->source.description = text(props, PW_KEY_NODE_DESCRIPTION);
        node->source.alsaCard = cardNumber(props);
        node->proxy = static_cast<pw_proxy*>(
            pw_registry_bind(registry, id, PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, 0));
        // No listener is attached yet, so the Node can simply be dropped.
        if (!node->proxy) return;
        // The raw pointer stays valid after the move into the map, since only the unique_ptr moves
        // and not the Node.
        pw_proxy_add_object_listener(node->proxy, &node->listener, &nodeEvents, node.get());
        nodes.emplace(id, std::move(node));
        changed = true;
    }

    // Ids that were never followed, such as sinks, end at the lookup. The hook lies inside the
    // Node and so is unlinked before the erase frees it.
    void onGlobalRemove(std::uint32_t id) {
        auto it = nodes.find(id);
        if (it == nodes.end()) return;
        spa_hook_remove(&it->second->listener);
        pw_proxy_destroy(it->second->proxy);
        nodes.erase(it);
        changed = true;
    }

    // Only the fields named in the change mask are read. An absent property keeps the value from
    // the registry announcement, and comparing with the old copy keeps an update that alters
    // nothing we hold from being reported.
    void onNodeInfo(Node& node, const pw_node_info* info) {
        if (!info) return;
        GraphSource before = node.source;
        if (info->change_mask & PW_NODE_CHANGE_MASK_PROPS) {
            if (auto name = text(info->props, PW_KEY_NODE_NAME); !name.empty())
                node.source.name = name;
            if (auto description = text(info->props, PW_KEY_NODE_DESCRIPTION); !description.empty())
                node.source.description = description;
            if (auto card = cardNumber(info->props)) node.source.alsaCard = card;
        }
        if (info->change_mask & PW_NODE_CHANGE_MASK_STATE)
            node.source.running = info->state == PW_NODE_STATE_RUNNING;
        if (before.running != node.source.running || before.name != node.source.name ||
            before.description != node.source.description ||
            before.alsaCard != node.source.alsaCard)
            changed = true;
    }
};

PipeWireGraph::PipeWireGraph(std::filesystem::path runtimeFolder)
    : impl_(std::make_unique<Impl>(std::move(runtimeFolder))) {}

PipeWireGraph::~PipeWireGraph() = default;

bool PipeWireGraph::connect() {
    return impl_->connect();
}

bool PipeWireGraph::connected() const {
    return impl_->core != nullptr;
}

bool PipeWireGraph::ready() const {
    return impl_->isReady;
}

const std::string& PipeWireGraph::error() const {
    return impl_->error;
}

// This is the loop's descriptor, not the socket's, so it stays the same across reconnects. It is
// -1 when the loop could not be made.
int PipeWireGraph::fd() const {
    return impl_->loop ? pw_loop_get_fd(impl_->loop) : -1;
}

bool PipeWireGraph::dispatch() {
    if (!impl_->loop) return false;
    // A timeout of 0 handles what is pending and returns without waiting.
    pw_loop_iterate(impl_->loop, 0);
    if (impl_->lost) {
        impl_->lost = false;
        impl_->disconnect();
    }
    // Comes after the teardown, so that nodes dropped by a lost connection are reported in this
    // same call.
    return std::exchange(impl_->changed, false);
}

// Returns copies in ascending id order, which later dispatches do not alter. Before ready() the
// list may be partial.
std::vector<GraphSource> PipeWireGraph::sources() const {
    std::vector<GraphSource> list;
    for (auto& [id, node] : impl_->nodes) list.push_back(node->source);
    return list;
}

// Makes the object without connecting; the caller still has to call connect().
std::unique_ptr<SoundServerGraph> pipeWireGraph(std::filesystem::path runtimeFolder) {
    return std::make_unique<PipeWireGraph>(std::move(runtimeFolder));
}

}  // namespace platform::media::linux_detail
