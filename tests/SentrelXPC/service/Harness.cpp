/*
 * Prepares what the service tests need as root and runs programs as a throw-away account.
 * TestAccount::create adds the user, its destructor deletes it, and the uid and gid in between go
 * to runAs or startAs, which both fork through spawnAs and give up root before executing.
 * makeAppBundle copies a program into a bundle and has sign write the signature for that copy, so
 * the copy must exist first. Commands such as useradd and the signing tool go through run, which
 * stays root.
 */
#include "tests/SentrelXPC/service/Harness.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <thread>

#include "Platform/Processes.h"
#include "Platform/PropertyList.h"
#include "Platform/Task.h"
#include "Platform/Users.h"

namespace sentrel::test {

namespace fs = std::filesystem;

namespace {

// The result points into the strings' own buffers and ends with the null that execve requires, so
// the strings must outlive it and stay unchanged.
std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (auto& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// Forks a child that becomes uid/gid and runs the program; its output goes to `outFd`.
pid_t spawnAs(uid_t uid, gid_t gid, std::vector<std::string> argv,
              std::vector<std::string> environment, int outFd) {
    // Both arrays are built before the fork: the tests also spawn from several threads, and a
    // child forked from such a process must not allocate memory.
    auto args = pointers(argv);
    auto env = pointers(environment);
    pid_t pid = ::fork();
    if (pid == 0) {
        // dup2 leaves the copy open across exec, while the close-on-exec pipe ends disappear
        // there.
        if (outFd >= 0) ::dup2(outFd, STDOUT_FILENO);
        int devnull = ::open("/dev/null", O_RDONLY);
        ::dup2(devnull, STDIN_FILENO);
        ::setsid();
        // Groups and gid go first, because once the uid is given up the process may no longer
        // change them. Setting the saved ids too leaves no way back to root.
        if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 ||
            ::setresuid(uid, uid, uid) != 0) {
            ::_exit(126);
        }
        ::execve(args[0], args.data(), env.data());
        ::_exit(127);
    }
    return pid;
}

bool run(const std::vector<std::string>& argv) {
    platform::SpawnOptions options;
    options.captureOutput = true;
    auto r = platform::spawnProgram(argv[0], {argv.begin() + 1, argv.end()}, options);
    return r.launched && WIFEXITED(r.exitStatus) && WEXITSTATUS(r.exitStatus) == 0;
}

// useradd and userdel give up while another holds the password file's lock, as parallel
// test programs do.
bool runRetrying(const std::vector<std::string>& argv) {
    // Up to 100 attempts with 100 ms between them, so a lasting failure takes at least ten seconds
    // to report.
    for (int attempt = 0; attempt < 100; ++attempt) {
        if (run(argv)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

}  // namespace

// Accounts left by test programs that were killed before their clean-up.
static void removeStaleAccounts() {
    // Names are collected first and deleted after endpwent, so the account list does not change
    // while it is being read.
    std::vector<std::string> stale;
    ::setpwent();
    while (passwd* pw = ::getpwent()) {
        const std::string name = pw->pw_name;
        if (name.rfind("sentrel-t", 0) != 0) continue;
        // The prefix is nine characters long: "sentrel-t4312" leaves "4312", while "sentrel-test"
        // leaves "est" and is skipped.
        const std::string pid = name.substr(9);
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
        // The name carries its maker's pid, so an account whose process still runs is kept.
        if (!fs::exists("/proc/" + pid)) stale.push_back(name);
    }
    ::endpwent();
    for (const auto& name : stale) run({"/usr/sbin/userdel", name});
}

std::optional<TestAccount> TestAccount::create(const fs::path& home) {
    if (::geteuid() != 0) return std::nullopt;
    removeStaleAccounts();
    TestAccount a;
    a.name_ = "sentrel-t" + std::to_string(::getpid());
    a.home_ = home;
    if (!runRetrying({"/usr/sbin/useradd", "-M", "-U", "-d", home.string(), "-s",
                      "/usr/sbin/nologin", a.name_})) {
        return std::nullopt;
    }
    auto account = platform::accountForName(a.name_);
    // Returning here destroys a, and with it the account just made.
    if (!account) return std::nullopt;
    a.uid_ = account->uid;
    a.gid_ = account->gid;
    // useradd's -M left the home folder unmade, so root makes it and hands it over.
    fs::create_directories(home);
    ::chown(home.c_str(), a.uid_, a.gid_);
    ::chmod(home.c_str(), 0755);
    return a;
}

TestAccount::TestAccount(TestAccount&& o) noexcept
    : name_(std::move(o.name_)), uid_(o.uid_), gid_(o.gid_), home_(std::move(o.home_)) {
    // A moved-from string need not be empty; clearing it keeps the old object from deleting the
    // account.
    o.name_.clear();
}

TestAccount::~TestAccount() {
    if (!name_.empty()) runRetrying({"/usr/sbin/userdel", name_});
}

RunResult runAs(uid_t uid, gid_t gid, const std::vector<std::string>& argv,
                const std::vector<std::string>& environment) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    pid_t pid = spawnAs(uid, gid, argv, environment, fds[1]);
    ::close(fds[1]);
    RunResult result;
    char buf[4096];
    // The output is read to its end before waitpid, since a child blocked on a full pipe would
    // never exit.
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) result.output.append(buf, n);
    ::close(fds[0]);
    ::waitpid(pid, &result.exitStatus, 0);
    return result;
}

pid_t startAs(uid_t uid, gid_t gid, const std::vector<std::string>& argv,
              const std::vector<std::string>& environment) {
    return spawnAs(uid, gid, argv, environment, -1);
}

void sign(const fs::path& executable, const std::string& identity) {
    const fs::path dir = SENTREL_TEST_SIGNING_DIR;
    // For X.app/Contents/MacOS/Tool the signature goes to X.app/Contents/_CodeSignature/Tool.p7s.
    auto sig = executable.parent_path().parent_path() / "_CodeSignature" /
               (executable.filename().string() + ".p7s");
    if (!run({SENTREL_SIGNTOOL_EXE, (dir / (identity + ".pem")).string(),
              (dir / (identity + ".key")).string(), executable.string(), sig.string()})) {
        throw std::runtime_error("signing failed");
    }
}

fs::path trustedAnchor() {
    return fs::path(SENTREL_TEST_SIGNING_DIR) / "trusted" / "ca.pem";
}
fs::path strangerAnchor() {
    return fs::path(SENTREL_TEST_SIGNING_DIR) / "untrusted" / "ca.pem";
}

fs::path makeAppBundle(const fs::path& folder, const std::string& name, const fs::path& executable,
                       const std::string& identity) {
    const fs::path macos = folder / (name + ".app") / "Contents" / "MacOS";
    fs::create_directories(macos);
    const fs::path copy = macos / executable.filename();
    fs::copy_file(executable, copy, fs::copy_options::overwrite_existing);
    ::chmod(copy.c_str(), 0755);
    if (!identity.empty()) sign(copy, identity);
    return copy;
}

std::vector<pid_t> processesRunning(const fs::path& executable) {
    std::vector<pid_t> out;
    for (pid_t pid : platform::proc::listProcesses()) {
        if (platform::proc::executablePath(pid) == executable.string()) out.push_back(pid);
    }
    return out;
}

platform::AuditToken tokenFor(pid_t pid) {
    platform::AuditToken token;
    token.pid = pid;
    // A pidfd keeps meaning this process even if its number is used again later.
    token.pidfd = platform::SharedFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    token.startTime = platform::proc::startTime(pid);
    return token;
}

}  // namespace sentrel::test
