/*
 * Tests the firmware version value, which keeps a 16-bit code, its canonical text and beta/alpha
 * flags in step whether it is set from a code or from text. The cases show the code layout: the
 * top two bits hold the stage (0 release, 1 beta, 2 alpha), then seven bits of major and seven of
 * minor. So 0x4181 is stage 1, with 0x181 >> 7 = 3 as major and 1 as minor, giving '3.1-beta'.
 * 0xFFFF is the invalid version with its own text; other stage-3 codes are refused.
 */
#include "engine/firmware/FirmwareVersion.h"

#include <gtest/gtest.h>

using namespace Brevalt;

namespace
{
    // Fails the test when the text is refused, so every starting value built here is known to be
    // canonical.
    FirmwareVersion fromText (const char* text)
    {
        FirmwareVersion v;
        EXPECT_TRUE (v.setFromText (text)) << text;
        return v;
    }

    void expectValue (const FirmwareVersion& v, std::uint16_t code, const char* text, bool beta, bool alpha)
    {
        EXPECT_EQ (v.code, code);
        EXPECT_EQ (v.text, text);
        EXPECT_EQ (v.isBeta, beta);
        EXPECT_EQ (v.isAlpha, alpha);
    }
}

TEST (FirmwareVersion, NewValueIsTheInvalidVersion)
{
    FirmwareVersion v;
    expectValue (v, 0xFFFF, "Invalid firmware", false, false);
    EXPECT_FALSE (v.isValid());
}

TEST (FirmwareVersion, SetFromCodeTakesStagesZeroToTwoAndTheInvalidCode)
{
    struct Case { std::uint16_t code; const char* text; bool beta; bool alpha; };
    const Case cases[] = {
        { 0x0085, "1.5", false, false },       { 0x0200, "4.0", false, false },
        { 0x4181, "3.1-beta", true, false },   { 0x810A, "2.10-alpha", false, true },
        { 0x0000, "0.0", false, false },       { 0x3FFF, "127.127", false, false },
        { 0xBFFF, "127.127-alpha", false, true },
        { 0xFFFF, "Invalid firmware", false, false },
    };
    for (const auto& c : cases)
    {
        FirmwareVersion v;
        // Starting from 9.9 shows that setFromCode overwrites the text and both flags, not just
        // the code.
        v.setFromText ("9.9");
        EXPECT_TRUE (v.setFromCode (c.code)) << std::hex << c.code;
        expectValue (v, c.code, c.text, c.beta, c.alpha);
    }
}

TEST (FirmwareVersion, SetFromCodeRefusesStageThreeAndLeavesTheValue)
{
    // A refused code must leave the previous value whole: code, text and flags.
    for (std::uint16_t code : { 0xC000, 0xC085, 0xFFFE, 0xFF7F })
    {
        auto v = fromText ("2.0-beta");
        EXPECT_FALSE (v.setFromCode (code)) << std::hex << code;
        expectValue (v, 0x4100, "2.0-beta", true, false);
    }
}

TEST (FirmwareVersion, SetFromTextTakesOnlyCanonicalTexts)
{
    struct Case { const char* text; bool taken; std::uint16_t code; const char* stored; };
    // Only canonical text is taken: no leading zeros or sign, exactly one dot, parts up to 127,
    // and an optional '-beta' or '-alpha' in any case, stored lower-case, with outer whitespace
    // trimmed. Numbers beyond an int, such as 2^32 + 1, must be refused rather than wrapped.
    const Case cases[] = {
        { "2.10", true, 0x010A, "2.10" },
        { " 3.1-BETA ", true, 0x4181, "3.1-beta" },
        { "0.0", true, 0x0000, "0.0" },
        { "127.127-alpha", true, 0xBFFF, "127.127-alpha" },
        { " 2.10-Alpha ", true, 0x810A, "2.10-alpha" },
        { "1.5\n", true, 0x0085, "1.5" },
        { "1.02", false }, { "01.2", false }, { "+1.2", false }, { "1 .2", false }, { "1. 2", false },
        { "1.2.3", false }, { "1.2-", false }, { "1.2beta", false }, { "1.2-rc", false },
        { "1.2-beta-alpha", false }, { "1.2-alpha-beta", false }, { "1.2 -beta", false },
        { "128.0", false }, { "1.128", false }, { "-1.2", false }, { "-0.2", false },
        { "1", false }, { "Invalid firmware", false }, { "", false }, { ".", false }, { "1.", false },
        { ".1", false }, { "99999999999999999999.1", false }, { "4294967297.1", false },
        { "-2147483648.0", false },
    };
    for (const auto& c : cases)
    {
        // Starting from 2.0 checks that a refused text leaves the value unchanged.
        auto v = fromText ("2.0");
        EXPECT_EQ (v.setFromText (c.text), c.taken) << "'" << c.text << "'";
        if (c.taken)
            expectValue (v, c.code, c.stored, juce::String (c.stored).contains ("-beta"),
                         juce::String (c.stored).contains ("-alpha"));
        else
            expectValue (v, 0x0100, "2.0", false, false);
    }
}

