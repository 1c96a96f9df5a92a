// Text from processes as it is shown: nothing in it may hide, rearrange or break what is
// displayed around it, and nothing of it is lost.
#include "Platform/Utf8.h"

#include <gtest/gtest.h>

#include <string>

using platform::utf8::displayText;
using platform::utf8::withReplacements;

namespace {

const std::string kReplacement = "\xef\xbf\xbd";

TEST(DisplayText, ShowsEveryInvisibleOrControllingCharacterAndKeepsTheRest) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"zoom", "zoom"},
        {"Kamera \xc3\xa4\xe2\x82\xac \xf0\x9f\x8e\xa5",
         "Kamera \xc3\xa4\xe2\x82\xac \xf0\x9f\x8e\xa5"},
        {"a\nb", "a\\nb"},
        {"a\r\tb", "a\\r\\tb"},
        {"\x1b[2J", "\\x1b[2J"},
        {std::string("a\0b", 3), "a\\x00b"},
        {"del\x7f", "del\\x7f"},
        {"back\\slash", "back\\\\slash"},
        // C1 CSI, which some terminals obey.
        {"c1 \xc2\x9b"
         "2J",
         "c1 \\u009b2J"},
        // Right-to-left override: "gpj.exe" would read as "exe.jpg".
        {"cam\xe2\x80\xaegpj.exe", "cam\\u202egpj.exe"},
        {"line\xe2\x80\xa8para\xe2\x80\xa9", "line\\u2028para\\u2029"},
        {"zero\xe2\x80\x8bwidth\xef\xbb\xbf", "zero\\u200bwidth\\ufeff"},
        {"isolate\xe2\x81\xa6x\xe2\x81\xa9", "isolate\\u2066x\\u2069"},
        {"soft\xc2\xadhyphen", "soft\\u00adhyphen"},
        {"tag\xf3\xa0\x80\x81", "tag\\U000e0001"},
        // Ill-formed bytes: one replacement per broken sequence.
        {"bad\xff"
         "cam",
         "bad" + kReplacement + "cam"},
        {"cut \xe2\x82", "cut " + kReplacement},
        {"\xc3(", kReplacement + "("},
        {"overlong \xc0\xaf", "overlong " + kReplacement + kReplacement},
        {"surrogate \xed\xa0\x80", "surrogate " + kReplacement + kReplacement + kReplacement},
        {"too big \xf4\x90\x80\x80",
         "too big " + kReplacement + kReplacement + kReplacement + kReplacement},
    };
    for (const auto& c : cases) EXPECT_EQ(displayText(c.in), c.out) << c.in;
}

TEST(DisplayText, ReplacementsAloneLeaveControlsAndFormatCharactersToTheCaller) {
    EXPECT_EQ(withReplacements("bad\xff"
                               "cam\xe2\x80\xae\n"),
              "bad" + kReplacement + "cam\xe2\x80\xae\n");
    EXPECT_EQ(withReplacements("\xe2\x82\xac"), "\xe2\x82\xac");
}

}  // namespace
