// Whole firmware updates through the engine facade against the simulated device and the local
// firmware service: what ends up on the device, what the progress window showed, the usage report,
// and the ways an update ends without success.
#include "tests/engine/UpdateTestSupport.h"

#include "engine/Settings.h"

#include <cstdlib>

namespace Brevalt::EngineTests
{
    namespace
    {
        using Sim::CommandFault;
        using Sim::CommandFaultRule;

        // Decodes one form-encoded name or value.
        juce::String formDecoded (const juce::String& text)
        {
            return juce::URL::removeEscapeChars (text.replaceCharacter ('+', ' '));
        }

        std::vector<std::pair<juce::String, juce::String>> formFields (const std::string& body)
        {
            std::vector<std::pair<juce::String, juce::String>> fields;
            for (const auto& pair : juce::StringArray::fromTokens (juce::String (body), "&", ""))
                fields.emplace_back (formDecoded (pair.upToFirstOccurrenceOf ("=", false, false)),
                                     formDecoded (pair.fromFirstOccurrenceOf ("=", false, false)));
            return fields;
        }

        // Sets the locale variables for one test and puts the previous ones back.
        class ScopedLocale
        {
        public:
            ScopedLocale (const char* lang, const char* language)
            {
                for (const auto* name : names)
                {
                    const auto* value = std::getenv (name);
                    saved.emplace_back (name, value != nullptr ? std::optional<std::string> (value) : std::nullopt);
                    unsetenv (name);
                }
                setenv ("LANG", lang, 1);
                setenv ("LANGUAGE", language, 1);
            }

            ~ScopedLocale()
            {
                for (const auto& [name, value] : saved)
                {
                    if (value)
                        setenv (name, value->c_str(), 1);
                    else
                        unsetenv (name);
                }
            }

        private:
            static constexpr const char* names[] = { "LC_ALL", "LC_MESSAGES", "LANG", "LANGUAGE" };
            std::vector<std::pair<const char*, std::optional<std::string>>> saved;
        };

        void expectNear (const std::vector<double>& actual, const std::vector<double>& expected)
        {
            ASSERT_EQ (actual.size(), expected.size());
            for (size_t i = 0; i < expected.size(); ++i)
                EXPECT_NEAR (actual[i], expected[i], 1e-9) << "progress value " << i;
        }

        // 0, 0.05, 0.1, the two values of each page, 0.9 for each empty page, 1.0.
        std::vector<double> programmingProgress (int pages, int emptyPages)
        {
            std::vector<double> values { 0.0, 0.05, 0.1 };
            const double d = (0.75 / pages) * 0.5;
            for (int k = 0; k < pages; ++k)
            {
                values.push_back (0.1 + (2 * k + 1) * d);
                values.push_back (0.1 + (2 * k + 2) * d);
            }
            values.insert (values.end(), size_t (emptyPages), 0.9);
            values.push_back (1.0);
            return values;
        }

        std::vector<double> verificationProgress (int pages)
        {
            std::vector<double> values;
            for (int k = 1; k <= pages; ++k)
                values.push_back (0.1 + k * 0.9 / pages);
            values.push_back (1.0);
            return values;
        }
    }

    class FirmwareUpdateTest : public UpdateTest {};

