/*
 * Maps model codes to display names and identifiers, and texts back to codes. Both lookups first
 * narrow the code to 1, 16 or 0, so every unknown code falls into the invalid case.
 */
#include "engine/firmware/DeviceModel.h"

namespace Brevalt
{
    DeviceModel validModelOrNone (int code) noexcept
    {
        return (code == DeviceModels::tactorel || code == DeviceModels::ostrel2) ? code : DeviceModels::none;
    }

    juce::String getModelName (const int& model)
    {
        switch (validModelOrNone (model))
        {
            case DeviceModels::tactorel: return "Tactorel";
            case DeviceModels::ostrel2:  return "Ostrel II";
            default:                     return "Invalid";
        }
    }

    juce::String getModelIdentifier (const int& model)
    {
        switch (validModelOrNone (model))
        {
            case DeviceModels::tactorel: return "tactorel";
            case DeviceModels::ostrel2:  return "ostrel2";
            default:                     return "invalid";
        }
    }

    DeviceModel parseDeviceId (juce::String text)
    {
        // " II" is replaced case-sensitively before lower-casing, so "Ostrel II" reads as "ostrel2"
        // while "Ostrel ii" does not.
        const auto id = text.trim().replace (" II", "2").toLowerCase();

        // Only exact matches after trimming count: "  Tactorel " gives 1, "Ostrel2" gives 16, and
        // "Ostrel" gives 0.
        if (id == "tactorel") return DeviceModels::tactorel;
        if (id == "ostrel2")  return DeviceModels::ostrel2;
        return DeviceModels::none;
    }
}
