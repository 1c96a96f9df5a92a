/*
 * Takes one snapshot of the PipeWire server's nodes, clients and links and turns it into a report
 * of capture streams and what feeds them. askPipeWire connects, registers the callbacks and runs
 * the loop; the registry callback fills a Graph, and the info callbacks add properties to it. Two
 * sync round trips tell when the picture is complete, while an error or the timer ends the loop
 * early. The callbacks run on the thread that runs the loop, so Graph needs no lock. The report is
 * built after the loop stops and before the proxies are torn down.
 */
#include "SentrelXPC/tools/mediagraph/PipeWireGraph.h"

#include <pipewire/impl-module.h>
#include <pipewire/pipewire.h>
#include <spa/utils/result.h>

#include <charconv>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

namespace sentrel::mediagraph {

namespace {

using platform::media::CaptureStream;
using platform::media::GraphReport;
using platform::media::LinkedSource;
using platform::media::StreamKind;

// A missing dictionary and a missing key both give an empty string, which idValue then turns into
// SPA_ID_INVALID.
std::string value(const spa_dict* props, const char* key) {
    const char* text = props ? spa_dict_lookup(props, key) : nullptr;
    return text ? text : "";
}

// The whole text must be a number: "42" gives 42, while "42x", "-1" and "" give SPA_ID_INVALID.
std::uint32_t idValue(const std::string& text) {
    std::uint32_t id = SPA_ID_INVALID;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), id);
    return error == std::errc() && end == text.data() + text.size() ? id : SPA_ID_INVALID;
}

struct Graph;

// A bound object whose info we wait for.
struct Bound {
    Graph* graph = nullptr;
    std::uint32_t id = 0;
    pw_proxy* proxy = nullptr;
    // Linked by address into the proxy's listener list, so a Bound must not move once listening;
    // the maps therefore hold it by unique_ptr.
    spa_hook listener{};
    std::map<std::string, std::string> props;
    // Stays suspended until the first info event, so a node that never sent one is not reported as
    // running.
    pw_node_state state = PW_NODE_STATE_SUSPENDED;
    // link.next is null until a listener is added, so a Bound whose binding failed skips the
    // removal. The proxy must still be valid here, which is why the maps are emptied before the
    // core is disconnected.
    ~Bound() {
        if (listener.link.next) spa_hook_remove(&listener);
        if (proxy) pw_proxy_destroy(proxy);
    }
};

// The node ids at a link's two ends. Either may be SPA_ID_INVALID or name a node that is not in
// the graph, so lookups have to allow for a miss.
struct Link {
    std::uint32_t output = SPA_ID_INVALID, input = SPA_ID_INVALID;
};

// The state the registry, core and timer callbacks share through their data pointer. loop, core
// and registry are released by askPipeWire, not by this struct; the maps own their Bound objects.
struct Graph {
    pw_main_loop* loop = nullptr;
    pw_core* core = nullptr;
    pw_registry* registry = nullptr;
    // Keyed by the server's global id, the same number that links and the nodes' client property
    // refer to.
    std::map<std::uint32_t, std::unique_ptr<Bound>> nodes, clients;
    std::vector<Link> links;
    // The sequence number of the sync being waited for; onDone ignores others.
    int pendingSync = -1;
    int rounds = 0;
    bool done = false;
    std::string error;
};

// The strings belong to the event and are copied to outlive it. A later event overwrites the keys
// it carries and leaves the others alone.
void copyProps(Bound& bound, const spa_dict* props) {
    if (!props) return;
    const spa_dict_item* item;
    spa_dict_for_each(item, props) {
        if (item->key && item->value) bound.props[item->key] = item->value;
    }
}

void onNodeInfo(void* data, const pw_node_info* info) {
    auto* node = static_cast<Bound*>(data);
    node->state = info->state;
    copyProps(*node, info->props);
}

void onClientInfo(void* data, const pw_client_info* info) {
    copyProps(*static_cast<Bound*>(data), info->props);
}

