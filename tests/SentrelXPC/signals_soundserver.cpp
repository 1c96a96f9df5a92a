// The microphone's user-client source and the media-graph helper against a real PipeWire
// server, session manager and pulse server, with recorders nobody here wrote.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <set>
#include <thread>

#include "Platform/linux/AlsaCaptureHandles.h"
#include "Platform/linux/MediaGraphQuery.h"
#include "Platform/linux/ServerClientClaims.h"
#include "Platform/linux/SoundServerRegistry.h"
#include "SentrelXPC/UserClients.h"
#include "Shared/Logging.h"
#include "tests/support/HolderProcess.h"
#include "tests/support/LateRecorder.h"
#include "tests/support/SoundServer.h"
#include "tests/support/TempDir.h"

namespace {

using platform::SoundServerRegistry;
using platform::media::CaptureStream;
using platform::media::GraphReport;
using platform::media::LinkedSource;
using platform::media::StreamKind;
using sentrel::CountTable;
using sentrel::test::SoundServer;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Checks how microphone and camera use is charged to processes, from a live sound server down to
// the parsing of single report lines. The live tests start a server and real recorders, poll the
// graph helper until the expected streams show, then compare its report with the registry's table
// of user clients. The later tests need no server: they feed canned answers, report text, claim
// tables and fake device folders to the same code. The live fixture shares one server among its
// tests, so a test waits for its own streams by pid and stops what it started.
constexpr const char* kCamera = "sentrel_test_camera";

// The helper is asked under the test's own uid and gid, and the runtime folder alone tells it
// which server to look for.
platform::media::MediaGraphUser userOf(const SoundServer& server) {
    return {::getuid(), ::getgid(), server.runtimeDir()};
}

// Each call builds a new registry, so a test that compares two enumerations has to keep using the
// one it got.
std::shared_ptr<SoundServerRegistry> registryFor(const SoundServer& server) {
    return std::make_shared<SoundServerRegistry>(SoundServerRegistry::forRuntimeFolder(
        ::getuid(), ::getgid(), server.runtimeDir(), SENTREL_MEDIAGRAPH_PATH));
}

// Asks until done says yes, or five seconds pass; the last report (empty if none came).
GraphReport waitForGraph(const SoundServer& server,
                         const std::function<bool(const GraphReport&)>& done) {
    // Kept outside the loop so that a failed ask leaves the previous report standing, and done is
    // then tried on that one again. The loop gives up after 100 rounds with 50 ms of sleep each,
    // plus the time the asks take. Giving up is not signalled, so callers must check the report
    // themselves.
    GraphReport last;
    for (int i = 0; i < 100; ++i) {
        std::string error;
        if (auto report =
                platform::media::askMediaGraph(SENTREL_MEDIAGRAPH_PATH, userOf(server), 2s, error))
            last = *report;
        if (done(last)) break;
        std::this_thread::sleep_for(50ms);
    }
    return last;
}

// Matches the pid the report gives as the stream's owner, so a pulse client's stream is found
// under the pulse server's pid when PipeWire answers.
std::vector<CaptureStream> streamsOf(const GraphReport& report, pid_t pid) {
    std::vector<CaptureStream> found;
    for (const auto& stream : report.streams)
        if (stream.pid == pid) found.push_back(stream);
    return found;
}

// Only the front of a pipeline: the caller must append the caps and a sink before starting it.
std::vector<std::string> source(const char* source) {
    return {"/usr/bin/gst-launch-1.0", "-q", "pipewiresrc", std::string("target-object=") + source};
}

// The server is started once for the suite and deleted after its last test, since every test here
// can work with the same one. Streams a test leaves running would still be in the graph for the
// next.
class SoundServerTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { server_ = new SoundServer(); }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    static SoundServer* server_;
};
SoundServer* SoundServerTest::server_ = nullptr;

