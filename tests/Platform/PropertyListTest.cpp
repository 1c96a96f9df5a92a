/*
 * Checks that property list values survive being written and parsed in both the XML and binary
 * forms, and that malformed, non-text or too deeply nested input yields no value. The file tests
 * write into a temporary folder and read the result back, so writer and reader are checked against
 * each other.
 */
#include "Platform/PropertyList.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/support/TempDir.h"

using namespace platform::plist;
using sentrel::test::TempDir;

namespace {

// Holds one entry per kind of value, chosen for its edges: text with a two-byte character and XML
// specials, an integer beyond 32 bits, bytes 0 and 255, and empty containers inside a list.
Value sample() {
    return Value(Dictionary{
        {"name", "ca\xc3\xa9 <&> \"q\""},
        {"count", -42},
        {"big", std::int64_t{1} << 40},
        {"ratio", 2.5},
        {"on", true},
        {"when", Date{567890123.0}},
        {"blob", Data{0, 1, 2, 255}},
        {"list", Array{1, "two", Array{}, Dictionary{}}},
    });
}

}  // namespace

TEST(PropertyList, RoundTripsEveryKindThroughXmlAndBinary) {
    const Value v = sample();
    auto fromXml = parse(toXml(v));
    ASSERT_TRUE(fromXml);
    EXPECT_EQ(*fromXml, v);
    auto bin = toBinary(v);
    auto fromBin = parse(std::span<const std::uint8_t>(bin));
    ASSERT_TRUE(fromBin);
    EXPECT_EQ(*fromBin, v);
}

TEST(PropertyList, RefusesWhatIsNoPropertyList) {
    for (const char* bad :
         {"", "not a plist", "<plist><dict><key>a</key></plist>", "bplist00\x01\x02",
          "<?xml version=\"1.0\"?><plist><array><integer>x"}) {
        EXPECT_FALSE(parse(std::string(bad))) << bad;
    }
}

TEST(PropertyList, RefusesStringsAndKeysThatAreNoText) {
    // A NUL would cut a path short for every C-string reader; bytes that are no UTF-8 would
    // not survive being written back.
    const std::filesystem::path fixtures = std::filesystem::path(SENTREL_FIXTURES_DIR) / "plist";
    for (const char* name : {"nul-in-string.bplist", "nul-in-key.bplist", "invalid-utf8.bplist"})
        EXPECT_FALSE(readFile(fixtures / name)) << name;
    EXPECT_TRUE(readFile(fixtures / "clean.bplist"));
    EXPECT_FALSE(parse(std::string("<plist><string>a&#0;b</string></plist>")));
    EXPECT_FALSE(parse(std::string("<plist><dict><key>a&#x00;</key><true/></dict></plist>")));
    // The reference &#65; is an ordinary "A", so numeric references as such are accepted and the
    // two refusals above come down to the NUL.
    EXPECT_TRUE(parse(std::string("<plist><string>caf\xc3\xa9 &#65;</string></plist>")));
}

TEST(PropertyList, RefusesDeepNesting) {
    std::string deep = "<plist>";
    // The 200 arrays are balanced, so depth is the reason for refusal; the shallow document below,
    // with several siblings, must still parse.
    for (int i = 0; i < 200; ++i) deep += "<array>";
    for (int i = 0; i < 200; ++i) deep += "</array>";
    deep += "</plist>";
    EXPECT_FALSE(parse(deep));
    std::string flat = "<plist><array><array/><array/><dict/></array></plist>";
    EXPECT_TRUE(parse(flat));
}

TEST(PropertyList, NumbersConvertLikeNumberObjects) {
    // The fraction is cut off, not rounded: 3.9 gives 3.
    EXPECT_EQ(Value(3.9).integer(), 3);
    EXPECT_EQ(Value(true).integer(), 1);
    EXPECT_EQ(Value(7).real(), 7.0);
    EXPECT_EQ(Value(0).boolean(), false);
    EXPECT_FALSE(Value("1").integer());
    EXPECT_TRUE(Value(1.0).isNumber());
    EXPECT_FALSE(Value("x").isNumber());
}

TEST(PropertyList, AtomicWriteReplacesTheFileWhole) {
    TempDir dir;
    auto path = dir / "prefs.plist";
    sentrel::test::writeFile(path, "old contents");
    ASSERT_TRUE(writeFileAtomically(path, sample()));
    auto back = readFile(path);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, sample());
    // Parsing accepts binary too, so the round trip alone would not show that the file was written
    // as XML.
    EXPECT_NE(sentrel::test::readFile(path).find("<?xml"), std::string::npos);
    // No temporary file is left beside it.
    int entries = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
    EXPECT_EQ(entries, 1);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // Mask 0022 covers the group and other write bits: mode 0644 passes, while 0664 would leave
    // 0020.
    EXPECT_EQ(st.st_mode & 0022, 0u);
}

TEST(PropertyList, AtomicWriteIntoMissingFolderFails) {
    TempDir dir;
    EXPECT_FALSE(writeFileAtomically(dir / "absent" / "x.plist", sample()));
}

TEST(PropertyList, ReadFileRefusesFoldersAndMissingFiles) {
    TempDir dir;
    EXPECT_FALSE(readFile(dir.path()));
    EXPECT_FALSE(readFile(dir / "missing.plist"));
}
