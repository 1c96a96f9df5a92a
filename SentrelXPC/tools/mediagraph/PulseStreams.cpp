/*
 * Asks a running PulseAudio server for its record streams and marks each as fed by a microphone,
 * by a sink's monitor, or by a source the server did not list. askPulseAudio loads libpulse at run
 * time, then drives a single-threaded main loop in which onState sends three requests once the
 * context is ready. The answers gather in one Query on askPulseAudio's stack, which the callbacks
 * receive as their data pointer. The loop ends on the third complete answer, on a failure or on
 * the timer, and only then are streams matched to sources.
 */
#include "SentrelXPC/tools/mediagraph/PulseStreams.h"

#include <dlfcn.h>
#include <pulse/pulseaudio.h>

#include <charconv>
#include <cstring>
#include <map>
#include <vector>

namespace sentrel::mediagraph {

namespace {

using platform::media::CaptureStream;
using platform::media::GraphReport;
using platform::media::LinkedSource;
using platform::media::StreamKind;

// libpulse and the two dozen libraries it brings are loaded only where no PipeWire server
// answered: on a PipeWire desktop every question would otherwise pay for loading them.
// clang-format off
#define SENTREL_PULSE_FUNCTIONS(X) \
    X(pa_mainloop_new) \
    X(pa_mainloop_get_api) \
    X(pa_mainloop_run) \
    X(pa_mainloop_quit) \
    X(pa_mainloop_free) \
    X(pa_context_new) \
    X(pa_context_set_state_callback) \
    X(pa_context_connect) \
    X(pa_context_get_state) \
    X(pa_context_errno) \
    X(pa_context_disconnect) \
    X(pa_context_unref) \
    X(pa_context_get_server_info) \
    X(pa_context_get_source_info_list) \
    X(pa_context_get_source_output_info_list) \
    X(pa_operation_unref) \
    X(pa_proplist_gets) \
    X(pa_strerror) \
    X(pa_timeval_add) \
    X(pa_gettimeofday)
// clang-format on

struct PulseLibrary {
// The leading :: takes the type from the global declaration in the libpulse header, not from the
// member of the same name. decltype does not evaluate its operand, so the program needs no link
// against the library.
#define SENTREL_PULSE_POINTER(name) decltype(&::name) name = nullptr;
    SENTREL_PULSE_FUNCTIONS(SENTREL_PULSE_POINTER)
#undef SENTREL_PULSE_POINTER
    void* handle = nullptr;

    PulseLibrary() = default;
    PulseLibrary(const PulseLibrary&) = delete;
    PulseLibrary& operator=(const PulseLibrary&) = delete;
    ~PulseLibrary() {
        // Also covers a load() that stopped at a missing function: the handle is already set by
        // then.
        if (handle) ::dlclose(handle);
    }

