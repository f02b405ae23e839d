// Updating from a firmware file: the offline route after a list failure (copy or open the link,
// then load the file) and "Load offline firmware" in the button's menu, with each check of the
// chosen file, the confirmation and the update.
#include "tests/ui/UiTestSupport.h"

namespace UiTests
{
    namespace
    {
        // Turns a version string such as "4.5" into the numeric code that the simulated device is
        // plugged in with and that firmwareCode() is compared against.
        std::uint16_t code (const juce::String& version) { return Testing::versionCodeOf (version); }
        // The page that "See Changelog" must hand to the browser, checked at the end of the
        // confirmation test.
        const juce::String changelog = website + "pages/ostrel-firmware-changelog";
    }

    // The fixture adds the offline-route helpers on top of UiTest: writing firmware files into the
    // test folder, the expected download link, and the dialog checks shared by several tests.
    class OfflineUpdateTest : public UiTest
    {
    protected:
        juce::File writeFile (int model, const juce::String& version)
        {
            return Testing::FirmwareFileBuilder (model, version).withPages (4, 8).writeInto (folder);
        }

        // The link that the download dialog shows and that "Copy URL" and "Open Browser" must
        // deliver: the service's base URL with a device and download query.
        juce::String downloadLink() const { return service.baseUrl() + "?deviceid=16&downloadlatest=1"; }

        // Check for updates with the list failing, then "Update offline".
        void reachOfflineDownload()
        {
            // This list reply makes the check fail, which brings up the "Failed to download
            // firmware list" dialog awaited below.
            service.setListReply (ostrel2, "FWLIST:");
            clickCheckForUpdates();
            // ASSERT ends the helper early if the failure dialog never appears, so the presses
            // below never target a missing dialog.
            ASSERT_TRUE (GuiTest::waitForDialog ("Failed to download firmware list").has_value());
            press ("Failed to download firmware list", "Update offline");
            // The text is matched exactly, wording included, and names downloadLink(), so a change
            // to the link shows up here too.
            expectDialog ("Offline Update - Download",
                          "You can perform an offline update by download the firmware file yourself, and then loading it in this tool.\n\n"
                          "For a Ostrel II, you can download it from " + downloadLink() + "\n\n",
                          Icon::InfoIcon, { "Copy URL", "Open Browser", "Cancel" });
        }

        // Checks the second offline dialog; only its first line differs, depending on whether the
        // link was copied or opened.
        void expectPerformUpdate (const juce::String& firstLine)
        {
            expectDialog ("Offline Update - Perform update",
                          firstLine + "\n\nOnce you have the firmware file (*.fw), you can load it here\n\n",
                          Icon::InfoIcon, { "Load *.fw file to update Ostrel II", "Cancel" });
        }

        // "Load offline firmware" from the menu, then this file in the file dialog.
        void loadFromMenu (const juce::File& file)
        {
            openFileDialogFromMenu();
            pickInFileDialog (file);
        }
    };

    // Walks the whole copy route: download dialog, clipboard, file dialog, confirmation, update
    // and result, on a device at 4.5.
    TEST_F (OfflineUpdateTest, CopyUrlPutsTheLinkOnTheClipboardAndTheLoadedFileIsInstalled)
    {
        auto& device = plugInNormal (ostrel2, code ("4.5"));
        openWindow();
        reachOfflineDownload();

        press ("Offline Update - Download", "Copy URL");
        expectPerformUpdate ("URL copied to clipboard.");
        EXPECT_EQ (clipboardText(), downloadLink());

        // Records how many file dialogs have launched, so that waitForLaunch(dialogsBefore + 1)
        // waits for exactly the one this press opens.
        const auto dialogsBefore = fileDialogs().launches().size();
        press ("Offline Update - Perform update", "Load *.fw file to update Ostrel II");
        ASSERT_TRUE (fileDialogs().waitForLaunch (dialogsBefore + 1));
        pickInFileDialog (writeFile (ostrel2, "4.6"));

        // The file (4.6) is newer than the device (4.5), so the first button reads "Upgrade to FW
        // 4.6".
        expectDialog ("Loading offline firmware",
                      "Your Ostrel II is currently on FW 4.5. This file is FW 4.6.\n\nAre you sure you want to load this firmware?",
                      Icon::InfoIcon, { "Upgrade to FW 4.6", "See Changelog", "Close" });
        press ("Loading offline firmware", "Upgrade to FW 4.6");
        expectUpdateRuns();

        expectDialog ("Firmware update successful", "Your Ostrel II has been successfully updated to FW 4.6.", Icon::InfoIcon, { "Close" });
        // Besides the result dialog, the simulated device must now report the file's version.
        EXPECT_EQ (device.firmwareCode(), code ("4.6"));
    }

