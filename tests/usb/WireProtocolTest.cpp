// The bytes each exchange puts on the wire, as the simulated device receives them, and how the
// replies are judged.
#include "tests/usb/UsbTestSupport.h"

#include <functional>

namespace Brevalt::UsbTests
{
    namespace
    {
        // Packs count little-endian 32-bit words, first, first+step and so on, into the same
        // spaced hex form the device's messages are compared in; wordBytes (240, 15) gives "F0 00
        // 00 00 F1 00 00 00 … FE 00 00 00".
        std::string wordBytes (std::uint32_t first, int count, std::uint32_t step = 1)
        {
            std::vector<std::uint8_t> bytes;
            for (int i = 0; i < count; ++i)
                for (int shift = 0; shift < 32; shift += 8)
                    bytes.push_back (std::uint8_t ((first + std::uint32_t (i) * step) >> shift));
            return hexBytes (bytes);
        }

        // Page word i holds i, so every chunk's words can be told apart.
        std::vector<std::uint32_t> samplePage()
        {
            // 256 words make the page's 1024 bytes, enough for seventeen 15-word chunks plus a
            // final single word.
            std::vector<std::uint32_t> page (256);
            for (std::uint32_t i = 0; i < 256; ++i)
                page[i] = i;
            return page;
        }
    }

    class WireProtocolTest : public SimulatedUsbTest {};

    // A bootloader message starts with the command word A5, code, 5A and the code's complement. An
    // argument follows as a little-endian word and then its complement: 0x12345678 becomes 78 56
    // 34 12 87 A9 CB ED.
    TEST_F (WireProtocolTest, EachBootloaderMessageHasItsLayout)
    {
        const auto page = samplePage();
        struct LayoutCase
        {
            const char* name;
            std::function<LinkStatus (UsbLink&, std::uint32_t&)> send;
            std::string bytes;
        };
        // Chosen so the four words, sent little-endian, read 00 to 0F on the wire, with their
        // complements FF to F0 after them.
        const std::uint32_t iv[4] = { 0x03020100, 0x07060504, 0x0B0A0908, 0x0F0E0D0C };
        const LayoutCase cases[] = {
            { "identify", [] (UsbLink& l, std::uint32_t& r) { return l.sendCommand (0x10, r); }, "A5 10 5A EF" },
            { "read version", [] (UsbLink& l, std::uint32_t& r) { return l.sendCommand (0x11, r); }, "A5 11 5A EE" },
            { "erase version", [] (UsbLink& l, std::uint32_t& r) { return l.sendCommand (0x21, r); }, "A5 21 5A DE" },
            { "check CRC", [] (UsbLink& l, std::uint32_t& r) { return l.sendCommandWithArg (0x30, 0x12345678, r); },
              "A5 30 5A CF 78 56 34 12 87 A9 CB ED" },
            { "erase page 7", [] (UsbLink& l, std::uint32_t& r) { return l.sendCommandWithArg (0x20, 7, r); },
              "A5 20 5A DF 07 00 00 00 F8 FF FF FF" },
            { "write version 2.5", [] (UsbLink& l, std::uint32_t& r) { return l.sendCommandWithArg (0x27, 0x0105, r); },
              "A5 27 5A D8 05 01 00 00 FA FE FF FF" },
            { "program page 3 with bit 31", [] (UsbLink& l, std::uint32_t& r) { return l.sendCommandWithArg (0x37, 0x80000003, r); },
              "A5 37 5A C8 03 00 00 80 FC FF FF 7F" },
            { "initialisation vector", [&] (UsbLink& l, std::uint32_t& r) { return l.sendAesIv (iv, r); },
              "A5 38 5A C7 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F "
              "FF FE FD FC FB FA F9 F8 F7 F6 F5 F4 F3 F2 F1 F0" },
            { "first page chunk", [&] (UsbLink& l, std::uint32_t& r) { return l.sendPageChunk (0x70, page.data(), r); },
              "A5 70 5A 8F " + wordBytes (0, 15) },
            { "chunk 0x80", [&] (UsbLink& l, std::uint32_t& r) { return l.sendPageChunk (0x80, page.data() + 240, r); },
              "A5 80 5A 7F " + wordBytes (240, 15) },
            { "last page chunk", [&] (UsbLink& l, std::uint32_t& r) { return l.sendPageChunk (0x81, page.data() + 255, r); },
              "A5 81 5A 7E FF 00 00 00" },
            // Last: the device restarts once it has answered.
            { "restart", [] (UsbLink& l, std::uint32_t& r) { return l.sendCommand (0x01, r); }, "A5 01 5A FE" },
        };

        // One connection serves every case, so the restart case has to stay at the end of the
        // table.
        auto& device = plugInBootloader();
        auto link = makeBootloaderLink();
        ASSERT_EQ (link->connectBootloader(), LinkStatuses::ok);

        for (const auto& testCase : cases)
        {
            SCOPED_TRACE (testCase.name);
            // Clearing first means exactly one new message, on endpoint 0x01, is the case's own.
            device.clearHistory();
            std::uint32_t reply = 0;
            ASSERT_EQ (testCase.send (*link, reply), LinkStatuses::ok);
            const auto messages = device.receivedMessages();
            ASSERT_EQ (messages.size(), 1u);
            EXPECT_EQ (messages[0].endpoint, 0x01);
            EXPECT_EQ (hexBytes (messages[0].bytes), testCase.bytes);
        }
        // The same command word as a number: stored little-endian, 0xCF5A30A5 is the A5 30 5A CF
        // seen on the wire.
        EXPECT_EQ (UsbLink::makeCommandWord (0x30), 0xCF5A30A5u);
    }

