/*
 * Checks UTF-8 strictly, one byte sequence at a time, without using JUCE's character stepping.
 * characterLength measures one character, and the checking overloads walk a buffer or a string's
 * raw bytes with it, stopping at the first bad sequence. madeSafe walks the same way, keeping each
 * good character and putting U+FFFD in place of each bad byte.
 */
#include "engine/store/UntrustedText.h"

#include <cstdint>
#include <cstring>
#include <string>

namespace Brevalt::UntrustedText
{
    namespace
    {
        // Length of the well-formed character at p (at most `left` bytes available), 0 when the
        // bytes there are not one.
        std::size_t characterLength (const std::uint8_t* p, std::size_t left) noexcept
        {
            const auto b0 = p[0];
            if (b0 < 0x80)
                return 1;

            // The lead byte fixes the length and, for edge leads, narrows the second byte: E0 80
            // 80 (overlong) fails the 0xA0 minimum, ED A0 80 (surrogate U+D800) fails the 0x9F
            // maximum, and F4 90 80 80 would exceed U+10FFFF. Leads C0, C1, F5 to FF and lone
            // continuation bytes give 0.
            std::size_t length;
            std::uint8_t low = 0x80, high = 0xBF; // allowed range of the second byte
            if (b0 >= 0xC2 && b0 <= 0xDF)      { length = 2; }
            else if (b0 == 0xE0)               { length = 3; low = 0xA0; }
            else if (b0 == 0xED)               { length = 3; high = 0x9F; }  // no surrogates
            else if (b0 >= 0xE1 && b0 <= 0xEF) { length = 3; }
            else if (b0 == 0xF0)               { length = 4; low = 0x90; }
            else if (b0 >= 0xF1 && b0 <= 0xF3) { length = 4; }
            else if (b0 == 0xF4)               { length = 4; high = 0x8F; } // up to U+10FFFF
            else                               { return 0; }

            // Testing left first stops a sequence cut short at the end from being read beyond the
            // buffer.
            if (left < length || p[1] < low || p[1] > high)
                return 0;
            for (std::size_t i = 2; i < length; ++i)
                if ((p[i] & 0xC0) != 0x80)
                    return 0;
            return length;
        }
    }

    bool isWellFormedUtf8 (const void* data, std::size_t numBytes) noexcept
    {
        const auto* p = static_cast<const std::uint8_t*> (data);
        for (std::size_t i = 0; i < numBytes;)
        {
            const auto length = characterLength (p + i, numBytes - i);
            if (length == 0)
                return false;
            i += length;
        }
        return true;
    }

    bool isWellFormedUtf8 (const juce::String& text) noexcept
    {
        const auto* raw = text.toRawUTF8();
        return isWellFormedUtf8 (raw, std::strlen (raw));
    }

    juce::String madeSafe (const juce::String& text)
    {
        if (isWellFormedUtf8 (text))
            return text;

        const auto* raw = reinterpret_cast<const std::uint8_t*> (text.toRawUTF8());
        const auto size = std::strlen (text.toRawUTF8());

        std::string safe;
        // Each bad byte becomes one U+FFFD and moves on by one byte. For example, A E0 80 B
        // becomes A, U+FFFD, U+FFFD, B: 80 is below E0's 0xA0 minimum, and then 80 stands alone.
        for (std::size_t i = 0; i < size;)
        {
            if (const auto length = characterLength (raw + i, size - i); length > 0)
            {
                safe.append (reinterpret_cast<const char*> (raw + i), length);
                i += length;
            }
            else
            {
                safe += "\xEF\xBF\xBD";
                ++i;
            }
        }
        return juce::String::fromUTF8 (safe.data(), (int) safe.size());
    }
}
