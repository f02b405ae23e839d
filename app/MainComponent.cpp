/*
 * Builds the main window's content and runs what every flow shares: the gate a press must pass,
 * device detection with its warnings, and the dialog reporting an operation's result. Each press
 * goes through startsFlow, which opens the FlowGate. Every dialog, chooser or update then holds
 * the flow under a serial, and its answer runs only while that serial is current and the tool is
 * not closing. closingNow is asked again after each step that held the message thread, so a queued
 * close request ends the flow before anything new opens.
 */
#include "app/MainComponent.h"

#include "app/FirmwareUpdateApplication.h"
#include "app/MakerPages.h"
#include "platform/MessageBoxes.h"

using namespace Brevalt;
using Icon = juce::MessageBoxIconType;

// The engine reports the end of each of its three operations through one of these callbacks, each
// routed to its handler below.
MainComponent::MainComponent()
    : engine ([this] (bool success, juce::String errorText) { onFirmwareUpdateFinished (success, errorText); },
              [this] (bool success, juce::String errorText) { onCustomClickUploadFinished (success, errorText); },
              [this] (bool success, juce::String errorText) { onCustomClickDeleteFinished (success, errorText); })
{
    addAndMakeVisible (checkButton);
    addAndMakeVisible (closeButton);

    checkButton.onLeftClick = startsFlow (&MainComponent::onCheckForUpdates);
    checkButton.onLoadOffline = startsFlow (&MainComponent::onLoadOfflineFirmware);
    closeButton.onClick = [] {
        if (auto* app = FirmwareUpdateApplication::running())
            app->requestClose (FirmwareUpdateApplication::CloseRequest::window);
    };

    setSize (width, height);

    // The last argument asks for the operating system's own dialog rather than JUCE's.
    fileChooser = std::make_unique<juce::FileChooser> (fileChooserTitle, juce::File(), fileChooserPattern, true);
}

MainComponent::~MainComponent() = default;

std::function<void()> MainComponent::startsFlow (void (MainComponent::*action)())
{
    // The checks short-circuit, so begin runs last and a refused press leaves the flow and its
    // serial untouched.
    return [self = Self (this), action] {
        // A close request that came while the press waited (behind a menu entry's action, or as
        // the rebuilt window's own click) wins over it.
        if (self == nullptr || self->isBusy() || self->closingNow() || ! self->flow.begin())
            return;
        (self.getComponent()->*action)();
        // Checked again because the component may be gone once the action has run. If the action
        // held nothing open, the flow ends here. An example is a detection that only requested a
        // rebuild.
        if (self != nullptr)
            self->flow.endUnlessHeld();
    };
}

bool MainComponent::isBusy() const
{
    const auto* app = FirmwareUpdateApplication::running();
    // A pending rebuild counts as busy, so no press between requestRebuild and the rebuild starts
    // a flow in a window about to be replaced.
    return flow.isOpen() || engine.isOperationRunning()
           || (app != nullptr && (app->isRebuildPending() || app->isClosing()));
}

bool MainComponent::takesAnswer (FlowGate::Serial serial)
{
    if (const auto* app = FirmwareUpdateApplication::running(); app != nullptr && app->isClosing())
    {
        // Abandoning moves the serial on, so every other answer still outstanding for this flow is
        // refused as well.
        flow.abandon();
        return false;
    }
    return flow.answer (serial);
}

void MainComponent::showFlowDialog (const juce::MessageBoxOptions& options, DialogStep onButton)
{
    // The hold is taken here, as the dialog opens, and released only when its answer is taken.
    MessageBoxes::showAsync (options, asFlowStep<int> (std::move (onButton)));
}

bool MainComponent::closingNow()
{
    auto* app = FirmwareUpdateApplication::running();
    return app != nullptr && app->closeRequestHasComeIn();
}

void MainComponent::startOnlineUpdate (const juce::String& versionText)
{
    if (closingNow())
        return;
    // The serial is kept for showOperationResult, whose answer releases this hold once the result
    // arrives.
    updateSerial = flow.hold();
    engine.startUpdateToVersion (versionText);
}

void MainComponent::startOfflineUpdate (const juce::String& filePath)
{
    if (closingNow())
        return;
    updateSerial = flow.hold();
    engine.startOfflineUpdate (filePath);
}

void MainComponent::paint (juce::Graphics& g)
{
    g.fillAll (juce::Colour (0xFF555555));
}

void MainComponent::resized()
{
    // At the fixed 400 by 190 size, both buttons are 180 by 46 wide at x 110. "Check" is at y 37
    // and "Close" at y 107.
    const auto w = juce::jmax (0, getWidth() - 220);
    const auto h = juce::jmax (0, getHeight() - 144);
    checkButton.setBounds (110, 37, w, h);
    closeButton.setBounds (110, 107, w, h);
}

