/*
 * Checks how a bundle is opened from disk and what it then answers about its identifier,
 * executable and resources. The first three tests build their folders in a temporary directory and
 * compare the answers with what they put there, while the last looks at the bundle of the running
 * test program. Lookups that fail must come back empty.
 */
#include "Platform/Bundle.h"

#include <gtest/gtest.h>

#include "tests/support/TempDir.h"

using platform::Bundle;
using sentrel::test::TempDir;
using sentrel::test::writeFile;

namespace {
const char* kInfo =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>"
    "<key>CFBundleExecutable</key><string>Foo</string>"
    "<key>CFBundleIdentifier</key><string>com.example.foo</string>"
    "<key>CFBundleName</key><string>Foo App</string></dict></plist>";
}

TEST(Bundle, OpensAFolderBundleWithItsInformation) {
    TempDir dir;
    auto app = dir / "Foo.app";
    writeFile(app / "Contents/Info.plist", kInfo);
    writeFile(app / "Contents/MacOS/Foo", "");
    writeFile(app / "Contents/Resources/icon.png", "x");
    auto b = Bundle::open(app);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->identifier(), "com.example.foo");
    EXPECT_EQ(b->infoString("CFBundleName"), "Foo App");
    EXPECT_EQ(b->executablePath(), app / "Contents/MacOS/Foo");
    EXPECT_EQ(b->pathForResource("icon", "png"), app / "Contents/Resources/icon.png");
    // The target does exist, as Contents/Info.plist, so an empty answer means that the step out of
    // Resources was refused.
    EXPECT_FALSE(b->pathForResource("../Info", "plist"));
    EXPECT_EQ(Bundle::forExecutable(app / "Contents/MacOS/Foo")->path(), app);
}

TEST(Bundle, PlainFolderHasNoExecutable) {
    TempDir dir;
    auto b = Bundle::open(dir.path());
    // A folder without an Info.plist still opens, with empty information; a missing folder does
    // not.
    ASSERT_TRUE(b);
    EXPECT_TRUE(b->infoDictionary().empty());
    EXPECT_FALSE(b->executablePath());
    EXPECT_FALSE(Bundle::open(dir / "missing"));
}

TEST(Bundle, ExecutableNameCannotLeaveTheBundle) {
    TempDir dir;
    auto app = dir / "Bad.app";
    writeFile(app / "Contents/Info.plist",
              "<plist><dict><key>CFBundleExecutable</key><string>../../x</string></dict></plist>");
    writeFile(dir / "x", "");
    EXPECT_FALSE(Bundle::open(app)->executablePath());
}

TEST(Bundle, MainBundleOfAPlainToolIsItsFolder) {
    auto& main = Bundle::main();
    ASSERT_TRUE(main);
    EXPECT_TRUE(std::filesystem::exists(main->path()));
}