    TEST_F (FirmwareUpdateTest, OnlineUpdateInstallsTheChosenReleaseAndReportsIt)
    {
        // LANG gives the region and language that the report should carry as DE and de. The first
        // entry of LANGUAGE gives the display language fr.
        const ScopedLocale german { "de_DE.UTF-8", "fr_CH:de" };
        publish (ostrel2, "4.5", 4, 6);
        // Two releases are published so the list holds two entries, newest first. 4.6 covers pages
        // 4 through 9.
        const auto target = publish (ostrel2, "4.6", 4, 9);
        // The device starts with firmware code 0x0205, which the usage report below names as
        // version 4.5.
        auto& device = plugInNormal (ostrel2, 0x0205);
        makeEngine();

        ASSERT_EQ (detectAndList(), juce::StringArray ({ "4.6", "4.5" }));
        const auto outcome = updateTo ("4.6");

        EXPECT_TRUE (outcome.success) << outcome.errorText;
        EXPECT_EQ (outcome.errorText, "");
        ASSERT_TRUE (device.waitForMode (DeviceMode::normal));
        expectDeviceHolds (device, target);
        EXPECT_EQ (device.initialisationVector(), target.iv());

        EXPECT_EQ (statusTexts(), juce::StringArray ({ "Connecting to download service...", "Downloading firmware 4.6...",
                                                       "Verifying firmware 4.6...", "Updating device firmware to 4.6...",
                                                       "Waiting for device to restart..." }));
        // Entering the bootloader from normal firmware shows 0 up to 0.08, then 0.1 when it answers.
        auto verifying = progressDuring ("Verifying firmware");
        // Values from entering the bootloader vary with timing, so only the last eight are
        // compared: the 0.1 of the bootloader's answer followed by seven verification values.
        ASSERT_GE (verifying.size(), 8u);
        EXPECT_EQ (verifying.front(), 0.0);
        const std::vector<double> afterEntry (verifying.end() - 8, verifying.end());
        auto expectedVerify = verificationProgress (6);
        expectedVerify.insert (expectedVerify.begin(), 0.1);
        expectNear (afterEntry, expectedVerify);
        // Version 4.6 is checked against pages up to 47. Pages 4 to 9 come from the file, which
        // leaves 48 - 4 - 6 = 38 empty pages that each report 0.9.
        expectNear (progressDuring ("Updating device firmware"), programmingProgress (6, 48 - 4 - 6));
        const auto restarting = progressDuring ("Waiting for device");
        ASSERT_GE (restarting.size(), 3u);
        EXPECT_EQ (restarting.front(), 0.0);
        EXPECT_EQ (restarting[1], 0.1);
        EXPECT_EQ (restarting.back(), 1.0);

        const auto reports = usageReports();
        ASSERT_EQ (reports.size(), 1u);
        EXPECT_EQ (reports[0].method, "POST");
        const auto contentType = reports[0].headers.find ("Content-Type");
        ASSERT_NE (contentType, reports[0].headers.end());
        EXPECT_EQ (contentType->second, "application/x-www-form-urlencoded");

        // The expected application name and version come from the running test application, not
        // from fixed strings.
        auto* app = juce::JUCEApplicationBase::getInstance();
        ASSERT_NE (app, nullptr);
        // The whole field list is compared in order, so the report must send exactly these fields
        // in exactly this sequence.
        const std::vector<std::pair<juce::String, juce::String>> expected {
            { Settings::usageReportAccessName(), Settings::usageReportAccessValue() },
            { "device_id", "16" },
            { "device_name", "Ostrel II" },
            { "fw_version_from", "4.5" },
            { "fw_version_to", "4.6" },
            { "os_type", "Linux" },
            { "os_version", juce::SystemStats::getOperatingSystemName() },
            { "app_name", app->getApplicationName() },
            { "app_version", app->getApplicationVersion() },
            { "user_region", "DE" },
            { "user_language", "de" },
            { "display_language", "fr" },
        };
        EXPECT_EQ (formFields (reports[0].body), expected);
    }

    TEST_F (FirmwareUpdateTest, OfflineUpdateInstallsTheFileOverMidiOnlyFirmware)
    {
        // A fresh folder name for each run. It is deleted right after the update and before the
        // assertions, so a failing check does not leave it behind.
        const auto folder = juce::File::getSpecialLocation (juce::File::tempDirectory).getNonexistentChildFile ("brevalt-offline", "");
        ASSERT_TRUE (folder.createDirectory());
        // The middle page word carries the high flag bit. expectDeviceHolds masks that bit off and
        // so expects the data at page 6.
        const auto target = Testing::FirmwareFileBuilder (tactorel, "3.2").withPage (4).withPage (0x80000006u).withPage (9);
        const auto file = target.writeInto (folder);

        // Older firmware without the USB vendor interface: the request to enter the bootloader goes
        // over MIDI, the bootloader is on USB as always.
        auto setup = setupFor (tactorel, 0x0181, DeviceMode::normal);
        // The normal-mode layout keeps the USB ids of entry 1 in the supported list, but the
        // device offers only MIDI there.
        const auto ids = Settings::supportedUsbDevices()[1];
        setup.normalLayout = Sim::midiOnlyUsbLayout (ids.vendorId, ids.productId);
        auto& device = plugIn (setup, Reach::usbAndMidi);
        makeEngine();
        const auto info = GuiTest::onMessageThreadGet ([&] { return engine->getDeviceInfo(); });
        ASSERT_EQ (info.model, tactorel);

        const auto outcome = updateFromFile (file);
        folder.deleteRecursively();

        EXPECT_TRUE (outcome.success) << outcome.errorText;
        ASSERT_TRUE (device.waitForMode (DeviceMode::normal));
        expectDeviceHolds (device, target);
        // The page word goes to the device as the file stores it, flag bit included.
        EXPECT_EQ (device.programmedPageWords(), (std::vector<std::uint32_t> { 4, 0x80000006u, 9 }));
        EXPECT_EQ (statusTexts()[0], "Loading firmware file " + file.getFileName() + "...");
        const auto requests = midi.requests (device);
        // Exactly one request to enter the bootloader is sent over MIDI; a retry would show up as
        // a second entry.
        EXPECT_EQ (std::count (requests.begin(), requests.end(), MidiRequest::enterBootloader), 1);

        const auto reports = usageReports();
        ASSERT_EQ (reports.size(), 1u);
        const auto fields = formFields (reports[0].body);
        // Fields are in the order checked in the online test: index 1 is device_id, index 2
        // device_name, and indexes 3 and 4 the old and new versions.
        ASSERT_EQ (fields.size(), 12u);
        EXPECT_EQ (fields[1].second, "1");
        EXPECT_EQ (fields[2].second, "Tactorel");
        EXPECT_EQ (fields[3].second, "3.1");
        EXPECT_EQ (fields[4].second, "3.2");
    }
}

