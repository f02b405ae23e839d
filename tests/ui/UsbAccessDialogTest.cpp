// A device the user may not open over USB (on Linux: no udev rule), on the real window: the user is
// told how to allow it, and nothing starts, not even a device without valid firmware that would
// otherwise be updated at once.
#include "tests/ui/UiTestSupport.h"

namespace UiTests
{
    namespace
    {
        const juce::String title = "No permission to use device";
        const juce::String message =
            "A Brevalt device is connected, but it cannot be used:\n"
            "You do not have permission to use the device over USB. To get it, install the udev rules file "
            "60-brevalt-firmware-update.rules that is built with this tool, as described in the README section "
            "\"USB access on Linux (udev rules)\", then unplug the device and plug it in again"
            "\n\nThis check has sent nothing to the device.";
    }

    class UsbAccessDialogTest : public UiTest
    {
    protected:
        // Access for every device is restored after the base teardown, also when a case ended
        // before the grant at the end of its loop.
        void TearDown() override
        {
            UiTest::TearDown();
            bus->grantUserAccessToAll();
        }
    };

    TEST_F (UsbAccessDialogTest, DeviceTheUserMayNotOpenIsNamedWithItsFixAndNothingStarts)
    {
        // One device in normal firmware and one in its bootloader; without the refusal, the second
        // would be updated at once.
        struct Case { const char* name; DeviceMode mode; std::uint16_t firmware; };
        const Case cases[] = {
            { "normal firmware", DeviceMode::normal, 0x0205 },
            { "bootloader without valid firmware", DeviceMode::bootloader, 0xFFFF },
        };
        // A published release gives both devices something to update to, so any start would show
        // in the checks below.
        publish (ostrel2, "4.6");
        openWindow();

        for (const auto& c : cases)
        {
            SCOPED_TRACE (c.name);
            auto& device = plugIn (setupFor (ostrel2, c.firmware, c.mode), Reach::usbAndMidi);
            const auto layout = device.usbLayout (c.mode);
            // Access is denied for the IDs the device shows in this mode, which differ between
            // bootloader and normal firmware.
            bus->setUserAccess (layout.vendorId, layout.productId, false);
            // The tool's restart count is noted to prove that the refusal does not reopen the
            // window.
            const int restartsBefore = HostedTool::get().restarts;

            clickCheckForUpdates();
            expectDialog (title, message, Icon::WarningIcon, { "Close" });
            press (title, "Close");

            EXPECT_TRUE (settledDialogs().empty());
            EXPECT_EQ (HostedTool::get().restarts, restartsBefore) << "a new window would meet the same refusal";
            // Nothing went out in any direction: no service request, no USB command and no MIDI
            // message.
            EXPECT_TRUE (service.requests().empty());
            EXPECT_TRUE (device.receivedCommands().empty());
            EXPECT_TRUE (midi.receivedMessages (device).empty());
            EXPECT_EQ (device.mode(), c.mode);
            EXPECT_EQ (device.firmwareCode(), c.firmware);

            // Access is restored before startOver, so the next case's device starts out allowed.
            bus->grantUserAccessToAll();
            startOver();
        }
    }
}
