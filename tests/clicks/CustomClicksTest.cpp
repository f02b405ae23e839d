// Custom-click upload and deletion as the worker runs them, against the simulated device through
// the real libusb (umockdev) and its simulated MIDI ports.
#include "tests/engine/EngineTestSupport.h"

#include <mutex>
#include <vector>

namespace Brevalt::EngineTests
{
    namespace
    {
        constexpr const char* invalidCrcText =
            "An error occured while sending the data to the device (invalid CRC), please try again (support info: ";

        // A firmware file that is not there.
        juce::String folderlessFile()
        {
            return juce::File::getSpecialLocation (juce::File::tempDirectory)
                .getNonexistentChildFile ("brevalt-missing", ".fw").getFullPathName();
        }

        std::vector<std::uint32_t> pageRange (std::uint32_t first, std::uint32_t last)
        {
            std::vector<std::uint32_t> pages;
            for (auto p = first; p <= last; ++p)
                pages.push_back (p);
            return pages;
        }
    }

    class CustomClicksTest : public UpgraderTest
    {
    protected:
        // Which completion callback the worker called, with what.
        struct Outcome
        {
            int callback = 0;   // 1 firmware update, 2 click upload, 3 click deletion
            bool success = false;
            juce::String text;
        };

        SimulatedDevice& plugInDeviceInBootloader()
        {
            return plugIn (setupFor (ostrel2, 0x0205, DeviceMode::bootloader), Reach::usbAndMidi);
        }

        void makeUpgraderWithCallbacks()
        {
            auto recorder = [this] (int which) {
                return [this, which] (bool success, juce::String text) {
                    std::lock_guard<std::mutex> l (outcomeLock);
                    outcomes.push_back (Outcome { which, success, text });
                };
            };
            GuiTest::onMessageThread ([&] {
                upgrader = std::make_unique<FirmwareUpgrader> (recorder (1), recorder (2), recorder (3));
            });
        }

        // Detects the device as the interface does before an operation, then has the worker run
        // the custom-click request for the slot; waits for its completion callback.
        Outcome runRequest (int slot)
        {
            EXPECT_TRUE (upgrader->detectDevice (false)) << upgrader->lastError;
            upgrader->releaseDevice();
            upgrader->customClickPending = true;
            upgrader->customClickSlot = slot;
            return launch();
        }

        // Launches the worker with what it was given and waits for its completion callback, the
        // only one the launch may call.
        Outcome launch()
        {
            {
                std::lock_guard<std::mutex> l (outcomeLock);
                outcomes.clear();
            }
            GuiTest::onMessageThread ([&] { upgrader->launchThread(); });
            EXPECT_TRUE (GuiTest::waitUntil ([&] {
                std::lock_guard<std::mutex> l (outcomeLock);
                return ! outcomes.empty();
            }, 60000)) << "the worker did not end";
            // The hand-back runs on the message thread: once a message posted now has run, it has
            // called every callback it was going to.
            GuiTest::onMessageThread ([] {});

            std::lock_guard<std::mutex> l (outcomeLock);
            EXPECT_LE (outcomes.size(), 1u) << "the launch reported to more than one callback";
            return outcomes.empty() ? Outcome {} : outcomes.front();
        }

        // Page numbers the device was told to program, in order.
        static std::vector<std::uint32_t> programmedPages (const SimulatedDevice& device)
        {
            return device.programmedPageWords();
        }

        std::mutex outcomeLock;
        std::vector<Outcome> outcomes;
    };

    TEST_F (CustomClicksTest, UploadIntoSlotOneLandsInPages96To103WithSamplesInOrder)
    {
        auto& device = plugInDeviceInBootloader();
        makeUpgraderWithCallbacks();
        for (int i = 0; i < CustomClickSample::sampleCount; ++i)
            upgrader->customClick.samples[i] = (std::int16_t) i;

        const auto result = runRequest (1);

        EXPECT_EQ (result.callback, 2);
        EXPECT_TRUE (result.success) << result.text;
        EXPECT_TRUE (result.text.isEmpty());
        EXPECT_EQ (programmedPages (device), pageRange (96, 103));

        const auto flash = device.flashPages();
        ASSERT_EQ (flash.count (96), 1u);
        ASSERT_EQ (flash.count (103), 1u);
        EXPECT_EQ (flash.at (96)[0], 0x00010000u);
        EXPECT_EQ (flash.at (96)[1], 0x00030002u);
        EXPECT_EQ (flash.at (103)[255], (4095u << 16) | 4094u);

        EXPECT_TRUE (device.waitForMode (DeviceMode::normal)) << "the device was not restarted";
        EXPECT_FALSE (upgrader->customClickPending);
        EXPECT_EQ (upgrader->customClickSlot, 0);
    }

