// Confirming candidates by sampling, and removing report files without ever acting outside
// the report folder.

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "SentrelXPC/Sampling.h"
#include "SentrelXPC/tools/SampleReport.h"
#include "tests/support/EnumeratorDoubles.h"
#include "tests/support/TempDir.h"

namespace sentrel {
namespace {

namespace fs = std::filesystem;
using test::FakeSystem;
using test::TempDir;

// The frame name in this text is what makes a sample count as capturing under the original
// profile; kIdle has no such frame.
constexpr const char* kCapturing = "frames: CMIOGraph::DoWork\n";
constexpr const char* kIdle = "frames: poll\n";

// Gives each test a fake system and an empty report folder. The order of members matters: system
// is built from fake, so fake must be declared before it.
struct SamplingTest : ::testing::Test {
    FakeSystem fake;
    TempDir reports;
    EnumeratorProfile profile = originalProfile();
    EnumeratorSystem system = fake.system();

    // Runs the code under test with the fixture's own folder, profile and system, so a test only
    // sets up processes, samples and files.
    std::vector<pid_t> sample(const std::vector<pid_t>& candidates) {
        return sampleCandidates(candidates, {test::kFakeSampler, reports.path(), profile, system});
    }
    // Sorted because a directory is listed in no fixed order, which lets tests compare against a
    // plain list.
    std::vector<std::string> names() const {
        std::vector<std::string> found;
        for (const auto& entry : fs::directory_iterator(reports.path()))
            found.push_back(entry.path().filename().string());
        std::sort(found.begin(), found.end());
        return found;
    }
};

// The ids go in descending order, so a result sorted by id, {100, 300}, would fail. 200 is sampled
// like the others but its idle output drops it.
TEST_F(SamplingTest, KeepsConfirmedCandidatesInInputOrder) {
    fake.addProcess(300, "/usr/bin/a");
    fake.addProcess(200, "/usr/bin/b");
    fake.addProcess(100, "/usr/bin/c");
    fake.setSample(300, kCapturing);
    fake.setSample(200, kIdle);
    fake.setSample(100, kCapturing);
    EXPECT_EQ(sample({300, 200, 100}), (std::vector<pid_t>{300, 100}));
    EXPECT_EQ(fake.runs(), (std::vector<std::string>{"/fake/sampler 300 1", "/fake/sampler 200 1",
                                                     "/fake/sampler 100 1"}));
}

TEST_F(SamplingTest, DropsWithoutRunningOrListing) {
    // Nothing to sample: no program, and the report folder (here missing) is never listed.
    fs::remove(reports.path());
    EXPECT_TRUE(sample({}).empty());
    // No path: dropped before sampling.
    EXPECT_TRUE(sample({4242}).empty());
    EXPECT_TRUE(fake.runs().empty());
    // Listing the removed folder would have left an error here, so an empty list shows that the
    // clean-up was not reached.
    EXPECT_TRUE(fake.errors().empty());
}

TEST_F(SamplingTest, FaceTimeSkipsTheSamplerFromMinorVersionTwelve) {
    // An unknown version is treated like an old one and sampled. {6, 13} skips the sampler
    // although its major number is lower than 10, and {11, 0} does not skip it.
    const struct {
        std::optional<OSVersionRecord> version;
        bool sampled;
    } cases[] = {
        {OSVersionRecord{10, 11}, true}, {OSVersionRecord{10, 12}, false},
        {OSVersionRecord{11, 0}, true},  // only the minor number counts
        {OSVersionRecord{6, 13}, false}, {std::nullopt, true},
    };
    for (const auto& c : cases) {
        // A new fake for each case, so the count of sampler runs starts at 0.
        FakeSystem local;
        local.addProcess(300, profile.faceTimePath);
        local.version = c.version;
        const EnumeratorSystem s = local.system();
        const auto confirmed =
            sampleCandidates({300}, {test::kFakeSampler, reports.path(), profile, s});
        EXPECT_EQ(local.samplerRuns(), c.sampled ? 1 : 0);
        // Sampled with no output means dropped.
        EXPECT_EQ(confirmed.empty(), c.sampled);
    }
}

// A report as the sampler leaves it: the service's own, mode 0600, one link.
void writeReport(const fs::path& path) {
    // The mode is set explicitly, since the umask would usually leave a new file readable by
    // others, and such a file is not taken for a report.
    test::writeFile(path, "report");
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
}

// report("cheese") gives cheese_2026-12-24_213000_abcd.sample.txt. Different letters give one
// executable several reports.
std::string report(const std::string& name, const char* letters = "abcd") {
    return name + "_2026-12-24_213000_" + letters + ".sample.txt";
}

TEST(SampleReportName, OnlyTheSamplersOwnFormWithTheExecutablesName) {
    // The name must end in a full date, a six-digit time, four lower-case letters and the suffix,
    // with something before them that contains the executable's name.
    // "cheese_2026-12-24_2130_abcd.sample.txt" fails on its four-digit time.
    const struct {
        const char* name;
        bool matches;
    } cases[] = {
        {"cheese_2026-12-24_213000_abcd.sample.txt", true},
        {"old-cheese_2026-12-24_213000_wxyz.sample.txt", true},  // contains the name
        {"cheese.sample.txt", false},
        {"cheese_2026-12-22.sample.txt", false},
        {"cheese_2026-12-24_2130_abcd.sample.txt", false},
        {"cheese_2026-12-24_213000_ABCD.sample.txt", false},
        {"cheese_2026-12-24_213000_abc.sample.txt", false},
        {"cheese_2026-12-24-213000_abcd.sample.txt", false},
        {"cheese_2026-12-24_213000_abcd.sample.txt.bak", false},
        {"_2026-12-24_213000_abcd.sample.txt", false},
        {"other_2026-12-24_213000_abcd.sample.txt", false},
        {"x.sample.txt", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(isSampleReportName(c.name, "cheese"), c.matches) << c.name;
    // What the sampler really writes is recognised, and only for its executable.
    const auto written = signals::reportFileName("cheese");
    ASSERT_TRUE(written);
    EXPECT_TRUE(isSampleReportName(*written, "cheese"));
    EXPECT_FALSE(isSampleReportName(*written, "zoom"));
}

TEST_F(SamplingTest, RemovesReportsOfTheSampledExecutableWhetherConfirmedOrNot) {
    fake.addProcess(300, "/usr/bin/cheese");
    fake.addProcess(200, "/opt/x/zoom");
    fake.addProcess(100, "/usr/bin/quiet");
    // An idle sample does not confirm 300, but the sampler did run and print, so its reports are
    // still removed.
    fake.setSample(300, kIdle);
    fake.setSample(200, kCapturing);
    // 100 prints nothing: dropped, and its reports stay.
    for (const std::string& name :
         {report("cheese"), report("old-cheese", "efgh"), report("cheese") + ".bak",
          std::string("cheese.sample.txt"), report("zoom"), report("zoomed_in"), report("quiet"),
          report("other")})
        writeReport(reports / name);
    EXPECT_EQ(sample({300, 200, 100}), (std::vector<pid_t>{200}));
    // The report for zoomed_in is gone because its name contains "zoom", as old-cheese contains
    // "cheese". The .bak file and the undated name do not have the report form, so they stay.
    EXPECT_EQ(names(), (std::vector<std::string>{"cheese.sample.txt", report("cheese") + ".bak",
                                                 report("other"), report("quiet")}));
    EXPECT_TRUE(fake.errors().empty());
}

// Root removes only what the sampler made: another user's file of any name survives a query
// for a process named "t", and so does anything that is not a private, single file of root's.
TEST_F(SamplingTest, OnlyTheSamplersOwnFilesAreRemoved) {
    // Only root can give a file to another user, and the test needs such files.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make another user's files";
    // Any id other than root's will do; no account with this number has to exist.
    constexpr uid_t kOtherUser = 47011;
    auto othersFile = [&](const std::string& name) {
        writeReport(reports / name);
        ASSERT_EQ(chown((reports / name).c_str(), kOtherUser, kOtherUser), 0);
    };
    othersFile("x.sample.txt");
    othersFile(report("t", "user"));
    writeReport(reports / report("t", "open"));
    // Mode 0604 instead of 0600: the right name and owner, but no longer private.
    fs::permissions(reports / report("t", "open"), fs::perms::others_read, fs::perm_options::add);
    writeReport(reports / report("t", "twin"));
    // The second name raises the link count to 2, which rules the file out under both names.
    fs::create_hard_link(reports / report("t", "twin"), reports / "twin");
    writeReport(reports / report("t"));
    writeReport(reports / report("cat", "efgh"));  // holds a "t": the form and owner count

    // Called directly, without sampling. The executable's name is the last part of the path, here
    // "t".
    deleteSampleFile("/usr/bin/t", reports.path(), system);
    // Only two files are gone: the plain report for "t" and the one for "cat", which meets the
    // form, owner, mode and link rules and contains a "t".
    EXPECT_EQ(names(), (std::vector<std::string>{report("t", "open"), report("t", "twin"),
                                                 report("t", "user"), "twin", "x.sample.txt"}));
    // The other user's file was not merely kept: its mode is unchanged as well.
    EXPECT_EQ(fs::status(reports / "x.sample.txt").permissions(),
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_TRUE(fake.errors().empty());
}

TEST_F(SamplingTest, NeverActsThroughALinkOrOnAFolder) {
    TempDir outside;
    // The target would pass as a private file, so it is the link itself that has to rule it out.
    writeReport(outside / "victim.sample.txt");
    fs::create_symlink(outside / "victim.sample.txt", reports / report("cheese", "link"));
    fs::create_symlink(outside.path(), reports / report("cheese", "dirl"));
    fs::create_directory(reports / report("cheese", "fold"));
    // A well-formed report inside a folder whose own name also matches: the clean-up must neither
    // remove the folder nor go down into it.
    writeReport(reports / report("cheese", "fold") / report("cheese"));
    // Repeated so that a later pass over the same leftovers is covered too, not only the first.
    for (int i = 0; i < 3; ++i) deleteSampleFile("/usr/bin/cheese", reports.path(), system);
    EXPECT_EQ(test::readFile(outside / "victim.sample.txt"), "report");
    EXPECT_TRUE(fs::exists(reports / report("cheese", "fold") / report("cheese")));
    EXPECT_TRUE(fs::is_symlink(reports / report("cheese", "link")));
    EXPECT_TRUE(fs::is_symlink(reports / report("cheese", "dirl")));
    // Links and folders are passed over quietly; they are not reported as failures.
    EXPECT_TRUE(fake.errors().empty());
}

TEST_F(SamplingTest, AReportThatCannotBeRemovedStopsTheCleanUp) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make a file immutable";
    const std::string blocker = report("cheese", "zzzz");
    writeReport(reports / blocker);
    // Eight ordinary reports around the blocker make it likely that some are listed before it and
    // some after.
    for (const char* letters : {"aaaa", "bbbb", "cccc", "dddd", "eeee", "ffff", "gggg", "hhhh"})
        writeReport(reports / report("cheese", letters));
    // An immutable file cannot be removed, not even by root.
    {
        const int fd = open((reports / blocker).c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        int flags = 0;
        // The comma expression adds the flag to those just read and writes them back, so the
        // file's other flags are kept. The result is true only if both ioctl calls succeed.
        const bool set = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 &&
                         (flags |= FS_IMMUTABLE_FL, ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0);
        close(fd);
        // Ends the whole test, not just this block. The flag was not set, so there is nothing to
        // undo.
        if (!set) GTEST_SKIP() << "the file system has no immutable files";
    }
    // The listing order decides which names come before the blocker.
    std::vector<std::string> before, after;
    bool seen = false;
    // Nothing in the folder changes between this scan and the sampling below, so the clean-up is
    // expected to meet the names in the same order.
    DIR* dir = opendir(reports.path().c_str());
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        if (name == blocker) {
            seen = true;
            continue;
        }
        (seen ? after : before).push_back(name);
    }
    closedir(dir);

    fake.addProcess(300, "/usr/bin/cheese");
    fake.setSample(300, kCapturing);
    EXPECT_EQ(sample({300}), std::vector<pid_t>{300});  // confirmation unaffected
    for (const auto& name : before) EXPECT_FALSE(fs::exists(reports / name)) << name;
    for (const auto& name : after) EXPECT_TRUE(fs::exists(reports / name)) << name;
    // Exactly one error: the clean-up gave up at the blocker and did not go on to fail or succeed
    // with later names.
    EXPECT_EQ(fake.errors(), std::vector<std::string>{"failed to delete " + blocker +
                                                      " (Operation not permitted)"});
    // The flag has to be cleared again, or the file and its temporary folder could not be deleted.
    // The checks above use EXPECT and not ASSERT, so a failed one still gets this far.
    const int fd = open((reports / blocker).c_str(), O_RDONLY | O_CLOEXEC);
    int flags = 0;
    ioctl(fd, FS_IOC_GETFLAGS, &flags);
    flags &= ~FS_IMMUTABLE_FL;
    ioctl(fd, FS_IOC_SETFLAGS, &flags);
    close(fd);
}

TEST_F(SamplingTest, AReportFolderThatIsALinkIsNotListed) {
    TempDir outside;
    writeReport(outside / report("cheese"));
    // The link stands inside the fixture's folder and leads to a real folder holding a valid
    // report, so a listing that followed it would delete that report.
    const fs::path link = reports / "link";
    fs::create_symlink(outside.path(), link);
    deleteSampleFile("/usr/bin/cheese", link, system);
    EXPECT_TRUE(fs::exists(outside / report("cheese")));
    ASSERT_EQ(fake.errors().size(), 1u);
    // Comparing the result of rfind at position 0 with 0 tests for a prefix. The message says /tmp
    // whatever folder was passed, and the reason after the comma is left open.
    EXPECT_EQ(fake.errors()[0].rfind("failed to enumerate files in /tmp, ", 0), 0u);
}

}  // namespace
}  // namespace sentrel