// Starts native and pulse recorders together, takes one graph report and one user-client table
// while they run, and checks both against the pids the test got when it started them.
TEST_F(SoundServerTest, EveryCaptureStreamIsReportedWithThePidTheServerTookFromTheSocket) {
    SENTREL_REQUIRE_SOUND_SERVER(*server_);
    const std::string target = std::string("--target=") + SoundServer::kSource;
    // A camera without a camera: a video source made by GStreamer, frames in shared memory.
    const pid_t camera = server_->start(
        {"/usr/bin/gst-launch-1.0", "-q", "videotestsrc", "is-live=true", "!",
         "video/x-raw,width=64,height=48", "!", "pipewiresink", "mode=provide",
         std::string("stream-properties=p,media.class=Video/Source,media.role=Camera,node.name=") +
             kCamera});
    ASSERT_GT(camera, 0);
    // A server name in the report shows that the media server answers; the camera's node may still
    // take a moment longer.
    waitForGraph(*server_, [](const GraphReport& r) { return !r.server.empty(); });
    std::this_thread::sleep_for(500ms);  // its node registered

    struct Recorder {
        const char* name;
        std::vector<std::string> argv;
        StreamKind kind;
        LinkedSource source;
        bool throughPulse;  // a pulse client: the socket the graph knows is the pulse server's
        pid_t pid = -1;
    } recorders[] = {
        {"pw-record",
         {"/usr/bin/pw-record", target, "/dev/null"},
         StreamKind::Audio,
         LinkedSource::Microphone,
         false},
        {"pipewiresrc audio", source(SoundServer::kSource), StreamKind::Audio,
         LinkedSource::Microphone, false},
        {"pipewiresrc video", source(kCamera), StreamKind::Video, LinkedSource::Camera, false},
        {"parec",
         {"/usr/bin/parec", std::string("--device=") + SoundServer::kSource, "/dev/null"},
         StreamKind::Audio,
         LinkedSource::Microphone,
         true},
        {"arecord -D pulse",
         {"/usr/bin/arecord", "-q", "-D", "pulse", "-f", "S16_LE", "/dev/null"},
         StreamKind::Audio,
         LinkedSource::Microphone,
         true},
    };
    // GStreamer needs caps to tell audio from video.
    recorders[1].argv.insert(recorders[1].argv.end(), {"!", "audio/x-raw", "!", "fakesink"});
    // These two additions go by index, so the pipewiresrc entries must stay second and third in
    // the array.
    recorders[2].argv.insert(recorders[2].argv.end(), {"!", "video/x-raw", "!", "fakesink"});
    // The pids are kept in the array because the checks below look each stream up by the process
    // that was started.
    for (auto& r : recorders) r.pid = server_->start(r.argv);

    auto registry = registryFor(*server_);
    const pid_t pulse = server_->pulseServer();
    // Five is the three native recorders plus the two pulse clients. Adding up the running flags
    // leaves out streams that exist but have not started, which would make the table below come
    // out short.
    const GraphReport report = waitForGraph(*server_, [&](const GraphReport& r) {
        int running = 0;
        for (const auto& stream : r.streams) running += stream.running;
        return running >= 5;
    });
    // Has to be taken while the recorders still run, as it asks the server afresh and does not use
    // the report above.
    const CountTable table = sentrel::enumDomainUserClients(*registry);
    // Everything is stopped before the first check, because a failing ASSERT returns at once and
    // would leave the recorders running on the shared server.
    for (auto& r : recorders) SoundServer::stop(r.pid);
    SoundServer::stop(camera);

    EXPECT_EQ(report.server, "pipewire");
    for (const auto& r : recorders) {
        // A pulse client has no stream under its own pid here; its stream is counted with the
        // pulse server's below.
        if (r.throughPulse) continue;
        const auto mine = streamsOf(report, r.pid);
        // Fatal, because the lines after it read mine[0].
        ASSERT_EQ(mine.size(), 1u) << r.name << "\n" << platform::media::formatGraphReport(report);
        EXPECT_EQ(mine[0].kind, r.kind) << r.name;
        EXPECT_TRUE(mine[0].running) << r.name;
        EXPECT_EQ(mine[0].source, r.source) << r.name;
    }
    // The pulse clients' streams belong to the pulse server's connection; what a pulse client
    // says its id is never counts.
    EXPECT_EQ(streamsOf(report, pulse).size(), 2u) << platform::media::formatGraphReport(report);

    // Only running audio streams are the microphone's user clients: the video consumer is not.
    EXPECT_EQ(table, (CountTable{{recorders[0].pid, 1}, {recorders[1].pid, 1}, {pulse, 2}}));
    // The enumeration must give back each handle it opened, or repeated sampling would pile them
    // up.
    EXPECT_EQ(registry->openHandles(), 0u);
}

