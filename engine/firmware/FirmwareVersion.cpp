/*
 * Converts between the 16-bit version code and its canonical text, and orders versions. parseCode
 * reads a text loosely into a code, while textForCode writes the one canonical text of a code.
 * setFromCode and setFromText accept a value only when the two round-trip, which keeps code, text
 * and both flags consistent.
 */
#include "engine/firmware/FirmwareVersion.h"

namespace Brevalt
{
    namespace
    {
        constexpr unsigned maxNumber = 127;

        // The leading decimal number of a text after optional white space and a minus sign, as
        // juce::String::getIntValue reads it, but with the only distinction the version code needs:
        // whether it is a number from 0 to 127. Anything else (negative, too large) gives a value
        // above 127, without the signed overflow getIntValue runs into on very long digit runs.
        unsigned leadingNumber (const juce::String& text)
        {
            auto p = text.getCharPointer().findEndOfWhitespace();
            const bool negative = *p == '-';
            if (negative)
                ++p;

            unsigned value = 0;
            bool tooLarge = false;
            for (auto c = *p; c >= '0' && c <= '9'; c = *++p)
            {
                value = value * 10 + (unsigned) (c - '0');
                // Clamping to 128 at each step keeps value from wrapping however many digits
                // follow. For example, "1000" goes 1, 10, 100, then 1000 is clamped to 128.
                if (value > maxNumber)
                {
                    tooLarge = true;
                    value = maxNumber + 1;
                }
            }

            // "-0" still reads as 0, as getIntValue would give.
            if (tooLarge || (negative && value != 0))
                return maxNumber + 1;
            return value;
        }

        // For example, code 16769 has stage 1, major 3 and minor 1: "3.1-beta".
        int majorOf (std::uint16_t code) noexcept { return (code >> 7) & 0x7F; }
        int minorOf (std::uint16_t code) noexcept { return code & 0x7F; }
        int stageOf (std::uint16_t code) noexcept { return code >> 14; }
    }

    FirmwareVersion::FirmwareVersion() = default;

    // The value goes through setFromCode, so text and flags are rebuilt from the code. A source
    // with an unacceptable code leaves this copy invalid, and leaves an assigned-to object
    // unchanged.
    FirmwareVersion::FirmwareVersion (const FirmwareVersion& other)
    {
        setFromCode (other.code);
    }

    FirmwareVersion& FirmwareVersion::operator= (const FirmwareVersion& other)
    {
        setFromCode (other.code);
        return *this;
    }

    juce::String FirmwareVersion::textForCode (std::uint16_t c)
    {
        if (c == invalidCode)
            return "Invalid firmware";

        juce::String result;
        result << majorOf (c) << "." << minorOf (c);
        // Stage 3 gets no suffix, so such a code writes as a release text that parses back to a
        // different code; setFromCode refuses it for that reason.
        if (stageOf (c) == 1)
            result << "-beta";
        else if (stageOf (c) == 2)
            result << "-alpha";
        return result;
    }

    std::uint16_t FirmwareVersion::parseCode (const juce::String& s)
    {
        // Without a dot there is no minor part. invalidCode doubles as the failure result.
        if (! s.containsChar ('.'))
            return invalidCode;

        const auto majorText = s.upToFirstOccurrenceOf (".", false, false);
        const auto rest = s.fromFirstOccurrenceOf (".", false, false);

        int stage = 0;
        auto minorText = rest;
        if (rest.containsChar ('-'))
        {
            // Beta wins over alpha. An unknown suffix such as "-rc" counts as release, and
            // setFromText then refuses it because the text does not round-trip.
            stage = rest.contains ("beta") ? 1 : (rest.contains ("alpha") ? 2 : 0);
            minorText = rest.upToFirstOccurrenceOf ("-", false, false);
        }

        const auto major = leadingNumber (majorText);
        const auto minor = leadingNumber (minorText);
        if (major > maxNumber || minor > maxNumber)
            return invalidCode;

        // For example, "3.1-beta" gives 1 + 3*128 + 16384 = 16769.
        return (std::uint16_t) (minor + major * 128 + (unsigned) stage * 16384);
    }

    bool FirmwareVersion::setFromCode (std::uint16_t newCode)
    {
        auto newText = textForCode (newCode);
        if (parseCode (newText) != newCode)
            return false;

        code = newCode;
        text = newText;
        isBeta = text.contains ("-beta");
        isAlpha = text.contains ("-alpha");
        return true;
    }

    bool FirmwareVersion::setFromText (const juce::String& newText)
    {
        const auto s = newText.trim().toLowerCase();
        if (! s.containsChar ('.'))
            return false;

        const auto c = parseCode (s);
        // Refuses non-canonical spellings: "03.1" parses to the same code as "3.1" but writes back
        // as "3.1". The invalid version's text has no dot, so it can never be set from text.
        if (textForCode (c) != s)
            return false;

        code = c;
        text = s;
        isBeta = s.contains ("-beta");
        isAlpha = s.contains ("-alpha");
        return true;
    }

    bool FirmwareVersion::isNewerThan (const FirmwareVersion& other) const noexcept
    {
        if (code == other.code)
            return false;
        if (majorOf (code) != majorOf (other.code))
            return majorOf (code) > majorOf (other.code);
        if (minorOf (code) != minorOf (other.code))
            return minorOf (code) > minorOf (other.code);
        // A smaller stage is newer: at the same major and minor, release (0) beats beta (1), which
        // beats alpha (2).
        return stageOf (code) < stageOf (other.code);
    }
}
