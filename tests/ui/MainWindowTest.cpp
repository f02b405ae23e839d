// The main window's buttons, detection and its dialogs, the in-process restart and the result
// dialogs, on the real window.
#include "tests/ui/UiTestSupport.h"

namespace UiTests
{
    namespace
    {
        // The whole warning text, which expectDialog compares with what the dialog shows, so any
        // wording change in the tool must be made here too.
        const juce::String noDevice = "No Brevalt device detected over USB. Please make sure your device is connected.\n\nSee the Ostrel manual for more troubleshooting information.";
    }

    // Adds nothing to UiTest: each test gets the fixture's simulated devices, firmware service and
    // hosted tool as they are.
    class MainWindowTest : public UiTest {};

    // In these cases each button keeps its position, and its size grows with the window's size
    // beyond 220 by 144. At 400x190 the buttons are 180x46, since 400-220=180 and 190-144=46. At
    // 221x145 they are 1x1. At 220 wide or 144 high, that side is 0.
    TEST_F (MainWindowTest, ButtonsSitAtTheirPlacesAndShrinkToNothingInASmallArea)
    {
        auto& c = openWindow();
        struct Case { int width, height; juce::Rectangle<int> check, close; };
        const Case cases[] = {
            { 400, 190, { 110, 37, 180, 46 }, { 110, 107, 180, 46 } },
            { 220, 190, { 110, 37, 0, 46 }, { 110, 107, 0, 46 } },
            { 400, 144, { 110, 37, 180, 0 }, { 110, 107, 180, 0 } },
            { 221, 145, { 110, 37, 1, 1 }, { 110, 107, 1, 1 } },
        };
        for (const auto& k : cases)
        {
            // Resizing and reading the bounds in one message-thread call means the layout read is
            // the one that resize produced.
            const auto [check, close] = GuiTest::onMessageThreadGet ([&] {
                c.setBounds (0, 0, k.width, k.height);
                return std::pair { c.checkButton.getBounds(), c.closeButton.getBounds() };
            });
            EXPECT_EQ (check, k.check) << k.width << "x" << k.height;
            EXPECT_EQ (close, k.close) << k.width << "x" << k.height;
        }
        // Puts the window back at the first case's size, where both buttons are full size, before
        // their captions are read.
        GuiTest::onMessageThread ([&] { c.setBounds (0, 0, 400, 190); });
        EXPECT_EQ (GuiTest::onMessageThreadGet ([&] { return c.checkButton.getButtonText(); }), "Check for updates...");
        EXPECT_EQ (GuiTest::onMessageThreadGet ([&] { return c.closeButton.getButtonText(); }), "Close");
    }

    TEST_F (MainWindowTest, CloseButtonAsksTheApplicationToQuit)
    {
        openWindow();
        // Compared with the count taken here rather than with a fixed number, because the hosted
        // tool keeps counting across windows.
        const int before = HostedTool::get().quitRequests;
        click (component().closeButton);
        // The quit request may arrive through the message loop after the click returns, so the
        // test waits for it instead of checking once.
        EXPECT_TRUE (GuiTest::waitUntil ([&] { return HostedTool::get().quitRequests == before + 1; }));
    }

    TEST_F (MainWindowTest, NoDeviceWarnsAndOffersNothingElse)
    {
        openWindow();
        clickCheckForUpdates();
        expectDialog ("No device connected", noDevice, Icon::WarningIcon, { "Close" });
        press ("No device connected", "Close");
        EXPECT_TRUE (settledDialogs().empty());
        // Without a device the check stops before asking the service for the release list.
        EXPECT_TRUE (service.requests().empty()) << "no list is asked for without a device";
    }

    TEST_F (MainWindowTest, SeveralDevicesWarnOnlyOfThat)
    {
        // The device found first answers only the legacy query: the several-devices warning wins.
        MidiBehaviour legacyOnly;
        legacyOnly.answersIdentityQuery = false;
        // A Tactorel that does not answer the identity query, as legacy firmware does, found over
        // MIDI only.
        plugInNormal (tactorel, 0x0205, Reach::midiOnly, legacyOnly);
        plugInNormal (ostrel2, 0x0206, Reach::midiOnly);
        openWindow();
        clickCheckForUpdates();
        expectDialog ("Multiple devices connected", "Multiple Brevalt devices are connected, please connect one device only.",
                      Icon::WarningIcon, { "Close" });
        press ("Multiple devices connected", "Close");
        EXPECT_TRUE (settledDialogs().empty());
        // The service gets no request: the warning ends the check.
        EXPECT_TRUE (service.requests().empty());
    }

