// The preferences file: any property-list form in, XML out, and nothing but booleans counts.

#include <gtest/gtest.h>

#include "LoginItem/Preferences.h"
#include "tests/support/TempDir.h"

namespace plist = platform::plist;
using sentrel::Preferences;
using sentrel::test::TempDir;

// Runs Preferences against real files in a temporary folder and checks what read() and boolValue()
// give back. Bytes that are not a property list with a dictionary at its root come out as an empty
// dictionary, not as an error. The static boolValue() judges a dictionary already in hand, while
// the member one goes through the file.
TEST(AgentPreferences, ReadsAnyFormAndTreatsEverythingElseAsEmpty) {
    TempDir dir;
    const plist::Dictionary prefs = {{"logActivity", true}, {"runHeadless", false}};
    const auto binary = plist::toBinary(plist::Value(prefs));

    struct Case {
        // Serves as the file's name inside dir and as the label of a failure, so each case needs
        // its own.
        const char* name;
        std::string bytes;
        plist::Dictionary expected;
    };
    const std::vector<Case> cases = {
        {"xml", plist::toXml(plist::Value(prefs)), prefs},
        {"binary", std::string(binary.begin(), binary.end()), prefs},
        {"garbage", "not a property list", {}},
        {"array root", plist::toXml(plist::Value(plist::Array{true})), {}},
        {"empty file", "", {}},
    };
    for (const auto& c : cases) {
        sentrel::test::writeFile(dir / c.name, c.bytes);
        EXPECT_EQ(Preferences(dir / c.name).read(), c.expected) << c.name;
    }
    EXPECT_TRUE(Preferences(dir / "missing").read().empty());
}

TEST(AgentPreferences, BoolValueIsFalseUnlessTheKeyHoldsATrueNumber) {
    const plist::Dictionary prefs = {{"yes", true}, {"no", false},   {"one", 1},
                                     {"zero", 0},   {"text", "YES"}, {"dict", plist::Dictionary{}}};
    EXPECT_TRUE(Preferences::boolValue(prefs, "yes"));
    EXPECT_TRUE(Preferences::boolValue(prefs, "one"));
    // The last key is absent from prefs, so a missing key counts as false, just as text does, even
    // "YES".
    for (const char* key : {"no", "zero", "text", "dict", "disableInactive"})
        EXPECT_FALSE(Preferences::boolValue(prefs, key)) << key;
}

TEST(AgentPreferences, ReadsAfreshEachTime) {
    TempDir dir;
    Preferences file(dir / "p.plist");
    EXPECT_FALSE(file.boolValue("disableInactive"));
    ASSERT_TRUE(file.setBoolValue("disableInactive", true));
    // Same object as before the write: a value kept from the first read would still say false.
    EXPECT_TRUE(file.boolValue("disableInactive"));
}

TEST(AgentPreferences, DefaultsReplaceTheWholeFileAsXmlWithExactlyFourKeys) {
    TempDir dir;
    Preferences file(dir / "Library" / "Preferences" / "com.kestrova.Sentrel.plist");
    // Plants a key outside the defaults, in folders that do not exist yet. The write has to create
    // them, and writeDefaults() has to drop the key.
    ASSERT_TRUE(file.setBoolValue("disableInactive", true));
    ASSERT_TRUE(file.writeDefaults());
    const std::string text = sentrel::test::readFile(file.path());
    // Searching backwards from position 0 can match only at the very start, so this means "begins
    // with".
    EXPECT_EQ(text.rfind("<?xml", 0), 0u) << text;
    const plist::Dictionary expected = {{"logActivity", true},
                                        {"startAtLogin", true},
                                        {"runHeadless", false},
                                        {"check4Updates", true}};
    EXPECT_EQ(file.read(), expected);
}

TEST(AgentPreferences, SetBoolValueKeepsTheOtherKeysAndRemoveDeletes) {
    TempDir dir;
    Preferences file(dir / "p.plist");
    ASSERT_TRUE(file.writeDefaults());
    ASSERT_TRUE(file.setBoolValue("runHeadless", true));
    auto prefs = file.read();
    EXPECT_EQ(prefs.size(), 4u);
    EXPECT_TRUE(Preferences::boolValue(prefs, "runHeadless"));
    EXPECT_TRUE(Preferences::boolValue(prefs, "check4Updates"));

    EXPECT_TRUE(file.remove());
    EXPECT_FALSE(std::filesystem::exists(file.path()));
    EXPECT_TRUE(file.remove());  // already gone
}