TEST (FirmwareVersion, ParseCodeWithoutFormCheck)
{
    struct Case { const char* text; std::uint16_t code; };
    // parseCode reads a code without checking the form. Unknown suffixes are ignored, 'beta' is
    // found in 'betaalpha', leading zeros pass, a missing point or out-of-range part gives 0xFFFF,
    // and non-digits read as 0.
    const Case cases[] = {
        { "1.5", 0x85 },        { "3.1-beta", 0x4181 },   { "2.10-alpha", 0x810A },
        { "1.5-x", 0x85 },      { "1.5-betaalpha", 0x4085 }, { "no point", 0xFFFF },
        { "1.200", 0xFFFF },    { "-3.1", 0xFFFF },       { " 1.02", 0x82 },
        { "x.y", 0 },
    };
    for (const auto& c : cases)
        EXPECT_EQ (FirmwareVersion::parseCode (c.text), c.code) << c.text;
}

TEST (FirmwareVersion, OrderingByMajorMinorThenStage)
{
    // Newer means a higher major, then a higher minor. At equal numbers a release beats beta,
    // which beats alpha, so the stage counts in reverse.
    struct Case { const char* newer; const char* older; };
    const Case cases[] = {
        { "1.10", "1.9" },          { "2.0", "1.127" },          { "1.5", "1.5-beta" },
        { "1.5-beta", "1.5-alpha" }, { "1.5", "1.5-alpha" },     { "1.6-alpha", "1.5" },
        { "127.127", "127.126" },
    };
    for (const auto& c : cases)
    {
        const auto newer = fromText (c.newer), older = fromText (c.older);
        EXPECT_TRUE (newer.isNewerThan (older)) << c.newer << " > " << c.older;
        EXPECT_FALSE (older.isNewerThan (newer)) << c.older << " < " << c.newer;
    }
    const auto same = fromText ("1.5");
    EXPECT_FALSE (same.isNewerThan (same));
}

TEST (FirmwareVersion, InvalidVersionSortsAsStageThreeOf127_127)
{
    // Because 0xFFFF decodes as 127.127 at stage 3, the invalid version outranks everything below
    // 127.127. Yet it is older than any 127.127 release, beta or alpha, and is not newer than
    // itself.
    const FirmwareVersion invalid;
    for (const char* older : { "127.0", "1.0", "0.0", "127.126" })
    {
        EXPECT_TRUE (invalid.isNewerThan (fromText (older))) << older;
        EXPECT_FALSE (fromText (older).isNewerThan (invalid)) << older;
    }
    for (const char* newer : { "127.127", "127.127-beta", "127.127-alpha" })
    {
        EXPECT_TRUE (fromText (newer).isNewerThan (invalid)) << newer;
        EXPECT_FALSE (invalid.isNewerThan (fromText (newer))) << newer;
    }
    EXPECT_FALSE (invalid.isNewerThan (FirmwareVersion()));
}

TEST (FirmwareVersion, CopyAndAssignmentKeepTheCanonicalValue)
{
    const auto source = fromText ("3.1-BETA");
    const FirmwareVersion copy (source);
    expectValue (copy, 0x4181, "3.1-beta", true, false);

    auto target = fromText ("9.9-alpha");
    target = source;
    expectValue (target, 0x4181, "3.1-beta", true, false);

    target = FirmwareVersion();
    expectValue (target, 0xFFFF, "Invalid firmware", false, false);
}
