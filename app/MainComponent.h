#pragma once
// The main window's content: "Check for updates..." and "Close" on a fixed 400 by 190 area. It owns
// the engine and keeps what the dialog flows share: the last detection, the device's display name,
// its current firmware and the version being installed.
//
// Its code is split by flow:
//   MainComponent.cpp   the component, detection, warnings and the operation results
//   UpdateCheck.cpp     "Check for updates..." and the offer dialogs
//   OfflineUpdate.cpp   the offline download link and loading a firmware file
//
// Everything runs on the message thread. No action waits for a dialog: it shows the dialog and
// returns, and the follow-up runs in the dialog's callback.
#include "app/RefreshButton.h"
#include "engine/FirmwareEngine.h"
#include "engine/firmware/FirmwareVersion.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <memory>

class MainComponent : public juce::Component
{
public:
    static constexpr int width = 400, height = 190;
    static constexpr const char* fileChooserTitle = "Select the firmware file to load";
    static constexpr const char* fileChooserPattern = "*.fw";
    static constexpr int fileChooserFlags = juce::FileBrowserComponent::openMode
                                            | juce::FileBrowserComponent::canSelectFiles;

    MainComponent();
    ~MainComponent() override;

    void paint (juce::Graphics&) override;
    void resized() override;

    //--- detection and results (MainComponent.cpp) --------------------------------------------------
    // True when exactly one device of a known model with a current bootloader was found; otherwise
    // the user has been told why (or the window is about to be rebuilt after an error).
    bool detectDevice();
    static void showWarning (const juce::String& title, const juce::String& message);
    void showOperationResult (bool success, const juce::String& errorText, bool isCustomClick);

    // "Close" and the window's close request: asks the application to quit, unless an operation
    // runs.
    void onCloseRequested();

    // The one gate for what "Check for updates..." and its menu entry start: while the file chooser
    // is open, a rebuild of the window is pending or an operation runs, they start nothing, not
    // even a detection. A click that reached the window while it was working is handled before
    // what the click before it asked for (the rebuild, the chooser) has happened.
    bool isBusy() const;

    void onFirmwareUpdateFinished (bool success, const juce::String& errorText);
    void onCustomClickUploadFinished (bool success, const juce::String& errorText);
    void onCustomClickDeleteFinished (bool success, const juce::String& errorText);

    //--- the update check (UpdateCheck.cpp) -----------------------------------------------------
    void onCheckForUpdates();
    void onUpToDateResult (int buttonIndex);
    void onNewFirmwareResult (int buttonIndex);

    //--- offline updates (OfflineUpdate.cpp) ------------------------------------------------------
    void onListFailedResult (int buttonIndex);
    void onOfflineDownloadResult (int buttonIndex, const juce::String& downloadLink);
    void launchOfflineFileChooser (int buttonIndex);
    void onLoadOfflineFirmware();
    // The chooser's result: the chosen file, or the empty juce::File when the user cancelled.
    void onOfflineFileChosen (const juce::File& chosen);
    void onOfflineConfirmResult (int buttonIndex, const juce::String& filePath);

    //--- fields, in order ----------------------------------------------------------------------------
    Brevalt::FirmwareEngine engine;
    RefreshButton checkButton { "Check for updates..." };
    juce::TextButton closeButton { "Close" };
    juce::String deviceName;
    Brevalt::FirmwareVersion currentFirmware;
    Brevalt::FirmwareVersion targetFirmware;
    std::unique_ptr<juce::FileChooser> fileChooser;
    Brevalt::DeviceInfo deviceInfo;
    bool restartedAfterError = false;
    // True while the file chooser is open; the window starts nothing meanwhile.
    bool chooserOpen = false;

private:
    // Dialog callbacks hold the component only weakly: a dialog can outlive the window that
    // opened it (the in-process restart rebuilds the window), and then its buttons do nothing.
    using Self = juce::Component::SafePointer<MainComponent>;

    // A button action behind the gate.
    std::function<void()> unlessBusy (void (MainComponent::*action)());

    void launchFileChooser();
    void holdForChooser (bool open);

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MainComponent)
};