    TEST_F (OfflineUpdateTest, OpenBrowserHandsTheLinkToTheBrowserAndCancelsQuietly)
    {
        plugInNormal (ostrel2, code ("4.5"));
        openWindow();
        reachOfflineDownload();

        const auto dialogsBefore = fileDialogs().launches().size();
        press ("Offline Update - Download", "Open Browser");
        expectPerformUpdate ("Browser opened.");
        EXPECT_TRUE (browser().waitForLink (downloadLink()));

        press ("Offline Update - Perform update", "Cancel");
        // Cancel in the perform-update dialog leaves no dialog and, per the next check, launches
        // no file dialog.
        EXPECT_TRUE (settledDialogs().empty());
        EXPECT_EQ (fileDialogs().launches().size(), dialogsBefore);

        // "Cancel" in the first offline dialog does nothing either.
        reachOfflineDownload();
        press ("Offline Update - Download", "Cancel");
        EXPECT_TRUE (settledDialogs().empty());
        // Only the earlier "Open Browser" opened a link; the second route's Cancel opened none.
        EXPECT_EQ (browser().openedLinks().size(), 1);
    }

    TEST_F (OfflineUpdateTest, EachRefusedFileGetsItsWarningAndNothingStarts)
    {
        auto& device = plugInNormal (ostrel2, code ("4.5"));
        openWindow();

        const auto good = writeFile (ostrel2, "4.6");
        // Same content with an upper-case ".FW" extension; the case expects "Invalid file", so the
        // extension check tells letter case apart.
        const auto capitals = folder.getChildFile (good.getFileNameWithoutExtension() + ".FW");
        good.copyFileTo (capitals);
        // A directory whose name ends in .fw is refused as not found or unreadable, the same as a
        // path that does not exist.
        const auto directory = folder.getChildFile (good.getFileNameWithoutExtension() + "-dir.fw");
        directory.createDirectory();
        // An empty file whose name follows the <device>-<version>-<hash> pattern; this case
        // expects "Invalid file name" for it.
        const auto empty = folder.getChildFile ("ostrel2-4.6-" + juce::String::repeatedString ("0", 64) + ".fw");
        empty.create();
        // Valid content under a name outside the pattern, so only the name can cause its refusal.
        const auto badName = folder.getChildFile ("firmware.fw");
        good.copyFileTo (badName);

        struct Case { juce::File file; juce::String title, message; };
        const Case cases[] = {
            { capitals, "Invalid file", "The selected file is not a valid firmware file (.fw). Please select a valid firmware file." },
            { folder.getChildFile ("missing.fw"), "File not found / failed to read",
              "The selected firmware file could not be found / failed to be read. Please select a valid firmware file." },
            { directory, "File not found / failed to read",
              "The selected firmware file could not be found / failed to be read. Please select a valid firmware file." },
            { empty, "Invalid file name",
              "The selected firmware file has an invalid file name. Please select a valid firmware file.\n\nThe file name must be in the format <device>-<version>-<hash>.fw" },
            { badName, "Invalid file name",
              "The selected firmware file has an invalid file name. Please select a valid firmware file.\n\nThe file name must be in the format <device>-<version>-<hash>.fw" },
            { writeFile (tactorel, "4.6"), "Wrong device",
              "The selected firmware file is for a different device (Tactorel) than the connected one (Ostrel II). Please select a valid firmware file." },
        };
        // Each case goes through the menu on the same open window, gets its warning, and must
        // leave no dialog behind before the next one begins.
        for (const auto& c : cases)
        {
            // Puts the file name into any failure message, so it is clear which case broke.
            SCOPED_TRACE (c.file.getFileName());
            loadFromMenu (c.file);
            expectDialog (c.title, c.message, Icon::WarningIcon, { "Close" });
            press (c.title, "Close");
            EXPECT_TRUE (settledDialogs().empty());
        }

        // A cancelled chooser does nothing.
        loadFromMenu (juce::File());
        EXPECT_TRUE (settledDialogs().empty());
        // None of the refused files or the cancel changed the device's firmware.
        EXPECT_EQ (device.firmwareCode(), code ("4.5"));
    }

