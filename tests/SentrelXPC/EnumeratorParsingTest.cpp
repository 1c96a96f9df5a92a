// The port lister's listing, the registry's creator texts, and the text helpers under them.

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "SentrelXPC/EnumeratorProfile.h"
#include "SentrelXPC/MachSenders.h"
#include "SentrelXPC/ToolText.h"
#include "SentrelXPC/UserClients.h"
#include "tests/support/EnumeratorDoubles.h"
#include "tests/support/TempDir.h"

namespace sentrel {
namespace {

using test::FakeRegistry;
using test::FakeSystem;

// SENTREL_FIXTURES_DIR comes from the build, so the tests do not depend on the current folder.
std::string fixture(const std::string& name) {
    return test::readFile(std::string(SENTREL_FIXTURES_DIR) + "/enumerator/" + name);
}

// Leading blanks and one sign are accepted, then digits up to the first other character: "1 2"
// gives 1. Text without digits gives 0 rather than an error, and values beyond 32 bits stop at the
// nearest limit.
TEST(LenientNumber, ReadsLikeALenientReader) {
    const struct {
        const char* text;
        std::int32_t value;
    } cases[] = {
        {"812", 812},
        {"  \t733abc", 733},
        {"+41", 41},
        {"-5", -5},
        {"-", 0},
        {"", 0},
        {"abc12", 0},
        {"1 2", 1},
        {"99999999999999999999", std::numeric_limits<std::int32_t>::max()},
        {"-99999999999999999999", std::numeric_limits<std::int32_t>::min()},
    };
    for (const auto& c : cases) EXPECT_EQ(lenientInt32(c.text), c.value) << c.text;
}

// The second argument of decodeUtf8 is the cap the output was read with. It matters only for a
// character left unfinished at the end.
TEST(Utf8, AcceptsValidTextAndRejectsTheRest) {
    auto bytes = [](std::string s) { return Bytes(s.begin(), s.end()); };
    EXPECT_EQ(decodeUtf8(bytes("caf\xc3\xa9 (812)"), 100), "caf\xc3\xa9 (812)");
    EXPECT_FALSE(decodeUtf8(bytes("\xff (812)"), 100));
    EXPECT_FALSE(decodeUtf8(bytes("\xc0\xaf"), 100));      // overlong
    EXPECT_FALSE(decodeUtf8(bytes("\xed\xa0\x80"), 100));  // surrogate
    // A character cut at the end fails, unless the output was cut at its cap.
    EXPECT_FALSE(decodeUtf8(bytes("ab\xe2\x82"), 100));
    // The text is 4 bytes long and the cap is 4, so it counts as cut: the two bytes of the
    // unfinished character are dropped and "ab" remains. With a cap of 100 the same bytes are
    // refused.
    EXPECT_EQ(decodeUtf8(bytes("ab\xe2\x82"), 4), "ab");
}

TEST(MachSenders, CountsEachProcessLinesButNotTheDaemonIgnoredOrPathless) {
    FakeSystem fake;
    fake.addProcess(812, "/usr/bin/firefox-esr");
    fake.addProcess(640, "/usr/bin/cheese");
    fake.addProcess(400, "/usr/bin/pipewire");
    fake.addProcess(95, "/usr/sbin/cfprefsd");
    fake.addProcess(733, "/usr/bin/odd");
    fake.addProcess(71, "/usr/bin/pipe-user");
    // The path lookup decides whether an id counts at all, so each process that should be counted
    // or ignored by name has to be added to the fake first.
    const CountTable table =
        parseMachSenders(fixture("camera-listing.txt"), 400, fake.system().processPath,
                         originalProfile().ignoredProcs);
    // 400 is the daemon, 95 is ignored, "(-)" and the one-parenthesis line of 71 are skipped,
    // 31337 has no path, and header texts read as id 0, which has no process either.
    EXPECT_EQ(table, (CountTable{{640, 1}, {733, 1}, {812, 3}}));
}

TEST(MachSenders, RunsTheListerForTheDaemonAndSurvivesBadOutput) {
    // An absent output means the lister could not start. One bad byte discards the whole output,
    // which is why the line with 812 beside it is not counted; a missing last newline or a
    // carriage return does no harm.
    const struct {
        const char* name;
        std::optional<std::string> output;
        CountTable expected;
    } cases[] = {
        {"cannot start", std::nullopt, {}},
        {"empty", "", {}},
        {"not utf-8", "x (812) \xff\xfe\n", {}},
        {"only newlines", "\n\n\n", {}},
        {"no newline at end", "a (812) b", {{812, 1}}},
        {"crlf lines", "a (812) b\r\na (812) b\r\n", {{812, 2}}},
    };
    for (const auto& c : cases) {
        FakeSystem fake;
        fake.addProcess(812, "/usr/bin/firefox-esr");
        fake.setListing(400, c.output);
        EXPECT_EQ(enumMachSenders(400, test::kFakeLister, fake.system(), {}), c.expected) << c.name;
        // One run even when the output is useless: a failure is not tried again.
        EXPECT_EQ(fake.runs(), std::vector<std::string>{"/fake/portlister -p 400"}) << c.name;
    }
}

TEST(MachSenders, SplitsAListingForSeveralDaemonsAtItsTargetLines) {
    // Only "target" followed by a single number opens a section. Lines before the first header
    // belong to no daemon, and the repeated 400 still ends the section of 420, so the line with 99
    // lands nowhere.
    const auto sections = listingSections(
        "a (1) before any header\n"
        "target 400\n"
        "a (812) b\n"
        "target x\n"     // not a header: a line of 400's section
        "target 12 3\n"  // nor this
        "target 410\n"
        "target 420\n"  // an empty section
        "target 400\n"  // a second one for 400 is not taken
        "a (99) b\n");
    EXPECT_EQ(sections.size(), 3u);
    EXPECT_EQ(sections.at(400), "a (812) b\ntarget x\ntarget 12 3\n");
    EXPECT_EQ(sections.at(410), "");
    EXPECT_EQ(sections.at(420), "");
    // Without a header there are no sections, not one unnamed section.
    EXPECT_TRUE(listingSections("a (812) b\n").empty());
}

TEST(MachSenders, OneRunAnswersSeveralDaemonsAndOnlyOneForTheSameDaemonTwice) {
    FakeSystem fake;
    fake.addProcess(812, "/usr/bin/firefox-esr");
    fake.addProcess(640, "/usr/bin/cheese");
    fake.addProcess(410, "/usr/bin/pipewire-pulse");
    fake.setListing(400, "a (812) b\na (410) b\n");
    fake.setListing(410, "a (640) b\n");
    // 410 is a daemon here and also a client of 400, so it counts in the table of 400; only a
    // daemon's own lines are left out of its own table. Results come in the order the daemons were
    // asked for.
    EXPECT_EQ(enumMachSenders({400, 410}, test::kFakeLister, fake.system(), {}),
              (std::vector<CountTable>{{{812, 1}, {410, 1}}, {{640, 1}}}));
    EXPECT_EQ(enumMachSenders({400, 400}, test::kFakeLister, fake.system(), {}),
              (std::vector<CountTable>{{{812, 1}, {410, 1}}, {{812, 1}, {410, 1}}}));
    // The repeated 400 became a single -p argument, yet both places in the result were filled.
    EXPECT_EQ(fake.runs(), (std::vector<std::string>{"/fake/portlister -p 400 -p 410",
                                                     "/fake/portlister -p 400"}));
    // Output that is no text, or a lister that cannot start: every table empty.
    fake.setListing(410, std::nullopt);
    EXPECT_EQ(enumMachSenders({400, 410}, test::kFakeLister, fake.system(), {}),
              std::vector<CountTable>(2));
}

// Fields are split at each blank and each comma, so "pid 812, x" gives "pid", "812", an empty
// field and "x". The id is read leniently and 0 means no creator, which rules out "name" and the
// kernel, while -3 passes.
TEST(CreatorText, ReadsTheSecondFieldOfFourOrMore) {
    const struct {
        const char* text;
        std::optional<pid_t> pid;
    } cases[] = {
        {"pid 812, firefox-esr", 812},
        {"pid 812, ", 812},          // ends in a blank: 4 fields, the last empty
        {"pid 812,", std::nullopt},  // ends right after the comma: 3 fields
        {"pid 0, kernel", std::nullopt},
        {"pid name, x", std::nullopt},
        {"", std::nullopt},
        {"pid  812, x", std::nullopt},  // two blanks: field 1 is empty
        {"pid -3, x", -3},
    };
    for (const auto& c : cases) EXPECT_EQ(parseCreatorText(c.text), c.pid) << c.text;
}

TEST(UserClients, CountsChildrenPerCreatorAndReleasesEveryHandle) {
    FakeRegistry registry;
    registry.creators = {"pid 812, firefox-esr", std::nullopt,
                         "pid 812, firefox-esr", "pid 640,",
                         "pid 812, firefox-esr", "pid 90, arecord"};
    // The child without a creator text and "pid 640," with its three fields are left out, without
    // disturbing the others.
    EXPECT_EQ(enumDomainUserClients(registry), (CountTable{{90, 1}, {812, 3}}));
    // Seven handles are the six children and the root they were listed from.
    EXPECT_EQ(registry.handedOut(), 7);
    EXPECT_EQ(registry.outstanding(), 0u);
    EXPECT_EQ(registry.doubleReleases(), 0);
}

TEST(UserClients, EmptyAndReleasedOnEveryEarlyEnd) {
    FakeRegistry noRoot;
    noRoot.hasRoot = false;
    EXPECT_TRUE(enumDomainUserClients(noRoot).empty());

    FakeRegistry noChildren;
    noChildren.creators = {"pid 812, x"};
    // The root has been handed out by the time the listing fails, so it must still be released.
    noChildren.childrenListable = false;
    EXPECT_TRUE(enumDomainUserClients(noChildren).empty());
    EXPECT_EQ(noChildren.outstanding(), 0u);

    FakeRegistry failing;
    failing.creators = {"pid 812, x", "pid 813, x", "pid 814, x"};
    failing.throwAt = 1;
    // The exception reaches the caller, and the handles taken before it must be released exactly
    // once on the way out.
    EXPECT_THROW(enumDomainUserClients(failing), std::runtime_error);
    EXPECT_EQ(failing.outstanding(), 0u);
    EXPECT_EQ(failing.doubleReleases(), 0);
}

}  // namespace
}  // namespace sentrel