// Only the events named are wanted; the rest stay null.
template <typename Events>
Events events(std::uint32_t version) {
    Events all{};
    all.version = version;
    return all;
}

// A listener keeps a pointer to its event table, so the tables are constants that outlive every
// connection.
const pw_node_events kNodeEvents = [] {
    auto all = events<pw_node_events>(PW_VERSION_NODE_EVENTS);
    all.info = onNodeInfo;
    return all;
}();
const pw_client_events kClientEvents = [] {
    auto all = events<pw_client_events>(PW_VERSION_CLIENT_EVENTS);
    all.info = onClientInfo;
    return all;
}();

// Links are complete as announced, because their properties already name both nodes. Nodes and
// clients are bound as well, since the announcement carries only part of their properties and the
// rest comes with the info event.
void onGlobal(void* data, std::uint32_t id, std::uint32_t, const char* type, std::uint32_t,
              const spa_dict* props) {
    auto* graph = static_cast<Graph*>(data);
    if (std::strcmp(type, PW_TYPE_INTERFACE_Link) == 0) {
        graph->links.push_back({idValue(value(props, PW_KEY_LINK_OUTPUT_NODE)),
                                idValue(value(props, PW_KEY_LINK_INPUT_NODE))});
        return;
    }
    const bool node = std::strcmp(type, PW_TYPE_INTERFACE_Node) == 0;
    const bool client = std::strcmp(type, PW_TYPE_INTERFACE_Client) == 0;
    if (!node && !client) return;
    auto bound = std::make_unique<Bound>();
    bound->graph = graph;
    bound->id = id;
    bound->proxy = static_cast<pw_proxy*>(
        pw_registry_bind(graph->registry, id, type, node ? PW_VERSION_NODE : PW_VERSION_CLIENT, 0));
    // The object is then simply left out of the graph, and the walk goes on.
    if (!bound->proxy) return;
    // The listener is added in the same callback as the bind, before the loop can deliver the info
    // event that answers it.
    if (node)
        pw_node_add_listener(reinterpret_cast<pw_node*>(bound->proxy), &bound->listener,
                             &kNodeEvents, bound.get());
    else
        pw_client_add_listener(reinterpret_cast<pw_client*>(bound->proxy), &bound->listener,
                               &kClientEvents, bound.get());
    (node ? graph->nodes : graph->clients)[id] = std::move(bound);
}

const pw_registry_events kRegistryEvents = [] {
    auto all = events<pw_registry_events>(PW_VERSION_REGISTRY_EVENTS);
    all.global = onGlobal;
    return all;
}();

// The first round lists the globals and binds them; the second delivers their info.
void onDone(void* data, std::uint32_t id, int seq) {
    auto* graph = static_cast<Graph*>(data);
    if (id != PW_ID_CORE || seq != graph->pendingSync) return;
    // The server handles requests in order, and the second sync is sent after the binds of the
    // first round, so its answer follows their info events. Stopping at the first answer would
    // leave the nodes without their full properties.
    if (++graph->rounds < 2) {
        graph->pendingSync = pw_core_sync(graph->core, PW_ID_CORE, graph->pendingSync);
        return;
    }
    graph->done = true;
    pw_main_loop_quit(graph->loop);
}

void onError(void* data, std::uint32_t id, int, int res, const char* message) {
    auto* graph = static_cast<Graph*>(data);
    // Errors about other objects, such as one that vanished before it could be bound, do not end
    // the snapshot.
    if (id != PW_ID_CORE) return;
    graph->error =
        std::string("the server ended the connection: ") + (message ? message : spa_strerror(res));
    pw_main_loop_quit(graph->loop);
}

const pw_core_events kCoreEvents = [] {
    auto all = events<pw_core_events>(PW_VERSION_CORE_EVENTS);
    all.done = onDone;
    all.error = onError;
    return all;
}();

// done stays false, so whatever was gathered so far is dropped and the caller gets this error
// instead of a partial report.
void onTimeout(void* data, std::uint64_t) {
    auto* graph = static_cast<Graph*>(data);
    graph->error = "the server did not answer in time";
    pw_main_loop_quit(graph->loop);
}