// The recorder connects its stream first and starts it only later, so one process is seen in both
// states. Only the change to running may make it a user client.
TEST_F(SoundServerTest, AStreamIdleAtTheBaselineCountsOnceItRuns) {
    SENTREL_REQUIRE_SOUND_SERVER(*server_);
    sentrel::test::LateRecorder late(server_->runtimeDir(), SoundServer::kSource);
    ASSERT_TRUE(late.connected());
    auto registry = registryFor(*server_);
    // Waits for the stream to appear at all, not for it to run; without this the missing entry
    // below could just mean that the stream was not there yet.
    const GraphReport idle = waitForGraph(
        *server_, [&](const GraphReport& r) { return !streamsOf(r, late.pid()).empty(); });
    ASSERT_EQ(streamsOf(idle, late.pid()).size(), 1u);
    EXPECT_FALSE(streamsOf(idle, late.pid())[0].running);
    // An idle stream leaves no entry for the pid in the table.
    EXPECT_EQ(sentrel::enumDomainUserClients(*registry).count(late.pid()), 0u);

    ASSERT_TRUE(late.startRecording());
    // Starting is not instant in the graph, so the same stream is polled until its running flag
    // turns on. The check for an empty list comes first because the stream may be absent from a
    // report.
    const GraphReport running = waitForGraph(*server_, [&](const GraphReport& r) {
        auto mine = streamsOf(r, late.pid());
        return !mine.empty() && mine[0].running;
    });
    ASSERT_EQ(streamsOf(running, late.pid()).size(), 1u);
    EXPECT_TRUE(streamsOf(running, late.pid())[0].running);
    // The registry is the one used for the idle check, so this also shows that it holds on to no
    // earlier answer.
    EXPECT_EQ(sentrel::enumDomainUserClients(*registry).count(late.pid()), 1u);
}

// The sampler, as the service runs it, on video consumers whose frames come through shared
// memory: the graph confirms the camera's user at once and not a screen cast's.
TEST_F(SoundServerTest, TheSamplerConfirmsACameraStreamFromTheGraphAtOnce) {
    SENTREL_REQUIRE_SOUND_SERVER(*server_);
    // The two sources are built alike except for the role: the camera gets media.role=Camera and
    // the screen gets none. Any difference in the sampler's verdict therefore comes from that
    // property. The role text brings its own leading comma, so an empty role still gives a valid
    // property list.
    auto provide = [&](const std::string& name, const std::string& role) {
        return server_->start(
            {"/usr/bin/gst-launch-1.0", "-q", "videotestsrc", "is-live=true", "!",
             "video/x-raw,width=64,height=48", "!", "pipewiresink", "mode=provide",
             "stream-properties=p,media.class=Video/Source" + role + ",node.name=" + name});
    };
    const pid_t camera = provide("sentrel_sampled_camera", ",media.role=Camera");
    const pid_t screen = provide("sentrel_sampled_screen", "");
    std::this_thread::sleep_for(1s);  // their nodes registered
    // Both consumers run the same pipeline too, differing only in the source they name.
    auto consume = [&](const char* name) {
        auto argv = source(name);
        argv.insert(argv.end(), {"!", "video/x-raw", "!", "fakesink"});
        return server_->start(argv);
    };
    const pid_t cameraUser = consume("sentrel_sampled_camera");
    const pid_t screenUser = consume("sentrel_sampled_screen");
    // Both must be running before sampling starts, since the sampler takes a single sample and
    // would miss a stream that came up later.
    waitForGraph(*server_, [&](const GraphReport& r) {
        auto a = streamsOf(r, cameraUser), b = streamsOf(r, screenUser);
        return !a.empty() && a[0].running && !b.empty() && b[0].running;
    });

    // Runs the sampler on one pid for one second, pointed at the test's runtime folder, and
    // returns its standard output. Standard error is dropped so it cannot mix with the text being
    // searched.
    auto sample = [&](pid_t pid) {
        const std::string command = std::string("'") + SENTREL_SAMPLER_PATH + "' " +
                                    std::to_string(pid) + " 1 --media-runtime '" +
                                    server_->runtimeDir().string() + "' 2>/dev/null";
        FILE* pipe = ::popen(command.c_str(), "r");
        std::string out;
        char buffer[4096];
        // Reads until the sampler closes its end, so the pclose that follows does not leave it
        // blocked on a full pipe.
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
            out.append(buffer, n);
        ::pclose(pipe);
        // Its report file, named in the output.
        const std::string marker = "written to file ";
        // The path runs from the end of the marker to the end of that line; the file is removed so
        // that test runs leave none behind.
        if (auto at = out.find(marker); at != std::string::npos)
            ::unlink(
                out.substr(at + marker.size(), out.find('\n', at) - at - marker.size()).c_str());
        return out;
    };
    // Both samples are taken before anything is stopped, as the camera and its consumer must be
    // alive while they are looked at.
    const std::string confirmed = sample(cameraUser);
    const std::string dropped = sample(screenUser);
    for (pid_t pid : {cameraUser, screenUser, camera, screen}) SoundServer::stop(pid);

    EXPECT_NE(confirmed.find("CMIOGraph::DoWork"), std::string::npos) << confirmed;
    EXPECT_NE(confirmed.find("linked to a camera in the media server's graph"), std::string::npos)
        << confirmed;
    // One sample is all it had, so the verdict came from the graph and not from watching the
    // process over time.
    EXPECT_NE(confirmed.find("1 seconds, 1 samples"), std::string::npos) << confirmed;
    // The screen consumer reads the same kind of frames but its source has no camera role, so no
    // camera work may be reported for it.
    EXPECT_EQ(dropped.find("CMIOGraph::DoWork"), std::string::npos) << dropped;
}

