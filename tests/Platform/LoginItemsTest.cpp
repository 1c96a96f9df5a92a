/*
 * Checks login items end to end: the tests build small app bundles in a temporary folder, insert
 * them by file URL into a list kept in an autostart folder, and read back the desktop entries that
 * this writes. The path under test runs from a bundle's Info.plist, through the name and Exec line
 * of the entry, to resolving the entry back into the same URL. The bundle has to exist on disk
 * before it is inserted, because the expected name and executable come from its files.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "Platform/LoginItems.h"
#include "tests/support/TempDir.h"

namespace platform {
namespace {

namespace fs = std::filesystem;
using sentrel::test::readFile;
using sentrel::test::TempDir;
using sentrel::test::writeFile;

// Writes just enough of a bundle for an insert: the property list and a stub of the executable it
// names. An empty identifier or name leaves its key out, so a test can see what the list falls
// back to. The values go into the XML unescaped, so they must not contain markup characters.
void makeBundle(const fs::path& folder, const std::string& identifier,
                const std::string& executable, const std::string& name = "") {
    std::string info =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
        "<key>CFBundleExecutable</key><string>" +
        executable + "</string>";
    if (!identifier.empty()) {
        info += "<key>CFBundleIdentifier</key><string>" + identifier + "</string>";
    }
    if (!name.empty()) info += "<key>CFBundleName</key><string>" + name + "</string>";
    writeFile(folder / "Contents/Info.plist", info + "</dict></plist>\n");
    writeFile(folder / "Contents/MacOS" / executable, "#!/bin/sh\n");
}

// Finds the key by the newline before it, so "Name" cannot match inside a longer key, and a key on
// the very first line is not found. For "Type" the match "\nType=" is 4 + 2 characters long, which
// puts start on the value. An absent key gives an empty string, the same as a key with an empty
// value.
std::string lineWith(const std::string& text, const std::string& key) {
    auto start = text.find("\n" + key + "=");
    if (start == std::string::npos) return "";
    start += key.size() + 2;
    return text.substr(start, text.find('\n', start) - start);
}

TEST(LoginItems, AnEntryStartsTheBundlesExecutableWithExecQuoting) {
    TempDir dir;
    // Characters that the Exec key treats specially: blank, quote, dollar, backslash, percent.
    fs::path bundle = dir / "My $Apps \"x\" 100%\\.app";
    makeBundle(bundle, "com.kestrova.SentrelHelper", "Sentrel Helper", "Sentrel Helper");
    LoginItemList list(dir / "autostart");
    std::string url = "file://" + dir.path().string() + "/My%20$Apps%20%22x%22%20100%25%5C.app/";

    auto item = list.insertLast(url);
    ASSERT_TRUE(item);
    EXPECT_EQ(item->entry, dir / "autostart/com.kestrova.SentrelHelper.desktop");
    std::string text = readFile(item->entry);
    EXPECT_EQ(text.rfind("[Desktop Entry]\n", 0), 0u);
    EXPECT_EQ(lineWith(text, "Type"), "Application");
    EXPECT_EQ(lineWith(text, "Name"), "Sentrel Helper");
    // Quoted, with \" \$ \\ inside the quotes, %% for the percent sign, and each backslash
    // doubled once more by the string escapes.
    EXPECT_EQ(lineWith(text, "Exec"), "\"" + dir.path().string() +
                                          "/My \\\\$Apps \\\\\"x\\\\\" 100%%\\\\\\\\.app/"
                                          "Contents/MacOS/Sentrel Helper\"");
    // The entry keeps the URL exactly as it was passed in, percent escapes and trailing slash
    // included, so resolving can return an equal string.
    EXPECT_EQ(lineWith(text, "X-Sentrel-Bundle"), url);
    EXPECT_EQ(list.resolve(*item), url);
}

TEST(LoginItems, FileNamesAreUniqueAndTheSameBundleKeepsOneEntry) {
    TempDir dir;
    makeBundle(dir / "a/Helper.app", "com.kestrova.SentrelHelper", "Helper");
    makeBundle(dir / "b/Helper.app", "com.kestrova.SentrelHelper", "Helper");
    makeBundle(dir / "c/Odd Name!.app", "", "Odd");
    LoginItemList list(dir / "autostart");
    std::string a = "file://" + (dir / "a/Helper.app").string();
    std::string b = "file://" + (dir / "b/Helper.app").string();
    std::string c = "file://" + (dir / "c/Odd%20Name!.app").string();

    auto first = list.insertLast(a);
    auto second = list.insertLast(b);
    // Inserting the first bundle again must give back its existing entry, not a third name ending
    // in -3. The snapshot size of 3 below, after four inserts, confirms that.
    auto again = list.insertLast(a);
    auto third = list.insertLast(c);
    ASSERT_TRUE(first && second && again && third);
    EXPECT_EQ(first->entry.filename(), "com.kestrova.SentrelHelper.desktop");
    EXPECT_EQ(second->entry.filename(), "com.kestrova.SentrelHelper-2.desktop");
    EXPECT_EQ(again->entry, first->entry);
    // Without an identifier the file name comes from the bundle folder: the blank and the
    // exclamation mark of "Odd Name!" each become an underscore, while the Name line keeps the
    // text as it is.
    EXPECT_EQ(third->entry.filename(), "Odd_Name_.desktop");
    EXPECT_EQ(lineWith(readFile(third->entry), "Name"), "Odd Name!");
    ASSERT_EQ(list.snapshot().size(), 3u);
    // In name order: "Odd_Name_", then "com...-2" before "com....desktop".
    auto items = list.snapshot();
    EXPECT_EQ(list.resolve(items[0]), c);
    EXPECT_EQ(list.resolve(items[1]), b);
    EXPECT_EQ(list.resolve(items[2]), a);
}

TEST(LoginItems, OnlyOurEntriesWithAnExistingBundleResolve) {
    TempDir dir;
    makeBundle(dir / "Helper.app", "com.kestrova.SentrelHelper", "Helper");
    LoginItemList list(dir / "autostart");
    auto item = list.insertLast("file://localhost" + (dir / "Helper.app").string());
    ASSERT_TRUE(item);
    // Two entries that must not resolve: this one has no bundle key, and the next has the key in
    // another group, although it points at a bundle that exists.
    writeFile(dir / "autostart/foreign.desktop", "[Desktop Entry]\nExec=foreign\n");
    writeFile(dir / "autostart/other-group.desktop",
              "[Desktop Entry]\nExec=x\n[Other]\nX-Sentrel-Bundle=file://" +
                  (dir / "Helper.app").string() + "\n");
    // Has the key but not the .desktop ending, so the snapshot below counts three entries and not
    // four.
    writeFile(dir / "autostart/notes.txt", "X-Sentrel-Bundle=file:///\n");

    auto items = list.snapshot();
    ASSERT_EQ(items.size(), 3u);
    int resolved = 0;
    for (const auto& entry : items) resolved += list.resolve(entry).has_value();
    EXPECT_EQ(resolved, 1);

    // With the bundle gone the entry no longer resolves, yet it can still be removed, since
    // removal needs just the entry's file. A second removal finds no file and answers false.
    fs::remove_all(dir / "Helper.app");
    EXPECT_FALSE(list.resolve(*item));
    EXPECT_TRUE(list.remove(*item));
    EXPECT_FALSE(fs::exists(item->entry));
    EXPECT_FALSE(list.remove(*item));
}

}  // namespace
}  // namespace platform