// 0 stands for no usable pid: "1234" gives 1234, while an absent key, "12a", "0" and "-5" all give
// 0.
pid_t pidValue(const std::map<std::string, std::string>& props, const char* key) {
    auto found = props.find(key);
    if (found == props.end()) return 0;
    const std::string& text = found->second;
    pid_t pid = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), pid);
    return error == std::errc() && end == text.data() + text.size() && pid > 0 ? pid : 0;
}

// What a node at the other end of a stream's link is.
LinkedSource classify(const Bound& node) {
    auto get = [&](const char* key) {
        auto found = node.props.find(key);
        return found == node.props.end() ? std::string() : found->second;
    };
    const std::string mediaClass = get(PW_KEY_MEDIA_CLASS);
    // rfind with position 0 tests for a prefix, so "Video/Source/Virtual" matches as well as
    // "Video/Source".
    if (mediaClass.rfind("Video/Source", 0) == 0) {
        const std::string api = get(PW_KEY_DEVICE_API);
        // Screen casts are video sources too; a camera says so or is a camera device.
        if (get(PW_KEY_MEDIA_ROLE) == "Camera" || api == "v4l2" || api == "libcamera")
            return LinkedSource::Camera;
        return LinkedSource::Other;
    }
    if (mediaClass.rfind("Audio/Source", 0) == 0) return LinkedSource::Microphone;
    return LinkedSource::Other;
}

// Orders sources for a stream with several links, so that the report names the most telling one.
int rank(LinkedSource source) {
    switch (source) {
        case LinkedSource::Camera:
            return 3;
        case LinkedSource::Microphone:
            return 2;
        case LinkedSource::Other:
            return 1;
        // Falls to the 0 below, so any linked source outranks none.
        case LinkedSource::None:
            break;
    }
    return 0;
}

// Keeps the nodes whose media class is exactly one of the two input stream classes. For each it
// looks up the owning client by id, then scans the links for what feeds it.
GraphReport reportOf(const Graph& graph) {
    GraphReport report;
    report.server = "pipewire";
    for (const auto& [id, node] : graph.nodes) {
        auto classOf = node->props.find(PW_KEY_MEDIA_CLASS);
        if (classOf == node->props.end()) continue;
        CaptureStream stream;
        if (classOf->second == "Stream/Input/Audio")
            stream.kind = StreamKind::Audio;
        else if (classOf->second == "Stream/Input/Video")
            stream.kind = StreamKind::Video;
        else
            continue;
        // A stream that is paused or idle is still reported, with running false.
        stream.running = node->state == PW_NODE_STATE_RUNNING;
        // The pid the server took from the client's socket; the stream's own
        // application.process.id is whatever the client wrote there.
        auto clientId = node->props.find(PW_KEY_CLIENT_ID);
        // A stream without a client id, or with one that is not in the graph, keeps its default
        // pids and is reported all the same.
        if (clientId != node->props.end()) {
            auto client = graph.clients.find(idValue(clientId->second));
            if (client != graph.clients.end()) {
                stream.pid = pidValue(client->second->props, PW_KEY_SEC_PID);
                // Only a hint: the pulse server's clients all have its socket, and the
                // service checks this against who is connected to it.
                stream.claimedPid = pidValue(client->second->props, PW_KEY_APP_PROCESS_ID);
            }
        }
        for (const Link& link : graph.links) {
            // A capture stream is the input end of its links; the node at the output end is the
            // source.
            if (link.input != id) continue;
            auto source = graph.nodes.find(link.output);
            if (source == graph.nodes.end()) continue;
            const LinkedSource kind = classify(*source->second);
            // Example: with links from a microphone (2) and then a camera (3), source goes from
            // None to Microphone to Camera. In the other order the microphone changes nothing, so
            // link order does not matter.
            if (rank(kind) > rank(stream.source)) stream.source = kind;
        }
        auto name = node->props.find(PW_KEY_NODE_NAME);
        if (name != node->props.end()) stream.name = name->second;
        report.streams.push_back(std::move(stream));
    }
    // Every bound client is listed, including those without a capture stream; a pid that is absent
    // or malformed is 0.
    for (const auto& [id, client] : graph.clients)
        report.clients.push_back({pidValue(client->props, PW_KEY_SEC_PID),
                                  pidValue(client->props, PW_KEY_APP_PROCESS_ID)});
    return report;
}

}  // namespace

