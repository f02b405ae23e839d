// The bootloader steps against a simulated bootloader through the real libusb: what each step does
// to the device, how runStep retries, and which text a failed step leaves.
#include "tests/engine/EngineTestSupport.h"

#include "engine/store/Crc32.h"

namespace Brevalt::EngineTests
{
    namespace
    {
        using Sim::CommandFault;
        using Sim::CommandFaultRule;
        using Sim::FaultPlan;
        using Step = FirmwareUpgrader::Step;

        // Builds a plan that only faults commands, with no CRC mismatches.
        FaultPlan faults (std::vector<CommandFaultRule> rules)
        {
            FaultPlan plan;
            plan.commandFaults = std::move (rules);
            return plan;
        }

        // Makes the bootloader answer the command with the given word instead of its expected
        // reply. times counts the faulty answers, and the default -1 keeps every attempt faulty,
        // which the tests expecting a final failure rely on.
        CommandFaultRule wrongReply (std::uint8_t command, std::uint32_t word, int times = -1)
        {
            return { command, CommandFault::wrongReply, DeviceMode::bootloader, word, times };
        }

        // Same, for a fault kind that carries no reply word, such as a short reply, no reply or an
        // unplug.
        CommandFaultRule fault (std::uint8_t command, CommandFault kind, int times = -1)
        {
            return { command, kind, DeviceMode::bootloader, 0, times };
        }

        // A deterministic page whose words all differ, so a lost or reordered chunk changes its
        // CRC. Multiplication binds before XOR and wraps modulo 2^32: for i = 0 the word is
        // 0x01000193 * 7 = 0x07000B05, and XOR with 0xA5A5A5A5 gives 0xA2A5AEA0.
        FirmwareUpgrader::PageWords somePage()
        {
            FirmwareUpgrader::PageWords words {};
            for (size_t i = 0; i < words.size(); ++i)
                words[i] = 0x01000193u * std::uint32_t (i + 7) ^ 0xA5A5A5A5u;
            return words;
        }

        // The CRC the upgrader passes with the page; the bootloader replies 0xC7 when it matches
        // what it received.
        std::uint32_t crcOf (const FirmwareUpgrader::PageWords& words)
        {
            return crc32Words (words.data(), words.size());
        }

        // The command codes the device received, in order.
        std::vector<int> commandsOf (const SimulatedDevice& device)
        {
            std::vector<int> codes;
            // Drops the mode of each record so that sequences compare as plain codes.
            for (const auto& [mode, code] : device.receivedCommands())
                codes.push_back (code);
            return codes;
        }

        // The chunk commands 0x70 to 0x81, eighteen in all, which one whole page is sent as, in
        // this order.
        std::vector<int> allChunks()
        {
            std::vector<int> codes;
            for (int code = 0x70; code <= 0x81; ++code)
                codes.push_back (code);
            return codes;
        }
    }

    class BootloaderStepsTest : public UpgraderTest
    {
    protected:
        // A Tactorel in its bootloader, detected, with a clean history.
        SimulatedDevice& bootloaderReady()
        {
            auto& device = plugInBootloader (tactorel, 0x0205);
            makeUpgrader();
            EXPECT_TRUE (upgrader->detectDevice (true));
            // Clearing the history drops the commands that detection sent, so each test counts
            // only its own.
            device.clearHistory();
            return device;
        }
    };

    // Runs every step once in the order an update would, checking each one's effect; the command
    // list at the end proves that no step needed a retry.
    TEST_F (BootloaderStepsTest, EachStepHasItsEffectOnTheBootloaderAndSucceedsOnItsExpectedReply)
    {
        auto& device = bootloaderReady();
        auto& u = *upgrader;
        const auto page = somePage();
        // Page 9 holds data before the erase-empty-page step, so its removal is visible.
        device.setFlashPage (9, std::vector<std::uint32_t> (256, 0x12345678u));

        int status = -1;
        std::uint32_t crcReply = 0;
        EXPECT_TRUE (u.runStep ("send AES IV", u.sendAesIvStep (status, { 0x11111111u, 0x22222222u, 0x33333333u, 0xFFFFFFFFu })));
        EXPECT_EQ (device.initialisationVector(), (std::array<std::uint32_t, 4> { 0x11111111u, 0x22222222u, 0x33333333u, 0xFFFFFFFFu }));

        EXPECT_TRUE (u.runStep ("erase FW version", u.eraseFirmwareVersionStep (status)));
        EXPECT_EQ (device.firmwareCode(), 0xFFFF);

        EXPECT_TRUE (u.runStep ("send page data", u.sendPageDataStep (status, &page)));
        EXPECT_TRUE (u.runStep ("check CRC", u.checkCrcStep (status, crcOf (page), crcReply)));
        // 0xC7 is the bootloader's reply for a matching CRC.
        EXPECT_EQ (crcReply, 0xC7u);
        EXPECT_TRUE (u.runStep ("program page", u.programPageStep (status, 5)));
        EXPECT_EQ (device.flashPages()[5], std::vector<std::uint32_t> (page.begin(), page.end()));
        // The simulator records the numbers of programmed pages, here only 5.
        EXPECT_EQ (device.programmedPageWords(), (std::vector<std::uint32_t> { 5 }));

        EXPECT_TRUE (u.runStep ("erase empty page", u.eraseEmptyPageStep (status, 9)));
        EXPECT_EQ (device.erasedPages(), (std::vector<std::uint32_t> { 9 }));
        EXPECT_EQ (device.flashPages().count (9), 0u);

        EXPECT_TRUE (u.runStep ("write FW version", u.writeFirmwareVersionStep (status, 0x4181)));
        EXPECT_EQ (device.firmwareCode(), 0x4181);
        EXPECT_EQ (status, LinkStatuses::ok);

        // Each command went out once: nothing was retried.
        auto expected = std::vector<int> { 0x38, 0x21 };
        // Expected order: 0x38 for the IV, 0x21 to erase the version, the 18 chunks, then 0x30 for
        // the CRC check, 0x37 to program, 0x20 to erase and 0x27 to write the version.
        for (auto code : allChunks())
            expected.push_back (code);
        for (int code : { 0x30, 0x37, 0x20, 0x27 })
            expected.push_back (code);
        EXPECT_EQ (commandsOf (device), expected);

        // The restart runs after the command list is checked, so its commands are not part of that
        // list.
        EXPECT_TRUE (u.runStep ("restart to normal firmware", u.restartToNormalFirmwareStep (status)));
        EXPECT_TRUE (device.waitForMode (DeviceMode::normal));
    }

