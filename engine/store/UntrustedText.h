#pragma once
// Text from outside (a service's reply, a path the system hands over) becomes a juce::String only
// when it is well-formed UTF-8: JUCE's string functions step through characters by their lead
// bytes, and a malformed sequence can make them step past the end of the text.
#include <juce_core/juce_core.h>

#include <cstddef>

namespace Brevalt::UntrustedText
{
    // RFC 3629: one to four bytes per character, no overlong forms, no surrogates, at most U+10FFFF.
    bool isWellFormedUtf8 (const void* data, std::size_t numBytes) noexcept;

    // Checks the string's own bytes, up to its terminating NUL, without stepping by characters.
    bool isWellFormedUtf8 (const juce::String& text) noexcept;

    // The text itself when it is well-formed; otherwise a copy in which each byte that does not
    // belong to a well-formed character is replaced by U+FFFD.
    juce::String madeSafe (const juce::String& text);
}
