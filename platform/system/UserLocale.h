#pragma once
// What the usage report says about the user's system: the operating system's kind and the ISO codes
// of the user's region, language and display language.
//
// JUCE's SystemStats gives these as ISO codes only on Windows and macOS; on Linux it returns full
// language names ("German") or, under the C locale, empty texts. Here they come from the POSIX
// locale variables instead: LC_ALL, then LC_MESSAGES, then LANG give region and language (as in
// "de_DE.UTF-8"), and the first entry of LANGUAGE the display language.
#include <juce_core/juce_core.h>

namespace Brevalt::Platform
{
    struct LocaleCodes
    {
        juce::String region;           // ISO 3166 alpha-2, upper case; "US" when the locale gives none
        juce::String language;         // ISO 639, lower case; "en" when the locale gives none
        juce::String displayLanguage;  // ISO 639, lower case; "en" when nothing gives one
    };

    // The locale variables as the process sees them; an unset variable is empty.
    struct LocaleEnvironment
    {
        juce::String lcAll;
        juce::String lcMessages;
        juce::String lang;
        juce::String language;        // colon-separated list of preferred display languages

        static LocaleEnvironment current();
    };

    LocaleCodes localeCodesFrom (const LocaleEnvironment& environment);
    LocaleCodes currentLocaleCodes();

    // "Windows" on Windows, else the kernel's own name ("Linux").
    juce::String operatingSystemType();
}