    // Normal mode sends only the code as a little-endian word, 0x31 becoming 31 00 00 00, on
    // endpoint 0x03 with no marker or complement.
    TEST_F (WireProtocolTest, EachNormalModeCommandIsTheBareWord)
    {
        struct NormalCase { const char* name; std::uint32_t code; std::string bytes; };
        const NormalCase cases[] = {
            { "ping", 0x10, "10 00 00 00" },
            { "identity", 0x20, "20 00 00 00" },
            { "restart into the bootloader", 0x31, "31 00 00 00" },
        };
        for (const auto& testCase : cases)
        {
            SCOPED_TRACE (testCase.name);
            // Each case starts with its own device and link, so one case's restart command cannot
            // disturb the next.
            auto& device = plugInNormal (2);
            auto link = makeNormalLink();
            ASSERT_TRUE (link->openNormalLink());
            device.clearHistory();

            // The identity request has no plain send of its own; it is made through queryNormal,
            // whose parsed results are not checked here.
            if (testCase.code == 0x20)
            {
                int model = 0;
                std::uint16_t version = 0;
                EXPECT_TRUE (link->queryNormal (model, version));
            }
            else
                EXPECT_TRUE (link->sendNormalCommand (testCase.code));

            const auto messages = device.receivedMessages();
            ASSERT_EQ (messages.size(), 1u);
            EXPECT_EQ (messages[0].endpoint, 0x03);
            EXPECT_EQ (hexBytes (messages[0].bytes), testCase.bytes);
            // The normal-mode exchanges leave the bootloader's reply fields alone.
            EXPECT_EQ (link->lastCommand, 0u);
            EXPECT_FALSE (link->responseValid);

            // The link goes before the devices are cleared, so the link never outlives the device
            // it was opened on.
            destroyLink (link);
            devices.clear();
        }
    }

