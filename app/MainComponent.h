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
// returns, and the follow-up runs in the dialog's callback, as a step of the same flow (FlowGate).
#include "app/FlowGate.h"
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
    // the user has been told why (or the window is about to be rebuilt after an error, or a close
    // request came in during the detection and the tool is closing).
    bool detectDevice();
    void showWarning (const juce::String& title, const juce::String& message);
    void showOperationResult (bool success, const juce::String& errorText, bool isCustomClick);

    // The one gate for what "Check for updates..." and its menu entry start: while a flow is open
    // (a dialog, the file chooser or an update of its own), a rebuild of the window is pending, an
    // operation runs or the tool is closing, they start nothing, not even a detection. A click
    // that reached the window while it was working is handled before what the click before it
    // asked for (the rebuild, the chooser, the dialog's answer) has happened.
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
    // True while the file chooser is open (part of the flow that opened it).
    bool chooserOpen = false;

private:
    // Dialog callbacks hold the component only weakly: a dialog can outlive the window that
    // opened it (the in-process restart rebuilds the window), and then its buttons do nothing.
    using Self = juce::Component::SafePointer<MainComponent>;
    using DialogStep = std::function<void (MainComponent&, int buttonIndex)>;

    // A button action that begins a flow, behind the gate.
    std::function<void()> startsFlow (void (MainComponent::*action)());
    // Shows a dialog as part of the current flow; its answer runs onButton (may be empty) as the
    // flow's next step, unless the flow is no longer current by then.
    void showFlowDialog (const juce::MessageBoxOptions& options, DialogStep onButton);
    // True when an answer held under this serial belongs to the current flow of a tool that is not
    // closing; a tool that is closing lets its open flow go.
    bool takesAnswer (FlowGate::Serial serial);

    // Wraps the answer to something the current flow opens (a dialog's button, the chooser's
    // file): step (may be empty) runs as the flow's next step, unless the flow is no longer current
    // by then; the flow ends after it unless the step opened something more.
    template <typename Answer>
    std::function<void (Answer)> asFlowStep (std::function<void (MainComponent&, Answer)> step)
    {
        return [self = Self (this), serial = flow.hold(), step = std::move (step)] (Answer answer) {
            if (self == nullptr || ! self->takesAnswer (serial))
                return;
            if (step)
                step (*self, answer);
            if (self != nullptr)
                self->flow.endUnlessHeld();
        };
    }

    // The two ways an update of the current flow starts, unless a close request has come in
    // meanwhile (closingNow). The flow stays open until the update's result dialog has been closed.
    void startOnlineUpdate (const juce::String& versionText);
    void startOfflineUpdate (const juce::String& filePath);

    // True when the tool is closing, after handling a close request that has reached it and not
    // been handled yet (FirmwareUpdateApplication::closeRequestHasComeIn): for the moments
    // something is about to start, after a step that held the message thread.
    bool closingNow();

    void launchFileChooser();
    void holdForChooser (bool open);

    FlowGate flow;
    // The serial the running update's result belongs to.
    FlowGate::Serial updateSerial {};

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MainComponent)
};