bool MainComponent::detectDevice()
{
    // Blocks the message thread while the engine talks to the device.
    const auto detected = engine.getDeviceInfo();
    // The detection holds the window a while; a close request meanwhile ends the flow here, before
    // a warning opens or the window is rebuilt.
    if (closingNow())
        return false;

    deviceInfo = detected;
    // An unknown model becomes none. The firmware is rebuilt from a default value plus the
    // detected code alone.
    deviceInfo.model = validModelOrNone (detected.model);
    deviceInfo.firmware = FirmwareVersion();
    deviceInfo.firmware.setFromCode (detected.firmware.code);

    if (deviceInfo.model != DeviceModels::none)
    {
        // A known model resets the retry, so a later error may rebuild the window once more.
        restartedAfterError = false;

        if (deviceInfo.multipleDevices)
        {
            showWarning ("Multiple devices connected",
                         "Multiple Brevalt devices are connected, please connect one device only.");
            return false;
        }

        if (deviceInfo.legacyFirmware)
        {
            showFlowDialog (
                MessageBoxes::makeOptionsOkCancel (Icon::InfoIcon, "Upgrade bootloader first",
                                                   "Your Tactorel has an old bootloader, please upgrade it first, then go back here to update the firmware.",
                                                   "Bootloader Upgrade Instructions", "Close"),
                [] (MainComponent&, int buttonIndex) {
                    if (buttonIndex == 0)
                        MakerPages::open (MakerPages::bootloaderInstructions);
                });
            return false;
        }

        return true;
    }

    if (deviceInfo.usbAccessDenied)
    {
        // Rebuilding the window would not help: the access has to be allowed first.
        showWarning ("No permission to use device",
                     "A Brevalt device is connected, but it cannot be used:\n" + engine.getLastError()
                         + "\n\nThis check has sent nothing to the device.");
        restartedAfterError = false;
        return false;
    }

    // Worked case: on the first failure restartedAfterError is false, so the window is rebuilt.
    // The rebuilt window sets it true and clicks again. A second failure falls through to the
    // warning below and resets the flag.
    if (deviceInfo.detectedWithErrors && ! restartedAfterError)
    {
        // A fresh window with fresh USB and MIDI links often gets through where these failed; the
        // rebuilt window clicks "Check for updates..." again and reports a second failure.
        restartApplication();
        return false;
    }

    if (deviceInfo.detectedWithErrors)
        showWarning ("Failed to communicate with device",
                     "A Brevalt device was detected with errors:\n" + engine.getLastError()
                         + "\n\nPlease try restarting this application.\n\nSee also the Ostrel manual for more troubleshooting information.");
    else
        showWarning ("No device connected",
                     "No Brevalt device detected over USB. Please make sure your device is connected.\n\nSee the Ostrel manual for more troubleshooting information.");

    restartedAfterError = false;
    return false;
}

void MainComponent::showWarning (const juce::String& title, const juce::String& message)
{
    showFlowDialog (MessageBoxes::makeOptionsOk (Icon::WarningIcon, title, message, "Close"), nullptr);
}

void MainComponent::showOperationResult (bool success, const juce::String& errorText, bool isCustomClick)
{
    juce::String title, message;
    if (isCustomClick)
    {
        title = success ? "Custom click upload successful" : "Custom click upload failed";
        message = success ? "The custom click has been successfully uploaded to your " + deviceName + "."
                          : "The upload of the custom click to your " + deviceName
                                + " failed, please try again or contact support.\n\nError: " + errorText;
    }
    else
    {
        title = success ? "Firmware update successful" : "Firmware update failed";
        message = success ? "Your " + deviceName + " has been successfully updated to FW " + targetFirmware.text + "."
                          : "The update of your " + deviceName + " to FW " + targetFirmware.text
                                + " failed, please try again or contact support.\n\nError: " + errorText;
    }

    // Asked to close by a signal while the update ran: the result goes to the terminal instead.
    if (auto* app = FirmwareUpdateApplication::running(); app != nullptr && app->closeAfterOperation (title + ": " + message))
        return;

    const auto options = MessageBoxes::makeOptionsOk (success ? Icon::InfoIcon : Icon::WarningIcon, title, message, "Close");
    // An update's result closes its flow. A result is shown in any case, also of an operation that
    // no flow started.
    if (! isCustomClick && flow.answer (updateSerial))
        showFlowDialog (options, nullptr);
    else
        MessageBoxes::showAsync (options, nullptr);
}

void MainComponent::onFirmwareUpdateFinished (bool success, const juce::String& errorText)
{
    showOperationResult (success, errorText, false);
}

void MainComponent::onCustomClickUploadFinished (bool success, const juce::String& errorText)
{
    showOperationResult (success, errorText, true);
}

void MainComponent::onCustomClickDeleteFinished (bool, const juce::String&)
{
    // A deletion's result is not shown; a close request kept while it ran is carried out now.
    if (auto* app = FirmwareUpdateApplication::running())
        app->closeAfterOperation ({});
}