namespace Brevalt::EngineTests
{
    namespace
    {
        const juce::String invalidVersionText = "This firmware version is invalid, please select a valid version";

        // Returns true if any command with this code arrived while the device was in normal mode.
        // Commands received in bootloader mode are ignored.
        bool receivedNormalCommand (const SimulatedDevice& device, std::uint8_t code)
        {
            for (const auto& [mode, received] : device.receivedCommands())
                if (mode == DeviceMode::normal && received == code)
                    return true;
            return false;
        }
    }

    TEST_F (FirmwareUpdateTest, DeviceFoundInItsBootloaderIsUpdatedWithoutBeingAskedToEnterIt)
    {
        const auto target = publish (ostrel2, "4.6", 4, 5);
        // The device starts in bootloader mode, so the update must never send command 0x31 to
        // normal firmware.
        auto& device = plugIn (setupFor (ostrel2, 0x0205, DeviceMode::bootloader), Reach::usbAndMidi);
        makeEngine();
        ASSERT_EQ (detectAndList(), juce::StringArray ({ "4.6" }));

        const auto outcome = updateTo ("4.6");
        EXPECT_TRUE (outcome.success) << outcome.errorText;
        expectDeviceHolds (device, target);
        EXPECT_FALSE (receivedNormalCommand (device, 0x31));
        // The progress stays at 0 until the first page is verified.
        expectNear (progressDuring ("Verifying firmware"), { 0.0, 0.1 + 0.45, 1.0, 1.0 });
    }

    TEST_F (FirmwareUpdateTest, DeviceWithoutValidFirmwareGetsTheNewestRelease)
    {
        const auto target = publish (tactorel, "3.3", 4, 7);
        // Firmware code 0xFFFF makes the engine report the firmware as invalid, and the usage
        // report calls it "Invalid firmware".
        auto& device = plugIn (setupFor (tactorel, 0xFFFF, DeviceMode::bootloader), Reach::usbAndMidi);
        makeEngine();
        const auto info = GuiTest::onMessageThreadGet ([&] { return engine->getDeviceInfo(); });
        EXPECT_TRUE (info.inBootloader);
        EXPECT_FALSE (info.firmware.isValid());
        ASSERT_EQ (detectAndList(), juce::StringArray ({ "3.3" }));

        const auto outcome = updateTo ("3.3");
        EXPECT_TRUE (outcome.success) << outcome.errorText;
        ASSERT_TRUE (device.waitForMode (DeviceMode::normal));
        expectDeviceHolds (device, target);
        const auto reports = usageReports();
        ASSERT_EQ (reports.size(), 1u);
        // Index 3 is fw_version_from in the report's field order.
        EXPECT_EQ (formFields (reports[0].body)[3], std::make_pair (juce::String ("fw_version_from"), juce::String ("Invalid firmware")));
    }