    TEST_F (BootloaderStepsTest, StepThatFailsTwiceSucceedsOnItsThirdCall)
    {
        auto& device = bootloaderReady();
        // Two wrong replies come before the right one. runStep tries up to three times, so the
        // step succeeds, and a successful step leaves lastError as it was.
        device.setFaultPlan (faults ({ wrongReply (0x21, 0xC1, 2) }));
        upgrader->lastError = "before";

        int status = -1;
        EXPECT_TRUE (upgrader->runStep ("erase FW version", upgrader->eraseFirmwareVersionStep (status)));
        EXPECT_EQ (status, LinkStatuses::ok);
        EXPECT_EQ (commandsOf (device), (std::vector<int> { 0x21, 0x21, 0x21 }));
        EXPECT_EQ (device.firmwareCode(), 0xFFFF);
        EXPECT_EQ (upgrader->lastError, "before");
    }

    TEST_F (BootloaderStepsTest, StepFailingThreeTimesIsNamedByItsLastAttemptOnly)
    {
        // Only the last of the three attempts sets the status and text. A wrong reply leaves the
        // status ok and names the reply word; a short reply gives usbError with the link's error
        // name.
        struct Case
        {
            const char* name;
            std::vector<CommandFaultRule> rules;
            int status;
            juce::String text;
        };
        const Case cases[] = {
            { "two short replies, then a wrong one", { fault (0x27, CommandFault::shortReply, 2), wrongReply (0x27, 0xEE, 1) },
              LinkStatuses::ok, "Unexpected response from the device (support info:  C=0x27 R=0xee)" },
            { "two wrong replies, then a short one", { wrongReply (0x27, 0xEE, 2), fault (0x27, CommandFault::shortReply, 1) },
              LinkStatuses::usbError, "An internal error happened (support info:  E=Other error C=0x27)" },
        };

        for (const auto& c : cases)
        {
            SCOPED_TRACE (c.name);
            auto& device = bootloaderReady();
            device.setFaultPlan (faults (c.rules));

            int status = -1;
            EXPECT_FALSE (upgrader->runStep ("write FW version", upgrader->writeFirmwareVersionStep (status, 0x0300)));
            EXPECT_EQ (status, c.status);
            EXPECT_EQ (upgrader->errorTextForStatus (status), c.text);
            EXPECT_EQ (commandsOf (device), (std::vector<int> { 0x27, 0x27, 0x27 }));
            startOver();
        }
    }

    TEST_F (BootloaderStepsTest, WrongReplyGivesTheUnexpectedResponseTextWithTheReplyWord)
    {
        auto& device = bootloaderReady();
        device.setFaultPlan (faults ({ wrongReply (0x21, 0x12345678u) }));

        int status = -1;
        EXPECT_FALSE (upgrader->runStep ("erase FW version", upgrader->eraseFirmwareVersionStep (status)));
        EXPECT_EQ (status, LinkStatuses::ok);
        // The reply word shows in lower-case hex without zero padding, as 0xee and 0x12345678 do.
        // The double space comes from the support information starting with a space.
        EXPECT_EQ (upgrader->errorTextForStatus (status),
                   "Unexpected response from the device (support info:  C=0x21 R=0x12345678)");
    }

