#include "Shared/Exception.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <typeinfo>

#include "Platform/UniqueFd.h"
#include "Shared/CrashHandOver.h"
#include "Shared/Format.h"
#include "Shared/Logging.h"
#include "Shared/ProcessQueries.h"
#include "Shared/SiteURL.h"

// The signal path runs on a thread that may hold the allocator's or the logger's locks, so
// everything it needs is prepared at installation, it formats into fixed buffers and it only
// makes async-signal-safe calls: the system log lines go out by logErrorSignalSafe, and the
// installer's hand-off leaves through a socket (Shared/CrashHandOver).

namespace sentrel {

namespace {

std::atomic<bool> wasReported{false};

char gOSVersion[512] = "unknown";
char gAppVersion[128] = "unknown";

// Full variant only: the installer's hand-off, called on the faulting thread for an
// exception and on the hand-over thread for a signal.
std::atomic<bool> gFullVariant{false};
std::mutex gHandOffMutex;
// Never destroyed: a fault may come during static destruction.
auto& gDisplayErrorWindow = *new std::function<void(const ErrorWindowRecord&)>;

ErrorWindowRecord faultRecord(std::string subMessage) {
    return ErrorWindowRecord{"ERROR: unrecoverable fault", std::move(subMessage), errorHelpURL(),
                             true};
}

void displayErrorWindow(const ErrorWindowRecord& record) {
    std::function<void(const ErrorWindowRecord&)> handOff;
    {
        std::lock_guard lock(gHandOffMutex);
        handOff = gDisplayErrorWindow;
    }
    if (handOff) handOff(record);
}

void copyText(char* to, std::size_t size, const std::string& from) {
    std::size_t n = std::min(size - 1, from.size());
    std::memcpy(to, from.data(), n);
    to[n] = '\0';
}

struct Text {
    char* data;
    std::size_t capacity;
    std::size_t length = 0;

    void add(const char* text) {
        while (text && *text && length + 1 < capacity) data[length++] = *text++;
        data[length] = '\0';
    }
    void add(const char* text, std::size_t n) {
        for (std::size_t i = 0; i < n && length + 1 < capacity; ++i) data[length++] = text[i];
        data[length] = '\0';
    }
    void addDecimal(long value) {
        char digits[24];
        int n = 0;
        unsigned long v =
            value < 0 ? 0UL - static_cast<unsigned long>(value) : static_cast<unsigned long>(value);
        do {
            digits[n++] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v != 0);
        if (value < 0) add("-");
        while (n > 0) add(&digits[--n], 1);
    }
    // As %p prints: 0x and lower-case hex digits, "0x0" for null.
    void addPointer(std::uintptr_t value) {
        char digits[2 * sizeof value];
        int n = 0;
        do {
            digits[n++] = "0123456789abcdef"[value & 0xf];
            value >>= 4;
        } while (value != 0);
        add("0x");
        while (n > 0) add(&digits[--n], 1);
    }
};

// The call stack as its textual description: "(", one frame a line, ")". The frames are
// symbolised by backtrace_symbols_fd into a pipe, which needs no allocation.
void addCallStack(Text& text) {
    void* frames[64];
    int count = ::backtrace(frames, 64);
    int channel[2];
    char symbols[12288];
    std::size_t length = 0;
    if (::pipe2(channel, O_NONBLOCK | O_CLOEXEC) == 0) {
        platform::UniqueFd readEnd(channel[0]), writeEnd(channel[1]);
        ::backtrace_symbols_fd(frames, count, writeEnd.get());
        writeEnd.reset();
        ssize_t n;
        while (length < sizeof symbols &&
               (n = ::read(readEnd.get(), symbols + length, sizeof symbols - length)) > 0) {
            length += static_cast<std::size_t>(n);
        }
    }
    text.add("(\n");
    bool first = true;
    std::size_t start = 0;
    for (std::size_t i = 0; i < length; ++i) {
        if (symbols[i] != '\n') continue;
        if (!first) text.add(",\n");
        text.add("    ");
        text.add(symbols + start, i - start);
        first = false;
        start = i + 1;
    }
    text.add("\n)");
}

void logVersions() {
    char buffer[1024];
    Text line{buffer, sizeof buffer};
    line.add("KESTROVA ERROR: OS version: ");
    line.add(gOSVersion);
    line.add(" /App version: ");
    line.add(gAppVersion);
    logErrorSignalSafe(buffer);
}

void logCallStack() {
    char buffer[14336];
    Text line{buffer, sizeof buffer};
    line.add("KESTROVA ERROR: ");
    addCallStack(line);
    logErrorSignalSafe(buffer);
}

bool onMainThread() {
    return ::syscall(SYS_gettid) == ::getpid();
}

[[noreturn]] void parkForever() {
    for (;;) ::sleep(1);
}

void signalHandler(int signo, siginfo_t* info, void* context) {
    // Claimed before the report, so a fault inside the report cannot start a second one.
    if (wasReported.exchange(true)) return;

    std::uintptr_t rip = 0;
#if defined(__x86_64__)
    if (context) {
        rip = static_cast<std::uintptr_t>(
            static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_RIP]);
    }
#endif