    TEST_F (MainWindowTest, LegacyFirmwareAsksForABootloaderUpgradeAndOpensItsInstructions)
    {
        MidiBehaviour legacyOnly;
        legacyOnly.answersIdentityQuery = false;
        plugInNormal (tactorel, 0x0205, Reach::midiOnly, legacyOnly);
        openWindow();

        // Closing is pressed first and the instructions second. Each round clicks the check again,
        // so the same dialog must come back after Close.
        for (const auto* button : { "Close", "Bootloader Upgrade Instructions" })
        {
            clickCheckForUpdates();
            expectDialog ("Upgrade bootloader first",
                          "Your Tactorel has an old bootloader, please upgrade it first, then go back here to update the firmware.",
                          Icon::InfoIcon, { "Bootloader Upgrade Instructions", "Close" });
            press ("Upgrade bootloader first", button);
        }
        // The instructions button opens the bootloader page on the project's website.
        EXPECT_TRUE (browser().waitForLink (website + "pages/upgrade-the-tactorel-bootloader"));
        // Exactly one link shows that the first round's Close opened nothing.
        EXPECT_EQ (browser().openedLinks().size(), 1) << "\"Close\" opens nothing";
        EXPECT_TRUE (service.requests().empty());
    }

    TEST_F (MainWindowTest, DetectionWithErrorsRestartsTheWindowOnceThenWarns)
    {
        // The silent MIDI behaviour makes detection end with errors, which leads to the restart
        // the test expects.
        plugInNormal (ostrel2, 0x0205, Reach::midiOnly, MidiBehaviour::silent());
        auto* first = &openWindow();
        const int restartsBefore = HostedTool::get().restarts;

        clickCheckForUpdates();

        // No dialog the first time: the window is rebuilt, titled with the bare name, and checks again.
        ASSERT_TRUE (GuiTest::waitUntil ([&] { return HostedTool::get().restarts == restartsBefore + 1; }));
        const auto shown = expectDialog ("Failed to communicate with device",
                                         "A Brevalt device was detected with errors:\nFailed to communicate with the device via USB-MIDI"
                                         "\n\nPlease try restarting this application.\n\nSee also the Ostrel manual for more troubleshooting information.",
                                         Icon::WarningIcon, { "Close" });
        // Only the warning is on screen, so the first window left no dialog behind.
        EXPECT_EQ (GuiTest::visibleDialogs().size(), 1u);
        auto* second = &component();
        // Comparing addresses shows that the hosted tool built a new component rather than reusing
        // the first.
        EXPECT_NE (first, second) << "the window was not rebuilt";
        EXPECT_EQ (GuiTest::onMessageThreadGet ([&] { return second->getTopLevelComponent()->getName(); }),
                   "Brevalt Firmware Update");
        EXPECT_FALSE (GuiTest::onMessageThreadGet ([&] { return second->restartedAfterError; }));
        press ("Failed to communicate with device", "Close");

        // A further failed attempt restarts again rather than warning at once.
        clickCheckForUpdates();
        // The restart count reaching +2 shows the rebuilt window restarts again on a second
        // failure, and the warning follows.
        EXPECT_TRUE (GuiTest::waitUntil ([&] { return HostedTool::get().restarts == restartsBefore + 2; }));
        EXPECT_TRUE (GuiTest::waitForDialog ("Failed to communicate with device").has_value());
    }

    TEST_F (MainWindowTest, OperationResultsNameDeviceAndVersionOrTheError)
    {
        auto& c = openWindow();
        struct Case { bool success; bool customClick; juce::String title, message; Icon icon; };
        const Case cases[] = {
            { true, false, "Firmware update successful", "Your Ostrel II has been successfully updated to FW 4.6.", Icon::InfoIcon },
            { false, false, "Firmware update failed",
              "The update of your Ostrel II to FW 4.6 failed, please try again or contact support.\n\nError: E", Icon::WarningIcon },
            { true, true, "Custom click upload successful", "The custom click has been successfully uploaded to your Ostrel II.", Icon::InfoIcon },
            { false, true, "Custom click upload failed",
              "The upload of the custom click to your Ostrel II failed, please try again or contact support.\n\nError: E", Icon::WarningIcon },
        };
        for (const auto& k : cases)
        {
            // The done callbacks are called directly, without a real update. deviceName and
            // targetFirmware are set first because the result messages are built from them:
            // "Ostrel II" and "FW 4.6" appear in each expected text.
            GuiTest::onMessageThread ([&] {
                c.deviceName = "Ostrel II";
                c.targetFirmware.setFromText ("4.6");
                auto& upgrader = c.engine.getUpgrader();
                (k.customClick ? upgrader.clickUploadDoneCallback : upgrader.firmwareDoneCallback) (k.success, k.success ? "" : "E");
            });
            expectDialog (k.title, k.message, k.icon, { "Close" });
            press (k.title, "Close");
        }

        // A deletion's result is never shown.
        GuiTest::onMessageThread ([&] { c.engine.getUpgrader().clickDeleteDoneCallback (false, "E"); });
        EXPECT_TRUE (settledDialogs().empty());
    }
}
