// "Check for updates...": the offers against the service's list, the online update to its result,
// and the list failure, on the real window against the simulated device.
#include "tests/ui/UiTestSupport.h"

namespace UiTests
{
    namespace
    {
        // Turns a version such as "4.6" into the device's firmware code, so cases can be written
        // as versions.
        std::uint16_t code (const juce::String& version) { return Testing::versionCodeOf (version); }
        // The exact link that "See Changelog" must hand to the browser.
        const juce::String changelog = website + "pages/ostrel-firmware-changelog";
        // Appended to the downgrade offer; its two newlines set it apart as a paragraph after the
        // question.
        const juce::String downgradeWarning = "\n\nIMPORTANT: downgrading might mess up the device settings!";
    }

    class UpdateCheckTest : public UiTest {};

    TEST_F (UpdateCheckTest, OfferFollowsTheDeviceVersionAgainstTheNewestRelease)
    {
        // Each case is one device version against the newest release, 4.6. An equal version means
        // "Up to date", an older one and "4.6-beta" get "Upgrade", and the newer 4.7 gets a
        // downgrade button that names 4.6.
        struct Case { const char* device; juce::String title, message; juce::StringArray buttons; };
        const Case cases[] = {
            { "4.6", "Up to date", "Your Ostrel II already has the latest firmware.\n\nCurrent firmware version: FW 4.6",
              { "See Changelog", "Close" } },
            { "4.5", "New firmware available", "The current firmware of your Ostrel II is FW 4.5\n\nNew firmware available: FW 4.6",
              { "Upgrade", "See Changelog", "Close" } },
            { "4.6-beta", "New firmware available", "The current firmware of your Ostrel II is FW 4.6-beta\n\nNew firmware available: FW 4.6",
              { "Upgrade", "See Changelog", "Close" } },
            { "4.7", "Older firmware available",
              "Your Ostrel II is currently on FW 4.7. The latest public FW is 4.6.\n\nDo you want to downgrade your device to FW 4.6?" + downgradeWarning,
              { "DOWNGRADE to FW 4.6", "See Changelog", "Close" } },
        };
        // Two releases are published, and every offer names 4.6, so the device is compared with
        // the newest release, not with the first one published.
        publish (ostrel2, "4.5");
        publish (ostrel2, "4.6");

        for (const auto& c : cases)
        {
            SCOPED_TRACE (c.device);
            // A fresh device for each case; devices.back() below refers to it.
            plugInNormal (ostrel2, code (c.device));
            openWindow();
            clickCheckForUpdates();
            expectDialog (c.title, c.message, Icon::InfoIcon, c.buttons);
            press (c.title, "Close");
            // Closing leaves no dialog behind, and the check can be run again at once.
            EXPECT_TRUE (settledDialogs().empty());

            // "See Changelog" opens the changelog and starts nothing.
            clickCheckForUpdates();
            // The same offer must come back on a second check.
            ASSERT_TRUE (GuiTest::waitForDialog (c.title).has_value());
            press (c.title, "See Changelog");
            EXPECT_TRUE (browser().waitForLink (changelog));
            EXPECT_TRUE (settledDialogs().empty());
            // The device keeps its version: "See Changelog" started no update.
            EXPECT_EQ (devices.back()->firmwareCode(), code (c.device));

            // Release versions only.
            for (const auto& request : service.requests())
                EXPECT_EQ (request.query, "deviceid=16");

            // The window, the browser record and the service's request log are cleared, so the
            // next case sees only its own window, links and requests.
            GuiTest::onMessageThread ([] { HostedTool::get().closeWindow(); });
            browser().clear();
            service.clearRequests();
            startOver();
        }
    }

    // A program the tool starts (here the browser opener behind "See Changelog") begins with the
    // default handling of the signals the tool handles for itself, and none of them blocked: an
    // ignored or blocked signal would stay so in it and in everything it starts, a broken pipe
    // (SIGPIPE) among them.
    TEST_F (UpdateCheckTest, ProgramTheToolStartsIgnoresOrBlocksNoSignalTheToolHandles)
    {
        publish (ostrel2, "4.6");
        plugInNormal (ostrel2, code ("4.6"));
        // Cleared before the window opens, so the only launch recorded is the one for the
        // changelog.
        browser().clear();
        openWindow();
        clickCheckForUpdates();
        ASSERT_TRUE (GuiTest::waitForDialog ("Up to date").has_value());
        press ("Up to date", "See Changelog");
        // The signal check below needs a recorded launch, so a missing link ends the test here.
        ASSERT_TRUE (browser().waitForLink (changelog));

        EXPECT_TRUE (browser().startedWithTheToolsSignalsAtTheirDefault());
        browser().clear();
    }

    TEST_F (UpdateCheckTest, UpgradeInstallsTheNewestReleaseAndReportsSuccess)
    {
        auto& device = plugInNormal (ostrel2, code ("4.5"));
        // Releases 4.4 and 4.6 sit on either side of the device's 4.5. The success text and
        // firmware code both name 4.6, so "Upgrade" installs the newest release, not just any
        // other one.
        publish (ostrel2, "4.4");
        publish (ostrel2, "4.6");
        openWindow();

        clickCheckForUpdates();
        ASSERT_TRUE (GuiTest::waitForDialog ("New firmware available").has_value());
        press ("New firmware available", "Upgrade");
        expectUpdateRuns();

        expectDialog ("Firmware update successful", "Your Ostrel II has been successfully updated to FW 4.6.", Icon::InfoIcon, { "Close" });
        EXPECT_EQ (device.firmwareCode(), code ("4.6"));
    }

