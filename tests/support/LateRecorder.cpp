#include "tests/support/LateRecorder.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>

namespace sentrel::test {

namespace {

using namespace platform::pulse;

constexpr std::uint32_t kInvalidIndex = 0xFFFFFFFF;
constexpr std::uint8_t kSampleS16LE = 3;
constexpr std::uint8_t kPositionMono = 0;

// The stream as a protocol-13 client asks for it.
bool createRecordStream(Connection& connection, const std::string& source) {
    std::uint32_t tag = connection.newTag();
    TagWriter request;
    std::array<std::uint8_t, 1> mono{kPositionMono};
    request.u32(kCreateRecordStream).u32(tag).sampleSpec(kSampleS16LE, 1, 44100).channelMap(mono);
    request.u32(kInvalidIndex).string(source).u32(kInvalidIndex).boolean(false).u32(kInvalidIndex);
    for (int i = 0; i < 7; ++i) request.boolean(false);  // remap, remix, fix..., move, rate
    request.boolean(false).boolean(false);               // peak detect, adjust latency
    request.propList({{"media.name", "late recording"}}).u32(kInvalidIndex);
    std::string error;
    return connection.request(request, tag, error).has_value();
}

}  // namespace

LateRecorder::LateRecorder(const ServerLocation& location, const std::string& source) {
    int command[2], answer[2];
    if (::pipe(command) != 0 || ::pipe(answer) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::close(command[1]);
        ::close(answer[0]);
        ConnectOptions options;
        options.timeout = std::chrono::seconds(5);
        options.version = 13;
        options.clientProperties = {{"application.name", "late recorder"},
                                    {"application.process.id", std::to_string(::getpid())},
                                    {"application.process.binary", "late-recorder"}};
        std::string error;
        auto connection = Connection::open(location, options, error);
        char reply = connection ? 1 : 0;
        (void)!::write(answer[1], &reply, 1);
        char go;
        if (connection && ::read(command[0], &go, 1) == 1) {
            reply = createRecordStream(*connection, source) ? 1 : 0;
            (void)!::write(answer[1], &reply, 1);
        }
        for (;;) ::pause();
    }
    ::close(command[0]);
    ::close(answer[1]);
    command_ = command[1];
    answer_ = answer[0];
    char reply = 0;
    connected_ = pid_ > 0 && ::read(answer_, &reply, 1) == 1 && reply == 1;
}

bool LateRecorder::startRecording() {
    char go = 1, reply = 0;
    return ::write(command_, &go, 1) == 1 && ::read(answer_, &reply, 1) == 1 && reply == 1;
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
