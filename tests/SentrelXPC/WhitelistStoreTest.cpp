// The allow-list file as the service reads and writes it.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <mutex>

#include "Platform/PropertyList.h"
#include "SentrelXPC/WhitelistStore.h"
#include "Shared/Logging.h"
#include "tests/support/TempDir.h"

namespace sentrel::test {
namespace {

namespace fs = std::filesystem;
namespace pl = platform::plist;

pl::Value entry(const std::string& path, std::int64_t device) {
    return pl::Dictionary{{"processPath", path}, {"device", device}};
}

class Whitelist : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(store.folderPath());
        setSyslogSink([this](int, const std::string&, const std::string& message) {
            std::lock_guard lock(m);
            logged.push_back(message);
        });
    }
    void TearDown() override { setSyslogSink({}); }
    void writeList(const pl::Value& v) { pl::writeFileAtomically(store.filePath(), v); }
    std::optional<pl::Value> fileValue() { return pl::readFile(store.filePath()); }
    std::vector<std::string> folderEntries() {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(store.folderPath()))
            out.push_back(e.path().filename());
        return out;
    }

    TempDir home;
    WhitelistStore store{home.path()};
    std::mutex m;
    std::vector<std::string> logged;
};

TEST_F(Whitelist, AddsToAMissingFileAndAppendsDuplicates) {
    EXPECT_TRUE(store.add("/usr/bin/app", 2));
    EXPECT_EQ(fileValue(), pl::Value(pl::Array{entry("/usr/bin/app", 2)}));
    EXPECT_TRUE(store.add("/usr/bin/app", 2));
    EXPECT_TRUE(store.add("/usr/bin/app", 1));
    EXPECT_EQ(fileValue(), pl::Value(pl::Array{entry("/usr/bin/app", 2), entry("/usr/bin/app", 2),
                                               entry("/usr/bin/app", 1)}));
    // One remove takes out both equal entries, and leaves the other device's.
    EXPECT_TRUE(store.remove("/usr/bin/app", 2));
    EXPECT_EQ(fileValue(), pl::Value(pl::Array{entry("/usr/bin/app", 1)}));
    EXPECT_EQ(folderEntries(), std::vector<std::string>{"whitelist.plist"});
    EXPECT_TRUE(logged.empty());
    const std::string xml = readFile(store.filePath());
    EXPECT_NE(xml.find("<?xml"), std::string::npos);
}

