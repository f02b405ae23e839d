/*
 * Turns the POSIX locale variables into ISO codes for region, language and display language, and
 * names the operating system's kind. LocaleEnvironment::current reads the four variables;
 * localeCodesFrom takes the first non-empty one of LC_ALL, LC_MESSAGES and LANG, splits it into
 * language and territory, and falls back to "en" and "US" when either is missing. The first entry
 * of LANGUAGE, when it parses, sets the display language; otherwise the locale's language is used.
 */
#include "platform/system/UserLocale.h"

#if ! JUCE_WINDOWS
 #include <sys/utsname.h>
#endif

#include <cstdlib>

namespace Brevalt::Platform
{
    namespace
    {
        juce::String variable (const char* name)
        {
            const auto* value = std::getenv (name);
            return value != nullptr ? juce::String::fromUTF8 (value) : juce::String();
        }

        // Length is counted in characters, and any character outside a to z or A to Z fails, so
        // "C", "POSIX" or "en1" are all refused.
        bool isAsciiLetters (const juce::String& text, int minLength, int maxLength)
        {
            if (text.length() < minLength || text.length() > maxLength)
                return false;
            for (auto c : text)
                if (! ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')))
                    return false;
            return true;
        }

        // "de_DE.UTF-8@euro" is language "de", territory "DE"; "C" and "POSIX" name neither.
        struct LocaleName
        {
            juce::String language;
            juce::String territory;
        };

        LocaleName parseLocaleName (const juce::String& name)
        {
            // The encoding after "." and the modifier after "@" are cut off first:
            // "de_DE.UTF-8@euro" gives base "de_DE", language "de" and territory "DE". Without a
            // "_" the territory is empty.
            const auto base = name.upToFirstOccurrenceOf (".", false, false).upToFirstOccurrenceOf ("@", false, false);
            const auto language = base.upToFirstOccurrenceOf ("_", false, false);
            const auto territory = base.fromFirstOccurrenceOf ("_", false, false);

            LocaleName parsed;
            // Two or three letters: "C" and "POSIX" are no language.
            if (isAsciiLetters (language, 2, 3))
            {
                parsed.language = language.toLowerCase();
                // A territory is kept only together with a valid language, so "C_DE" gives
                // neither.
                if (isAsciiLetters (territory, 2, 2))
                    parsed.territory = territory.toUpperCase();
            }
            return parsed;
        }

        // The variable that decides the message category, by POSIX precedence.
        juce::String effectiveLocale (const LocaleEnvironment& environment)
        {
            // The first non-empty value wins even if it does not parse: LC_ALL="C" hides
            // LANG="de_DE.UTF-8", and the result falls back to "en" and "US".
            for (const auto* value : { &environment.lcAll, &environment.lcMessages, &environment.lang })
                if (value->isNotEmpty())
                    return *value;
            return {};
        }
    }

    LocaleEnvironment LocaleEnvironment::current()
    {
        return { variable ("LC_ALL"), variable ("LC_MESSAGES"), variable ("LANG"), variable ("LANGUAGE") };
    }

    LocaleCodes localeCodesFrom (const LocaleEnvironment& environment)
    {
        const auto locale = parseLocaleName (effectiveLocale (environment));

        LocaleCodes codes;
        codes.region = locale.territory.isNotEmpty() ? locale.territory : juce::String ("US");
        codes.language = locale.language.isNotEmpty() ? locale.language : juce::String ("en");

        // Without a LANGUAGE list the messages follow the locale itself, as gettext does.
        const auto first = parseLocaleName (environment.language.upToFirstOccurrenceOf (":", false, false));
        // Only the first entry is looked at: "fr:de" gives "fr". An invalid first entry falls back
        // to the locale's language without trying the later entries.
        codes.displayLanguage = first.language.isNotEmpty() ? first.language : codes.language;
        return codes;
    }

    LocaleCodes currentLocaleCodes()
    {
        return localeCodesFrom (LocaleEnvironment::current());
    }

    juce::String operatingSystemType()
    {
       #if JUCE_WINDOWS
        return "Windows";
       #else
        utsname names {};
        // An empty sysname counts as a failure, like an error from uname.
        if (uname (&names) == 0 && names.sysname[0] != 0)
            return juce::String::fromUTF8 (names.sysname);
        return "Unknown";
       #endif
    }
}
