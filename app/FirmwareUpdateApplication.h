#pragma once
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

protected:
    // The title of the window of a normal start: name, " Tool (v", version, ")".
    juce::String normalWindowTitle();

    // The main window's content; null without a window.
    MainComponent* mainComponent() const;

    // Test hosts replace the window between cases.
    std::unique_ptr<MainWindow> mainWindow;

private:
    void startNormally();
    void restartInProcess();
    void rebuildUnlessBusyOrClosing();

    bool rebuildPending = false;
    bool closeAccepted = false;
};

// Asked for by the main component after a failed detection: the running application's
// requestRebuild.
void restartApplication();
