/*
 * Tests the firmware list entry, which holds a version and a SHA-256 hash and parses both from one
 * line split by a separator the caller gives.
 */
#include "engine/firmware/FirmwareListEntry.h"

#include <gtest/gtest.h>

using namespace Brevalt;

namespace
{
    const juce::String hash64 = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
}

TEST (FirmwareListEntry, NewEntryIsInvalidWithEmptyHash)
{
    FirmwareListEntry e;
    EXPECT_EQ (e.version.code, 0xFFFF);
    EXPECT_TRUE (e.sha256.isEmpty());
}

TEST (FirmwareListEntry, ParseVersionAndHash)
{
    struct Case { juce::String text; const char* separator; bool ok; const char* version; };
    // Accepted lines trim spaces and lower-case both parts. The hash must be exactly 64 hex
    // digits, and the version must be canonical, so an empty, zero-padded or multi-part version
    // fails.
    const Case cases[] = {
        { "1.5:" + hash64.toUpperCase(), ":", true, "1.5" },
        { "1.5 :" + hash64 + "\n", ":", true, "1.5" },
        { " 2.0-BETA:  " + hash64, ":", true, "2.0-beta" },
        { "1.5:" + hash64.dropLastCharacters (1), ":", false, nullptr },
        { "1.5:" + hash64 + "0", ":", false, nullptr },
        { "1.5:" + hash64.replaceCharacter ('a', 'g'), ":", false, nullptr },
        { "1.5" + hash64, ":", false, nullptr },
        { "1:2.0:" + hash64, ":", false, nullptr },
        { "1.02:" + hash64, ":", false, nullptr },
        { ":" + hash64, ":", false, nullptr },
        { "3.1-beta-" + hash64, "-", true, "3.1-beta" },
        { "3.1-" + hash64, "-", true, "3.1" },
        { "3.1-beta", "-", false, nullptr },
        { "3.1-beta-" + hash64 + "-", "-", false, nullptr },
    };
    // With '-' as the separator the version may itself contain '-'. The cases show the split taken
    // just before the hash, and a trailing separator after the hash is refused.
    for (const auto& c : cases)
    {
        FirmwareListEntry e;
        EXPECT_EQ (e.parseVersionAndHash (c.text, c.separator), c.ok) << c.text;
        if (c.ok)
        {
            EXPECT_EQ (e.version.text, c.version) << c.text;
            EXPECT_EQ (e.sha256, hash64) << c.text;
        }
    }
}

// Copying keeps the beta flag set while parsing, not just the text.
TEST (FirmwareListEntry, CopyKeepsVersionAndHash)
{
    FirmwareListEntry e;
    ASSERT_TRUE (e.parseVersionAndHash ("3.1-beta:" + hash64, ":"));
    const auto copy = e;
    EXPECT_EQ (copy.version.text, "3.1-beta");
    EXPECT_TRUE (copy.version.isBeta);
    EXPECT_EQ (copy.sha256, hash64);
}