    TEST_F (BootloaderStepsTest, UnplugDuringTheFirstAttemptGivesTheDisconnectionText)
    {
        auto& device = bootloaderReady();
        device.setFaultPlan (faults ({ fault (0x20, CommandFault::unplug) }));

        int status = -1;
        EXPECT_FALSE (upgrader->runStep ("erase empty page", upgrader->eraseEmptyPageStep (status, 12)));

        // Once the device is gone the link closes itself: the remaining attempts fail without
        // reaching the device, and the disconnection text carries no support information.
        EXPECT_EQ (status, LinkStatuses::deviceGone);
        EXPECT_EQ (upgrader->errorTextForStatus (status),
                   "The device disconnected during communication, please check your USB connection");
        // The command reached the device once; the link closed itself, so the later attempts failed
        // without a transfer.
        EXPECT_EQ (commandsOf (device), (std::vector<int> { 0x20 }));
        EXPECT_FALSE (upgrader->bootloaderLink->connected);
        EXPECT_EQ (upgrader->bootloaderLink->handle, nullptr);
    }

    TEST_F (BootloaderStepsTest, SendPageReportsMatchAndMismatchAndLeavesTheErrorAlone)
    {
        bootloaderReady();
        const auto page = somePage();

        juce::String error = "untouched";
        // sendPage returns the CRC reply itself: 0xC7 for a match and 0xD7 for a mismatch. Both
        // are expected answers, so the error text stays untouched.
        EXPECT_EQ (upgrader->sendPage (page, crcOf (page), error), 0xC7u);
        EXPECT_EQ (upgrader->sendPage (page, crcOf (page) ^ 1u, error), 0xD7u);
        EXPECT_EQ (error, "untouched");
    }

    TEST_F (BootloaderStepsTest, SendPageWithAnUnknownCrcReplyGivesZeroAndTheUnexpectedResponseText)
    {
        auto& device = bootloaderReady();
        device.setFaultPlan (faults ({ wrongReply (0x30, 0xC0) }));
        const auto page = somePage();

        juce::String error;
        // A CRC reply other than 0xC7 or 0xD7 makes sendPage return 0 and fill in the error text.
        EXPECT_EQ (upgrader->sendPage (page, crcOf (page), error), 0u);
        EXPECT_EQ (error, "Unexpected response from the device (support info:  C=0x30 R=0xc0)");
        // The page went once; only the CRC check was repeated.
        auto expected = allChunks();
        expected.insert (expected.end(), { 0x30, 0x30, 0x30 });
        EXPECT_EQ (commandsOf (device), expected);
    }

    TEST_F (BootloaderStepsTest, ChunkFailingMidPageMakesTheNextAttemptSendTheWholePageAgain)
    {
        auto& device = bootloaderReady();
        // Chunk 0x75 is answered wrongly once. After 0x70 to 0x75 the page restarts from 0x70, so
        // all 18 chunks go again before the CRC check.
        device.setFaultPlan (faults ({ wrongReply (0x75, 0xE2, 1) }));
        const auto page = somePage();

        juce::String error;
        EXPECT_EQ (upgrader->sendPage (page, crcOf (page), error), 0xC7u);
        std::vector<int> expected { 0x70, 0x71, 0x72, 0x73, 0x74, 0x75 };
        for (auto code : allChunks())
            expected.push_back (code);
        expected.push_back (0x30);
        EXPECT_EQ (commandsOf (device), expected);
    }

    TEST_F (BootloaderStepsTest, FailedSendPageCarriesTheTextOfTheFailingChunk)
    {
        auto& device = bootloaderReady();
        // The last chunk fails on every attempt, so all 18 chunks go three times, 54 commands in
        // all. The CRC check 0x30 is never sent, and the error names the failing chunk.
        device.setFaultPlan (faults ({ wrongReply (0x81, 0xC1) }));
        const auto page = somePage();

        juce::String error;
        EXPECT_EQ (upgrader->sendPage (page, crcOf (page), error), 0u);
        EXPECT_EQ (error, "Unexpected response from the device (support info:  C=0x81 R=0xc1)");
        EXPECT_EQ (commandsOf (device).size(), 3 * allChunks().size());
    }

    TEST_F (BootloaderStepsTest, EveryStatusHasItsTextWithTheLinksSupportInformation)
    {
        bootloaderReady();
        std::uint16_t identity = 0;
        // One successful query gives the link a last command and reply, 0x10 and 0xfffe0001 here,
        // which the texts carry as support information.
        ASSERT_EQ (upgrader->bootloaderLink->queryValue (0x10, identity), LinkStatuses::ok);

        const juce::String info = " C=0x10 R=0xfffe0001";
        // Statuses 0, 5 and -1 share the unexpected-response text, and 3 and 4 share the
        // internal-error text. Only the disconnection text has no support information.
        const std::pair<int, juce::String> cases[] = {
            { 0, "Unexpected response from the device (support info: " + info + ")" },
            { 1, "The device disconnected during communication, please check your USB connection" },
            { 2, "Timed out while communicating with device, please check your USB connection (support info: " + info + ")" },
            { 3, "An internal error happened (support info: " + info + ")" },
            { 4, "An internal error happened (support info: " + info + ")" },
            { 5, "Unexpected response from the device (support info: " + info + ")" },
            { -1, "Unexpected response from the device (support info: " + info + ")" },
        };
        for (const auto& [status, text] : cases)
            EXPECT_EQ (upgrader->errorTextForStatus (status), text) << status;
    }
}
