#pragma once
// The settings supplied with the build (config/settings.cmake). The two addresses can be pointed
// elsewhere at run time, for tests and try-outs against a local firmware service:
//   BREVALT_FIRMWARE_SERVICE_URL  replaces firmwareServiceBaseUrl
//   BREVALT_WEBSITE_URL           replaces makerWebSiteBaseUrl
#include <juce_core/juce_core.h>

#include <array>
#include <cstdint>

namespace Brevalt
{
    struct UsbDeviceId
    {
        std::uint16_t vendorId;
        std::uint16_t productId;
    };

    namespace Settings
    {
        // Firmware service base address, ending in "/".
        juce::String firmwareServiceBaseUrl();
        // The maker's web site address, ending in "/".
        juce::String makerWebSiteBaseUrl();
        // The usage report's first form field: its name and its value.
        juce::String usageReportAccessName();
        juce::String usageReportAccessValue();
        // The one table of accepted USB ids; both USB links use it.
        const std::array<UsbDeviceId, 5>& supportedUsbDevices();
        // The maker's 3-byte system-exclusive manufacturer id.
        const std::array<std::uint8_t, 3>& sysExManufacturerId();
        // The name of the udev rules file the build generates from the accepted USB ids, which
        // lets the user at a Linux desktop open the device.
        juce::String udevRulesFileName();
    }
}
