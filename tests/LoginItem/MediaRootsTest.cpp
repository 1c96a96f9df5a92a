// The agent bundle's device-root settings: taken only from a file that root alone can change,
// so the user cannot point the agent at a quiet fake device tree.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "LoginItem/MediaRoots.h"
#include "Platform/PropertyList.h"
#include "tests/support/TempDir.h"

namespace {

namespace fs = std::filesystem;
namespace plist = platform::plist;
using sentrel::test::TempDir;

// The tests write a property list of device roots into a temporary folder and read it back through
// mediaSettingsFrom, which keeps a default for each root the file does not validly name. One test
// reads an intact file, the other spoils its owner, mode, kind or folder and expects the file to
// be ignored as a whole. Files must belong to root for this, so without root those checks are
// skipped.
void writeRoots(const fs::path& folder) {
    plist::Dictionary roots = {{"sysfs", "/fixture/sys"},
                               {"dev", "/fixture/dev"},
                               {"asound", "relative/asound"},   // not absolute: ignored
                               {"udevData", std::int64_t{7}}};  // not a path: ignored
    ASSERT_TRUE(plist::writeFileAtomically(folder / sentrel::kMediaRootsResource, roots));
    ::chmod((folder / sentrel::kMediaRootsResource).c_str(), 0644);
}

TEST(MediaRoots, ARootOwnedFileMovesTheRootsItNamesAbsolutely) {
    TempDir dir;
    const platform::media::MediaSettings defaults;
    auto absent = sentrel::mediaSettingsFrom(dir.path());
    EXPECT_EQ(absent.sysfs, defaults.sysfs);

    writeRoots(dir.path());
    // The skip comes after the check of the missing file, so that part runs for any user.
    if (::geteuid() != 0) GTEST_SKIP() << "the files of this test must be root's";
    auto settings = sentrel::mediaSettingsFrom(dir.path());
    EXPECT_EQ(settings.sysfs, "/fixture/sys");
    EXPECT_EQ(settings.dev, "/fixture/dev");
    EXPECT_EQ(settings.asound, defaults.asound);
    EXPECT_EQ(settings.udevData, defaults.udevData);
    // The file does not mention procfs at all, so its default must come through.
    EXPECT_EQ(settings.procfs, defaults.procfs);
}

TEST(MediaRoots, AFileOthersCouldChangeIsIgnored) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand files to another user";
    // Only the file's name; each case joins it to its own folder.
    const fs::path file = sentrel::kMediaRootsResource;
    const std::vector<std::pair<const char*, std::function<void(const fs::path&)>>> cases = {
        {"writable by others", [&](const fs::path& d) { ::chmod((d / file).c_str(), 0666); }},
        {"writable by its group", [&](const fs::path& d) { ::chmod((d / file).c_str(), 0664); }},
        {"owned by a user", [&](const fs::path& d) { ::chown((d / file).c_str(), 4242, 4242); }},
        {"in a folder a user owns", [&](const fs::path& d) { ::chown(d.c_str(), 4242, 4242); }},
        {"in a folder others may write", [&](const fs::path& d) { ::chmod(d.c_str(), 0777); }},
        {"a link to a root-owned file",
         [&](const fs::path& d) {
             // The target keeps its owner and mode, so the link itself is the one reason to refuse
             // it.
             fs::rename(d / file, d / "real.plist");
             fs::create_symlink(d / "real.plist", d / file);
         }},
    };
    for (const auto& [name, spoil] : cases) {
        // A new folder for each case, so the damage of one cannot explain the result of the next.
        TempDir dir;
        writeRoots(dir.path());
        spoil(dir.path());
        EXPECT_EQ(sentrel::mediaSettingsFrom(dir.path()).sysfs, "/sys") << name;
    }
}

}  // namespace