    TEST_F (FirmwareUpdateTest, StopRequestEndsTheUpdateWithoutNewTextAndRestartsTheBootloader)
    {
        publish (ostrel2, "4.6", 4, 9);
        auto& device = plugInNormal (ostrel2, 0x0205);
        makeEngine();
        ASSERT_EQ (detectAndList(), juce::StringArray ({ "4.6" }));

        // Once the first page is programmed, as the framework does when the window goes away.
        bool programming = false;
        // With six pages, the first programming value after 0.05 and 0.1 is 0.1625, the first
        // above 0.15. So the stop lands after page 4 and before page 5. lastError is set first so
        // the outcome carries it, and the threadShouldExit check stops later events from
        // signalling again.
        onWindowEvent = [&] (const WindowEvent& event) {
            if (event.status)
                programming = event.status->startsWith ("Updating device firmware");
            else if (programming && event.progress > 0.15 && ! engine->getUpgrader().threadShouldExit())
            {
                engine->getUpgrader().lastError = "the text before the stop";
                engine->getUpgrader().signalThreadShouldExit();
            }
        };
        const auto outcome = updateTo ("4.6");

        EXPECT_FALSE (outcome.success);
        EXPECT_EQ (outcome.errorText, "the text before the stop");
        // No restart status appears: the stop ends the update without showing any new text.
        EXPECT_FALSE (statusTexts().contains ("Waiting for device to restart..."));
        EXPECT_EQ (device.programmedPageWords(), (std::vector<std::uint32_t> { 4 }));
        EXPECT_EQ (bootloaderCommands (device).back(), 0x01);
        // The device is left in its bootloader with code 0xFFFF, and a stopped update sends no
        // usage report.
        EXPECT_EQ (device.firmwareCode(), 0xFFFF);
        EXPECT_TRUE (usageReports().empty());
    }

    TEST_F (FirmwareUpdateTest, DeviceThatDoesNotComeBackFailsAfterTheReport)
    {
        // Its normal firmware has no MIDI ports the tool could find again.
        const auto target = publish (ostrel2, "4.6", 4, 5);
        // Reach::usbOnly leaves the device without MIDI after it restarts, so the wait to find it
        // again runs out.
        auto& device = plugInNormal (ostrel2, 0x0205, Reach::usbOnly);
        makeEngine();
        ASSERT_EQ (detectAndList(), juce::StringArray ({ "4.6" }));

        const auto outcome = updateTo ("4.6");
        EXPECT_FALSE (outcome.success);
        EXPECT_EQ (outcome.errorText, "Update was successful, but failed to reconnect to the device after restarting");
        expectDeviceHolds (device, target);
        // The usage report is sent before the reconnect fails.
        EXPECT_EQ (usageReports().size(), 1u);
        const auto restarting = progressDuring ("Waiting for device");
        // The wait yields 31 values. The last is 0.1 + 0.89 * 29 / 30, about 0.9603, so the bar
        // never reaches 1.0.
        ASSERT_EQ (restarting.size(), 31u);
        EXPECT_NEAR (restarting.back(), 0.1 + 0.89 * 29 / 30, 1e-9);
    }

    TEST_F (FirmwareUpdateTest, DeviceThatComesBackWithAnotherVersionFails)
    {
        publish (ostrel2, "4.6", 4, 5);
        auto& device = plugInNormal (ostrel2, 0x0205);
        makeEngine();
        ASSERT_EQ (detectAndList(), juce::StringArray ({ "4.6" }));

        // Whenever the device comes back to normal mode it reports code 0x0207, so the version
        // check after the restart fails even though flashing completed.
        const auto observer = device.addModeObserver ([&] (DeviceMode, DeviceMode now) {
            if (now == DeviceMode::normal)
                device.setFirmwareCode (0x0207);
        });
        const auto outcome = updateTo ("4.6");
        // Removed once the update has ended, so later mode changes no longer alter the firmware
        // code.
        device.removeModeObserver (observer);

        EXPECT_FALSE (outcome.success);
        EXPECT_EQ (outcome.errorText, "Update was successful, but the device did not restart with the correct firmware version");
        EXPECT_EQ (usageReports().size(), 1u);
    }

    TEST_F (FirmwareUpdateTest, ChangedListNeverInstallsAVersionTheUserDidNotChoose)
    {
        const auto offered = publish (ostrel2, "4.6", 4, 5);
        auto& device = plugInNormal (ostrel2, 0x0205);
        makeEngine();
        ASSERT_EQ (detectAndList(), juce::StringArray ({ "4.6" }));

        // A newer release appears between the offer and the update: index 0 is now 4.7.
        publish (ostrel2, "4.7", 4, 6);
        // Cleared so the count below covers only this update attempt.
        service.clearRequests();
        auto outcome = updateTo ("4.6");
        EXPECT_FALSE (outcome.success);
        EXPECT_EQ (outcome.errorText, invalidVersionText);
        EXPECT_TRUE (bootloaderCommands (device).empty());
        EXPECT_EQ (device.firmwareCode(), 0x0205);
        ASSERT_EQ (service.requests().size(), 1u) << "only the list may be fetched";

        // A version the list never had.
        ASSERT_EQ (detectAndList(), juce::StringArray ({ "4.7", "4.6" }));
        outcome = updateTo ("4.9");
        EXPECT_EQ (outcome.errorText, invalidVersionText);

        // An older release added at the end leaves the chosen entry where it was.
        ASSERT_EQ (detectAndList(), juce::StringArray ({ "4.7", "4.6" }));
        // Published after listing, so the engine's list is stale. 4.6 is still at index 1 on the
        // service, so the update goes ahead.
        publish (ostrel2, "4.4", 4, 5);
        outcome = updateTo ("4.6");
        EXPECT_TRUE (outcome.success) << outcome.errorText;
        expectDeviceHolds (device, offered);
    }
}

