// What each recorder changes in the two microphone signals, on a private PipeWire server,
// session manager and pulse server: the port lister's lines for both servers
// (`-p <pipewire> -p <pipewire-pulse>`, object identities dropped, peers kept) and the
// user-client table, before and about a second after each step. Prints the differences; it
// measures and asserts nothing (docs/linux-signals.md holds the findings).
//   bench_microphone_signals

#include <pulse/pulseaudio.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "Platform/linux/SoundServerRegistry.h"
#include "SentrelXPC/UserClients.h"
#include "tests/support/LateRecorder.h"
#include "tests/support/SoundServer.h"

namespace {

using sentrel::test::SoundServer;
using namespace std::chrono_literals;
using Lines = std::map<std::string, int>;

// Kind and peer of each line, counted, under the section's server.
Lines listing(const SoundServer& server) {
    // One run covers both servers, so their sections belong to the same moment. The quotes keep a
    // path with spaces whole in the shell.
    const std::string command = std::string("'") + SENTREL_BENCH_PORTLISTER + "' -p " +
                                std::to_string(server.mediaServer()) + " -p " +
                                std::to_string(server.pulseServer());
    Lines lines;
    FILE* pipe = ::popen(command.c_str(), "r");
    // An empty result is not reported as a failure; in a step's difference it looks as if the
    // lines had vanished or newly appeared.
    if (!pipe) return lines;
    std::string section;
    char buffer[4096];
    while (std::fgets(buffer, sizeof buffer, pipe)) {
        std::string line(buffer);
        if (!line.empty() && line.back() == '\n') line.pop_back();
        // A target line opens a section, and the lines after it belong to that server. A target
        // other than the media server is filed under the pulse server.
        if (line.rfind("target ", 0) == 0) {
            section = line == "target " + std::to_string(server.mediaServer()) ? "pipewire"
                                                                               : "pipewire-pulse";
            continue;
        }
        // Lines without a peer in parentheses are skipped.
        const std::size_t open = line.find('(');
        if (open == std::string::npos) continue;
        // Keeps the first word and the text from the parenthesis on. Under pipewire, "unix-socket
        // ino:100000  (1000) app" becomes "[pipewire] unix-socket (1000) app". Without the
        // identity, several connections of one peer fall on the same key, hence the count.
        ++lines["[" + section + "] " + line.substr(0, line.find(' ')) + " " + line.substr(open)];
    }
    ::pclose(pipe);
    return lines;
}

// Wraps one action between two listings and prints what changed. It holds references only, so the
// server and the registry must outlive it.
struct Step {
    const SoundServer& server;
    platform::SoundServerRegistry& registry;

    void operator()(const std::string& what, const std::function<void()>& act) {
        const Lines before = listing(server);
        act();
        // Gives the servers time to react; a change that takes longer would show up in a later
        // step or not at all.
        std::this_thread::sleep_for(1s);
        Lines after = listing(server);
        std::printf("== %s\n", what.c_str());
        // Indexing after creates a missing line with count 0, so a vanished line turns negative. A
        // count going from 2 to 3 prints +1, a line seen once and then gone prints -1, and equal
        // counts print nothing.
        for (const auto& [line, count] : before) after[line] -= count;
        for (const auto& [line, change] : after)
            if (change != 0) std::printf("   %+d  %s\n", change, line.c_str());
        std::printf("   user clients:");
        // The table as it stands after the action, not a difference: compare it with the one
        // printed by the step before.
        for (const auto& [pid, count] : sentrel::enumDomainUserClients(registry))
            std::printf(" %d:%u", pid, count);
        std::printf("\n");
    }
};

// A pulse client in a child: connects at once, then on each command byte makes a corked record
// stream ('s'), uncorks it ('u') or corks it ('c').
[[noreturn]] void pulseChild(const SoundServer& server, int commands) {
    // Set in the child, before the context connects, so that libpulse goes to the private server
    // and not to the one of the user's session.
    const std::string socket = "unix:" + (server.runtimeDir() / "pulse" / "native").string();
    ::setenv("PULSE_SERVER", socket.c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", server.runtimeDir().c_str(), 1);
    pa_threaded_mainloop* loop = pa_threaded_mainloop_new();
    pa_context* context = pa_context_new(pa_threaded_mainloop_get_api(loop), "pulse late");
    // Without the no-autospawn flag, libpulse could start a daemon of its own when it finds no
    // server. The call only begins the connection, which completes on the loop's thread.
    pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr);
    // Until here no other thread could touch the context, so no lock was needed. From now on,
    // calls on the context and the stream are made under the loop's lock.
    pa_threaded_mainloop_start(loop);
    pa_stream* stream = nullptr;
    char command = 0;
    // Waits for the next command and ends when the writing end of the pipe is closed. The _exit
    // below then skips the exit handlers and unflushed output copied from the parent.
    while (::read(commands, &command, 1) == 1) {
        pa_threaded_mainloop_lock(loop);
        // Only the first 's' makes a stream, and 'u' and 'c' are ignored until there is one.
        if (command == 's' && !stream) {
            const pa_sample_spec format{PA_SAMPLE_S16LE, 48000, 1};
            stream = pa_stream_new(context, "late", &format, nullptr);
            pa_stream_set_read_callback(
                stream,
                [](pa_stream* s, std::size_t, void*) {
                    // The samples are thrown away, but each fragment must be dropped before the
                    // next can be peeked at. A size of 0 means the buffer is empty, and then
                    // nothing may be dropped.
                    const void* data;
                    std::size_t size;
                    while (pa_stream_readable_size(s) > 0 && pa_stream_peek(s, &data, &size) == 0 &&
                           size > 0)
                        pa_stream_drop(s);
                },
                nullptr);
            // The stream starts corked, so it exists on the server but no audio flows until the
            // first 'u'.
            pa_stream_connect_record(stream, SoundServer::kSource, nullptr, PA_STREAM_START_CORKED);
        } else if (stream && (command == 'u' || command == 'c')) {
            // The flag is 1 for 'c' and 0 for 'u'. Releasing the operation gives up only this
            // reference and does not cancel the request.
            if (pa_operation* done = pa_stream_cork(stream, command == 'c', nullptr, nullptr))
                pa_operation_unref(done);
        }
        pa_threaded_mainloop_unlock(loop);
    }
    ::_exit(0);
}

}  // namespace

