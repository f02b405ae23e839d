#pragma once
#include <juce_core/juce_core.h>

#include <cstdint>

namespace Brevalt
{
    // A firmware version: a 16-bit code (bits 0-6 minor, 7-13 major, 14-15 stage: 0 release,
    // 1 beta, 2 alpha) with its canonical text ("3.1-beta") and two flags that always follow from
    // the code. 0xFFFF is the invalid version, "Invalid firmware", and the value of a new object.
    class FirmwareVersion
    {
    public:
        static constexpr std::uint16_t invalidCode = 0xFFFF;

        FirmwareVersion();
        FirmwareVersion (const FirmwareVersion& other);
        FirmwareVersion& operator= (const FirmwareVersion& other);

        // Takes a code whose stage is 0, 1 or 2, or 0xFFFF; refuses every other code and then
        // leaves the value unchanged.
        bool setFromCode (std::uint16_t newCode);

        // Takes a text in its canonical form after trimming and lower-casing; refuses anything else
        // and then leaves the value unchanged.
        bool setFromText (const juce::String& newText);

        // Orders by major, minor, then release before beta before alpha; compares the raw codes,
        // so the invalid version reads as 127.127 with stage 3.
        bool isNewerThan (const FirmwareVersion& other) const noexcept;

        // The code a text stands for without checking its form; 0xFFFF when it gives none.
        static std::uint16_t parseCode (const juce::String& text);

        bool isValid() const noexcept { return code != invalidCode; }

        std::uint16_t code = invalidCode;
        juce::String text { "Invalid firmware" };
        bool isBeta = false;
        bool isAlpha = false;

    private:
        static juce::String textForCode (std::uint16_t code);
    };
}