    bool load(std::string& error) {
        // RTLD_NOW makes unresolved symbols fail here, where they can be reported, rather than in
        // the middle of a query.
        handle = ::dlopen("libpulse.so.0", RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            const char* why = ::dlerror();
            error = std::string("no PulseAudio client library: ") + (why ? why : "");
            return false;
        }
#define SENTREL_PULSE_LOOKUP(name)                                   \
    name = reinterpret_cast<decltype(name)>(::dlsym(handle, #name)); \
    if (!name) {                                                     \
        error = "the PulseAudio client library lacks " #name;        \
        return false;                                                \
    }
        SENTREL_PULSE_FUNCTIONS(SENTREL_PULSE_LOOKUP)
#undef SENTREL_PULSE_LOOKUP
        return true;
    }
};

struct Query {
    const PulseLibrary* pa = nullptr;
    pa_mainloop* loop = nullptr;
    pa_context* context = nullptr;
    // Source index -> whether it is a sink's monitor.
    std::map<std::uint32_t, bool> sources;
    std::vector<std::pair<CaptureStream, std::uint32_t>> outputs;  // with their source
    // Answers still outstanding, the server's description included; they may finish in any order.
    int pendingLists = 0;
    bool done = false;
    std::string error;

    void fail(std::string message) {
        // The first failure wins, since later callbacks may report consequences of it, such as the
        // context ending.
        if (error.empty()) error = std::move(message);
        pa->pa_mainloop_quit(loop, 1);
    }
    void listed() {
        // A refused answer goes to fail() instead and is never counted down, so it cannot lead to
        // done.
        if (--pendingLists == 0) {
            done = true;
            pa->pa_mainloop_quit(loop, 0);
        }
    }
};

// PipeWire's pulse server knows its clients only by what they say; the media graph is asked
// for its streams instead, and a failure there is not papered over with client claims.
void onServer(pa_context*, const pa_server_info* info, void* data) {
    auto* query = static_cast<Query*>(data);
    if (!info) return query->fail("the server did not say what it is");
    if (info->server_name && std::strstr(info->server_name, "PipeWire"))
        return query->fail("the pulse server is PipeWire's, whose server did not answer");
    query->listed();
}

void onSource(pa_context*, const pa_source_info* info, int eol, void* data) {
    auto* query = static_cast<Query*>(data);
    // libpulse calls this once per source with eol 0, then once more with a positive eol, or with
    // a negative one on error. info is only usable when eol is 0.
    if (eol < 0) return query->fail("the server refused the source list");
    if (eol > 0) return query->listed();
    query->sources[info->index] = info->monitor_of_sink != PA_INVALID_INDEX;
}

void onSourceOutput(pa_context*, const pa_source_output_info* info, int eol, void* data) {
    auto* query = static_cast<Query*>(data);
    if (eol < 0) return query->fail("the server refused the record-stream list");
    if (eol > 0) return query->listed();
    CaptureStream stream;
    stream.kind = StreamKind::Audio;
    stream.running = !info->corked;
    // This server learns no id from the socket; the client's word is all there is.
    if (const char* pid =
            query->pa->pa_proplist_gets(info->proplist, PA_PROP_APPLICATION_PROCESS_ID)) {
        pid_t value = 0;
        const char* end = pid + std::strlen(pid);
        const auto [stop, error] = std::from_chars(pid, end, value);
        // The whole text must be a positive number: "1234" gives 1234, while "12a", "0" and "-5"
        // leave the pid unset. The stream is reported either way.
        if (error == std::errc() && stop == end && value > 0) stream.pid = value;
    }
    if (info->name) stream.name = info->name;
    // Only the source's index is kept, because the source list may not be complete yet.
    query->outputs.emplace_back(std::move(stream), info->source);
}

void onState(pa_context* context, void* data) {
    auto* query = static_cast<Query*>(data);
    const PulseLibrary& pa = *query->pa;
    switch (pa.pa_context_get_state(context)) {
        case PA_CONTEXT_READY: {
            // Set before the requests go out; one count each for the server, the sources and the
            // record streams.
            query->pendingLists = 3;
            pa_operation* server = pa.pa_context_get_server_info(context, onServer, query);
            pa_operation* sources = pa.pa_context_get_source_info_list(context, onSource, query);
            pa_operation* outputs =
                pa.pa_context_get_source_output_info_list(context, onSourceOutput, query);
            if (!server || !sources || !outputs) query->fail("the server could not be asked");
            // Dropping our reference does not cancel the request: the context holds its own until
            // the answer has come.
            for (pa_operation* operation : {server, sources, outputs})
                if (operation) pa.pa_operation_unref(operation);
            break;
        }
        case PA_CONTEXT_FAILED:
        case PA_CONTEXT_TERMINATED:
            query->fail(std::string("no PulseAudio server: ") +
                        pa.pa_strerror(pa.pa_context_errno(context)));
            break;
        default:
            break;
    }
}

void onTimeout(pa_mainloop_api*, pa_time_event*, const timeval*, void* data) {
    static_cast<Query*>(data)->fail("the server did not answer in time");
}

}  // namespace

std::optional<GraphReport> askPulseAudio(std::chrono::milliseconds limit, std::string& error) {
    // Declared first so that it is destroyed last: every call below, including the clean-up, goes
    // through pointers into the loaded library.
    PulseLibrary pa;
    if (!pa.load(error)) return std::nullopt;
    Query query;
    query.pa = &pa;
    query.loop = pa.pa_mainloop_new();
    if (!query.loop) {
        error = "cannot make a PulseAudio loop";
        return std::nullopt;
    }
    pa_mainloop_api* api = pa.pa_mainloop_get_api(query.loop);
    query.context = pa.pa_context_new(api, "sentrel-mediagraph");
    std::optional<GraphReport> result;
    if (!query.context) {
        error = "cannot make a PulseAudio context";
    } else {
        pa.pa_context_set_state_callback(query.context, onState, &query);
        timeval when{};
        // Milliseconds to microseconds: a limit of 700 becomes 700000. The one deadline covers
        // connecting and all three answers together.
        pa.pa_timeval_add(pa.pa_gettimeofday(&when), static_cast<pa_usec_t>(limit.count()) * 1000);
        pa_time_event* timer = api->time_new(api, &when, onTimeout, &query);
        // Asking must never start a server.
        if (pa.pa_context_connect(query.context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
            query.fail(std::string("no PulseAudio server: ") +
                       pa.pa_strerror(pa.pa_context_errno(query.context)));
        } else {
            // The outcome is read from query.done and query.error, so the loop's exit value is not
            // needed.
            int ignored = 0;
            pa.pa_mainloop_run(query.loop, &ignored);
        }
        if (timer) api->time_free(timer);
        if (query.done) {
            GraphReport report;
            report.server = "pulseaudio";
            for (auto& [stream, source] : query.outputs) {
                auto found = query.sources.find(source);
                // With sources {1: false, 2: true}, a stream on 1 is Microphone, one on 2 is Other
                // as it records a sink's output, and one on 7 is None.
                stream.source = found == query.sources.end() ? LinkedSource::None
                                : found->second              ? LinkedSource::Other
                                                             : LinkedSource::Microphone;
                report.streams.push_back(std::move(stream));
            }
            result = std::move(report);
        } else {
            error = query.error.empty() ? "no answer from the PulseAudio server" : query.error;
        }
        // Disconnecting can call onState once more, which uses query and the loop; both must still
        // exist, and the result or error has already been taken.
        pa.pa_context_disconnect(query.context);
        pa.pa_context_unref(query.context);
    }
    pa.pa_mainloop_free(query.loop);
    return result;
}

}  // namespace sentrel::mediagraph
