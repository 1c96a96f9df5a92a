// pulse_late_recorder <source>: a pulse client that connects at once and makes its record
// stream only on SIGUSR1, to show what the microphone's signals see for a program that held
// its connection to the pulse server since before the baseline. Ends on SIGTERM.
#include <pulse/mainloop-signal.h>
#include <pulse/pulseaudio.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>

namespace {

pa_context* context = nullptr;
pa_stream* stream = nullptr;
const char* source = nullptr;

void onRead(pa_stream* s, size_t, void*) {
    const void* data;
    size_t size;
    while (pa_stream_readable_size(s) > 0 && pa_stream_peek(s, &data, &size) == 0 && size > 0)
        pa_stream_drop(s);
}

void onRecord(pa_mainloop_api*, pa_signal_event*, int, void*) {
    if (stream || pa_context_get_state(context) != PA_CONTEXT_READY) return;
    const pa_sample_spec format{PA_SAMPLE_S16LE, 48000, 2};
    stream = pa_stream_new(context, "late pulse recorder", &format, nullptr);
    pa_stream_set_read_callback(stream, onRead, nullptr);
    if (pa_stream_connect_record(stream, source, nullptr, PA_STREAM_NOFLAGS) < 0) std::exit(3);
}

void onQuit(pa_mainloop_api* api, pa_signal_event*, int, void*) {
    api->quit(api, 0);
}

void onContext(pa_context* c, void*) {
    if (pa_context_get_state(c) == PA_CONTEXT_FAILED) std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 64;
    source = argv[1];
    pa_mainloop* loop = pa_mainloop_new();
    pa_mainloop_api* api = pa_mainloop_get_api(loop);
    pa_signal_init(api);
    pa_signal_new(SIGUSR1, onRecord, nullptr);
    pa_signal_new(SIGTERM, onQuit, nullptr);
    context = pa_context_new(api, "late pulse recorder");
    pa_context_set_state_callback(context, onContext, nullptr);
    if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return 2;
    int result = 0;
    pa_mainloop_run(loop, &result);
    return result;
}