namespace Brevalt::EngineTests
{
    // Writes firmware files into a temporary folder. The folder is created in SetUp after the base
    // setup and deleted in TearDown after the base teardown.
    class FirmwarePassTest : public UpdateTest
    {
    protected:
        void SetUp() override
        {
            UpdateTest::SetUp();
            ASSERT_TRUE (folder.createDirectory());
        }

        void TearDown() override
        {
            UpdateTest::TearDown();
            folder.deleteRecursively();
        }

        // The name is chosen when each test's fixture object is constructed, so every test gets
        // its own folder.
        const juce::File folder = juce::File::getSpecialLocation (juce::File::tempDirectory).getNonexistentChildFile ("brevalt-passes", "");
    };

    TEST_F (FirmwarePassTest, PageWithOneCrcMismatchWhileProgrammingIsSentAgainAndTheUpdateGoesOn)
    {
        const auto onePage = Testing::FirmwareFileBuilder (ostrel2, "3.9").withPage (4);
        auto& device = plugIn (setupFor (ostrel2, 0x0188, DeviceMode::bootloader), Reach::usbAndMidi);
        makeEngine();
        ASSERT_EQ (GuiTest::onMessageThreadGet ([&] { return engine->getDeviceInfo(); }).model, ostrel2);
        Sim::FaultPlan plan;
        // The fault plan makes one page check mismatch while programming, so the engine must send
        // that page again.
        plan.crcMismatches = { Sim::CrcMismatchRule { 0, 1, true } };
        device.setFaultPlan (plan);

        const auto outcome = updateFromFile (onePage.writeInto (folder));
        EXPECT_TRUE (outcome.success) << outcome.errorText;
        expectDeviceHolds (device, onePage);
        const auto commands = bootloaderCommands (device);
        EXPECT_EQ (std::count (commands.begin(), commands.end(), 0x30), 3) << "one check verifying, two programming";
        EXPECT_EQ (std::count (commands.begin(), commands.end(), 0x37), 1);
        // The repetition does not show: one page gives 0.475 after its check and 0.85 once programmed.
        expectNear (progressDuring ("Verifying firmware"), { 0.0, 1.0, 1.0 });
        // The count of empty pages is 32 - 5 = 27, which is pages 4 through 31 minus page 4
        // itself. The repeated page adds no extra progress values.
        expectNear (progressDuring ("Updating device firmware"), programmingProgress (1, 32 - 5));
    }

    TEST_F (FirmwarePassTest, FileWithoutPagesIsRefusedBeforeAnythingIsErased)
    {
        const auto noPages = Testing::FirmwareFileBuilder (ostrel2, "3.9");
        auto& device = plugIn (setupFor (ostrel2, 0x0188, DeviceMode::bootloader), Reach::usbAndMidi);
        // An existing page with 256 words of 7. If anything were erased or written, flashPages
        // would no longer hold just this one page.
        device.setFlashPage (4, std::vector<std::uint32_t> (256, 7));
        makeEngine();
        ASSERT_EQ (GuiTest::onMessageThreadGet ([&] { return engine->getDeviceInfo(); }).model, ostrel2);

        const auto file = noPages.writeInto (folder);
        const auto outcome = updateFromFile (file);
        EXPECT_FALSE (outcome.success);
        EXPECT_EQ (outcome.errorText, "The firmware file '" + file.getFileName() + "' seems to be invalid, please try again and contact support");
        const auto commands = bootloaderCommands (device);
        // Neither command 0x21 nor 0x20 reaches the bootloader, and the firmware code stays as it
        // was.
        EXPECT_EQ (std::count (commands.begin(), commands.end(), 0x21), 0);
        EXPECT_EQ (std::count (commands.begin(), commands.end(), 0x20), 0);
        EXPECT_EQ (device.firmwareCode(), 0x0188);
        EXPECT_EQ (device.flashPages().size(), 1u);
    }
}
