// The sampler on real processes: one maps a stand-in for a video node, others do not.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>

#include "SentrelXPC/EnumeratorProfile.h"
#include "SentrelXPC/Sampling.h"
#include "SentrelXPC/tools/CaptureWatch.h"
#include "SentrelXPC/tools/SampleReport.h"
#include "tests/support/HolderProcess.h"
#include "tests/support/TempDir.h"

namespace {

using namespace sentrel::signals;
using sentrel::test::HolderProcess;
namespace fs = std::filesystem;

std::string run(const std::string& arguments) {
    std::string command =
        std::string("'") + SENTREL_SAMPLER_PATH + "' " + arguments + " 2>/dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    std::string out;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    ::pclose(pipe);
    return out;
}

// The report file the output names; empty when none.
std::string reportFileOf(const std::string& output) {
    std::smatch match;
    static const std::regex line("written to file (/tmp/[^\n]*\\.sample\\.txt)\n");
    return std::regex_search(output, match, line) ? match[1].str() : std::string();
}

// A python process that opens the file and maps it (or only holds it open); its executable's
// name differs from this test's, so the service-side test's clean-up never meets its report.
class FileUser {
  public:
    FileUser(const std::string& path, bool map, const std::string& program = "/usr/bin/python3") {
        int ready[2];
        if (::pipe(ready) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(ready[1], 1);
            ::execl(program.c_str(), "python3", "-c",
                    "import mmap, os, sys, time\n"
                    "f = os.open(sys.argv[1], os.O_RDWR)\n"
                    "m = mmap.mmap(f, 4096) if sys.argv[2] == '1' else None\n"
                    "print('ready', flush=True)\n"
                    "time.sleep(60)\n",
                    path.c_str(), map ? "1" : "0", nullptr);
            ::_exit(127);
        }
        ::close(ready[1]);
        char buffer[8];
        (void)!::read(ready[0], buffer, sizeof buffer);
        ::close(ready[0]);
    }
    ~FileUser() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    pid_t pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
};

class SamplerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        node_ = (dir_ / "video0").string();
        sentrel::test::writeFile(node_, std::string(8192, '\0'));
        other_ = (dir_ / "other.bin").string();
        sentrel::test::writeFile(other_, std::string(8192, '\0'));
    }
    std::string sample(pid_t pid) {
        return run(std::to_string(pid) + " 1 --capture-node '" + node_ + "'");
    }
    sentrel::test::TempDir dir_;
    std::string node_, other_;
};

