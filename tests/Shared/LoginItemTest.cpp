/*
 * Switches login items on and off against a real autostart folder inside a temporary directory.
 * Adding writes an entry that resolves back to the bundle's URL; removing goes through the entries
 * and deletes those that resolve to the given URL. The fixture makes two bundles with the same
 * identifier and executable name in different folders, so only their location tells them apart. A
 * sink records each message with its priority, which lets the tests check silence as well as
 * errors.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "Shared/Logging.h"
#include "Shared/LoginItem.h"
#include "tests/support/TempDir.h"

namespace sentrel {
namespace {

namespace fs = std::filesystem;

// Returns the URL in the form resolve gives back: a trailing slash, and the space in the name left
// unescaped. The tests compare these strings exactly.
std::string makeBundle(const fs::path& folder) {
    test::writeFile(folder / "Contents/Info.plist",
                    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                    "<key>CFBundleIdentifier</key><string>com.kestrova.SentrelHelper</string>"
                    "<key>CFBundleExecutable</key><string>Sentrel Helper</string>"
                    "</dict></plist>\n");
    test::writeFile(folder / "Contents/MacOS/Sentrel Helper", "#!/bin/sh\n");
    return "file://" + folder.string() + "/";
}

class ToggleLoginItem : public ::testing::Test {
  protected:
    void SetUp() override {
        setSyslogSink([this](int priority, const std::string&, const std::string& message) {
            log.emplace_back(priority, message);
        });
        url = makeBundle(dir / "apps/Sentrel Helper.app");
        other = makeBundle(dir / "elsewhere/Sentrel Helper.app");
    }
    // The sink captures the fixture and must not outlive it.
    void TearDown() override { setSyslogSink(nullptr); }
    // Takes a new snapshot on each call, so it shows the folder as it is now.
    std::vector<fs::path> entries() {
        std::vector<fs::path> out;
        for (const auto& item : list.snapshot()) out.push_back(item.entry);
        return out;
    }

    test::TempDir dir;
    // Built from dir, so it must stay declared after it: members are initialised in order of
    // declaration.
    platform::LoginItemList list{dir / "autostart"};
    std::string url;
    std::string other;
    std::vector<std::pair<int, std::string>> log;
};

TEST_F(ToggleLoginItem, AddsAnEntryThatResolvesToTheBundle) {
    EXPECT_TRUE(toggleLoginItem(list, url, true));
    auto items = list.snapshot();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(list.resolve(items[0]), url);
    EXPECT_TRUE(log.empty());
}

TEST_F(ToggleLoginItem, AddingABundleThatCannotStartFailsWithAnError) {
    fs::create_directories(dir / "empty.app");
    // A folder with no property list or executable is refused, and so is a URL that is not a file
    // URL; each logs one error.
    EXPECT_FALSE(toggleLoginItem(list, "file://" + (dir / "empty.app").string(), true));
    EXPECT_FALSE(toggleLoginItem(list, "https://example.invalid/Sentrel.app", true));
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0], (std::pair<int, std::string>{LOG_ERR, "failed to add login item"}));
    EXPECT_TRUE(entries().empty());
}

TEST_F(ToggleLoginItem, RemovesEveryMatchingEntryAndOnlyThose) {
    // The only entry so far, which is why entries()[0] below is certain to be this one.
    ASSERT_TRUE(toggleLoginItem(list, url, true));
    // A second entry for the same bundle, as a user might have copied it.
    fs::copy_file(entries()[0], dir / "autostart/copy.desktop");
    ASSERT_TRUE(toggleLoginItem(list, other, true));
    // An entry of someone else's, and one whose bundle is gone.
    test::writeFile(dir / "autostart/foreign.desktop", "[Desktop Entry]\nExec=foreign\n");
    std::string gone = makeBundle(dir / "gone.app");
    ASSERT_TRUE(toggleLoginItem(list, gone, true));
    fs::remove_all(dir / "gone.app");
    // Two for url, then other, foreign and gone.
    ASSERT_EQ(entries().size(), 5u);

    EXPECT_TRUE(toggleLoginItem(list, url, false));
    // One line for each entry removed, so the copy was matched by what it resolves to and not by
    // its file name.
    EXPECT_EQ(log,
              (std::vector<std::pair<int, std::string>>{{LOG_DEBUG, "removed loginItem: " + url},
                                                        {LOG_DEBUG, "removed loginItem: " + url}}));
    auto left = entries();
    ASSERT_EQ(left.size(), 3u);  // other, foreign and the stale one stay
    std::vector<std::string> resolved;
    // Entries that resolve to nothing become "-", so they can share the list with real URLs.
    for (const auto& entry : left) resolved.push_back(list.resolve({entry}).value_or("-"));
    EXPECT_NE(std::find(resolved.begin(), resolved.end(), other), resolved.end());
}

TEST_F(ToggleLoginItem, RemovingWithoutAMatchIsFalseAndSilent) {
    // Same identifier and executable name as url, but a different place, so it must not count as a
    // match.
    ASSERT_TRUE(toggleLoginItem(list, other, true));
    EXPECT_FALSE(toggleLoginItem(list, url, false));
    EXPECT_TRUE(log.empty());
    EXPECT_EQ(entries().size(), 1u);
}

TEST_F(ToggleLoginItem, AFailedRemovalLogsOnceAndStopsTheWalk) {
    ASSERT_TRUE(toggleLoginItem(list, url, true));
    fs::copy_file(entries()[0], dir / "autostart/copy.desktop");
    // An immutable folder refuses every unlink, even root's.
    int fd = open((dir / "autostart").c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    int flags = 0;
    // The comma expression sets the bit and writes the flags back only after they were read
    // successfully, which keeps the folder's other flags.
    bool locked = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 &&
                  (flags |= FS_IMMUTABLE_FL, ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0);
    if (!locked) {
        close(fd);
        GTEST_SKIP() << "file system without the immutable flag";
    }
    bool result = toggleLoginItem(list, url, false);
    // Unlocked before any check: an immutable folder would also defeat the clean-up of the
    // temporary directory.
    flags &= ~FS_IMMUTABLE_FL;
    ioctl(fd, FS_IOC_SETFLAGS, &flags);
    close(fd);

    EXPECT_FALSE(result);
    // Two entries match but there is one error, so the walk ended at the first refusal and both
    // entries remain.
    EXPECT_EQ(log,
              (std::vector<std::pair<int, std::string>>{{LOG_ERR, "failed to remove login item"}}));
    EXPECT_EQ(entries().size(), 2u);
}

}  // namespace
}  // namespace sentrel