    TEST_F (UpdateCheckTest, DowngradeButtonInstallsTheOlderRelease)
    {
        // With the device at 4.7 and only 4.6 published, the offer is a downgrade, and its button
        // carries the target version.
        auto& device = plugInNormal (tactorel, code ("4.7"));
        publish (tactorel, "4.6");
        openWindow();

        clickCheckForUpdates();
        ASSERT_TRUE (GuiTest::waitForDialog ("Older firmware available").has_value());
        press ("Older firmware available", "DOWNGRADE to FW 4.6");
        expectUpdateRuns();

        expectDialog ("Firmware update successful", "Your Tactorel has been successfully updated to FW 4.6.", Icon::InfoIcon, { "Close" });
        EXPECT_EQ (device.firmwareCode(), code ("4.6"));
    }

    TEST_F (UpdateCheckTest, OfferAnswersOnlyReturnAndEscapeFromTheKeyboard)
    {
        auto& device = plugInNormal (ostrel2, code ("4.5"));
        publish (ostrel2, "4.6");
        openWindow();

        // The first letters of its buttons start nothing; Escape is "Close".
        clickCheckForUpdates();
        ASSERT_TRUE (GuiTest::waitForDialog ("New firmware available").has_value());
        // "u", "s" and "c" are the first letters of "Upgrade", "See Changelog" and "Close"; none
        // of them may act as that button.
        ASSERT_TRUE (GuiTest::typeInDialog ("New firmware available", { "u", "s", "c" }));
        const auto shown = settledDialogs();
        ASSERT_EQ (shown.size(), 1u) << "a letter started something";
        EXPECT_EQ (shown[0].title, "New firmware available");
        // No link was opened, so "s" did not act as "See Changelog".
        EXPECT_TRUE (browser().openedLinks().isEmpty());
        ASSERT_TRUE (GuiTest::typeInDialog ("New firmware available", { "Escape" }));
        EXPECT_TRUE (settledDialogs().empty());
        EXPECT_EQ (device.firmwareCode(), code ("4.5"));

        // Return is "Upgrade".
        clickCheckForUpdates();
        ASSERT_TRUE (GuiTest::waitForDialog ("New firmware available").has_value());
        ASSERT_TRUE (GuiTest::typeInDialog ("New firmware available", { "Return" }));
        expectUpdateRuns();
        expectDialog ("Firmware update successful", "Your Ostrel II has been successfully updated to FW 4.6.", Icon::InfoIcon, { "Close" });
        EXPECT_EQ (device.firmwareCode(), code ("4.6"));
    }

    TEST_F (UpdateCheckTest, FailedUpdateShowsTheEngineText)
    {
        auto& device = plugInNormal (ostrel2, code ("4.5"));
        const auto file = publish (ostrel2, "4.6");
        // The list still offers 4.6, but the download of 4.6 returns the file with its page data
        // changed.
        service.setReply (Testing::FirmwareService::firmwarePath (ostrel2, "4.6"),
                          Testing::damaged (file, Testing::FirmwareDamage::pageDataChanged));
        openWindow();

        clickCheckForUpdates();
        ASSERT_TRUE (GuiTest::waitForDialog ("New firmware available").has_value());
        press ("New firmware available", "Upgrade");
        // The progress window comes and goes even though the update fails.
        expectUpdateRuns();

        expectDialog ("Firmware update failed",
                      "The update of your Ostrel II to FW 4.6 failed, please try again or contact support.\n\n"
                      "Error: The downloaded firmware '4.6' seems to be invalid, please try again and contact support",
                      Icon::WarningIcon, { "Close" });
        // After the failure the device still reports FW 4.5.
        EXPECT_EQ (device.firmwareCode(), code ("4.5"));
    }

    TEST_F (UpdateCheckTest, DeviceWithoutValidFirmwareGetsTheNewestAtOnce)
    {
        // In its bootloader now, it comes back with its USB-MIDI ports once programmed.
        auto& device = plugIn (setupFor (ostrel2, 0xFFFF, DeviceMode::bootloader), Reach::usbAndMidi);
        publish (ostrel2, "4.6");
        openWindow();

        clickCheckForUpdates();
        // No offer: the progress window is the first thing the user sees.
        expectUpdateStartsUnasked();

        // The success text names the model and 4.6, even though the device was found in its
        // bootloader.
        expectDialog ("Firmware update successful", "Your Ostrel II has been successfully updated to FW 4.6.", Icon::InfoIcon, { "Close" });
        EXPECT_EQ (device.firmwareCode(), code ("4.6"));
    }

    TEST_F (UpdateCheckTest, ListFailureWarnsWithTheEngineTextAndOffersTheOfflineRoute)
    {
        plugInNormal (ostrel2, code ("4.5"));
        // A list reply with no entries. The warning shows the engine's "no firmware available"
        // text and offers the offline route.
        service.setListReply (ostrel2, "FWLIST:");
        openWindow();

        clickCheckForUpdates();
        expectDialog ("Failed to download firmware list",
                      "The list of available firmwares for your device could not be retrieved:\n\n"
                      "There seems to be no firmware available for your device Ostrel II - please contact support",
                      Icon::WarningIcon, { "Update offline", "Close" });
        // "Close" ends it with nothing left on screen.
        press ("Failed to download firmware list", "Close");
        EXPECT_TRUE (settledDialogs().empty());
    }
}