    TEST_F (CustomClicksTest, UploadIntoSlotFourProgramsPages120To127InOrder)
    {
        auto& device = plugInDeviceInBootloader();
        makeUpgraderWithCallbacks();

        const auto result = runRequest (4);

        EXPECT_TRUE (result.success) << result.text;
        EXPECT_EQ (programmedPages (device), pageRange (120, 127));
    }

    TEST_F (CustomClicksTest, CrcMismatchIsSentOnceMoreThenGivesUpOnTheSecond)
    {
        {
            auto& device = plugInDeviceInBootloader();
            makeUpgraderWithCallbacks();
            Sim::FaultPlan plan;
            plan.crcMismatches.push_back ({ 3, 1 });
            device.setFaultPlan (plan);

            const auto result = runRequest (1);
            EXPECT_TRUE (result.success) << "one mismatch is repeated: " << result.text;
            EXPECT_EQ (programmedPages (device), pageRange (96, 103));
        }
        startOver();
        {
            auto& device = plugInDeviceInBootloader();
            makeUpgraderWithCallbacks();
            Sim::FaultPlan plan;
            plan.crcMismatches.push_back ({ 3, 2 });
            device.setFaultPlan (plan);

            const auto result = runRequest (1);
            EXPECT_EQ (result.callback, 2);
            EXPECT_FALSE (result.success);
            EXPECT_TRUE (result.text.startsWith (invalidCrcText)) << result.text;
            EXPECT_TRUE (result.text.endsWith (")")) << result.text;
            EXPECT_EQ (programmedPages (device), pageRange (96, 98)) << "nothing after the failing page";
            EXPECT_FALSE (upgrader->customClickPending);
        }
    }

    TEST_F (CustomClicksTest, RestartFailureAfterTheUploadGivesTheSuccessfulButTexts)
    {
        // The restart command itself fails (time-out); or it is acknowledged but the device, which
        // has no firmware stored, comes back in its bootloader instead of its normal firmware.
        struct Case { bool restartTimesOut; std::uint16_t storedVersion; const char* text; };
        const Case cases[] = {
            { true, 0x0205, "Custom click upload was successful, but failed to restart the device" },
            { false, 0xFFFF, "Custom click upload was successful, but failed to reconnect to the device after restarting" },
        };
        for (const auto& c : cases)
        {
            auto& device = plugIn (setupFor (ostrel2, c.storedVersion, DeviceMode::bootloader), Reach::usbAndMidi);
            makeUpgraderWithCallbacks();
            if (c.restartTimesOut)
            {
                Sim::FaultPlan plan;
                Sim::CommandFaultRule rule;
                rule.command = 0x01;
                rule.fault = Sim::CommandFault::noReply;
                plan.commandFaults.push_back (rule);
                device.setFaultPlan (plan);
            }

            const auto result = runRequest (2);
            EXPECT_EQ (result.callback, 2);
            EXPECT_FALSE (result.success);
            EXPECT_EQ (result.text, c.text);
            EXPECT_EQ (programmedPages (device), pageRange (104, 111));
            startOver();
        }
    }

    TEST_F (CustomClicksTest, DeletionWritesTheSilentSampleIntoSlotsOneToFourInOrder)
    {
        auto& device = plugInDeviceInBootloader();
        for (std::uint32_t p = 96; p <= 127; ++p)
            device.setFlashPage (p, std::vector<std::uint32_t> (256, 0x5A5A5A5A));
        makeUpgraderWithCallbacks();

        const auto result = runRequest (5);

        EXPECT_EQ (result.callback, 3);
        EXPECT_TRUE (result.success) << result.text;
        EXPECT_EQ (programmedPages (device), pageRange (96, 127));
        const auto flash = device.flashPages();
        for (std::uint32_t p = 96; p <= 127; ++p)
        {
            ASSERT_EQ (flash.count (p), 1u) << p;
            EXPECT_EQ (flash.at (p), std::vector<std::uint32_t> (256, 0u)) << "page " << p;
        }
        EXPECT_TRUE (device.waitForMode (DeviceMode::normal));
    }

    TEST_F (CustomClicksTest, DeletionStopsAtAFailingSlotAndIsNotTakenUpAgain)
    {
        auto& device = plugInDeviceInBootloader();
        makeUpgraderWithCallbacks();
        Sim::FaultPlan plan;
        plan.crcMismatches.push_back ({ 8, -1 });   // the first page of slot 2, every time
        device.setFaultPlan (plan);

        const auto result = runRequest (5);

        EXPECT_EQ (result.callback, 3);
        EXPECT_FALSE (result.success);
        EXPECT_TRUE (result.text.startsWith (invalidCrcText)) << result.text;
        EXPECT_EQ (programmedPages (device), pageRange (96, 103)) << "slots 3 and 4 stay unwritten";
        EXPECT_FALSE (upgrader->customClickPending) << "a failed request is cleared";
        EXPECT_EQ (upgrader->customClickSlot, 0);
    }

