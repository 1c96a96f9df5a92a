/*
 * Checks both sources of a process icon: the file named in the bundle's property list, returned at
 * its own size, and a 128 by 128 fallback for anything else. Each test builds its files in a
 * temporary folder and passes an executable's path to getIconForProcess. The images need a running
 * Qt application, so one is started before the first test and shared.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QColor>
#include <QImage>
#include <filesystem>

#include "Shared/gui/IconForProcess.h"
#include "tests/support/TempDir.h"

namespace sentrel {
namespace {

namespace fs = std::filesystem;

class IconForProcess : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // Must be set before the QApplication is built, which is when Qt picks its platform;
        // offscreen needs no display.
        qputenv("QT_QPA_PLATFORM", "offscreen");
        // QApplication keeps references to argc and argv, so they have to live as long as it does.
        static int argc = 1;
        static char name[] = "shared_iconforprocess";
        static char* argv[] = {name, nullptr};
        // Never destroyed: tearing Qt down among the static destructors crashes it.
        static QApplication* app = new QApplication(argc, argv);
        (void)app;
    }

    // A bundle whose executable is "Tool" and whose icon entry is iconFile.
    fs::path makeBundle(const std::string& iconFile) {
        // Returns the executable's path, not the bundle's. The icon itself is not created, so a
        // caller can leave it missing. iconFile goes into the XML unescaped and must hold no
        // markup characters.
        fs::path bundle = dir / "Tool.app";
        test::writeFile(bundle / "Contents/Info.plist",
                        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                        "<key>CFBundleExecutable</key><string>Tool</string>"
                        "<key>CFBundleIconFile</key><string>" +
                            iconFile + "</string></dict></plist>\n");
        test::writeFile(bundle / "Contents/MacOS/Tool", "#!/bin/sh\n");
        return bundle / "Contents/MacOS/Tool";
    }
    static void writeIcon(const fs::path& path, QColor colour) {
        fs::create_directories(path.parent_path());
        // Neither square nor 128 wide, so any scaling would show in the size.
        QImage image(16, 24, QImage::Format_ARGB32);
        image.fill(colour);
        // The format is named because Qt would otherwise choose it by extension, and
        // "AppIcon.icns" is to hold PNG data too.
        ASSERT_TRUE(image.save(QString::fromStdString(path.string()), "PNG"));
    }

    test::TempDir dir;
};

TEST_F(IconForProcess, ABundleIconIsReturnedUnchanged) {
    struct Case {
        std::string entry;
        std::string file;  // the resource actually looked up
    };
    // An entry with an extension is used as it stands; "AppIcon" without one is looked up as
    // "AppIcon.icns".
    const Case cases[] = {{"AppIcon.png", "AppIcon.png"}, {"AppIcon", "AppIcon.icns"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entry);
        // Both rounds use the same bundle path, so the first icon must go or it could satisfy the
        // second.
        fs::remove_all(dir / "Tool.app");
        fs::path tool = makeBundle(c.entry);
        writeIcon(dir / "Tool.app/Contents/Resources" / c.file, Qt::red);
        QImage icon = getIconForProcess(tool.string());
        EXPECT_EQ(icon.size(), QSize(16, 24));  // not resized
        EXPECT_EQ(icon.pixelColor(0, 0), QColor(Qt::red));
    }
}

TEST_F(IconForProcess, OtherwiseTheThemeIconAt128) {
    fs::path tool = makeBundle("Missing.png");  // the bundle names an icon it lacks
    fs::path plain = dir / "tools/plain";
    fs::create_directories(plain.parent_path());
    // A real executable outside any bundle.
    fs::copy_file("/bin/true", plain);
    for (const auto& path : {tool, plain, dir / "no-such-file"}) {
        SCOPED_TRACE(path);
        QImage icon = getIconForProcess(path.string());
        EXPECT_FALSE(icon.isNull());
        EXPECT_EQ(icon.size(), QSize(128, 128));
        // Size alone would accept a fully transparent image, so look for one visible pixel; drawn
        // ends both loops at the first.
        bool drawn = false;
        for (int y = 0; y < icon.height() && !drawn; ++y) {
            for (int x = 0; x < icon.width() && !drawn; ++x)
                drawn = icon.pixelColor(x, y).alpha() > 0;
        }
        EXPECT_TRUE(drawn) << "a blank stand-in, not a real icon";
    }
}

}  // namespace
}  // namespace sentrel
