// Which device is connected and how it is reached: the USB bootloader first (a device there has
// no other way in), then the normal firmware's vendor interface, then its USB-MIDI ports, which
// only the oldest firmware needs and which cost a wait when the device does not answer.
#include "engine/upgrader/FirmwareUpgrader.h"

#include "engine/Settings.h"

namespace Brevalt
{
    namespace
    {
        constexpr std::uint8_t identityQueryCode = 0x10;
        constexpr std::uint8_t versionQueryCode = 0x11;
        constexpr int midiQueryAttempts = 2;

        const char* const noDeviceFound = "No device found";
    }

    bool FirmwareUpgrader::detectDevice (bool bootloaderOnly)
    {
        connectionMode = ConnectionMode::none;
        model = DeviceModels::none;
        firmwareCode = FirmwareVersion::invalidCode;
        usbAccessDenied = false;

        const auto connectStatus = bootloaderLink->connectBootloader();
        // A device the user may not open over USB is not sought any other way: found over MIDI, an
        // update would switch it into a bootloader that no link could then open.
        if (stopsForMissingUsbAccess (*bootloaderLink))
            return false;

        if (connectStatus == LinkStatuses::deviceGone)
        {
            lastError = noDeviceFound;
        }
        else if (connectStatus != LinkStatuses::ok)
        {
            lastError = errorTextForStatus (connectStatus);
        }
        else
        {
            std::uint16_t identity = 0;
            const auto identityStatus = bootloaderLink->queryValue (identityQueryCode, identity);
            if (identityStatus != LinkStatuses::ok)
            {
                lastError = errorTextForStatus (identityStatus);
            }
            else if (validModelOrNone (identity) != DeviceModels::none)
            {
                model = identity;
                std::uint16_t version = FirmwareVersion::invalidCode;
                const auto versionStatus = bootloaderLink->queryValue (versionQueryCode, version);
                if (versionStatus == LinkStatuses::ok)
                {
                    firmwareCode = version;
                    connectionMode = ConnectionMode::usbBootloader;
                    return true;
                }
                lastError = errorTextForStatus (versionStatus);
            }
            else
            {
                model = DeviceModels::none;
                lastError = "Unknown device connected, please contact support";
            }
        }

        if (bootloaderOnly)
            return false;

        if (probeNormalUsb())
        {
            connectionMode = ConnectionMode::usbNormal;
            return true;
        }
        if (stopsForMissingUsbAccess (*normalLink))
            return false;
        if (probeMidi())
        {
            connectionMode = ConnectionMode::midiSysEx;
            return true;
        }
        return false;
    }

    bool FirmwareUpgrader::probeNormalUsb()
    {
        if (! normalLink->openNormalLink())
        {
            lastError = noDeviceFound;
            return false;
        }

        int reportedModel = DeviceModels::none;
        std::uint16_t reportedCode = FirmwareVersion::invalidCode;
        if (! normalLink->queryNormal (reportedModel, reportedCode))
        {
            lastError = "Failed to communicate with the device via USB, please try again and contact support";
            return false;
        }

        // A model this tool does not know still counts as an answer; the interface reports it.
        model = reportedModel;
        firmwareCode = reportedCode;
        return true;
    }

    bool FirmwareUpgrader::probeMidi()
    {
        if (! midi.connect())
        {
            lastError = noDeviceFound;
            return false;
        }

        for (int attempt = 0; attempt < midiQueryAttempts; ++attempt)
            if (midi.queryDevice (firmwareCode, model))
                return true;

        lastError = "Failed to communicate with the device via USB-MIDI";
        return false;
    }

    bool FirmwareUpgrader::isLegacyFirmware() const
    {
        return connectionMode == ConnectionMode::midiSysEx && midi.isConnected() && midi.isIdentified()
            && midi.isLegacyFirmware();
    }

    bool FirmwareUpgrader::hasMultipleDevices()
    {
        // The probes below look for a second device; what they read describes that one, not the
        // device detected, so the detected device's identity is put back afterwards.
        const auto detectedModel = model;
        const auto detectedCode = firmwareCode;

        bool several = false;
        switch (connectionMode)
        {
            case ConnectionMode::usbBootloader:
                several = bootloaderLink->matchingDeviceCount >= 2 || probeNormalUsb() || probeMidi();
                break;
            case ConnectionMode::usbNormal:
                several = normalLink->matchingDeviceCount >= 2
                       || (midi.connect() && midi.getMatchingPortCount() >= 2);
                break;
            case ConnectionMode::midiSysEx:
            case ConnectionMode::none:
                several = midi.getMatchingPortCount() >= 2;
                break;
        }

        model = detectedModel;
        firmwareCode = detectedCode;
        return several;
    }

    bool FirmwareUpgrader::checkDeviceUnchanged()
    {
        const auto previousModel = validModelOrNone (model);
        const auto previousCode = firmwareCode;
        const auto previousMode = connectionMode;

        if (! detectDevice (false))
        {
            // A device the user may not open is still there; the user learns how to allow it.
            if (! usbAccessDenied)
                lastError = "The device was disconnected";
        }
        else if (validModelOrNone (model) != previousModel)
            lastError = "The device has changed - please start over";
        else if (firmwareCode != previousCode)
            lastError = "The device firmware version has changed - please start over";
        else if (connectionMode != previousMode)
            lastError = "The device was restarted unexpectedly - please start over";
        else
            return true;

        return false;
    }

    bool FirmwareUpgrader::stopsForMissingUsbAccess (const UsbLink& link)
    {
        if (! link.accessDenied)
            return false;
        usbAccessDenied = true;
        lastError = usbAccessDeniedText();
        return true;
    }

    juce::String FirmwareUpgrader::usbAccessDeniedText()
    {
        return "You do not have permission to use the device over USB. To get it, install the udev rules file "
             + Settings::udevRulesFileName()
             + " that is built with this tool, as described in the README section \"USB access on Linux (udev rules)\", "
               "then unplug the device and plug it in again";
    }
}
