#pragma once
// The one custom click the device can take into a click slot: 4096 signed 16-bit samples. Nothing
// in the tool fills it yet, so it stays silent (all zero); the flag, the name and the format
// manager are kept ready for loading a click from an audio file.
#include <juce_audio_formats/juce_audio_formats.h>

#include <cstdint>

namespace Brevalt
{
    struct CustomClickSample
    {
        static constexpr int sampleCount = 4096;
        static constexpr int pageCount = 8;
        static constexpr int pageWordCount = 256;

        // Page pageIndex (0 to 7) of the sample as the bootloader takes it: word j holds sample
        // 2 * (256 * pageIndex + j) in its low half and the next sample in its high half. Any
        // other index gives 256 zero words.
        void getPage (int pageIndex, std::uint32_t* words) const;

        CustomClickSample()
        {
            formatManager.registerBasicFormats();
        }

        CustomClickSample (const CustomClickSample&) = delete;
        CustomClickSample& operator= (const CustomClickSample&) = delete;

        bool loaded = false;
        juce::HeapBlock<std::int16_t> samples { (size_t) sampleCount, true };
        juce::String name;
        juce::AudioFormatManager formatManager;
    };
}
