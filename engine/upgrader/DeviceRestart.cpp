// The end of every bootloader session: the device is told to restart into its normal firmware and
// is awaited until its USB-MIDI ports are back. A firmware update reports itself to the firmware
// service in between.
#include "engine/upgrader/FirmwareUpgrader.h"

#include "engine/Settings.h"
#include "platform/system/UserLocale.h"

namespace Brevalt
{
    namespace
    {
        constexpr int restartPolls = 30;
        constexpr int pollIntervalMs = 200;
        constexpr int reportConnectionTimeoutMs = 5000;
        constexpr int reportMaxRedirects = 5;
    }

    bool FirmwareUpgrader::restartToNormalFirmware (bool showProgress, int* statusOut, bool sendStatistics,
                                                    juce::String targetVersion)
    {
        if (showProgress)
            setProgress (0.0);
        if (statusOut != nullptr)
            *statusOut = LinkStatuses::ok;

        int status = LinkStatuses::ok;
        const bool restarted = runStep (StepLabels::restartToNormalFirmware, restartToNormalFirmwareStep (status));
        if (! restarted && statusOut != nullptr)
            *statusOut = status;

        // The new firmware is written whether or not the restart was acknowledged.
        if (sendStatistics)
            sendUsageStatistics (targetVersion);

        if (! restarted)
            return false;

        for (int remaining = restartPolls; remaining > 0; --remaining)
        {
            if (showProgress)
                setProgress (0.1 + 0.89 * (restartPolls - remaining) / restartPolls);

            wait (pollIntervalMs);
            if (threadShouldExit())
                return false;

            // The ports are the sign that the normal firmware runs; the first reading is final.
            if (midi.connect())
                return probeNormalUsb() || probeMidi();
        }
        return false;
    }

    void FirmwareUpgrader::sendUsageStatistics (juce::String targetVersion)
    {
        FirmwareVersion from;
        from.setFromCode (firmwareCode);

        juce::String appName, appVersion;
        if (auto* app = juce::JUCEApplicationBase::getInstance())
        {
            appName = app->getApplicationName();
            appVersion = app->getApplicationVersion();
        }

        const auto locale = Platform::currentLocaleCodes();

        const auto url = juce::URL (Settings::firmwareServiceBaseUrl() + "stats.php")
                             .withParameter (Settings::usageReportAccessName(), Settings::usageReportAccessValue())
                             .withParameter ("device_id", juce::String (model))
                             .withParameter ("device_name", getModelName (model))
                             .withParameter ("fw_version_from", from.text)
                             .withParameter ("fw_version_to", targetVersion)
                             .withParameter ("os_type", Platform::operatingSystemType())
                             .withParameter ("os_version", juce::SystemStats::getOperatingSystemName())
                             .withParameter ("app_name", appName)
                             .withParameter ("app_version", appVersion)
                             .withParameter ("user_region", locale.region)
                             .withParameter ("user_language", locale.language)
                             .withParameter ("display_language", locale.displayLanguage);

        const auto options = juce::URL::InputStreamOptions (juce::URL::ParameterHandling::inPostData)
                                 .withConnectionTimeoutMs (reportConnectionTimeoutMs)
                                 .withNumRedirectsToFollow (reportMaxRedirects);

        // The answer does not matter; reading it lets the request finish before the stream goes.
        if (auto stream = url.createInputStream (options))
            stream->readEntireStreamAsString();
    }
}
