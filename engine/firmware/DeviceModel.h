#pragma once
#include <juce_core/juce_core.h>

namespace Brevalt
{
    // A model code: 1 is the Tactorel, 16 the Ostrel II; every other value counts as 0 (no device,
    // or a model this tool does not know).
    using DeviceModel = int;

    namespace DeviceModels
    {
        inline constexpr DeviceModel none = 0;
        inline constexpr DeviceModel tactorel = 1;
        inline constexpr DeviceModel ostrel2 = 16;
    }

    // 1 or 16 unchanged, every other code 0.
    DeviceModel validModelOrNone (int code) noexcept;

    // Display name: "Tactorel", "Ostrel II" or "Invalid". Also the prefix of the device's MIDI ports.
    juce::String getModelName (const int& model);

    // Identifier used in firmware-file names and download addresses: "tactorel", "ostrel2", "invalid".
    juce::String getModelIdentifier (const int& model);

    // Identifier or display name to model code (1, 16 or 0).
    DeviceModel parseDeviceId (juce::String text);
}
