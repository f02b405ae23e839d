// The usage report's region, language and display language from the POSIX locale variables.
#include "platform/system/UserLocale.h"

#include <gtest/gtest.h>

namespace Brevalt::Platform
{
    // Four inputs, LC_ALL, LC_MESSAGES, LANG and LANGUAGE, then the three codes expected from
    // them.
    struct LocaleCase
    {
        const char* lcAll;
        const char* lcMessages;
        const char* lang;
        const char* language;
        const char* region;
        const char* userLanguage;
        const char* displayLanguage;
    };

    TEST (UserLocaleTest, CodesFollowThePosixPrecedenceWithFallbacks)
    {
        // LANGUAGE's first entry sets only the display language, so "fr_CH:de" gives fr while
        // region and language come from LANG. C, POSIX, empty or an empty first LANGUAGE entry
        // fall back to US and en. A part after "_" that is no territory, or has extra bytes,
        // leaves the language but gives region US.
        const LocaleCase cases[] = {
            { "", "", "de_DE.UTF-8", "", "DE", "de", "de" },
            { "", "", "de_DE.UTF-8", "fr_CH:de", "DE", "de", "fr" },
            { "pt_BR.UTF-8", "it_IT.UTF-8", "de_DE.UTF-8", "", "BR", "pt", "pt" },   // LC_ALL first
            { "", "it_IT.UTF-8", "de_DE.UTF-8", "", "IT", "it", "it" },              // then LC_MESSAGES
            { "", "", "sr_RS.UTF-8@latin", "", "RS", "sr", "sr" },
            { "", "", "en_GB", "", "GB", "en", "en" },
            { "", "", "fil_PH.UTF-8", "", "PH", "fil", "fil" },
            { "", "", "eo", "", "US", "eo", "eo" },                                  // a language alone
            { "", "", "C.UTF-8", "", "US", "en", "en" },
            { "", "", "POSIX", "", "US", "en", "en" },
            { "", "", "", "", "US", "en", "en" },
            { "", "", "", ":nl", "US", "en", "en" },                                 // empty first entry
            { "", "", "xx_1234", "", "US", "xx", "xx" },                             // not a territory
            { "", "", "de_DE\xc3\xa4", "", "US", "de", "de" },
        };

        for (const auto& c : cases)
        {
            // Names the case by its four inputs when an expectation fails.
            SCOPED_TRACE (juce::String (c.lcAll) + "|" + c.lcMessages + "|" + c.lang + "|" + c.language);
            // Read as UTF-8, so the non-ASCII bytes of the last case arrive as text, not as
            // separate bytes.
            const auto codes = localeCodesFrom ({ juce::String::fromUTF8 (c.lcAll), juce::String::fromUTF8 (c.lcMessages),
                                                  juce::String::fromUTF8 (c.lang), juce::String::fromUTF8 (c.language) });
            EXPECT_EQ (codes.region, c.region);
            EXPECT_EQ (codes.language, c.userLanguage);
            EXPECT_EQ (codes.displayLanguage, c.displayLanguage);
        }
    }

    TEST (UserLocaleTest, OperatingSystemIsNamedByTheKernel)
    {
        // Expects "Linux", so the test holds only when run on Linux.
        EXPECT_EQ (operatingSystemType(), "Linux");
    }
}