// Goes through the ways an ask can fail. Each must come back as no report, so that a caller can
// tell a failure from a graph with no streams.
TEST_F(SoundServerTest, TheHelperRunsAsTheUserWithNothingButTheRuntimeFolder) {
    SENTREL_REQUIRE_SOUND_SERVER(*server_);
    // Nobody's runtime folder holds no server: the helper fails, and says so.
    sentrel::test::TempDir empty;
    std::string error;
    EXPECT_FALSE(platform::media::askMediaGraph(SENTREL_MEDIAGRAPH_PATH,
                                                {::getuid(), ::getgid(), empty.path()}, 2s, error));
    EXPECT_NE(error.find("no media server"), std::string::npos) << error;

    // Another user cannot reach this user's server (the runtime folder is the user's alone).
    if (::geteuid() == 0) {
        // Only root can run the helper under another uid, so this part is left out for an ordinary
        // user. The error is cleared before the ask so that no earlier text remains in it.
        error.clear();
        EXPECT_FALSE(platform::media::askMediaGraph(
            SENTREL_MEDIAGRAPH_PATH, {65534, 65534, server_->runtimeDir()}, 2s, error));
    }

    // PipeWire's pulse server alone (its media server out of reach) is not asked in its place:
    // it knows its clients only by what they say.
    sentrel::test::TempDir pulseOnly;
    fs::create_directories(pulseOnly / "pulse");
    ::chmod(pulseOnly.path().c_str(), 0700);
    ::chmod((pulseOnly / "pulse").c_str(), 0700);
    // The link puts a live pulse socket where a client would look, while the folder has no
    // PipeWire socket. The ask can then fail only because the helper declines to fall back, not
    // because nothing was listening.
    fs::create_symlink(server_->runtimeDir() / "pulse" / "native", pulseOnly / "pulse" / "native");
    error.clear();
    EXPECT_FALSE(platform::media::askMediaGraph(
        SENTREL_MEDIAGRAPH_PATH, {::getuid(), ::getgid(), pulseOnly.path()}, 2s, error));

    // A missing helper is an error, not an empty graph.
    error.clear();
    EXPECT_FALSE(
        platform::media::askMediaGraph("/nonexistent/helper", userOf(*server_), 2s, error));
    // The wording is left open here; what matters is that a reason is given.
    EXPECT_FALSE(error.empty());

    // The registry says why it went without the server, and still lists ALSA handles.
    std::vector<std::string> reports;
    auto settings = SoundServerRegistry::forRuntimeFolder(::getuid(), ::getgid(), empty.path(),
                                                          SENTREL_MEDIAGRAPH_PATH);
    // Set before the settings are moved into the registry. The callback writes to the local
    // vector, which is declared first and so outlives the registry.
    settings.report = [&](const std::string& message) { reports.push_back(message); };
    SoundServerRegistry registry(std::move(settings));
    (void)sentrel::enumDomainUserClients(registry);
    // One enumeration with a failing server gives one message, not one for each attempt or source.
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_FALSE(reports[0].empty());
}

