#pragma once
#include "platform/desktop/XEventQueue.h"

#include <juce_gui_basics/juce_gui_basics.h>

class MainComponent;

// The application object: single instance, one fixed-size main window, the tool-version check at a
// normal start, and the in-process restart after a failed detection.
class FirmwareUpdateApplication : public juce::JUCEApplication
{
public:
    // The command line that makes initialise rebuild the window instead of starting normally.
    static constexpr const char* restartCommand = "internal-restart-command";

    class MainWindow : public juce::DocumentWindow
    {
    public:
        explicit MainWindow (juce::String title);
        void closeButtonPressed() override;

    private:
        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MainWindow)
    };

    FirmwareUpdateApplication() = default;
    ~FirmwareUpdateApplication() override;

    // The running application; null when none of this kind runs.
    static FirmwareUpdateApplication* running();

    const juce::String getApplicationName() override;
    const juce::String getApplicationVersion() override;
    bool moreThanOneInstanceAllowed() override;
    void initialise (const juce::String& commandLine) override;
    void shutdown() override;
    void anotherInstanceStarted (const juce::String& commandLine) override;
    void systemRequestedQuit() override;

    // Rebuilds the main window in process once the handler that asks has returned (through
    // restartApplication, after a failed detection), unless by then the window is in the middle of
    // a flow (an update, the file chooser, a dialog) or a close request has been accepted.
    void requestRebuild();
    // From the request until the rebuild has run, or has been dropped.
    bool isRebuildPending() const noexcept { return rebuildPending; }

    // True once a request to quit has been accepted. The dispatch loop still runs every message
    // queued by then, and those they post, before it ends: none of them may rebuild the window,
    // start a flow or reach the device or the service any more.
    bool isClosing() const noexcept { return closeAccepted; }

    // Where a request to close the tool comes from.
    enum class CloseRequest
    {
        window,   // "Close", the title bar's close button, Alt+F4, a desktop closing its windows
        signal    // SIGINT (Ctrl+C), SIGTERM or SIGHUP (TerminationSignals)
    };

    // The one way a request to close reaches the tool. While an update runs, closing would stop its
    // worker mid-write and leave the device without firmware: a request from the window is then
    // ignored (the window can be closed once the result is shown), and a signal is kept: the
    // update runs to its end, its result is written on stderr, and the tool closes. Otherwise the
    // tool closes now. signal: the signal's number, for a request that came as one.
    void requestClose (CloseRequest from, int signal = 0);

    // Handles now a close request that has reached the tool and waits to be handled: a signal
    // caught meanwhile, or a request from the window still in the X queue (the window manager's, or
    // a press on "Close"), where the message loop would come to it only after the step asking (a
    // rebuild, a check, an update) had run.
    // True when the tool is closing, or will once the running update has ended: nothing new may
    // start then.
    bool closeRequestHasComeIn();

    // Called as an operation's result comes in (message thread), with the text the user would be
    // shown (may be empty). True when a signal asked the tool to close during the operation: the
    // text has then been written on stderr, the tool closes, and nothing is to be shown.
    bool closeAfterOperation (const juce::String& resultText);

protected:
    // The title of the window of a normal start: name, " Tool (v", version, ")".
    juce::String normalWindowTitle();

    // The main window's content; null without a window.
    MainComponent* mainComponent() const;

    // Test hosts replace the window between cases.
    std::unique_ptr<MainWindow> mainWindow;
    // Test hosts take a close request without ending, and start over with a fresh window.
    void forgetCloseRequests() noexcept { closeAccepted = closeWhenOperationEnds = false; }

private:
    void startNormally();
    void restartInProcess();
    void rebuildUnlessBusyOrClosing();
    // Says on stderr, under the application's name.
    void tell (const juce::String& text);

    // From the first initialise to shutdown: no click waits in Xlib's queue for a next event.
    std::unique_ptr<Brevalt::XEventQueue::StrandedEventReader> strandedEventReader;
    bool rebuildPending = false;
    bool closeAccepted = false;
    // A signal came during an update: the tool closes once the update's result is in.
    bool closeWhenOperationEnds = false;
};

// Asked for by the main component after a failed detection: the running application's
// requestRebuild.
void restartApplication();
