// Faults at every bootloader exchange of a small update: whatever goes wrong, the update reports
// failure with the text for that fault, a fault before the first erase leaves the device's firmware
// as it was, and a device whose bootloader still answers is sent back to its normal firmware.
#include "tests/engine/UpdateTestSupport.h"

namespace Brevalt::EngineTests
{
    namespace
    {
        using Sim::CommandFault;
        using Sim::CommandFaultRule;
        using Sim::CrcMismatchRule;
        using Sim::FaultPlan;

        constexpr std::uint16_t oldVersion = 0x0205;     // 4.5
        const juce::String newVersion = "4.6";

        enum class Fault { unplug, timeOut, shortTransfer, wrongReply, persistentCrcMismatch };

        const char* nameOf (Fault fault)
        {
            switch (fault)
            {
                case Fault::unplug:                return "unplug";
                case Fault::timeOut:               return "time-out";
                case Fault::shortTransfer:         return "short transfer";
                case Fault::wrongReply:            return "wrong reply";
                case Fault::persistentCrcMismatch: return "CRC mismatch";
            }
            return "?";
        }

        // Where an exchange lies in the update.
        enum class Stage { entry, verification, programming, restart };

        struct FaultPoint
        {
            size_t index;            // position among the update's bootloader exchanges
            std::uint8_t code;
            int occurrence;          // earlier exchanges with the same code
            Stage stage;
            int pagePosition;        // the page of its pass that is being sent or checked
        };

        std::vector<FaultPoint> faultPointsOf (const std::vector<std::uint8_t>& sequence)
        {
            std::vector<FaultPoint> points;
            std::map<std::uint8_t, int> seen;
            Stage stage = Stage::entry;
            int crcChecks = 0;
            for (size_t i = 0; i < sequence.size(); ++i)
            {
                const auto code = sequence[i];
                if (stage == Stage::entry && code == 0x70)
                    stage = Stage::verification;
                if (code == 0x38)
                {
                    stage = Stage::programming;
                    crcChecks = 0;
                }
                if (code == 0x01)
                    stage = Stage::restart;
                points.push_back ({ i, code, seen[code]++, stage, code == 0x30 ? crcChecks++ : crcChecks });
            }
            return points;
        }

        FaultPlan planFor (const FaultPoint& point, Fault fault)
        {
            FaultPlan plan;
            CommandFaultRule rule;
            rule.command = point.code;
            rule.onlyIn = DeviceMode::bootloader;
            rule.passBefore = point.occurrence;
            rule.times = -1;
            switch (fault)
            {
                case Fault::unplug:        rule.fault = CommandFault::unplug; break;
                case Fault::timeOut:       rule.fault = CommandFault::noReply; break;
                case Fault::shortTransfer: rule.fault = CommandFault::shortReply; break;
                case Fault::wrongReply:    rule.fault = CommandFault::wrongReply; rule.replyWord = 0x0BADF00D; break;
                case Fault::persistentCrcMismatch:
                    plan.crcMismatches = { CrcMismatchRule { point.pagePosition, -1, point.stage == Stage::programming } };
                    return plan;
            }
            plan.commandFaults = { rule };
            return plan;
        }

        // What the update must report for a fault at this point.
        juce::String expectedTextStart (const FaultPoint& point, Fault fault, const juce::String& version)
        {
            if (fault == Fault::persistentCrcMismatch)
                return point.stage == Stage::verification
                     ? "The firmware '" + version + "' seems to be invalid, please try again and contact support"
                     : juce::String ("An error occured while writing the firmware (invalid CRC), please try again (support info: ");

            // The first exchange in the bootloader is the ping of a link that is already open: when
            // the device is gone, reopening finds nothing.
            if (point.index == 0 && fault == Fault::unplug)
                return "No device found";

            // Entering the bootloader reads model and version as checked values.
            const bool valueReply = point.stage == Stage::entry;
            juce::String text;
            switch (fault)
            {
                case Fault::unplug:        text = "The device disconnected during communication, please check your USB connection"; break;
                case Fault::timeOut:       text = "Timed out while communicating with device, please check your USB connection (support info: "; break;
                case Fault::shortTransfer: text = "An internal error happened (support info: "; break;
                case Fault::wrongReply:
                    text = valueReply ? "An internal error happened (support info: " : "Unexpected response from the device (support info: ";
                    break;
                case Fault::persistentCrcMismatch: break;
            }

            // The bootloader restarts on the command whatever becomes of its reply, so the step's
            // further attempts find the device gone.
            if (point.stage == Stage::restart)
                return "Upgrade was successful, but failed to restart the device: The device disconnected during communication, please check your USB connection";
            return text;
        }

