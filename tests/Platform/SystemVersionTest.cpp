/*
 * Checks the parsing of kernel release strings against a table, and the system version text
 * against what uname reports for the running machine.
 */
#include <gtest/gtest.h>
#include <sys/utsname.h>

#include "Platform/SystemVersion.h"

namespace platform {
namespace {

TEST(SystemVersion, KernelReleaseParsing) {
    struct Case {
        const char* release;
        std::optional<std::pair<int, int>> version;
    };
    // Text after the minor number is ignored, so "6.1.0-18-amd64" gives 6 and 1; a missing minor,
    // a leading letter or a major too large for int gives no version.
    const Case cases[] = {
        {"6.1.0-18-amd64", std::pair{6, 1}},
        {"5.15.0", std::pair{5, 15}},
        {"4.19", std::pair{4, 19}},
        {"6", std::nullopt},
        {"6.", std::nullopt},
        {"x.1", std::nullopt},
        {"", std::nullopt},
        {"99999999999.1", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.release);
        auto parsed = parseKernelRelease(c.release);
        // Stops on a mismatch, so the expected pair is dereferenced below only when it exists.
        ASSERT_EQ(parsed.has_value(), c.version.has_value());
        if (parsed) {
            EXPECT_EQ(std::pair(parsed->major, parsed->minor), *c.version);
        }
    }
}

TEST(SystemVersion, TheRunningSystemNamesItsRelease) {
    struct utsname names {};
    ASSERT_EQ(uname(&names), 0);
    auto version = systemVersion();
    ASSERT_TRUE(version);
    EXPECT_EQ(version->text,
              std::string(names.sysname) + " " + names.release + " " + names.version);
}

}  // namespace
}  // namespace platform
