// A device that switches between its normal firmware and its bootloader leaves the bus and comes
// back in its other form; libusb's cached device list must follow both steps.
#include "tests/usb/UsbTestSupport.h"

namespace Brevalt::UsbTests
{
    namespace
    {
        // Keeps an observer registered for one scope; it may refer to that scope's locals.
        struct ObserverRegistration
        {
            // The registration id comes from addModeObserver in the member initialiser, so the
            // destructor always removes exactly the observer this object added.
            ObserverRegistration (SimulatedDevice& d, SimulatedDevice::ModeObserver observer)
                : device (d), id (d.addModeObserver (std::move (observer))) {}
            ~ObserverRegistration() { device.removeModeObserver (id); }

            SimulatedDevice& device;
            const int id;
        };
    }

    // The fixture adds nothing to SimulatedUsbTest.
    class ReEnumerationTest : public SimulatedUsbTest {};

    TEST_F (ReEnumerationTest, ADeviceLeavesAndComesBackAsTheOtherModeBothWays)
    {
        // The device starts in normal mode with model 16 and firmware 0x0205; the queries after
        // each switch compare against these values.
        SimulatedDevice::Setup setup;
        setup.mode = DeviceMode::normal;
        setup.modelCode = 16;
        setup.firmwareCode = 0x0205;
        auto& device = plugIn (setup);

        // Both the observer and the final comparison hold changesLock when they touch this vector.
        std::vector<std::pair<DeviceMode, DeviceMode>> changes;
        std::mutex changesLock;
        // This is declared after changes and changesLock, so it is destroyed first and removes the
        // observer before the locals it captures by reference go away.
        const ObserverRegistration registration (device, [&] (DeviceMode from, DeviceMode to) {
            std::lock_guard<std::mutex> guard (changesLock);
            changes.emplace_back (from, to);
        });

        auto normal = makeNormalLink();
        auto bootloader = makeBootloaderLink();
        ASSERT_TRUE (normal->openNormalLink());
        // While only the normal form is on the bus, the bootloader link finds no matching device.
        EXPECT_EQ (bootloader->connectBootloader(), LinkStatuses::deviceGone);

        // Normal firmware to bootloader.
        ASSERT_TRUE (normal->sendNormalCommand (0x31));
        // Even after the simulated device reports the new mode, the connect is wrapped in
        // eventually rather than asserted once.
        ASSERT_TRUE (device.waitForMode (DeviceMode::bootloader));
        ASSERT_TRUE (eventually ([&] { return bootloader->connectBootloader() == LinkStatuses::ok; }));
        // A count of exactly one shows that no second entry is left from the normal-mode device.
        EXPECT_EQ (bootloader->matchingDeviceCount, 1);
        std::uint16_t model = 0;
        ASSERT_EQ (bootloader->queryValue (0x10, model), LinkStatuses::ok);
        EXPECT_EQ (model, 16);
        // The normal-mode handle belongs to the departed device.
        EXPECT_FALSE (normal->sendNormalCommand (0x10));
        EXPECT_FALSE (normal->openNormalLink());

        // Bootloader back to normal firmware: acknowledged, then gone.
        std::uint32_t reply = 0;
        // The reply 0xC0 arrives before the device leaves, so the command is acknowledged rather
        // than lost.
        ASSERT_EQ (bootloader->sendCommand (0x01, reply), LinkStatuses::ok);
        EXPECT_EQ (reply, 0xC0u);
        ASSERT_TRUE (device.waitForMode (DeviceMode::normal));
        ASSERT_TRUE (eventually ([&] { return normal->openNormalLink(); }));
        int modelCode = 0;
        std::uint16_t version = 0;
        ASSERT_TRUE (normal->queryNormal (modelCode, version));
        EXPECT_EQ (modelCode, 16);
        EXPECT_EQ (version, 0x0205);
        // The bootloader's departure is also awaited through eventually, and a count of 0 shows
        // that its entry was dropped.
        ASSERT_TRUE (eventually ([&] { return bootloader->connectBootloader() == LinkStatuses::deviceGone; }));
        EXPECT_EQ (bootloader->matchingDeviceCount, 0);

        // Each mode switch is recorded as two changes through absent, so the two switches give
        // four entries in order.
        std::lock_guard<std::mutex> guard (changesLock);
        EXPECT_EQ (changes, (std::vector<std::pair<DeviceMode, DeviceMode>> {
            { DeviceMode::normal, DeviceMode::absent }, { DeviceMode::absent, DeviceMode::bootloader },
            { DeviceMode::bootloader, DeviceMode::absent }, { DeviceMode::absent, DeviceMode::normal } }));
    }

    TEST_F (ReEnumerationTest, ADeviceThatLeftLeavesNoStaleEntryForWhatArrivesAtItsPort)
    {
        auto& device = plugInBootloader();
        auto bootloader = makeBootloaderLink();
        auto normal = makeNormalLink();
        ASSERT_EQ (bootloader->connectBootloader(), LinkStatuses::ok);
        bootloader->disconnect();

        // Same port, other form: had the departure not been announced, the bootloader link would
        // still count the old entry, now reading the normal firmware's descriptors.
        device.unplug();
        // The same device object comes back at its port in the other form.
        device.plugIn (DeviceMode::normal);
        ASSERT_TRUE (device.waitForMode (DeviceMode::normal));
        ASSERT_TRUE (eventually ([&] { return normal->openNormalLink(); }));
        EXPECT_EQ (normal->matchingDeviceCount, 1);
        // A status of deviceGone with a count of 0 shows that the bootloader link is not reading
        // the normal firmware's descriptors through a stale entry.
        EXPECT_EQ (bootloader->connectBootloader(), LinkStatuses::deviceGone);
        EXPECT_EQ (bootloader->matchingDeviceCount, 0);
    }

    TEST_F (ReEnumerationTest, ARestartWithoutStoredFirmwareComesBackInTheBootloader)
    {
        auto& device = plugInBootloader();
        auto link = makeBootloaderLink();
        ASSERT_EQ (link->connectBootloader(), LinkStatuses::ok);
        std::uint32_t reply = 0;
        ASSERT_EQ (link->sendCommand (0x21, reply), LinkStatuses::ok);
        // Command 0x21 is sent before the restart command 0x01, and the restart is acknowledged
        // with 0xC0.
        ASSERT_EQ (link->sendCommand (0x01, reply), LinkStatuses::ok);
        EXPECT_EQ (reply, 0xC0u);
        ASSERT_TRUE (device.waitForMode (DeviceMode::bootloader));
        // waitForMode finds the mode the device started in, so an enumeration() of 2 is what shows
        // the device actually left and came back.
        EXPECT_EQ (device.enumeration(), 2);

        ASSERT_TRUE (eventually ([&] { return link->connectBootloader() == LinkStatuses::ok; }));
        std::uint16_t version = 0;
        ASSERT_EQ (link->queryValue (0x11, version), LinkStatuses::ok);
        EXPECT_EQ (version, 0xFFFF);
    }
}