    // The first button depends on how the file's version compares with the device's 4.5: equal
    // gives "Reload", lower gives "DOWNGRADE" plus a settings warning, and higher gives "Upgrade".
    TEST_F (OfflineUpdateTest, ConfirmationNamesReloadDowngradeOrUpgrade)
    {
        plugInNormal (ostrel2, code ("4.5"));
        openWindow();
        const juce::String question = "\n\nAre you sure you want to load this firmware?";

        struct Case { juce::String version, message, firstButton; };
        const Case cases[] = {
            { "4.5", "Your Ostrel II is currently on FW 4.5. This file is FW 4.5." + question, "Reload the FW 4.5" },
            { "4.4", "Your Ostrel II is currently on FW 4.5. This file is FW 4.4." + question
                         + "\n\nIMPORTANT: downgrading might mess up the device settings!", "DOWNGRADE to FW 4.4" },
            { "5.0", "Your Ostrel II is currently on FW 4.5. This file is FW 5.0." + question, "Upgrade to FW 5.0" },
        };
        for (const auto& c : cases)
        {
            SCOPED_TRACE (c.version);
            loadFromMenu (writeFile (ostrel2, c.version));
            expectDialog ("Loading offline firmware", c.message, Icon::InfoIcon, { c.firstButton, "See Changelog", "Close" });
            press ("Loading offline firmware", "Close");
            EXPECT_TRUE (settledDialogs().empty());
        }

        // "See Changelog" only opens the changelog link and leaves no dialog, so no update starts.
        loadFromMenu (writeFile (ostrel2, "5.0"));
        ASSERT_TRUE (GuiTest::waitForDialog ("Loading offline firmware").has_value());
        press ("Loading offline firmware", "See Changelog");
        EXPECT_TRUE (browser().waitForLink (changelog));
        EXPECT_TRUE (settledDialogs().empty()) << "the changelog starts no update";
    }

    // This device starts in bootloader mode, and a file it loads is installed with no confirmation
    // dialog.
    TEST_F (OfflineUpdateTest, DeviceWithoutValidFirmwareTakesTheFileAtOnceAndNamesItsVersion)
    {
        // In its bootloader now, it comes back with its USB-MIDI ports once programmed.
        auto& device = plugIn (setupFor (ostrel2, 0xFFFF, DeviceMode::bootloader), Reach::usbAndMidi);
        openWindow();

        loadFromMenu (writeFile (ostrel2, "4.6"));
        // No confirmation: the progress window is the first thing the user sees.
        expectUpdateStartsUnasked();

        // The result names the version taken from the file name.
        expectDialog ("Firmware update successful", "Your Ostrel II has been successfully updated to FW 4.6.", Icon::InfoIcon, { "Close" });
        EXPECT_EQ (device.firmwareCode(), code ("4.6"));
    }

    TEST_F (OfflineUpdateTest, DeviceWithoutValidFirmwareNamesNoVersionForAFileWithoutOne)
    {
        plugInBootloader (ostrel2, 0xFFFF);
        openWindow();
        // An earlier check left a target version behind.
        GuiTest::onMessageThread ([this] { component().targetFirmware.setFromText ("4.6"); });

        const auto renamed = folder.getChildFile ("saved.fw");
        // Moving the file to "saved.fw" removes the version from its name, so the update runs but
        // the tool has no version to name.
        writeFile (ostrel2, "4.6").moveFileTo (renamed);
        loadFromMenu (renamed);
        expectUpdateRuns();

        const auto result = GuiTest::waitForDialog ("Firmware update failed");
        ASSERT_TRUE (result.has_value());
        // The version slot reads "Invalid firmware" instead of the leftover 4.6, and the error
        // explains that the file was renamed.
        EXPECT_TRUE (result->message.startsWith ("The update of your Ostrel II to FW Invalid firmware failed")) << result->message;
        EXPECT_TRUE (result->message.endsWith ("Error: Firmware file 'saved.fw' has an invalid name - please do not rename the file after downloading it"))
            << result->message;
    }
}
