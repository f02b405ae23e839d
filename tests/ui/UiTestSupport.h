#pragma once
// The UI tests' fixture: simulated devices on the simulated USB bus and MIDI ports, a firmware
// service on 127.0.0.1, the tool's real main window opened once the devices are in place, and the
// user's side of the desktop: clicks with the real pointer, the dialogs on screen, a browser that
// records what it is asked to open, the clipboard as another program reads it, and the file
// chooser's dialog, in which the test picks the file.
#include "app/FileChooserLaunch.h"
#include "tests/engine/EngineTestSupport.h"
#include "tests/fw/FirmwareFileBuilder.h"
#include "tests/service/FirmwareService.h"
#include "tests/ui/UiTestHost.h"

#include <mutex>

namespace UiTests
{
    using namespace Brevalt;
    using namespace Brevalt::EngineTests;
    using GuiTest::DialogView;
    using Icon = juce::MessageBoxIconType;

    // The maker's web site as the tests point the tool at it.
    inline const juce::String website = "https://maker.test/";
    inline const juce::String progressTitle = "Firmware update in progress";

    // An "xdg-open" first on PATH that writes each address it is given to a file.
    class RecordingBrowser
    {
    public:
        RecordingBrowser();
        ~RecordingBrowser();
        juce::StringArray openedLinks() const;
        // Waits until this address was opened; false when it was not within the time-out.
        bool waitForLink (const juce::String& link) const;
        void clear();

    private:
        juce::File folder, record;
    };

    // Takes the file chooser's launches in place of the system dialog.
    class ChooserStandIn
    {
    public:
        ChooserStandIn();
        int launches() const;
        int lastFlags() const;
        bool waitForLaunch (int count = 1) const;
        // Picks a file in the open chooser (the empty juce::File cancels it).
        void choose (const juce::File& file);

    private:
        mutable std::mutex lock;
        int launchCount = 0;
        int flags = 0;
        FileChooserLaunch::ResultCallback pending;
        FileChooserLaunch::ScopedLauncher installed;
    };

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
        // Right-clicks "Check for updates..." and picks "Load offline firmware" in its menu.
        void chooseLoadOfflineFirmware();

        // The dialog with this title, checked field by field; fails the test when it does not show.
        DialogView expectDialog (const juce::String& title, const juce::String& message, Icon icon,
                                 juce::StringArray buttons);
        void press (const juce::String& title, const juce::String& button);
        // Lets the message loop run a few rounds, then answers what is on screen.
        std::vector<DialogView> settledDialogs();

        // Publishes a release of a model with a few pages; returns the file.
        juce::MemoryBlock publish (int model, const juce::String& version);

        // Runs the update to its end: the progress window comes and goes.
        void expectUpdateRuns();
        // The update starts without a question: the progress window is the only dialog shown,
        // then the update runs to its end.
        void expectUpdateStartsUnasked();

        // The clipboard's text as another program reads it.
        static juce::String clipboardText();

        Testing::FirmwareService service;
        Testing::ScopedServiceUrl serviceUrl { service.baseUrl() };
        ChooserStandIn chooser;
        juce::TemporaryFile folderHolder;
        juce::File folder;
        static RecordingBrowser& browser();
    };
}