    // Chunks 0x70 to 0x80 carry 15 words each, 255 in all, and chunk 0x81 carries word 255. That
    // makes eighteen messages for 256 words.
    TEST_F (WireProtocolTest, APageTravelsAsEighteenChunksAndTheBootloaderChecksItsCrc)
    {
        auto& device = plugInBootloader();
        auto link = makeBootloaderLink();
        ASSERT_EQ (link->connectBootloader(), LinkStatuses::ok);
        const auto page = samplePage();
        // CRC-32/JAMCRC of the page's 1024 bytes (zlib's crc32 with its final xor undone).
        constexpr std::uint32_t pageCrc = 0x0F1CA644;

        auto sendPage = [&] {
            std::uint32_t reply = 0;
            for (std::uint8_t code = 0x70; code <= 0x80; ++code)
            {
                // The offset is 15 words per code step: code 0x80 gives 15 × 16 = 240, the start
                // of the last full chunk.
                EXPECT_EQ (link->sendPageChunk (code, page.data() + 15 * (code - 0x70), reply), LinkStatuses::ok);
                EXPECT_EQ (reply, 0xC1u);
            }
            EXPECT_EQ (link->sendPageChunk (0x81, page.data() + 255, reply), LinkStatuses::ok);
            EXPECT_EQ (reply, 0xC0u);
        };

        sendPage();
        std::uint32_t reply = 0;
        // The device answers 0xC7 when the CRC matches the chunks it has gathered.
        ASSERT_EQ (link->sendCommandWithArg (0x30, pageCrc, reply), LinkStatuses::ok);
        EXPECT_EQ (reply, 0xC7u);
        // Programs the gathered page into page 4 with bit 31 set. The check after it confirms the
        // flash holds the sample page and that the word reached the device unchanged.
        ASSERT_EQ (link->sendCommandWithArg (0x37, 0x80000004, reply), LinkStatuses::ok);
        EXPECT_EQ (reply, 0xC0u);
        EXPECT_EQ (device.flashPages().at (4), page);
        EXPECT_EQ (device.programmedPageWords(), (std::vector<std::uint32_t> { 0x80000004 }));

        // A mismatch is a working exchange with the reply 0xD7; judging it is the caller's part.
        Sim::FaultPlan plan;
        // With this plan set, the next check gets 0xD7 even with the right CRC, and the check
        // after a wrong CRC gets 0xD7 as well. Only then does the right CRC get 0xC7 again.
        plan.crcMismatches.push_back ({ 1, 1, false });
        device.setFaultPlan (plan);
        sendPage();
        // Every call here still returns ok; only the reply word tells a mismatch from a match.
        EXPECT_EQ (link->sendCommandWithArg (0x30, pageCrc, reply), LinkStatuses::ok);
        EXPECT_EQ (reply, 0xD7u);
        EXPECT_EQ (link->sendCommandWithArg (0x30, pageCrc + 1, reply), LinkStatuses::ok);
        EXPECT_EQ (reply, 0xD7u);
        EXPECT_EQ (link->sendCommandWithArg (0x30, pageCrc, reply), LinkStatuses::ok);
        EXPECT_EQ (reply, 0xC7u);
    }

    // A value reply carries the value in its low half and that value's complement in its high
    // half. 0xFFFE0001 passes because 0xFFFE is ~0x0001, and yields 1.
    TEST_F (WireProtocolTest, AValueReplyCountsOnlyWhenItsHalvesAreComplements)
    {
        auto& device = plugInBootloader (1);
        auto link = makeBootloaderLink();
        ASSERT_EQ (link->connectBootloader(), LinkStatuses::ok);

        std::uint16_t value = 0xBEEF;
        ASSERT_EQ (link->queryValue (0x10, value), LinkStatuses::ok);
        EXPECT_EQ (value, 1);
        // The support text reports the last command and raw reply in lowercase hex, each after a
        // leading space.
        EXPECT_EQ (link->supportInfo(), " C=0x10 R=0xfffe0001");

        // On integrityFailed the output value keeps its prior contents, so 0xBEEF is expected
        // untouched.
        struct ValueCase { const char* name; std::uint32_t replyWord; LinkStatus status; std::uint16_t value; };
        const ValueCase cases[] = {
            { "high half 0000 over 0001", 0x00000001, LinkStatuses::integrityFailed, 0xBEEF },
            { "equal halves", 0x00010001, LinkStatuses::integrityFailed, 0xBEEF },
            { "complement pair fdfa0205", 0xFDFA0205, LinkStatuses::ok, 0x0205 },
            { "complement pair 0000ffff", 0x0000FFFF, LinkStatuses::ok, 0xFFFF },
        };
        for (const auto& testCase : cases)
        {
            SCOPED_TRACE (testCase.name);
            // The plan makes the device answer command 0x11 with the case's word, so the link sees
            // exactly that reply.
            device.setFaultPlan ({ 0, 0, { { 0x11, Sim::CommandFault::wrongReply, std::nullopt, testCase.replyWord, 1 } }, {}, false, false });
            value = 0xBEEF;
            EXPECT_EQ (link->queryValue (0x11, value), testCase.status);
            EXPECT_EQ (value, testCase.value);
            // The failing word stays visible for the support information.
            EXPECT_TRUE (link->responseValid);
            EXPECT_EQ (link->lastResponse, testCase.replyWord);
        }

        // Here the high half is 0xFFFF against a low half of 0x0001, whose complement is 0xFFFE,
        // so the reply fails and 0xffff0001 shows in the support text.
        device.setFaultPlan ({ 0, 0, { { 0x10, Sim::CommandFault::badValueReply, std::nullopt, 0, 1 } }, {}, false, false });
        value = 0xBEEF;
        EXPECT_EQ (link->queryValue (0x10, value), LinkStatuses::integrityFailed);
        EXPECT_EQ (value, 0xBEEF);
        EXPECT_EQ (link->supportInfo(), " C=0x10 R=0xffff0001");

        // readCheckedReply judges a reply read on its own the same way.
        device.setFaultPlan ({ 0, 0, { { 0x21, Sim::CommandFault::wrongReply, std::nullopt, 0xFFFE0001, 1 } }, {}, false, false });
        // The command goes out through a raw transfer, so the checked read below sees the planned
        // reply 0xFFFE0001 and gives 1.
        std::uint32_t message[1] { UsbLink::makeCommandWord (0x21) };
        ASSERT_EQ (link->transferRaw (message, 1, UsbLink::Direction::out), LinkStatuses::ok);
        EXPECT_EQ (link->readCheckedReply (value), LinkStatuses::ok);
        EXPECT_EQ (value, 1);
    }

