// "Check for updates...": one device, the firmware list of its model, and the offer.
#include "app/MainComponent.h"

#include "app/MakerPages.h"
#include "platform/MessageBoxes.h"

using namespace Brevalt;
using Icon = juce::MessageBoxIconType;

void MainComponent::onCheckForUpdates()
{
    // Without a detected device there is nothing to check.
    if (! detectDevice())
        return;

    juce::StringArray versionTexts;
    // As the engine shows, this first requires the device to be unchanged and asks for release
    // versions only. It releases the device afterwards, so a false result can mean a changed
    // device as well as a failed download.
    const auto listed = engine.getAvailableFirmwares (versionTexts);
    // The download holds the window a while; a close request meanwhile ends the check here, before
    // an offer opens or an update starts.
    if (closingNow())
        return;

    if (! listed)
    {
        // "Update offline" is index 0, which is the only index onListFailedResult continues with.
        showFlowDialog (
            MessageBoxes::makeOptionsOkCancel (Icon::WarningIcon, "Failed to download firmware list",
                                               "The list of available firmwares for your device could not be retrieved:\n\n"
                                                   + engine.getLastError(),
                                               "Update offline", "Close"),
            [] (MainComponent& c, int buttonIndex) { c.onListFailedResult (buttonIndex); });
        return;
    }

    // These members are set before any dialog opens because the dialog callbacks read them later.
    // onNewFirmwareResult updates to the targetFirmware.text stored here.
    deviceName = getModelName (deviceInfo.model);
    currentFirmware.setFromCode (deviceInfo.firmware.code);
    targetFirmware.setFromText (versionTexts[0]);

    if (currentFirmware.code == FirmwareVersion::invalidCode)
    {
        // Without valid firmware the device cannot do anything else: install the newest at once.
        startOnlineUpdate (targetFirmware.text);
        return;
    }

    const auto current = currentFirmware.text;
    const auto target = targetFirmware.text;

    // Equal codes count as up to date. A device ahead of the listed version is handled below as a
    // downgrade offer.
    if (currentFirmware.code == targetFirmware.code)
    {
        showFlowDialog (
            MessageBoxes::makeOptionsOkCancel (Icon::InfoIcon, "Up to date",
                                               "Your " + deviceName + " already has the latest firmware.\n\nCurrent firmware version: FW " + current,
                                               "See Changelog", "Close"),
            [] (MainComponent& c, int buttonIndex) { c.onUpToDateResult (buttonIndex); });
        return;
    }

    // Both offers share one callback because their buttons line up: index 0 updates and index 1
    // opens the changelog.
    const auto onOffer = [] (MainComponent& c, int buttonIndex) { c.onNewFirmwareResult (buttonIndex); };

    // Only here, where the device's firmware is newer than the listed one, does the offer carry
    // the warning about device settings.
    if (currentFirmware.isNewerThan (targetFirmware))
        showFlowDialog (
            MessageBoxes::makeOptionsYesNoCancel (Icon::InfoIcon, "Older firmware available",
                                                  "Your " + deviceName + " is currently on FW " + current + ". The latest public FW is " + target
                                                      + ".\n\nDo you want to downgrade your device to FW " + target + "?"
                                                      + "\n\nIMPORTANT: downgrading might mess up the device settings!",
                                                  "DOWNGRADE to FW " + target, "See Changelog", "Close"),
            onOffer);
    else
        showFlowDialog (
            MessageBoxes::makeOptionsYesNoCancel (Icon::InfoIcon, "New firmware available",
                                                  "The current firmware of your " + deviceName + " is FW " + current
                                                      + "\n\nNew firmware available: FW " + target,
                                                  "Upgrade", "See Changelog", "Close"),
            onOffer);
}

void MainComponent::onUpToDateResult (int buttonIndex)
{
    if (buttonIndex == 0)
        MakerPages::open (MakerPages::firmwareChangelog);
}

void MainComponent::onNewFirmwareResult (int buttonIndex)
{
    // This installs the version stored at the time of the offer, not one read anew from the list.
    if (buttonIndex == 0)
        startOnlineUpdate (targetFirmware.text);
    else if (buttonIndex == 1)
        MakerPages::open (MakerPages::firmwareChangelog);
}