TEST_F(SamplerTest, ConfirmsAProcessThatMapsTheCaptureNodeAndLeavesAPrivateReport) {
    FileUser camera(node_, true);
    std::string out = sample(camera.pid());
    EXPECT_NE(out.find(kWorkFunction), std::string::npos) << out;
    // It ended at the first look that confirmed.
    EXPECT_NE(out.find("1 seconds, 1 samples"), std::string::npos) << out;

    std::string report = reportFileOf(out);
    ASSERT_FALSE(report.empty()) << out;
    // The service finds it by the executable's file name and the ending.
    std::string exe = fs::read_symlink("/proc/" + std::to_string(camera.pid()) + "/exe").filename();
    EXPECT_NE(fs::path(report).filename().string().find(exe), std::string::npos);
    struct stat st {};
    ASSERT_EQ(::lstat(report.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_NE(sentrel::test::readFile(report).find(kWorkFunction), std::string::npos);
    ::unlink(report.c_str());
}

TEST_F(SamplerTest, DoesNotConfirmAProcessThatOnlyHoldsOtherFiles) {
    // Another file mapped, and the node open but not mapped.
    FileUser mapsOther(other_, true);
    int nodeFd = ::open(node_.c_str(), O_RDONLY);
    HolderProcess holdsNode({nodeFd});
    ::close(nodeFd);

    std::string out = sample(mapsOther.pid());
    EXPECT_EQ(out.find(kWorkFunction), std::string::npos) << out;
    ::unlink(reportFileOf(out).c_str());
    out = sample(holdsNode.pid());
    EXPECT_FALSE(out.empty());
    EXPECT_EQ(out.find(kWorkFunction), std::string::npos) << out;
    std::string report = reportFileOf(out);
    EXPECT_FALSE(report.empty());
    ::unlink(report.c_str());
}

TEST_F(SamplerTest, AProcessCannotConfirmItselfByItsName) {
    fs::path exe = dir_ / "CMIOGraph::DoWork";
    fs::copy_file("/bin/sleep", exe);
    fs::permissions(exe, fs::perms::owner_all);
    pid_t child = ::fork();
    if (child == 0) {
        ::execl(exe.c_str(), exe.c_str(), "5", nullptr);
        ::_exit(127);
    }
    ::usleep(200000);
    std::string out = sample(child);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    EXPECT_FALSE(out.empty());
    EXPECT_EQ(out.find(kWorkFunction), std::string::npos) << out;
    // Its report file still carries the name, so the service can remove it.
    for (const auto& entry : fs::directory_iterator("/tmp")) {
        std::string name = entry.path().filename();
        if (name.rfind("CMIOGraph::DoWork_", 0) == 0) fs::remove(entry.path());
    }
}

// The service's own sampling step on the real sampler: the camera user is confirmed, the
// other is not, and both report files are gone afterwards.
TEST_F(SamplerTest, TheServiceConfirmsTheCameraUserAndRemovesTheReports) {
    int fd = ::open(node_.c_str(), O_RDWR);
    HolderProcess camera({fd}, [fd] { ::mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0); });
    HolderProcess other({fd});
    ::close(fd);

    sentrel::EnumeratorSystem system = sentrel::supportLibrarySystem();
    std::vector<std::string> calls;
    std::vector<fs::path> reports;  // as each run of the sampler named its file
    auto realRun = system.runTool;
    // The stand-in node is the only thing the service would not pass.
    system.runTool = [&, realRun](const std::string& path, const std::vector<std::string>& args,
                                  std::size_t cap) {
        calls.push_back(args.at(0) + " " + args.at(1));
        std::vector<std::string> withNode = args;
        withNode.insert(withNode.end(), {"--capture-node", node_});
        auto output = realRun(path, withNode, cap);
        if (output) reports.emplace_back(reportFileOf({output->begin(), output->end()}));
        return output;
    };
    sentrel::EnumeratorProfile profile = sentrel::linuxProfile();
    sentrel::SamplingSetup setup{SENTREL_SAMPLER_PATH, "/tmp", profile, system};
    std::vector<pid_t> confirmed = sentrel::sampleCandidates({other.pid(), camera.pid()}, setup);

    EXPECT_EQ(confirmed, std::vector<pid_t>{camera.pid()});
    EXPECT_EQ(calls, (std::vector<std::string>{std::to_string(other.pid()) + " 1",
                                               std::to_string(camera.pid()) + " 1"}));
    // Only the files these runs named: tests running side by side sample processes of the
    // same program, whose reports come and go in the same folder.
    ASSERT_EQ(reports.size(), 2u);
    for (const auto& report : reports) {
        EXPECT_FALSE(report.empty()) << "a sampler run named no report file";
        EXPECT_FALSE(fs::exists(report)) << report;
    }
}

// A program whose file name is not UTF-8 is confirmed all the same: the report names it with
// U+FFFD, and the service, which reads the output as text, still finds the marker.
TEST_F(SamplerTest, ACameraUserWhoseNameIsNotTextIsConfirmed) {
    const fs::path program = dir_ /
                             "bad\xff"
                             "cam";
    fs::copy_file(fs::canonical("/usr/bin/python3"), program);
    fs::permissions(program, fs::perms::owner_all);
    FileUser camera(node_, true, program.string());

    sentrel::EnumeratorSystem system = sentrel::supportLibrarySystem();
    std::vector<fs::path> reports;
    auto realRun = system.runTool;
    system.runTool = [&, realRun](const std::string& path, const std::vector<std::string>& args,
                                  std::size_t cap) {
        std::vector<std::string> withNode = args;
        withNode.insert(withNode.end(), {"--capture-node", node_});
        auto output = realRun(path, withNode, cap);
        if (output) {
            std::string text(output->begin(), output->end());
            EXPECT_NE(text.find("bad\xef\xbf\xbd"
                                "cam"),
                      std::string::npos)
                << text;
        }
        return output;
    };
    sentrel::EnumeratorProfile profile = sentrel::linuxProfile();
    sentrel::SamplingSetup setup{SENTREL_SAMPLER_PATH, "/tmp", profile, system};
    EXPECT_EQ(sentrel::sampleCandidates({camera.pid()}, setup), std::vector<pid_t>{camera.pid()});
    // Its report, named with the very bytes, is gone again.
    for (const auto& entry : fs::directory_iterator("/tmp"))
        EXPECT_NE(entry.path().filename().string().rfind("bad\xff"
                                                         "cam_",
                                                         0),
                  0u)
            << entry.path();
}

TEST(Sampler, PrintsNothingForBadArgumentsOrAMissingProcess) {
    for (const char* arguments :
         {"", "1", "x 1", "1 0", "1 x", "999999999 1", "1 1 --capture-node", "1 1 --other x"})
        EXPECT_EQ(run(arguments), "") << arguments;
}

TEST(Sampler, RecognisesCameraDmaBufsByTheirExporter) {
    struct Case {
        const char* fdinfo;
        bool video;
    } cases[] = {
        {"pos:\t0\nflags:\t02\nsize:\t614400\ncount:\t1\nexp_name:\tvideobuf2_vmalloc\n", true},
        {"size:\t1\nexp_name:\tvideobuf2_dma_contig\nname:\tx\n", true},
        {"size:\t1\nexp_name:\ti915\n", false},
        {"size:\t1\nname:\tvideobuf2_vmalloc\n", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(isVideoBufferInfo(c.fdinfo), c.video) << c.fdinfo;
}

}  // namespace