// Goes through four ready-made recorders one at a time, then a pulse client and a native client
// that each stay connected while their stream changes state.
int main() {
    SoundServer server;
    if (!server.running()) {
        std::fprintf(stderr, "no sound server: %s\n", server.error().c_str());
        return 1;
    }
    platform::SoundServerRegistry registry(platform::SoundServerRegistry::forRuntimeFolder(
        ::getuid(), ::getgid(), server.runtimeDir(), SENTREL_BENCH_MEDIAGRAPH));
    std::printf("pipewire %d, pipewire-pulse %d\n", server.mediaServer(), server.pulseServer());
    // Lets the servers settle, so that their own start-up does not count as a change of the first
    // step.
    std::this_thread::sleep_for(1s);
    Step step{server, registry};

    const std::string source = SoundServer::kSource;
    // The first two record through PipeWire directly, the last two through the pulse server.
    // arecord is given no source and so takes the pulse server's default.
    const std::vector<std::pair<std::string, std::vector<std::string>>> recorders = {
        {"pw-record", {"/usr/bin/pw-record", "--target=" + source, "/dev/null"}},
        {"gst-launch-1.0 pipewiresrc (audio)",
         {"/usr/bin/gst-launch-1.0", "-q", "pipewiresrc", "target-object=" + source, "!",
          "audio/x-raw", "!", "fakesink"}},
        {"parec", {"/usr/bin/parec", "--device=" + source, "/dev/null"}},
        {"arecord -D pulse",
         {"/usr/bin/arecord", "-q", "-D", "pulse", "-f", "S16_LE", "/dev/null"}},
    };
    for (const auto& [name, argv] : recorders) {
        pid_t pid = -1;
        step(name + " started", [&] { pid = server.start(argv); });
        std::printf("   (its pid: %d)\n", pid);
        SoundServer::stop(pid);
        // Lets the stopped recorder's lines disappear before the next first listing; otherwise
        // their removal would be counted against the next recorder.
        std::this_thread::sleep_for(800ms);
    }

    int commands[2];
    if (::pipe(commands) != 0) return 1;
    pid_t pulse = -1;
    step("pulse client connected, no stream", [&] {
        // Forked inside the step, so that the new connection is the change being shown.
        pulse = ::fork();
        // The child gives up its copy of the writing end, or its read would never see the pipe
        // close. pulseChild does not return, so the child never runs the rest of the step.
        if (pulse == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            ::close(commands[1]);
            pulseChild(server, commands[0]);
        }
    });
    ::close(commands[0]);
    std::printf("   (its pid: %d)\n", pulse);
    // The order matters: the commands act on one stream in one process, and the child ignores the
    // others until 's' has made it.
    for (const auto& [what, command] :
         std::vector<std::pair<const char*, char>>{{"corked stream made", 's'},
                                                   {"uncorked", 'u'},
                                                   {"corked again", 'c'},
                                                   {"uncorked again", 'u'}})
        step(std::string("pulse client: ") + what,
             [&, command = command] { (void)!::write(commands[1], &command, 1); });
    ::close(commands[1]);
    ::kill(pulse, SIGKILL);
    ::waitpid(pulse, nullptr, 0);
    // As after the recorders above, time for the killed client's lines to go.
    std::this_thread::sleep_for(500ms);

    // Declared outside the steps, because the recorder made in the first one is used by the rest.
    // It is destroyed before the registry and the server, which were declared earlier.
    std::unique_ptr<sentrel::test::LateRecorder> late;
    step("native client connected, stream inactive", [&] {
        late = std::make_unique<sentrel::test::LateRecorder>(server.runtimeDir(), source);
    });
    std::printf("   (its pid: %d)\n", late->pid());
    // No process is started in this step or the two after it, so what they print comes from
    // changing the stream of the recorder already connected.
    step("native client: stream started", [&] { late->startRecording(); });
    step("native client: stream paused", [&] { late->stopRecording(); });
    step("native client: stream started again", [&] { late->startRecording(); });
    return 0;
}
