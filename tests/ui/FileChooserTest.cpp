// The firmware-file chooser as this desktop shows it: JUCE runs zenity (or kdialog in a KDE session)
// as a program of its own, and nothing is modal meanwhile. What the dialog is handed, and the main
// window held while it is open.
#include "tests/ui/UiTestSupport.h"

namespace UiTests
{
    namespace
    {
        const juce::String title = "Select the firmware file to load";

        // JUCE prefers kdialog in a KDE session.
        class ScopedKdeSession
        {
        public:
            explicit ScopedKdeSession (bool kde)
            {
                if (kde)
                    ::setenv ("KDE_FULL_SESSION", "true", 1);
                else
                    ::unsetenv ("KDE_FULL_SESSION");
            }
            ~ScopedKdeSession() { ::unsetenv ("KDE_FULL_SESSION"); }
        };
    }

    class FileChooserTest : public UiTest
    {
    protected:
        juce::File writeFile (int model, const juce::String& version)
        {
            return Testing::FirmwareFileBuilder (model, version).withPages (4, 8).writeInto (folder);
        }
    };

    TEST_F (FileChooserTest, DesktopDialogIsHandedTheTitleThePatternAndTheHomeFolder)
    {
        plugInNormal (ostrel2, Testing::versionCodeOf ("4.5"));
        openWindow();
        const auto home = juce::File::getSpecialLocation (juce::File::userHomeDirectory);

        for (const bool kde : { false, true })
        {
            SCOPED_TRACE (kde ? "KDE session" : "other desktop");
            ScopedKdeSession session (kde);
            openFileDialogFromMenu();
            const auto launch = fileDialogs().launches().back();

            if (kde)
            {
                // kdialog gets the folder to start in as an argument, and may be attached to the window.
                auto arguments = launch.arguments;
                if (const auto attach = arguments.indexOf ("--attach"); attach >= 0)
                    arguments.removeRange (attach, 2);
                EXPECT_EQ (launch.program, "kdialog");
                EXPECT_EQ (arguments, (juce::StringArray { "--title=" + title, "--getopenfilename", home.getFullPathName(), "(*.fw)" }));
            }
            else
            {
                // zenity starts in its working folder. One file to open: no --save, --directory or --multiple.
                EXPECT_EQ (launch.program, "zenity");
                EXPECT_EQ (launch.arguments, (juce::StringArray { "--file-selection", "--title=" + title, "--file-filter=*.fw" }));
                EXPECT_EQ (launch.workingFolder, home);
            }
            pickInFileDialog ({});
            EXPECT_TRUE (settledDialogs().empty()) << "cancelling does nothing";
        }
    }

    TEST_F (FileChooserTest, OpenDialogHoldsTheWindowUntilItClosesOrIsCancelled)
    {
        auto& device = plugInNormal (ostrel2, Testing::versionCodeOf ("4.5"));
        publish (ostrel2, "4.6");
        const auto file = writeFile (ostrel2, "4.6");
        auto& c = openWindow();

        for (const bool cancel : { true, false })
        {
            SCOPED_TRACE (cancel ? "cancelled" : "file chosen");
            openFileDialogFromMenu();
            const int quits = HostedTool::get().quitRequests;
            EXPECT_FALSE (GuiTest::onMessageThreadGet ([&] { return c.checkButton.isEnabled() || c.closeButton.isEnabled(); }))
                << "the buttons do not show that the window is held";

            // Neither button nor the menu starts anything meanwhile.
            click (c.checkButton);
            click (c.checkButton, true);
            click (c.closeButton);
            ASSERT_TRUE (GuiTest::waitUntilEarlierEventsHandled (c));
            EXPECT_TRUE (settledDialogs().empty());
            EXPECT_EQ (GuiTest::onMessageThreadGet ([] { return popupMenuWindow(); }), nullptr) << "a menu opened";
            EXPECT_TRUE (service.requests().empty()) << "an update check ran";
            EXPECT_EQ (HostedTool::get().quitRequests, quits);

            pickInFileDialog (cancel ? juce::File() : file);
            if (! cancel)
            {
                // The file is checked against the detection made before the dialog opened.
                ASSERT_TRUE (GuiTest::waitForDialog ("Loading offline firmware").has_value());
                press ("Loading offline firmware", "Upgrade to FW 4.6");
                expectUpdateRuns();
                expectDialog ("Firmware update successful", "Your Ostrel II has been successfully updated to FW 4.6.",
                              Icon::InfoIcon, { "Close" });
                press ("Firmware update successful", "Close");
            }

            // Free again: the update check runs.
            clickCheckForUpdates();
            const auto offer = cancel ? "New firmware available" : "Up to date";
            ASSERT_TRUE (GuiTest::waitForDialog (offer).has_value()) << offer;
            press (offer, "Close");
            service.clearRequests();
        }
        EXPECT_EQ (device.firmwareCode(), Testing::versionCodeOf ("4.6"));
    }
}