    logVersions();

    char buffer[512];
    Text detail{buffer, sizeof buffer};
    detail.add("KESTROVA ERROR: unhandled exception caught, si_signo: ");
    detail.addDecimal(info ? info->si_signo : signo);
    detail.add("  /si_code: ");
    detail.add(info && info->si_code == 1 ? "SEGV_MAPERR" : "SEGV_ACCERR");
    detail.add("  /si_addr: ");
    detail.addPointer(info ? reinterpret_cast<std::uintptr_t>(info->si_addr) : 0);
    detail.add(" /rip: ");
    detail.addPointer(rip);
    logErrorSignalSafe(buffer);

    logCallStack();

    if (gFullVariant.load()) {
        if (onMainThread()) {
            // No thread is left to run the delegate on: the help page's opener, forked when
            // the handlers were installed, starts, and the installer ends.
            crash::PreparedLauncher::launch();
        } else if (crash::RecordHandOver::send(info ? info->si_signo : signo, rip)) {
            // The hand-over thread shows the window; the faulting code must not run on, and
            // the installer ends the process from that window.
            parkForever();
        }
    }
    ::_exit(128 + signo);
}

void exceptionHandler(const std::string& name, const std::string& reason) {
    if (wasReported.exchange(true)) return;

    logVersions();
    logErrorSignalSafe(
        sformat("KESTROVA ERROR: %@",
                sformat("unhandled obj-c exception caught [name: %@ / reason: %@]", name, reason))
            .c_str());
    logCallStack();

    if (gFullVariant.load()) {
        displayErrorWindow(faultRecord(name));
        if (!onMainThread()) parkForever();
        // On the main thread the handler returns and the runtime ends the process.
        return;
    }
    ::_exit(128 + SIGABRT);
}

std::string demangle(const char* mangled) {
    int status = 0;
    char* readable = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    std::string name = (status == 0 && readable) ? readable : mangled;
    std::free(readable);
    return name;
}

// std::terminate: the uncaught C++ exception is the "exception": name = its type, reason =
// what() when it has one.
void terminateHandler() {
    std::string name = "std::terminate";
    std::string reason = "terminate called without an active exception";
    if (const std::type_info* type = abi::__cxa_current_exception_type()) {
        name = demangle(type->name());
        reason.clear();
        try {
            std::rethrow_exception(std::current_exception());
        } catch (const std::exception& e) {
            reason = e.what();
        } catch (...) {
        }
    }
    exceptionHandler(name, reason);
    std::abort();
}

// On the hand-over thread, after a signal on another thread.
void handOverSignal(int signo, std::uintptr_t rip) {
    char sub[64];
    Text subMessage{sub, sizeof sub};
    subMessage.add("si_signo: ");
    subMessage.addDecimal(signo);
    subMessage.add(" / rip: ");
    subMessage.addPointer(rip);
    displayErrorWindow(faultRecord(std::string(sub, subMessage.length)));
}

void install(std::optional<CrashHandOver> handOver) {
    copyText(gOSVersion, sizeof gOSVersion, operatingSystemVersionString());
    copyText(gAppVersion, sizeof gAppVersion, getAppVersion().value_or("unknown"));
    // The first backtrace() loads the unwinder, which allocates: do it now, not in a fault.
    void* warmUp[4];
    ::backtrace(warmUp, 4);

    if (handOver) {
        {
            std::lock_guard lock(gHandOffMutex);
            gDisplayErrorWindow = std::move(handOver->displayErrorWindow);
        }
        crash::RecordHandOver::start(handOverSignal);
        crash::PreparedLauncher::prepare(handOver->openHelpPage);
        gFullVariant.store(true);
    }

    std::set_terminate(terminateHandler);

    struct sigaction action {};
    action.sa_sigaction = signalHandler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_SIGINFO;
    for (int signo : {SIGILL, SIGSEGV, SIGBUS, SIGABRT, SIGTRAP, SIGFPE}) {
        ::sigaction(signo, &action, nullptr);
    }
}

}  // namespace

std::string errorHelpURL() {
    std::string site = siteURL();
    while (!site.empty() && site.back() == '/') site.pop_back();
    return site + "/errors.html";
}

void installExceptionHandlers() {
    install(std::nullopt);
}

void installExceptionHandlers(CrashHandOver handOver) {
    install(std::move(handOver));
}

}  // namespace sentrel