// Blocks until the snapshot is complete, the connection fails or limit runs out. Without a report,
// error says why.
std::optional<GraphReport> askPipeWire(std::chrono::milliseconds limit, std::string& error) {
    pw_init(nullptr, nullptr);
    Graph graph;
    graph.loop = pw_main_loop_new(nullptr);
    if (!graph.loop) {
        error = "cannot make a PipeWire loop";
        return std::nullopt;
    }
    pw_loop* loop = pw_main_loop_get_loop(graph.loop);
    // No configuration file: the native protocol is the one module a question needs, and
    // every other module and file loaded costs a start its time.
    pw_context* context =
        pw_context_new(loop, pw_properties_new(PW_KEY_CONFIG_NAME, "null", nullptr), 0);
    std::optional<GraphReport> result;
    // Each stage runs only if the one before it worked; a failure sets error and falls through to
    // the shared cleanup at the end.
    if (!context) {
        error = "cannot make a PipeWire context";
    } else if (!pw_context_load_module(context, "libpipewire-module-protocol-native", nullptr,
                                       nullptr)) {
        error = std::string("cannot load PipeWire's native protocol: ") + std::strerror(errno);
    } else if (!(graph.core = pw_context_connect(context, nullptr, 0))) {
        error = std::string("no PipeWire server: ") + std::strerror(errno);
    } else {
        // The hooks live in this block and are linked into the core's and registry's lists, so
        // they must be removed before it ends.
        spa_hook coreListener{}, registryListener{};
        pw_core_add_listener(graph.core, &coreListener, &kCoreEvents, &graph);
        graph.registry = pw_core_get_registry(graph.core, PW_VERSION_REGISTRY, 0);
        pw_registry_add_listener(graph.registry, &registryListener, &kRegistryEvents, &graph);
        // Sent after the registry request, so its answer comes once the existing globals have been
        // announced. The number is stored before the loop runs and can deliver that answer.
        graph.pendingSync = pw_core_sync(graph.core, PW_ID_CORE, 0);

        spa_source* timer = pw_loop_add_timer(loop, onTimeout, &graph);
        // Example: 2500 ms becomes 2 s and 500 * 1000000 = 500000000 ns. limit must be above zero,
        // since a time of all zeros disarms the timer.
        timespec value{static_cast<time_t>(limit.count() / 1000),
                       static_cast<long>(limit.count() % 1000) * 1000000L};
        pw_loop_update_timer(loop, timer, &value, nullptr, false);
        pw_main_loop_run(graph.loop);
        pw_loop_destroy_source(loop, timer);

        // Only onDone sets done, so a loop ended by an error or the timer never yields a report.
        if (graph.done)
            result = reportOf(graph);
        else
            error = graph.error.empty() ? "no answer from the PipeWire server" : graph.error;
        // The Bound destructors use their proxies, which do not outlive the core. Left to Graph's
        // own destructor, they would run after the disconnect below.
        graph.nodes.clear();
        graph.clients.clear();
        spa_hook_remove(&registryListener);
        pw_proxy_destroy(reinterpret_cast<pw_proxy*>(graph.registry));
        spa_hook_remove(&coreListener);
        pw_core_disconnect(graph.core);
    }
    // The context runs on the loop, so it goes first. A context that could not load the protocol
    // or connect is released here too.
    if (context) pw_context_destroy(context);
    pw_main_loop_destroy(graph.loop);
    pw_deinit();
    return result;
}

}  // namespace sentrel::mediagraph
