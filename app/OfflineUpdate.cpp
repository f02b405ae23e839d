// Updating from a firmware file on disk: the download link offered when the list cannot be had,
// and loading the file, with its checks and the confirmation.
#include "app/MainComponent.h"

#include "app/MakerPages.h"
#include "platform/MessageBoxes.h"

using namespace Brevalt;
using Icon = juce::MessageBoxIconType;

void MainComponent::onListFailedResult (int buttonIndex)
{
    if (buttonIndex != 0)
        return;

    const auto link = engine.getOfflineDownloadUrl();
    showFlowDialog (
        MessageBoxes::makeOptionsYesNoCancel (Icon::InfoIcon, "Offline Update - Download",
                                              "You can perform an offline update by download the firmware file yourself, and then loading it in this tool.\n\nFor a "
                                                  + getModelName (deviceInfo.model) + ", you can download it from " + link + "\n\n",
                                              "Copy URL", "Open Browser", "Cancel"),
        [link] (MainComponent& c, int index) { c.onOfflineDownloadResult (index, link); });
}

void MainComponent::onOfflineDownloadResult (int buttonIndex, const juce::String& downloadLink)
{
    juce::String firstLine;
    if (buttonIndex == 0)
    {
        juce::SystemClipboard::copyTextToClipboard (downloadLink);
        firstLine = "URL copied to clipboard.";
    }
    else if (buttonIndex == 1)
    {
        MakerPages::openInBrowser (downloadLink);
        firstLine = "Browser opened.";
    }
    else
    {
        return;
    }

    showFlowDialog (
        MessageBoxes::makeOptionsOkCancel (Icon::InfoIcon, "Offline Update - Perform update",
                                           firstLine + "\n\nOnce you have the firmware file (*.fw), you can load it here\n\n",
                                           "Load *.fw file to update " + getModelName (deviceInfo.model), "Cancel"),
        [] (MainComponent& c, int index) { c.launchOfflineFileChooser (index); });
}

void MainComponent::launchOfflineFileChooser (int buttonIndex)
{
    // The file is checked against the detection that led here; the worker detects again anyway
    // before it writes anything.
    if (buttonIndex == 0)
        launchFileChooser();
}

void MainComponent::onLoadOfflineFirmware()
{
    if (detectDevice())
        launchFileChooser();
}

void MainComponent::launchFileChooser()
{
    // On this desktop the chooser is a program of its own (zenity or kdialog) and nothing is modal
    // while it is open: the flow that opened it holds the window, so that no other flow starts
    // meanwhile and overwrites what this one relies on (JUCE runs one chooser at a time).
    holdForChooser (true);
    auto onChosen = asFlowStep<const juce::FileChooser&> ([] (MainComponent& c, const juce::FileChooser& finished) {
        c.onOfflineFileChosen (finished.getResult());
    });
    fileChooser->launchAsync (fileChooserFlags, [self = Self (this), onChosen] (const juce::FileChooser& finished) {
        if (self != nullptr)
            self->holdForChooser (false);
        onChosen (finished);
    });
}

void MainComponent::holdForChooser (bool open)
{
    chooserOpen = open;
    // Its buttons (and with them the menu) do nothing while disabled, and look it.
    setEnabled (! open);
}

void MainComponent::onOfflineFileChosen (const juce::File& chosen)
{
    if (chosen == juce::File())
        return;

    if (chosen.getFileExtension() != ".fw")
    {
        showWarning ("Invalid file", "The selected file is not a valid firmware file (.fw). Please select a valid firmware file.");
        return;
    }

    if (! chosen.existsAsFile())
    {
        showWarning ("File not found / failed to read",
                     "The selected firmware file could not be found / failed to be read. Please select a valid firmware file.");
        return;
    }

    deviceName = getModelName (deviceInfo.model);
    currentFirmware.setFromCode (deviceInfo.firmware.code);

    int fileModel = DeviceModels::none;
    FirmwareVersion fileVersion;
    const bool nameParses = engine.inspectFirmwareFile (chosen, fileModel, fileVersion);

    if (currentFirmware.code == FirmwareVersion::invalidCode)
    {
        // A device without valid firmware takes any *.fw file at once; the worker checks the file.
        // The result dialog names the version of the file's name, or no version when the name
        // gives none, rather than whatever an earlier check left behind.
        targetFirmware = nameParses ? fileVersion : FirmwareVersion();
        startOfflineUpdate (chosen.getFullPathName());
        return;
    }

    if (! nameParses)
    {
        showWarning ("Invalid file name",
                     "The selected firmware file has an invalid file name. Please select a valid firmware file.\n\nThe file name must be in the format <device>-<version>-<hash>.fw");
        return;
    }

    targetFirmware.setFromCode (fileVersion.code);

    if (fileModel != deviceInfo.model)
    {
        showWarning ("Wrong device",
                     "The selected firmware file is for a different device (" + getModelName (fileModel) + ") than the connected one ("
                         + getModelName (deviceInfo.model) + "). Please select a valid firmware file.");
        return;
    }

    const auto current = currentFirmware.text;
    const auto target = targetFirmware.text;
    auto message = "Your " + deviceName + " is currently on FW " + current + ". This file is FW " + target
                   + ".\n\nAre you sure you want to load this firmware?";
    juce::String firstButton;
    if (targetFirmware.code == currentFirmware.code)
    {
        firstButton = "Reload the FW " + target;
    }
    else if (currentFirmware.isNewerThan (targetFirmware))
    {
        firstButton = "DOWNGRADE to FW " + target;
        message << "\n\nIMPORTANT: downgrading might mess up the device settings!";
    }
    else
    {
        firstButton = "Upgrade to FW " + target;
    }

    showFlowDialog (
        MessageBoxes::makeOptionsYesNoCancel (Icon::InfoIcon, "Loading offline firmware", message, firstButton, "See Changelog", "Close"),
        [path = chosen.getFullPathName()] (MainComponent& c, int index) { c.onOfflineConfirmResult (index, path); });
}

void MainComponent::onOfflineConfirmResult (int buttonIndex, const juce::String& filePath)
{
    if (buttonIndex == 0)
        startOfflineUpdate (filePath);
    else if (buttonIndex == 1)
        MakerPages::open (MakerPages::firmwareChangelog);
}
