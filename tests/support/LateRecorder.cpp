#include "tests/support/LateRecorder.h"

#include <pipewire/pipewire.h>
#include <signal.h>
#include <spa/param/audio/format-utils.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <poll.h>
#include <chrono>

namespace sentrel::test {

namespace {

struct Child {
    pw_main_loop* loop = nullptr;
    pw_stream* stream = nullptr;
    int answer = -1;
    bool toldLinked = false;
};

void tell(int fd, char reply) {
    (void)!::write(fd, &reply, 1);
}

// One answer for the link, and one for each start and stop after it.
void onState(void* data, pw_stream_state old, pw_stream_state state, const char*) {
    auto* child = static_cast<Child*>(data);
    if (state == PW_STREAM_STATE_PAUSED &&
        (!child->toldLinked || old == PW_STREAM_STATE_STREAMING)) {
        child->toldLinked = true;
        tell(child->answer, 1);
    }
    if (state == PW_STREAM_STATE_STREAMING) tell(child->answer, 1);
    if (state == PW_STREAM_STATE_ERROR) tell(child->answer, 0);
}

void onProcess(void* data) {
    auto* child = static_cast<Child*>(data);
    if (pw_buffer* buffer = pw_stream_dequeue_buffer(child->stream))
        pw_stream_queue_buffer(child->stream, buffer);
}

void onCommand(void* data, int fd, std::uint32_t) {
    auto* child = static_cast<Child*>(data);
    char go;
    if (::read(fd, &go, 1) != 1) {
        pw_main_loop_quit(child->loop);
        return;
    }
    pw_stream_set_active(child->stream, go == 1);
}

[[noreturn]] void runChild(const std::filesystem::path& runtimeDir, const std::string& source,
                           int command, int answer) {
    ::setenv("PIPEWIRE_RUNTIME_DIR", runtimeDir.c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", runtimeDir.c_str(), 1);
    pw_init(nullptr, nullptr);
    Child child;
    child.answer = answer;
    child.loop = pw_main_loop_new(nullptr);
    pw_stream_events events{};
    events.version = PW_VERSION_STREAM_EVENTS;
    events.state_changed = onState;
    events.process = onProcess;
    child.stream =
        pw_stream_new_simple(pw_main_loop_get_loop(child.loop), "late recorder",
                             pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY,
                                               "Capture", PW_KEY_MEDIA_ROLE, "Communication",
                                               PW_KEY_TARGET_OBJECT, source.c_str(), nullptr),
                             &events, &child);
    std::uint8_t buffer[1024];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    spa_audio_info_raw format{};
    format.format = SPA_AUDIO_FORMAT_S16;
    format.channels = 1;
    format.rate = 48000;
    const spa_pod* params[1] = {
        spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &format)};
    pw_loop_add_io(pw_main_loop_get_loop(child.loop), command, SPA_IO_IN, false, onCommand, &child);
    if (pw_stream_connect(
            child.stream, PW_DIRECTION_INPUT, PW_ID_ANY,
            static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_INACTIVE |
                                         PW_STREAM_FLAG_MAP_BUFFERS),
            params, 1) != 0)
        tell(answer, 0);
    pw_main_loop_run(child.loop);
    ::_exit(0);
}

bool readAnswer(int fd) {
    pollfd ready{fd, POLLIN, 0};
    char reply = 0;
    return ::poll(&ready, 1, 5000) == 1 && ::read(fd, &reply, 1) == 1 && reply == 1;
}

}  // namespace

LateRecorder::LateRecorder(const std::filesystem::path& runtimeDir, const std::string& source) {
    int command[2], answer[2];
    if (::pipe(command) != 0 || ::pipe(answer) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::close(command[1]);
        ::close(answer[0]);
        runChild(runtimeDir, source, command[0], answer[1]);
    }
    ::close(command[0]);
    ::close(answer[1]);
    command_ = command[1];
    answer_ = answer[0];
    connected_ = pid_ > 0 && readAnswer(answer_);
}

bool LateRecorder::startRecording() {
    char go = 1;
    return ::write(command_, &go, 1) == 1 && readAnswer(answer_);
}

bool LateRecorder::stopRecording() {
    char stop = 0;
    return ::write(command_, &stop, 1) == 1 && readAnswer(answer_);
}

LateRecorder::~LateRecorder() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    if (command_ >= 0) ::close(command_);
    if (answer_ >= 0) ::close(answer_);
}

}  // namespace sentrel::test
