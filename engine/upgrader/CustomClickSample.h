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
