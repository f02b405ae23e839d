// The simulated bootloader's CRC faults, which the programming tests rely on: they strike by the
// page's position in the pass, a resent page keeps its position, and a rule can wait for the
// programming pass (after the initialisation vector).
#include "tests/usb/UsbTestSupport.h"

namespace Brevalt::UsbTests
{
    class SimulatedDeviceTest : public SimulatedUsbTest {};

    TEST_F (SimulatedDeviceTest, CrcFaultsStrikeByPagePositionOnceOrAlways)
    {
        auto& device = plugInBootloader();
        Sim::FaultPlan plan;
        plan.crcMismatches = { { 0, 1, false }, { 2, -1, true } };
        device.setFaultPlan (plan);

        auto link = makeBootloaderLink();
        ASSERT_EQ (link->connectBootloader(), LinkStatuses::ok);

        // An all-zero page: CRC-32/JAMCRC of 1024 zero bytes.
        const std::vector<std::uint32_t> page (256, 0);
        constexpr std::uint32_t zeroPageCrc = 0x104A50D1;
        auto checkPage = [&] {
            std::uint32_t reply = 0;
            for (std::uint8_t code = 0x70; code <= 0x81; ++code)
                EXPECT_EQ (link->sendPageChunk (code, page.data() + 15 * (code - 0x70), reply), LinkStatuses::ok);
            EXPECT_EQ (link->sendCommandWithArg (0x30, zeroPageCrc, reply), LinkStatuses::ok);
            return reply;
        };

        // Verification pass: position 0 fails once and passes when sent again; the rule for
        // position 2 waits for the programming pass.
        EXPECT_EQ (checkPage(), 0xD7u);
        EXPECT_EQ (checkPage(), 0xC7u);
        EXPECT_EQ (checkPage(), 0xC7u);
        EXPECT_EQ (checkPage(), 0xC7u);

        // Programming pass: positions start again at 0; position 2 fails every time.
        const std::uint32_t iv[4] = { 1, 2, 3, 4 };
        std::uint32_t reply = 0;
        ASSERT_EQ (link->sendAesIv (iv, reply), LinkStatuses::ok);
        EXPECT_EQ (reply, 0xC0u);
        EXPECT_EQ (checkPage(), 0xC7u);
        EXPECT_EQ (checkPage(), 0xC7u);
        EXPECT_EQ (checkPage(), 0xD7u);
        EXPECT_EQ (checkPage(), 0xD7u);
        EXPECT_EQ (device.initialisationVector(), (std::array<std::uint32_t, 4> { 1, 2, 3, 4 }));
    }

    TEST_F (SimulatedDeviceTest, TheBootloaderRefusesChunksOutOfOrderAndProgramsOnlyAWholePage)
    {
        auto& device = plugInBootloader();
        auto link = makeBootloaderLink();
        ASSERT_EQ (link->connectBootloader(), LinkStatuses::ok);
        const std::vector<std::uint32_t> page (256, 7);

        std::uint32_t reply = 0;
        ASSERT_EQ (link->sendPageChunk (0x71, page.data(), reply), LinkStatuses::ok);
        EXPECT_NE (reply, 0xC1u);
        ASSERT_EQ (link->sendCommandWithArg (0x37, 1, reply), LinkStatuses::ok);
        EXPECT_NE (reply, 0xC0u);
        EXPECT_TRUE (device.flashPages().empty());
    }
}