    TEST_F (CustomClicksTest, RequestThatMeetsAFailedDeviceCheckIsNotTakenUpByTheNextLaunch)
    {
        auto& device = plugInDeviceInBootloader();
        makeUpgraderWithCallbacks();
        ASSERT_TRUE (upgrader->detectDevice (false));
        upgrader->releaseDevice();
        upgrader->customClickPending = true;
        upgrader->customClickSlot = 1;
        device.unplug();

        const auto refused = launch();
        EXPECT_EQ (refused.callback, 2);
        EXPECT_FALSE (refused.success);
        EXPECT_EQ (refused.text, "The device was disconnected");
        EXPECT_FALSE (upgrader->customClickPending);
        EXPECT_EQ (upgrader->customClickSlot, 0);

        // The next launch is a firmware update (from a file that is not there): it must not write
        // the click into slot 1 first.
        device.plugIn (DeviceMode::bootloader);
        ASSERT_TRUE (device.waitForMode (DeviceMode::bootloader));
        ASSERT_TRUE (GuiTest::waitUntil ([&] { return upgrader->detectDevice (false); })) << upgrader->lastError;
        upgrader->releaseDevice();
        upgrader->offlineFile = folderlessFile();

        const auto update = launch();
        EXPECT_EQ (update.callback, 1);
        EXPECT_FALSE (update.success);
        EXPECT_TRUE (update.text.startsWith ("Firmware file '")) << update.text;
        EXPECT_EQ (upgrader->operation, Operation::firmwareUpdate);
        EXPECT_TRUE (programmedPages (device).empty()) << "the click was written after all";
    }

    TEST_F (CustomClicksTest, LaunchStoppedByTheDeviceCheckReportsToItsOwnCallbackNotThePreviousOne)
    {
        // What a launch is asked to do, numbered as the callback it reports to: a firmware update
        // (from a file that is not there), an upload into slot 2, the deletion of all slots.
        enum Launch { update = 1, upload = 2, deletion = 3 };
        struct Case
        {
            const char* name;
            Launch previous;   // runs to its own end on the device first
            Launch stopped;    // finds the device changed between its detection and its launch
            bool unplugged;    // how it changed; else it became the other model
            const char* text;
        };
        const Case cases[] = {
            { "update after an upload, unplugged", upload, update, true, "The device was disconnected" },
            { "update after an upload, other model", upload, update, false, "The device has changed - please start over" },
            { "upload after an update, unplugged", update, upload, true, "The device was disconnected" },
            { "deletion after an update, other model", update, deletion, false, "The device has changed - please start over" },
            { "upload after a deletion, unplugged", deletion, upload, true, "The device was disconnected" },
            { "deletion after an upload, other model", upload, deletion, false, "The device has changed - please start over" },
        };

        // Detects the device and gives the upgrader the request, as the interface does before a launch.
        const auto prepare = [this] (Launch launch) {
            EXPECT_TRUE (GuiTest::waitUntil ([&] { return upgrader->detectDevice (false); })) << upgrader->lastError;
            upgrader->releaseDevice();
            upgrader->customClickPending = launch != update;
            upgrader->customClickSlot = launch == upload ? 2 : launch == deletion ? 5 : 0;
            upgrader->offlineFile = launch == update ? folderlessFile() : juce::String();
        };

        for (const auto& c : cases)
        {
            SCOPED_TRACE (c.name);
            auto& device = plugInDeviceInBootloader();
            makeUpgraderWithCallbacks();

            prepare (c.previous);
            const auto first = launch();
            ASSERT_EQ (first.callback, c.previous) << first.text;
            // Every previous launch ends with the device restarted into its normal firmware.
            ASSERT_TRUE (device.waitForMode (DeviceMode::normal));

            prepare (c.stopped);
            device.clearHistory();
            if (c.unplugged)
                device.unplug();
            else
                device.setModelCode (tactorel);

            const auto result = launch();
            EXPECT_EQ (result.callback, c.stopped);
            EXPECT_FALSE (result.success);
            EXPECT_EQ (result.text, c.text);
            EXPECT_TRUE (programmedPages (device).empty()) << "the changed device was written to";
            startOver();
        }
    }

    TEST_F (CustomClicksTest, SlotOutsideOneToFiveDoesNothingAndFailsTheUploadWithItsOwnText)
    {
        for (int slot : { 0, 6, -1 })
        {
            auto& device = plugInDeviceInBootloader();
            makeUpgraderWithCallbacks();
            upgrader->lastError = "earlier text";

            const auto result = runRequest (slot);

            EXPECT_EQ (result.callback, 2) << slot;
            EXPECT_FALSE (result.success) << slot;
            EXPECT_EQ (result.text, "This custom click slot is invalid, please select a slot from 1 to 4") << slot;
            EXPECT_TRUE (programmedPages (device).empty()) << slot;
            EXPECT_FALSE (upgrader->customClickPending) << slot;
            startOver();
        }
    }
}
