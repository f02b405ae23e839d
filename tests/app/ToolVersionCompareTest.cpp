/*
 * Checks compareVersionStrings on pairs of version strings, expecting -1, 0 or 1. Parts are
 * compared as integers, so "1.10" is above "1.9.0", a missing or empty part counts as zero ("1.9"
 * equals "1.9.0"), and trailing text such as "rc" or a newline does not change the result.
 */
#include "app/ToolVersionCheck.h"

#include <gtest/gtest.h>

TEST (ToolVersionCheck, CompareVersionStringsPartByPartAsIntegers)
{
    struct Case { const char* a; const char* b; int expected; };
    const Case cases[] = {
        { "1.9.0", "1.9.0", 0 },    { "1.9.0", "1.9", 0 },       { "1.9.0", "1.9.1", -1 },
        { "1.9.0", "1.10", -1 },    { "1.9.0", "2", -1 },        { "1.9.0", "1.9.0.1", -1 },
        { "1.9.0", "1.8.9", 1 },    { "1.9.0", "release 2.0", 1 }, { "1.9.0", "1.9.1\n", -1 },
        { "1.9.0", "", 1 },         { "", "", 0 },               { "1..9", "1.0.9", 0 },
        { "1.9.0", "1.9.0rc", 0 },  { "1.9.0", "1.9.3rc", -1 },  { "1.9.0", "1.-1", 1 },
        { "1.9.0", " 1.9.0", 0 },   { "1.9.0", "1.9.99999999999999999999", -1 },
        { "1.9.0", "-2147483648", 1 },
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ (compareVersionStrings (c.a, c.b), c.expected) << "'" << c.a << "' vs '" << c.b << "'";
        // Swapping the arguments must negate the result, so each case also checks the comparison
        // the other way round.
        EXPECT_EQ (compareVersionStrings (c.b, c.a), -c.expected) << "'" << c.b << "' vs '" << c.a << "'";
    }
}