TEST_F(Whitelist, WrittenFileIsRootsWithMode0644) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    // Even over a file the user made writable.
    writeList(pl::Array{});
    ::chmod(store.filePath().c_str(), 0666);
    ::chown(store.filePath().c_str(), 65534, 65534);
    ASSERT_TRUE(store.add("/usr/bin/app", 1));
    struct stat st {};
    ASSERT_EQ(::lstat(store.filePath().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST_F(Whitelist, RemoveMatchesPathAndDeviceOnly) {
    const pl::Array list{
        pl::Dictionary{{"processPath", "/a"}},                   // no device
        pl::Dictionary{{"device", 2}},                           // no path
        pl::Dictionary{{"processPath", 5}, {"device", 2}},       // path of the wrong type
        pl::Dictionary{{"processPath", "/a"}, {"device", "2"}},  // device of the wrong type
        entry("/A", 2),                                          // case counts
        entry("/a", 1),
    };
    writeList(list);
    const std::string before = readFile(store.filePath());
    EXPECT_FALSE(store.remove("/a", 2));
    EXPECT_EQ(readFile(store.filePath()), before);  // not rewritten
    EXPECT_TRUE(logged.empty());

    // The device compares by its 32-bit value.
    pl::Array withMatch = list;
    withMatch.push_back(entry("/a", (std::int64_t{1} << 32) + 2));
    writeList(withMatch);
    EXPECT_TRUE(store.remove("/a", 2));
    EXPECT_EQ(fileValue(), pl::Value(list));
}

TEST_F(Whitelist, FilesWithoutAnArray) {
    struct Case {
        const char* name;
        std::optional<std::string> content;  // nullopt: no file
    } cases[] = {
        {"missing", std::nullopt},
        {"dictionary root", pl::toXml(pl::Dictionary{{"processPath", "/a"}})},
        {"garbage", std::string("<plist><array><dict>")},
        {"empty", std::string()},
    };
    for (const auto& c : cases) {
        fs::remove(store.filePath());
        if (c.content) writeFile(store.filePath(), *c.content);
        logged.clear();
        EXPECT_FALSE(store.remove("/a", 2)) << c.name;
        EXPECT_EQ(logged, std::vector<std::string>{"XPC: failed to load whitelist from " +
                                                   store.filePath().string()})
            << c.name;
        // Add treats it as empty and replaces it.
        EXPECT_TRUE(store.add("/a", 2)) << c.name;
        EXPECT_EQ(fileValue(), pl::Value(pl::Array{entry("/a", 2)})) << c.name;
    }
}

TEST_F(Whitelist, NeverCreatesTheFolder) {
    fs::remove_all(home / "Library");
    EXPECT_FALSE(store.add("/a", 2));
    EXPECT_EQ(logged,
              std::vector<std::string>{"XPC: failed to save /a -> " + store.filePath().string()});
    EXPECT_FALSE(fs::exists(home / "Library"));
}

TEST_F(Whitelist, FollowsNoPlantedLink) {
    TempDir elsewhere;
    const fs::path victim = elsewhere / "victim";
    writeFile(victim, "precious");

    // A link where the file should be: read as no file, replaced as a link, target untouched.
    fs::create_symlink(victim, store.filePath());
    ::lchown(store.filePath().c_str(), 65534, 65534);
    EXPECT_FALSE(store.remove("/a", 2));
    EXPECT_TRUE(store.add("/a", 2));
    EXPECT_FALSE(fs::is_symlink(store.filePath()));
    EXPECT_EQ(readFile(victim), "precious");

    // A link where a folder should be, at either level: nothing is written through it.
    for (const fs::path& linked : {store.folderPath(), store.folderPath().parent_path()}) {
        const fs::path target = elsewhere / linked.filename();
        fs::remove_all(home / "Library");
        fs::create_directories(target / "Sentrel");
        fs::create_directories(linked.parent_path());
        fs::create_symlink(target, linked);
        ::lchown(linked.c_str(), 65534, 65534);  // planted by a user, as it would be
        logged.clear();
        EXPECT_FALSE(store.add("/a", 2)) << linked;
        EXPECT_EQ(logged.size(), 1u);
        EXPECT_FALSE(fs::exists(target / "whitelist.plist"));
        EXPECT_FALSE(fs::exists(target / "Sentrel" / "whitelist.plist"));
    }
}

// The system's own links on the way to a home (/home to /usr/home) are followed; the same
// link made by a user is not.
TEST_F(Whitelist, FollowsOnlyRootsLinksInRootsFolders) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    TempDir system;  // root's, mode 0700
    ASSERT_EQ(::chmod(system.path().c_str(), 0755), 0);
    const fs::path linkedHome = system / "home";
    fs::create_directory_symlink(home.path(), linkedHome);
    WhitelistStore throughLink{linkedHome};
    EXPECT_TRUE(throughLink.add("/a", 2));
    EXPECT_TRUE(fs::is_regular_file(store.filePath()));

    ASSERT_EQ(::lchown(linkedHome.c_str(), 65534, 65534), 0);
    EXPECT_FALSE(throughLink.add("/b", 2));
    ASSERT_EQ(::lchown(linkedHome.c_str(), 0, 0), 0);
    // Nor where others may write the folder holding it.
    ASSERT_EQ(::chmod(system.path().c_str(), 0777), 0);
    EXPECT_FALSE(throughLink.add("/c", 2));
    EXPECT_EQ(store.load()->size(), 1u);
}

}  // namespace
}  // namespace sentrel::test
