#include "app/MainComponent.h"

#include "app/FirmwareUpdateApplication.h"
#include "app/MakerPages.h"
#include "platform/MessageBoxes.h"

using namespace Brevalt;
using Icon = juce::MessageBoxIconType;

MainComponent::MainComponent()
    : engine ([this] (bool success, juce::String errorText) { onFirmwareUpdateFinished (success, errorText); },
              [this] (bool success, juce::String errorText) { onCustomClickUploadFinished (success, errorText); },
              [this] (bool success, juce::String errorText) { onCustomClickDeleteFinished (success, errorText); })
{
    addAndMakeVisible (checkButton);
    addAndMakeVisible (closeButton);

    checkButton.onLeftClick = unlessBusy (&MainComponent::onCheckForUpdates);
    checkButton.onLoadOffline = unlessBusy (&MainComponent::onLoadOfflineFirmware);
    closeButton.onClick = [self = Self (this)] { if (self) self->onCloseRequested(); };

    setSize (width, height);

    fileChooser = std::make_unique<juce::FileChooser> (fileChooserTitle, juce::File(), fileChooserPattern, true);
}

MainComponent::~MainComponent() = default;

std::function<void()> MainComponent::unlessBusy (void (MainComponent::*action)())
{
    return [self = Self (this), action] {
        if (self != nullptr && ! self->isBusy())
            (self.getComponent()->*action)();
    };
}

bool MainComponent::isBusy() const
{
    const auto* app = dynamic_cast<FirmwareUpdateApplication*> (juce::JUCEApplication::getInstance());
    return chooserOpen || engine.isOperationRunning() || (app != nullptr && app->isRebuildPending());
}

void MainComponent::paint (juce::Graphics& g)
{
    g.fillAll (juce::Colour (0xFF555555));
}

void MainComponent::resized()
{
    const auto w = juce::jmax (0, getWidth() - 220);
    const auto h = juce::jmax (0, getHeight() - 144);
    checkButton.setBounds (110, 37, w, h);
    closeButton.setBounds (110, 107, w, h);
}

bool MainComponent::detectDevice()
{
    const auto detected = engine.getDeviceInfo();

    deviceInfo = detected;
    deviceInfo.model = validModelOrNone (detected.model);
    deviceInfo.firmware = FirmwareVersion();
    deviceInfo.firmware.setFromCode (detected.firmware.code);

    if (deviceInfo.model != DeviceModels::none)
    {
        restartedAfterError = false;

        if (deviceInfo.multipleDevices)
        {
            showWarning ("Multiple devices connected",
                         "Multiple Brevalt devices are connected, please connect one device only.");
            return false;
        }

        if (deviceInfo.legacyFirmware)
        {
            MessageBoxes::showAsync (
                MessageBoxes::makeOptionsOkCancel (Icon::InfoIcon, "Upgrade bootloader first",
                                                   "Your Tactorel has an old bootloader, please upgrade it first, then go back here to update the firmware.",
                                                   "Bootloader Upgrade Instructions", "Close"),
                [] (int buttonIndex) {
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
    MessageBoxes::showAsync (MessageBoxes::makeOptionsOk (Icon::WarningIcon, title, message, "Close"), nullptr);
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

    MessageBoxes::showAsync (MessageBoxes::makeOptionsOk (success ? Icon::InfoIcon : Icon::WarningIcon,
                                                          title, message, "Close"),
                             nullptr);
}

void MainComponent::onCloseRequested()
{
    // The modal progress window keeps "Close" from being clicked, but on this desktop the window
    // manager's close request (title bar, Alt+F4, a session asking its windows to close) still
    // reaches the main window. Quitting then would stop the worker mid-write and leave the device
    // half-programmed: the operation runs to its end and shows its result instead.
    if (engine.isOperationRunning())
        return;
    juce::JUCEApplication::getInstance()->systemRequestedQuit();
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
    // A deletion's result is not shown.
}