// Where only PulseAudio runs the helper asks it instead; that server learns no id from the
// socket, so the stream's id is the one the client gives.
TEST(PulseAudioOnly, TheHelperAsksThePulseServerWhereNoPipeWireRuns) {
    // On a CI machine a missing server fails the test, so the case cannot drop out unnoticed;
    // elsewhere it is skipped. The first getenv guards the second, as a string cannot be built
    // from null.
    const bool ci = std::getenv("CI") && std::string(std::getenv("CI")) == "true";
    if (!fs::exists("/usr/bin/pulseaudio")) {
        if (ci) FAIL() << "no /usr/bin/pulseaudio";
        GTEST_SKIP() << "no /usr/bin/pulseaudio";
    }
    sentrel::test::TempDir dir;
    ::chmod(dir.path().c_str(), 0700);
    // The script loads just a local socket and a silent source, so the server needs no sound
    // hardware and has one known source to record from.
    sentrel::test::writeFile(dir / "default.pa",
                             "load-module module-native-protocol-unix auth-anonymous=1\n"
                             "load-module module-null-source source_name=sentrel_pa_source\n");
    const std::string runtime = "XDG_RUNTIME_DIR=" + dir.path().string();
    const std::string home = "HOME=" + dir.path().string();
    // Takes argv by value because execve wants writable strings, and the pointer list refers to
    // this copy. The list must end in a null pointer.
    auto start = [&](std::vector<std::string> argv) {
        pid_t pid = ::fork();
        if (pid == 0) {
            std::vector<char*> args;
            for (auto& a : argv) args.push_back(a.data());
            args.push_back(nullptr);
            // The child's whole environment is these two variables. Server and recorder thus meet
            // in the temporary folder, and nothing from the user's own session can lead them to
            // another server.
            char* env[] = {const_cast<char*>(runtime.c_str()), const_cast<char*>(home.c_str()),
                           nullptr};
            const int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 1);
            ::dup2(null, 2);
            ::execve(args[0], args.data(), env);
            ::_exit(127);
        }
        return pid;
    };
    // Waiting after the kill reaps the child, so no zombie is left behind.
    auto stop = [](pid_t pid) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    };
    // Staying in the foreground keeps the forked pid the server's own, so stop can end it. The
    // idle and exit options keep it up for as long as the test needs it.
    const pid_t server = start({"/usr/bin/pulseaudio", "-n", "-F", (dir / "default.pa").string(),
                                "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit"});
    // The recorder would fail to connect if it started before the socket exists; the wait ends
    // after about five seconds of sleep either way.
    for (int i = 0; i < 100 && !fs::exists(dir / "pulse" / "native"); ++i)
        std::this_thread::sleep_for(50ms);
    const pid_t recorder = start({"/usr/bin/parec", "--device=sentrel_pa_source", "/dev/null"});

    const platform::media::MediaGraphUser user{::getuid(), ::getgid(), dir.path()};
    // Keeps the last good answer across failed asks, and stays empty if none ever came, in which
    // case the server name check fails.
    GraphReport report;
    for (int i = 0; i < 100; ++i) {
        std::string error;
        if (auto read = platform::media::askMediaGraph(SENTREL_MEDIAGRAPH_PATH, user, 2s, error))
            report = *read;
        if (!streamsOf(report, recorder).empty()) break;
        std::this_thread::sleep_for(50ms);
    }
    // Stopped before the checks so that a failed ASSERT leaves neither process behind.
    stop(recorder);
    stop(server);

    EXPECT_EQ(report.server, "pulseaudio");
    const auto mine = streamsOf(report, recorder);
    ASSERT_EQ(mine.size(), 1u) << platform::media::formatGraphReport(report);
    EXPECT_TRUE(mine[0].running);
    EXPECT_EQ(mine[0].kind, StreamKind::Audio);
    EXPECT_EQ(mine[0].source, LinkedSource::Microphone);
}

