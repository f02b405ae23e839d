#pragma once
// The UI tests' fixture: simulated devices on the simulated USB bus and MIDI ports, a firmware
// service on 127.0.0.1, the tool's real main window opened once the devices are in place, and the
// user's side of the desktop: clicks with the real pointer, the dialogs on screen, a browser that
// records what it is asked to open, the clipboard as another program reads it, and the desktop's
// file dialog, in which the test picks the file.
#include "tests/engine/EngineTestSupport.h"
#include "tests/fw/FirmwareFileBuilder.h"
#include "tests/service/FirmwareService.h"
#include "tests/service/HeldRequest.h"
#include "tests/support/StandInPrograms.h"
#include "tests/ui/UiTestHost.h"

#include <atomic>
#include <mutex>
#include <set>
#include <vector>

namespace UiTests
{
    using namespace Brevalt;
    using namespace Brevalt::EngineTests;
    using GuiTest::DialogView;
    using Icon = juce::MessageBoxIconType;

    // The maker's web site as the tests point the tool at it.
    inline const juce::String website = "https://maker.test/";
    inline const juce::String progressTitle = "Firmware update in progress";

    // The browser the tests give the tool (tests/support/StandInPrograms.h).
    using GuiTest::RecordingBrowser;
    RecordingBrowser& browser();

    // A "zenity" and a "kdialog" first on PATH, which JUCE's file chooser runs as this desktop's file
    // dialog: each records how it was called and waits until the test picks a file in it.
    class FileDialogStandIn
    {
    public:
        struct Launch
        {
            juce::String program;           // "zenity" or "kdialog"
            juce::File workingFolder;
            juce::StringArray arguments;
            juce::String processId;
        };

        FileDialogStandIn();
        ~FileDialogStandIn();

        // Every dialog opened so far, in the order they opened.
        std::vector<Launch> launches() const;
        bool waitForLaunch (size_t count) const;
        // Picks a file in the dialog opened last (the empty juce::File cancels it).
        void choose (const juce::File& file);
        // Picks a file in this dialog; one that has been ended meanwhile never answers.
        void choose (const Launch& dialog, const juce::File& file);

    private:
        juce::File folder;
        mutable std::mutex lock;
        std::set<juce::String> answered;
    };

    // In place before the first chooser is made: JUCE looks for the dialog programs only then.
    FileDialogStandIn& fileDialogs();

    // Title and message of each dialog on screen, for failure messages.
    juce::String dialogsOnScreen();

    // The popup menu on screen, if one is (message thread only).
    juce::Component* popupMenuWindow();

    // A popup menu on screen and when it was first seen (the millisecond counter). JUCE deletes a
    // menu that has closed, by a message, while a test may still hold it: the window is held so
    // that it then reads as gone. Like any component it is looked at on the message thread only
    // (isOpen does so).
    struct ShownMenu
    {
        juce::Component::SafePointer<juce::Component> window;
        juce::uint32 seenAt = 0;

        // The menu is still there and shown.
        bool isOpen() const;
    };

    // The popup menu on screen now, seen now; an empty one when none is.
    ShownMenu menuOnScreen();

    // A menu takes no choice in its first 250 ms (so that the release of the click that opened it
    // chooses nothing): waits until the menu is older than that (tests/support/PopupMenuRules.h),
    // since clicks sent faster than a hand could would all fall inside it.
    void waitUntilMenuTakesChoices (const ShownMenu& menu);

    // The entry of a one-entry menu; null once the menu has gone.
    juce::Component::SafePointer<juce::Component> entryOf (const ShownMenu& menu);

    // Points at the entry of a one-entry menu as a user does before clicking it: the pointer goes
    // onto the entry and moves there. Returns once the tool has handled that, so that the menu has
    // seen the pointer over its entry and highlights it (a menu takes a click only after a press
    // it saw with the pointer over it); false when the menu has gone meanwhile.
    bool pointAtEntry (const ShownMenu& menu);

    // Points at the entry of a one-entry menu and clicks it once the menu takes choices, until the
    // menu has closed (chosen, or closed by itself meanwhile); false when it stayed open.
    bool chooseMenuEntry (const ShownMenu& menu);

    // Holds the worker of the window's engine once it has programmed its first page, until released
    // or told to stop.
    class ProgrammingPause
    {
    public:
        explicit ProgrammingPause (MainComponent& c);
        ~ProgrammingPause();

        bool waitUntilPaused() const;
        void release();

    private:
        // Shared with the observers, which run on the worker: they stay valid until taken off,
        // and they are taken off only once the operation has ended, so that a failed assertion
        // ending a test early never races the worker.
        struct State
        {
            std::atomic<bool> programming { false }, paused { false };
            juce::WaitableEvent resume { true };
        };

        juce::Component::SafePointer<MainComponent> component;
        std::shared_ptr<State> state = std::make_shared<State>();
    };

    using Testing::HeldListRequest;

    class UiTest : public UpgraderTest
    {
    protected:
        void SetUp() override;
        void TearDown() override;

        // The tool's main window, opened now (plug the devices in first).
        MainComponent& openWindow();
        MainComponent& component();

        // Real pointer clicks on the middle of a component, as the desktop delivers them.
        void click (juce::Component& target, bool rightButton = false);
        void clickCheckForUpdates()  { click (component().checkButton); }
        // Right-clicks "Check for updates..." and picks "Load offline firmware" in its menu; returns
        // once its file dialog is open.
        void openFileDialogFromMenu();
        // Right-clicks "Check for updates..." and waits until its menu is on screen; an empty menu
        // when, after a few clicks, none stayed open.
        ShownMenu rightClickForMenu();
        // Picks a file in the open file dialog (the empty juce::File cancels it) and waits until the
        // main window is free again.
        void pickInFileDialog (const juce::File& file);

        // The dialog with this title, checked field by field; fails the test when it does not show.
        DialogView expectDialog (const juce::String& title, const juce::String& message, Icon icon,
                                 juce::StringArray buttons);
        void press (const juce::String& title, const juce::String& button);
        // Lets the message loop run a few rounds, then answers what is on screen.
        std::vector<DialogView> settledDialogs();

        // Publishes a release of a model with a few pages; returns the file.
        juce::MemoryBlock publish (int model, const juce::String& version);

        // "Check for updates...", then "Upgrade" in the offer; true once the update is held at its
        // first programmed page.
        bool upgradeUntilPaused (ProgrammingPause& pause);

        // Runs the update to its end: the progress window comes and goes.
        void expectUpdateRuns();
        // The update starts without a question: the progress window is the only dialog shown,
        // then the update runs to its end.
        void expectUpdateStartsUnasked();

        // The device's flash holds the release's pages, and the device reports the release's version.
        static void expectFlashHolds (const SimulatedDevice& device, const Testing::FirmwareFileBuilder& release);

        // The clipboard's text as another program reads it.
        static juce::String clipboardText();

        Testing::FirmwareService service;
        Testing::ScopedServiceUrl serviceUrl { service.baseUrl() };
        juce::TemporaryFile folderHolder;
        juce::File folder;
    };
}
