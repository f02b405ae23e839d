// A device the user may not open over USB (on Linux: no udev rule for its USB id), against the real
// libusb on the simulated bus, whose nodes are then read-only for the user as on a desktop. The
// tool must say so before it asks anything of the device, and never switch a device into a
// bootloader it cannot open.
#include "tests/engine/UpdateTestSupport.h"

#include "engine/Settings.h"

namespace Brevalt::EngineTests
{
    namespace
    {
        const juce::String accessText =
            "You do not have permission to use the device over USB. To get it, install the udev rules file "
            "60-brevalt-firmware-update.rules that is built with this tool, as described in the README section "
            "\"USB access on Linux (udev rules)\", then unplug the device and plug it in again";

        // How a device can be on the bus without the user being allowed to open it.
        struct Case
        {
            const char* name;
            DeviceMode mode;
            bool vendorInterface;   // normal firmware: with its USB vendor interface, or MIDI only
        };

        const Case unopenedDevices[] = {
            { "normal firmware with its vendor interface", DeviceMode::normal, true },
            { "normal firmware reached over MIDI only", DeviceMode::normal, false },
            { "bootloader", DeviceMode::bootloader, true },
        };

        bool receivedNormalCommand (const SimulatedDevice& device, std::uint8_t code)
        {
            for (const auto& [mode, received] : device.receivedCommands())
                if (mode == DeviceMode::normal && received == code)
                    return true;
            return false;
        }
    }

    class UsbAccessTest : public UpdateTest
    {
    protected:
        void TearDown() override
        {
            bus->grantUserAccessToAll();
            UpdateTest::TearDown();
        }

        SimulatedDevice& plugInCase (const Case& c)
        {
            auto setup = setupFor (ostrel2, 0x0205, c.mode);
            if (! c.vendorInterface)
            {
                const auto ids = Settings::supportedUsbDevices()[1];
                setup.normalLayout = Sim::midiOnlyUsbLayout (ids.vendorId, ids.productId);
            }
            return plugIn (setup, Reach::usbAndMidi);
        }

        // As the udev rules of a desktop decide it, for the device's USB id in that mode.
        void setAccess (const SimulatedDevice& device, DeviceMode mode, bool granted)
        {
            const auto layout = device.usbLayout (mode);
            bus->setUserAccess (layout.vendorId, layout.productId, granted);
        }

        DeviceInfo deviceInfo()
        {
            return GuiTest::onMessageThreadGet ([&] { return engine->getDeviceInfo(); });
        }

        void expectNothingAskedOf (const SimulatedDevice& device, DeviceMode mode)
        {
            EXPECT_TRUE (device.receivedCommands().empty());
            EXPECT_TRUE (midi.receivedMessages (device).empty());
            EXPECT_EQ (device.mode(), mode);
            EXPECT_EQ (device.firmwareCode(), 0x0205);
        }

        void forgetEngine()
        {
            GuiTest::onMessageThread ([&] { engine.reset(); });
        }
    };

    TEST_F (UsbAccessTest, DetectionStopsAtADeviceTheUserMayNotOpenAndAsksNothingOfIt)
    {
        for (const auto& c : unopenedDevices)
        {
            SCOPED_TRACE (c.name);
            auto& device = plugInCase (c);
            setAccess (device, c.mode, false);
            makeEngine();

            const auto info = deviceInfo();
            EXPECT_TRUE (info.usbAccessDenied);
            EXPECT_FALSE (info.detectedWithErrors) << "a new window would meet the same refusal";
            EXPECT_EQ (info.model, 0);
            EXPECT_FALSE (info.inBootloader);
            EXPECT_EQ (engine->getLastError(), accessText);
            expectNothingAskedOf (device, c.mode);

            // With the rule installed the same device is found as usual.
            setAccess (device, c.mode, true);
            const auto allowed = deviceInfo();
            EXPECT_FALSE (allowed.usbAccessDenied);
            EXPECT_EQ (allowed.model, ostrel2);
            EXPECT_EQ (allowed.inBootloader, c.mode == DeviceMode::bootloader);

            forgetEngine();
            startOver();
        }
    }

    TEST_F (UsbAccessTest, UpdateOfADeviceTheUserMayNoLongerOpenEndsBeforeAnythingIsSent)
    {
        publish (ostrel2, "4.6", 4, 5);
        for (const auto& c : unopenedDevices)
        {
            if (c.mode != DeviceMode::normal)
                continue;
            SCOPED_TRACE (c.name);
            auto& device = plugInCase (c);
            makeEngine();
            ASSERT_EQ (detectAndList(), juce::StringArray ({ "4.6" }));
            device.clearHistory();
            const auto midiMessagesBefore = midi.receivedMessages (device).size();

            setAccess (device, DeviceMode::normal, false);
            const auto outcome = updateTo ("4.6");

            EXPECT_FALSE (outcome.success);
            EXPECT_EQ (outcome.errorText, accessText);
            EXPECT_TRUE (statusTexts().isEmpty()) << "no operation started";
            EXPECT_FALSE (receivedNormalCommand (device, 0x31));
            EXPECT_EQ (midi.requestCount (device, MidiRequest::enterBootloader), 0);
            EXPECT_TRUE (device.receivedCommands().empty());
            EXPECT_EQ (midi.receivedMessages (device).size(), midiMessagesBefore);
            EXPECT_EQ (device.mode(), DeviceMode::normal);
            EXPECT_EQ (device.firmwareCode(), 0x0205);

            forgetEngine();
            bus->grantUserAccessToAll();
            startOver();
        }
    }

    TEST_F (UsbAccessTest, BootloaderTheUserMayNotOpenIsNamedAndUpdatedOnceAllowed)
    {
        // Rules written by hand may cover the normal firmware's id but not the bootloader's: the
        // tool cannot see that before the device has switched.
        const auto target = publish (ostrel2, "4.6", 4, 5);
        auto& device = plugInNormal (ostrel2, 0x0205);
        setAccess (device, DeviceMode::bootloader, false);
        makeEngine();
        ASSERT_EQ (detectAndList(), juce::StringArray ({ "4.6" }));

        const auto outcome = updateTo ("4.6");
        EXPECT_FALSE (outcome.success);
        EXPECT_EQ (outcome.errorText, accessText) << "not the internal-error text of a refused open";
        ASSERT_TRUE (device.waitForMode (DeviceMode::bootloader));
        EXPECT_TRUE (device.programmedPageWords().empty());

        // The next check names the refusal instead of finding no device.
        const auto stuck = deviceInfo();
        EXPECT_TRUE (stuck.usbAccessDenied);
        EXPECT_EQ (engine->getLastError(), accessText);

        setAccess (device, DeviceMode::bootloader, true);
        const auto allowed = deviceInfo();
        EXPECT_TRUE (allowed.inBootloader);
        EXPECT_EQ (allowed.model, ostrel2);
        ASSERT_EQ (detectAndList(), juce::StringArray ({ "4.6" }));
        const auto retried = updateTo ("4.6");
        EXPECT_TRUE (retried.success) << retried.errorText;
        ASSERT_TRUE (device.waitForMode (DeviceMode::normal));
        expectDeviceHolds (device, target);
    }
}
