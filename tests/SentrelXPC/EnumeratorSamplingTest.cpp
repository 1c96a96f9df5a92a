// Confirming candidates by sampling, and removing report files without ever acting outside
// the report folder.

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "SentrelXPC/Sampling.h"
#include "tests/support/EnumeratorDoubles.h"
#include "tests/support/TempDir.h"

namespace sentrel {
namespace {

namespace fs = std::filesystem;
using test::FakeSystem;
using test::TempDir;

constexpr const char* kCapturing = "frames: CMIOGraph::DoWork\n";
constexpr const char* kIdle = "frames: poll\n";

struct SamplingTest : ::testing::Test {
    FakeSystem fake;
    TempDir reports;
    EnumeratorProfile profile = originalProfile();
    EnumeratorSystem system = fake.system();

    std::vector<pid_t> sample(const std::vector<pid_t>& candidates) {
        return sampleCandidates(candidates, {test::kFakeSampler, reports.path(), profile, system});
    }
    std::vector<std::string> names() const {
        std::vector<std::string> found;
        for (const auto& entry : fs::directory_iterator(reports.path()))
            found.push_back(entry.path().filename().string());
        std::sort(found.begin(), found.end());
        return found;
    }
};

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
    EXPECT_TRUE(fake.errors().empty());
}

TEST_F(SamplingTest, FaceTimeSkipsTheSamplerFromMinorVersionTwelve) {
    const struct {
        std::optional<OSVersionRecord> version;
        bool sampled;
    } cases[] = {
        {OSVersionRecord{10, 11}, true}, {OSVersionRecord{10, 12}, false},
        {OSVersionRecord{11, 0}, true},  // only the minor number counts
        {OSVersionRecord{6, 13}, false}, {std::nullopt, true},
    };
    for (const auto& c : cases) {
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

TEST_F(SamplingTest, RemovesReportsOfTheSampledExecutableWhetherConfirmedOrNot) {
    fake.addProcess(300, "/usr/bin/cheese");
    fake.addProcess(200, "/opt/x/zoom");
    fake.addProcess(100, "/usr/bin/quiet");
    fake.setSample(300, kIdle);
    fake.setSample(200, kCapturing);
    // 100 prints nothing: dropped, and its reports stay.
    for (const char* name : {"cheese_2026-12-22.sample.txt", "old-cheese.sample.txt",
                             "cheese.sample.txt.bak", "cheese.txt", "zoom_1.sample.txt",
                             "zoomed_in.sample.txt", "quiet.sample.txt", "other.sample.txt"})
        test::writeFile(reports / name, "report");
    EXPECT_EQ(sample({300, 200, 100}), (std::vector<pid_t>{200}));
    EXPECT_EQ(names(), (std::vector<std::string>{"cheese.sample.txt.bak", "cheese.txt",
                                                 "other.sample.txt", "quiet.sample.txt"}));
    EXPECT_TRUE(fake.errors().empty());
}

TEST_F(SamplingTest, NeverActsThroughALinkOrOnAFolder) {
    TempDir outside;
    test::writeFile(outside / "victim.sample.txt", "keep");
    fs::create_symlink(outside / "victim.sample.txt", reports / "cheese-link.sample.txt");
    fs::create_symlink(outside.path(), reports / "cheese-dirlink.sample.txt");
    fs::create_directory(reports / "cheese-dir.sample.txt");
    test::writeFile(reports / "cheese-dir.sample.txt" / "inner.sample.txt", "keep");
    for (int i = 0; i < 6; ++i) deleteSampleFile("/usr/bin/cheese", reports.path(), system);
    EXPECT_EQ(test::readFile(outside / "victim.sample.txt"), "keep");
    EXPECT_TRUE(fs::exists(reports / "cheese-dir.sample.txt" / "inner.sample.txt"));
    EXPECT_TRUE(fs::is_symlink(reports / "cheese-link.sample.txt"));
    EXPECT_TRUE(fs::is_symlink(reports / "cheese-dirlink.sample.txt"));
    ASSERT_FALSE(fake.errors().empty());
    EXPECT_EQ(fake.errors().front().rfind("failed to delete cheese-", 0), 0u);
}

TEST_F(SamplingTest, AnEntryThatCannotBeRemovedStopsTheCleanUp) {
    fs::create_directory(reports / "cheese-blocker.sample.txt");
    for (int i = 0; i < 8; ++i)
        test::writeFile(reports / ("cheese-" + std::to_string(i) + ".sample.txt"), "report");
    // The listing order decides which names come before the blocker.
    std::vector<std::string> before, after;
    bool seen = false;
    DIR* dir = opendir(reports.path().c_str());
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        if (name == "cheese-blocker.sample.txt") {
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
    EXPECT_EQ(fake.errors(),
              std::vector<std::string>{"failed to delete cheese-blocker.sample.txt (is a folder)"});
}

TEST_F(SamplingTest, AReportFolderThatIsALinkIsNotListed) {
    TempDir outside;
    test::writeFile(outside / "cheese.sample.txt", "keep");
    const fs::path link = reports / "link";
    fs::create_symlink(outside.path(), link);
    deleteSampleFile("/usr/bin/cheese", link, system);
    EXPECT_TRUE(fs::exists(outside / "cheese.sample.txt"));
    ASSERT_EQ(fake.errors().size(), 1u);
    EXPECT_EQ(fake.errors()[0].rfind("failed to enumerate files in /tmp, ", 0), 0u);
}

}  // namespace
}  // namespace sentrel