        // Time-outs cost three full transfer time-outs each, so they are tried once per kind of
        // exchange rather than at every exchange.
        bool timeOutTriedAt (const FaultPoint& point)
        {
            if (point.occurrence > 0 && point.stage != Stage::programming)
                return false;
            switch (point.code)
            {
                case 0x11: case 0x38: case 0x01: return true;
                case 0x70: return point.stage == Stage::verification && point.pagePosition == 0;
                case 0x37: case 0x20: return point.occurrence == 0;
                default: return false;
            }
        }
    }

    class FaultInjectionTest : public UpdateTest
    {
    protected:
        static constexpr std::uint16_t oldCode = 0x0188;   // 3.8

        SimulatedDevice& plugInWithOldFirmware()
        {
            auto& device = plugInNormal (ostrel2, oldCode);
            for (std::uint32_t page = 4; page < 8; ++page)
                device.setFlashPage (page, std::vector<std::uint32_t> (256, 0x01010101u * page));
            return device;
        }

        // A fresh device for each run; the engine stays, as the tool's does between updates.
        SimulatedDevice& freshDevice()
        {
            devices.clear();
            auto& device = plugInWithOldFirmware();
            const auto info = GuiTest::onMessageThreadGet ([&] { return engine->getDeviceInfo(); });
            EXPECT_EQ (info.firmware.code, oldCode);
            device.clearHistory();
            return device;
        }
    };

    TEST_F (FaultInjectionTest, EveryBootloaderExchangeFailsSafely)
    {
        const auto folder = juce::File::getSpecialLocation (juce::File::tempDirectory).getNonexistentChildFile ("brevalt-faults", "");
        ASSERT_TRUE (folder.createDirectory());
        const auto file = Testing::FirmwareFileBuilder (ostrel2, "3.9").withPages (4, 5).writeInto (folder);
        makeEngine();

        // A clean run gives the exchanges to fault.
        std::vector<std::uint8_t> sequence;
        {
            auto& device = freshDevice();
            const auto outcome = updateFromFile (file);
            ASSERT_TRUE (outcome.success) << outcome.errorText;
            sequence = bootloaderCommands (device);
        }
        const auto points = faultPointsOf (sequence);
        const auto firstErase = size_t (std::find (sequence.begin(), sequence.end(), 0x21) - sequence.begin());
        ASSERT_LT (firstErase, sequence.size());
        const auto emptyPages = std::count (sequence.begin(), sequence.end(), 0x20);

        int covered = 0;
        for (const auto& point : points)
        {
            // The exchanges that repeat one handling many times are sampled: of the erased empty
            // pages the first two and the last, of the second page's data its first and last chunk.
            if (point.code == 0x20 && point.occurrence >= 2 && point.occurrence != emptyPages - 1)
                continue;
            if (point.code > 0x70 && point.code < 0x81 && point.pagePosition > 0)
                continue;

            for (auto fault : { Fault::unplug, Fault::timeOut, Fault::shortTransfer, Fault::wrongReply, Fault::persistentCrcMismatch })
            {
                if (fault == Fault::persistentCrcMismatch && point.code != 0x30)
                    continue;
                if (fault == Fault::timeOut && ! timeOutTriedAt (point))
                    continue;

                SCOPED_TRACE (juce::String::formatted ("exchange %d (0x%02X), %s", (int) point.index, point.code, nameOf (fault)).toStdString());
                auto& device = freshDevice();
                const auto oldFlash = device.flashPages();
                device.setFaultPlan (planFor (point, fault));

                const auto outcome = updateFromFile (file);
                ++covered;

                EXPECT_FALSE (outcome.success);
                const auto expected = expectedTextStart (point, fault, "3.9");
                EXPECT_TRUE (outcome.errorText.startsWith (expected)) << outcome.errorText << "\nexpected: " << expected;

                if (point.index < firstErase)
                {
                    EXPECT_EQ (device.firmwareCode(), oldCode);
                    EXPECT_EQ (device.flashPages(), oldFlash);
                }

                const auto received = bootloaderCommands (device);
                if (fault == Fault::unplug)
                    EXPECT_EQ (received.size(), point.index + 1) << "nothing reaches a device that is gone";
                else
                    EXPECT_TRUE (received.size() > point.index && received.back() == 0x01)
                        << "the bootloader still answers, so it must be sent back to normal firmware";
            }
        }

        folder.deleteRecursively();
        std::printf ("fault points covered: %d (%d bootloader exchanges in the update)\n", covered, (int) sequence.size());
        RecordProperty ("faultPoints", covered);
    }
}