    // The device answers the identity request with two words. The first must be 0x10, and the
    // model and firmware version are taken from the second.
    TEST_F (WireProtocolTest, TheNormalIdentityGivesModelAndVersionFromItsSecondWord)
    {
        struct IdentityCase
        {
            const char* name;
            int deviceModel;
            std::optional<Sim::CommandFault> fault;
            bool succeeds;
            int model;
            std::uint16_t version;
        };
        const IdentityCase cases[] = {
            { "Ostrel II 2.5", 16, std::nullopt, true, 16, 0x0205 },
            { "Tactorel", 1, std::nullopt, true, 1, 0x0205 },
            { "an unknown model half gives model 0 and still succeeds", 3, std::nullopt, true, 0, 0x0205 },
            { "first word not 0x10", 16, Sim::CommandFault::wrongReply, false, -1, 0 },
            { "fewer than 8 bytes", 16, Sim::CommandFault::shortReply, false, -1, 0 },
        };
        for (const auto& testCase : cases)
        {
            SCOPED_TRACE (testCase.name);
            SimulatedDevice::Setup setup;
            setup.mode = DeviceMode::normal;
            setup.modelCode = testCase.deviceModel;
            setup.firmwareCode = 0x0205;
            auto& device = plugIn (setup);
            if (testCase.fault)
                device.setFaultPlan ({ 0, 0, { { 0x20, *testCase.fault, std::nullopt, 0x11, 1 } }, {}, false, false });

            // The link is not open yet: the query opens it first.
            auto link = makeNormalLink();
            int model = -1;
            std::uint16_t version = 0;
            EXPECT_EQ (link->queryNormal (model, version), testCase.succeeds);
            // The link stays open after a failed identity query as well as after a good one.
            EXPECT_TRUE (link->connected);
            EXPECT_EQ (model, testCase.model);
            EXPECT_EQ (version, testCase.version);

            destroyLink (link);
            devices.clear();
        }
    }

    TEST_F (WireProtocolTest, ANormalCommandIsTrueOnlyForTheAcknowledgeWord)
    {
        // The device offers its vendor interface as 1, and the link claims that one rather than a
        // fixed number.
        auto& device = plugInNormal (1);
        auto link = makeNormalLink();
        // No openNormalLink call comes first; sending the command opens the link.
        ASSERT_TRUE (link->sendNormalCommand (0x10));
        EXPECT_EQ (link->claimedInterface, 1);

        device.setFaultPlan ({ 0, 0, { { 0x10, Sim::CommandFault::wrongReply, std::nullopt, 0x11, 1 } }, {}, false, false });
        // A reply other than the acknowledgement makes the command false without closing the link.
        EXPECT_FALSE (link->sendNormalCommand (0x10));
        EXPECT_TRUE (link->connected);

        // An unknown command gets no acknowledgement either.
        EXPECT_FALSE (link->sendNormalCommand (0x55));
        // A refused or unacknowledged command leaves the link usable for the next exchange.
        EXPECT_TRUE (link->sendNormalCommand (0x10));
    }
}
