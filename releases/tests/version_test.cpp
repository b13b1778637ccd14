#include "korvane/releases/version.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using korvane::releases::is_at_least;
using korvane::releases::is_newer;

struct Case {
    std::string a;
    std::string b;
    bool newer;     // is_newer(a, b)
    bool at_least;  // is_at_least(a, b)
};

TEST(Version, OrderOfVersionsAndAnswersForOtherTexts) {
    const std::string max = "18446744073709551615";
    const std::vector<Case> cases = {
        {"1.2.0", "1.2.0", false, true},
        {"1.10.0", "1.9.9", true, true},
        {"1.9.9", "1.10.0", false, false},
        {"2.0.0", "1.99.99", true, true},
        {"1.2.1", "1.2.0", true, true},
        // Pre-releases.
        {"1.2.0", "1.2.0-rc.1", true, true},
        {"1.2.0-rc.1", "1.2.0", false, false},
        {"1.2.0-rc.10", "1.2.0-rc.9", true, true},
        {"1.2.0-rc.1", "1.2.0-beta.2", true, true},
        {"1.2.0-alpha.1", "1.2.0-alpha", true, true},
        {"1.2.0-alpha", "1.2.0-1", true, true},
        {"1.2.0-rc.1", "1.2.0-RC.1", true, true},
        {"1.2.0-99999999999999999999999", "1.2.0-99999999999999999999998", true, true},
        {"1.2.0-a-b", "1.2.0-a", true, true},
        // Build metadata is the last tie-break.
        {"1.2.0+2", "1.2.0", true, true},
        {"1.2.0", "1.2.0+2", false, false},
        {"1.2.0+10", "1.2.0+9", true, true},
        {"1.2.0+01", "1.2.0+1", true, true},
        {"1.2.0+1", "1.2.0+01", false, false},
        {"1.2.0+exp", "1.2.0+99", true, true},
        {"1.2.0+b.1", "1.2.0+b", true, true},
        {"1.2.0-rc.1+z", "1.2.0", false, false},
        {"1.2.0+b1", "1.2.0+b1", false, true},
        // Texts that are not versions: newer when they differ, never at least.
        {"v1.2.0", "1.2.0", true, false},
        {"1.2.0", "latest", true, false},
        {"latest", "latest", false, false},
        {"1.2", "1.2", false, false},
        {"1.2.0", "v1.0.0", true, false},
        {"01.2.0", "1.2.0", true, false},
        {" 1.2.0", "1.2.0", true, false},
        {"1.2.0 ", "1.2.0", true, false},
        {"1.2.0-", "1.2.0", true, false},
        {"1.2.0+", "1.2.0", true, false},
        {"1.2.0-01", "1.2.0", true, false},
        {"1.2.0-rc..1", "1.2.0", true, false},
        {"1.2.0+a+b", "1.2.0", true, false},
        {"1.2.0-r_c", "1.2.0", true, false},
        {"", "", false, false},
        {"", "1.0.0", true, false},
        {"4.3.2.1", "4.3.2.0", true, false},
        // The largest numbers.
        {max + ".0.0", "1.0.0", true, true},
        {"18446744073709551616.0.0", "1.0.0", true, false},
        {"1.0." + max, "1.0.0", true, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(is_newer(c.a, c.b), c.newer) << "is_newer(" << c.a << ", " << c.b << ")";
        EXPECT_EQ(is_at_least(c.a, c.b), c.at_least) << "is_at_least(" << c.a << ", " << c.b << ")";
    }
}

}  // namespace