// Five enumerations meet the answers in turn and give three log lines. The first failure is
// logged, the second is the same and stays silent, and the success in third place ends the spell.
// The fourth is therefore logged again, and the fifth because its reason is new.
TEST(SoundServerFailures, AreLoggedAsErrorsWhenTheyStartOrTheirReasonChanges) {
    std::vector<std::pair<int, std::string>> logged;
    // The sink holds a reference to a local vector, so it must be taken out again before the test
    // returns.
    sentrel::setSyslogSink(
        [&](int priority, const std::string& prefix, const std::string& message) {
            logged.emplace_back(priority, prefix + ": " + message);
        });
    std::vector<std::optional<std::string>> answers = {"no server", "no server", std::nullopt,
                                                       "no server", "timed out"};
    std::size_t next = 0;
    SoundServerRegistry::Settings settings;
    // Stands in for the helper. An enumeration asks once, so the index walks through the answers
    // in step, and at() would throw on a sixth ask.
    settings.graph = [&](std::string& error) -> std::optional<GraphReport> {
        const std::optional<std::string> failure = answers.at(next++);
        if (!failure) return GraphReport{"pipewire", {}, {}};
        error = *failure;
        return std::nullopt;
    };
    // Keeps the machine's real processes out of the run, so the outcome rests on the canned
    // answers alone.
    settings.procRoot = "/nonexistent";
    settings.report = sentrel::soundServerFailureLog();
    SoundServerRegistry registry(std::move(settings));
    for (std::size_t i = 0; i < answers.size(); ++i) (void)sentrel::enumDomainUserClients(registry);
    // From here on nothing may log into the vector, which goes away with the test.
    sentrel::setSyslogSink({});

    const std::string what = "SENTREL(" + std::to_string(::getpid()) +
                             ") ERROR: failed to ask the sound server for its capture streams: ";
    EXPECT_EQ(logged, (std::vector<std::pair<int, std::string>>{{LOG_ERR, what + "no server"},
                                                                {LOG_ERR, what + "no server"},
                                                                {LOG_ERR, what + "timed out"}}));
}

// A helper that never answers is stopped at the limit.
TEST(MediaGraphQuery, AHelperPastTheLimitIsKilled) {
    sentrel::test::TempDir dir;
    const auto helper = dir / "hangs";
    // With exec the sleep takes over the shell's pid, so killing the helper ends the sleep as well
    // and leaves no orphan.
    sentrel::test::writeFile(helper, "#!/bin/sh\nexec sleep 30\n");
    fs::permissions(helper, fs::perms::owner_all);
    std::string error;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(platform::media::askMediaGraph(
        helper.string(), {::getuid(), ::getgid(), dir.path()}, 300ms, error));
    // Far above the 300 ms limit, to allow for a slow machine, and far below the 30 seconds of
    // sleep, so it can hold only if the helper was cut short.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_NE(error.find("did not answer"), std::string::npos) << error;
}

TEST(MediaGraphReport, ReadsWhatTheHelperWritesAndSkipsWhatItCannotRead) {
    using platform::media::parseGraphReport;
    // The third stream has both ids: 4700 owns the connection and 4713 is what the client claims.
    // The client pairs follow the same order, with 0 for a client that claims nothing.
    const GraphReport report{
        "pipewire",
        {{StreamKind::Audio, true, 4711, LinkedSource::Microphone, "pw-record", 0},
         {StreamKind::Video, false, 0, LinkedSource::None, "a\nb", 0},
         {StreamKind::Audio, true, 4700, LinkedSource::Microphone, "parec", 4713}},
        {{4700, 4713}, {4700, 4700}, {4711, 0}}};
    const auto read = parseGraphReport(platform::media::formatGraphReport(report));
    ASSERT_TRUE(read);
    ASSERT_EQ(read->streams.size(), 3u);
    EXPECT_EQ(read->streams[0], report.streams[0]);
    // The second stream is compared by name alone, because writing the report changes that name
    // and the whole record would no longer match.
    EXPECT_EQ(read->streams[1].name, "a?b");  // a line break in a name cannot start a line
    EXPECT_EQ(read->streams[2], report.streams[2]);
    EXPECT_EQ(read->clients, report.clients);

    // Text without a server line is no report at all, which differs from a report with no streams.
    EXPECT_FALSE(parseGraphReport(""));
    // The server line must come first; finding it later does not rescue the text.
    EXPECT_FALSE(parseGraphReport("stream audio running 1 none x\nserver pipewire\n"));
    // One bad line costs only itself. The pids -1, 1x, 4/x and /5 are refused whole, as are the
    // unknown state and kind and client lines without exactly two valid numbers. The last line
    // would read well but lacks its line break, so it is taken as cut off. What remains is the
    // stream of pid 2, which needs no name, and the client pair 6 7.
    const auto skipped = parseGraphReport(
        "server pipewire\nstream audio running -1 none x\nstream audio running 1x none\n"
        "stream audio busy 1 none\nstream midi running 1 none\nstream audio running 2 none\n"
        "stream audio running 4/x none\nstream audio running /5 none\nclient 1\nclient 1 2 3\n"
        "client -1 2\nclient 6 7\nstream audio running 3 none cut");
    ASSERT_TRUE(skipped);
    ASSERT_EQ(skipped->streams.size(), 1u);
    EXPECT_EQ(skipped->streams[0].pid, 2);
    EXPECT_EQ(skipped->clients, (std::vector<platform::media::GraphClient>{{6, 7}}));
}

