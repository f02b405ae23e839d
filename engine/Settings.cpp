/*
 * Turns the build-time settings into run-time values. The two base addresses may be overridden by
 * environment variables; every other value is copied from the build settings as it stands.
 */
#include "Settings.h"

#include "BrevaltBuildSettings.h"

namespace Brevalt::Settings
{
    namespace
    {
        // Returns the trimmed variable with a trailing slash added, so a value "abc" becomes
        // "abc/". An unset or blank variable gives the built-in text exactly as the build supplied
        // it, with no slash added.
        juce::String fromEnvironmentOr (const char* variable, const char* builtIn)
        {
            auto value = juce::SystemStats::getEnvironmentVariable (variable, {}).trim();
            if (value.isEmpty())
                return juce::String::fromUTF8 (builtIn);
            return value.endsWithChar ('/') ? value : value + "/";
        }
    }

    juce::String firmwareServiceBaseUrl()
    {
        return fromEnvironmentOr ("BREVALT_FIRMWARE_SERVICE_URL", BuildSettings::firmwareServiceBaseUrl);
    }

    juce::String makerWebSiteBaseUrl()
    {
        return fromEnvironmentOr ("BREVALT_WEBSITE_URL", BuildSettings::makerWebSiteBaseUrl);
    }

    juce::String usageReportAccessName()  { return juce::String::fromUTF8 (BuildSettings::usageReportAccessName); }
    juce::String usageReportAccessValue() { return juce::String::fromUTF8 (BuildSettings::usageReportAccessValue); }

    const std::array<UsbDeviceId, 5>& supportedUsbDevices()
    {
        // Filled once, on the first call, by copying the build's vendor and product id pairs. It
        // reads exactly five rows, so the build table must hold at least five.
        static const std::array<UsbDeviceId, 5> table = [] {
            std::array<UsbDeviceId, 5> rows {};
            for (size_t i = 0; i < rows.size(); ++i)
                rows[i] = { BuildSettings::supportedUsbDevices[i][0], BuildSettings::supportedUsbDevices[i][1] };
            return rows;
        }();
        return table;
    }

    const std::array<std::uint8_t, 3>& sysExManufacturerId()
    {
        // A function-local static, so every caller gets a reference to the same three bytes.
        static const std::array<std::uint8_t, 3> id { BuildSettings::sysExManufacturerId[0],
                                                      BuildSettings::sysExManufacturerId[1],
                                                      BuildSettings::sysExManufacturerId[2] };
        return id;
    }

    juce::String udevRulesFileName()
    {
        return juce::String::fromUTF8 (BuildSettings::udevRulesFileName);
    }
}