// The pulse server (100) holds its clients' streams; the media server (200) is a daemon too.
// A claim counts only when the claims of all the pulse server's clients are exactly the
// kernel's table of who shares objects with it.
TEST(ServerClientClaims, AServersStreamsAreItsClientsOnlyWhenEveryClaimIsBorneOut) {
    using platform::media::GraphClient;
    const std::vector<GraphClient> own = {{100, 100}, {100, 100}};  // its own connections
    // Adds the server's own connections to each case, as they are in the graph whatever its
    // clients claim.
    auto with = [&](std::vector<GraphClient> clients) {
        clients.insert(clients.end(), own.begin(), own.end());
        return clients;
    };
    // Claims are compared by count as well as by id. Claiming 7 twice against a table of {7: 1, 8:
    // 1} fails and leaves the stream with 100, while the same claims against {7: 2} hold and move
    // it to 7. In the first case the entry for 200 is passed over, because that process is a
    // daemon itself.
    const struct {
        const char* what;
        std::vector<GraphClient> clients;
        std::map<pid_t, std::uint32_t> kernel;  // the pulse server's table
        pid_t owner;                            // of the stream claiming 7
    } cases[] = {
        {"every claim borne out", with({{100, 7}, {100, 8}}), {{7, 1}, {8, 1}, {200, 9}}, 7},
        {"a connection nobody claims", with({{100, 7}}), {{7, 1}, {8, 1}}, 100},
        {"a claim for a process with no connection", with({{100, 7}, {100, 8}}), {{7, 1}}, 100},
        {"another's id claimed", with({{100, 7}, {100, 7}}), {{7, 1}, {8, 1}}, 100},
        {"a process with two connections, both claimed", with({{100, 7}, {100, 7}}), {{7, 2}}, 7},
        {"a client claiming the server's own id",
         with({{100, 7}, {100, 100}}),
         {{7, 1}, {8, 1}},
         100},
        {"a client that claims nothing", with({{100, 7}, {100, 0}}), {{7, 1}, {8, 1}}, 100},
        {"no table for the server", with({{100, 7}}), {}, 100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // All three streams go through every case, so the two that must stay put are tried with
        // claims that hold and with claims that fail.
        GraphReport graph{"pipewire",
                          {{StreamKind::Audio, true, 100, LinkedSource::Microphone, "rec", 7},
                           {StreamKind::Audio, true, 300, LinkedSource::Microphone, "own", 7},
                           {StreamKind::Audio, true, 100, LinkedSource::Microphone, "srv", 200}},
                          c.clients};
        platform::media::DaemonPeers peers{{200, {}}};
        // An empty table in a case means that the server has no entry at all, which is not the
        // same as an entry listing no peers.
        if (!c.kernel.empty()) peers[100] = c.kernel;
        const auto streams = platform::media::streamsOfClaimedClients(graph, peers);
        ASSERT_EQ(streams.size(), 3u);
        EXPECT_EQ(streams[0].pid, c.owner);
        EXPECT_EQ(streams[1].pid, 300);  // a native client's stream is its socket's
        EXPECT_EQ(streams[2].pid, 100);  // a claim of a daemon's id never moves a stream
    }
}

TEST(AlsaCaptureHandles, CountsEveryOpenCaptureNodeDescriptor) {
    sentrel::test::TempDir dev;
    // Plain files will do, since the capture nodes are told by path and name: a final c is
    // capture, a final p is playback.
    for (const char* node : {"pcmC0D0c", "pcmC0D0p", "controlC0", "pcmC1D12c"})
        sentrel::test::writeFile(dev / "snd" / node, "");
    std::string snd = (dev / "snd").string();
    int capture1 = ::open((snd + "/pcmC0D0c").c_str(), O_RDONLY);
    int capture2 = ::open((snd + "/pcmC1D12c").c_str(), O_RDONLY);
    int playback = ::open((snd + "/pcmC0D0p").c_str(), O_RDONLY);
    int control = ::open((snd + "/controlC0").c_str(), O_RDONLY);
    // The holder has all four open, so a right answer needs the playback and control nodes to be
    // passed over.
    sentrel::test::HolderProcess holder({capture1, capture2, playback, control});
    // With the test's own copies closed, the descriptors live on in the holder alone.
    for (int fd : {capture1, capture2, playback, control}) ::close(fd);

    // Without the kernel's tree of substreams every process is walked.
    int mine = 0;
    for (const auto& handle :
         platform::alsaCaptureHandles("/proc", snd, (dev / "no-asound").string()))
        if (handle.pid == holder.pid()) ++mine;
    EXPECT_EQ(mine, 2);

    // The name must match in full: card and device both need digits, of any length as in
    // pcmC10D3c, and nothing may follow the c. The node must also lie directly in the folder, so
    // /dev/sndx and a subfolder are both refused.
    struct Case {
        const char* target;
        bool capture;
    } cases[] = {{"/dev/snd/pcmC0D0c", true},   {"/dev/snd/pcmC10D3c", true},
                 {"/dev/snd/pcmC0D0p", false},  {"/dev/snd/pcmCD0c", false},
                 {"/dev/snd/pcmC0Dc", false},   {"/dev/snd/pcmC0D0cx", false},
                 {"/dev/sndx/pcmC0D0c", false}, {"/dev/snd/sub/pcmC0D0c", false}};
    for (const auto& c : cases)
        EXPECT_EQ(platform::isAlsaCaptureNode(c.target, "/dev/snd"), c.capture) << c.target;
}

// With the kernel's tree, only the processes it names as the substreams' owners are read.
TEST(AlsaCaptureHandles, ReadsOnlyTheOwnersTheKernelNamesWhileItCan) {
    sentrel::test::TempDir dev;
    for (const char* node : {"pcmC0D0c", "pcmC1D12c", "pcmC0D0p"})
        sentrel::test::writeFile(dev / "snd" / node, "");
    const std::string snd = (dev / "snd").string();
    int node = ::open((snd + "/pcmC0D0c").c_str(), O_RDONLY);
    sentrel::test::HolderProcess owner({node});
    // Both processes have the same node open, but the status file will name only the first.
    // Whether this one is found therefore shows if every process was walked.
    sentrel::test::HolderProcess given({node});  // the descriptor handed on by its opener
    ::close(node);
    pid_t gone = 0;
    {
        // The inner scope ends this process, leaving a pid that no longer belongs to anything.
        sentrel::test::HolderProcess ended({});
        gone = ended.pid();
    }
    // The start of a status file for a running substream; a case adds the pid and the line break.
    const std::string running = "state: RUNNING\nowner_pid   : ";
    const struct {
        const char* name;
        std::string card0;  // status of card0's substream; card1's is closed
        bool tree;
        // A multiset, so a process listed twice for its one descriptor would fail the comparison.
        std::multiset<pid_t> found;
    } cases[] = {
        {"owner named", running + std::to_string(owner.pid()) + "\n", true, {owner.pid()}},
        {"all closed: nobody walked", "closed\n", true, {}},
        {"owner gone: everyone walked",
         running + std::to_string(gone) + "\n",
         true,
         {owner.pid(), given.pid()}},
        {"no owner line: everyone walked", "state: RUNNING\n", true, {owner.pid(), given.pid()}},
        {"no tree: everyone walked", "", false, {owner.pid(), given.pid()}},
    };
    for (const auto& c : cases) {
        sentrel::test::TempDir asound;
        if (c.tree) {
            sentrel::test::writeFile(asound / "card0" / "pcm0c" / "sub0" / "status", c.card0);
            sentrel::test::writeFile(asound / "card1" / "pcm12c" / "sub0" / "status", "closed\n");
            // An ordinary file beside the substream folder, which the reader has to pass over.
            sentrel::test::writeFile(asound / "card1" / "pcm12c" / "info", "card: 1\n");
        }
        std::multiset<pid_t> found;
        // The walk covers the real process table, so only the two holders are picked out.
        for (const auto& handle :
             platform::alsaCaptureHandles("/proc", snd, asound.path().string()))
            if (handle.pid == owner.pid() || handle.pid == given.pid()) found.insert(handle.pid);
        // With the owner named, the second holder is missing from the result although it has the
        // node open. When the tree names nobody who can be read, both are found again.
        EXPECT_EQ(found, c.found) << c.name;
    }
    // No capture node at all: nothing to find, nothing read.
    sentrel::test::TempDir empty;
    EXPECT_TRUE(platform::alsaCaptureHandles("/proc", (empty / "snd").string(), "").empty());
}

}  // namespace
