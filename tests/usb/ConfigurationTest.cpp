// On Linux the kernel refuses to select a configuration while an interface of the device is claimed;
// the bootloader link selects configuration 1 before it claims, and only when another is active.
#include "tests/usb/UsbTestSupport.h"

#include <libusb.h>

namespace Brevalt::UsbTests
{
    namespace
    {
        // A bootloader device with the first supported IDs and the given configuration active.
        // When that is not 1, configuration 1 is listed as another one the device has, so
        // selecting it can succeed.
        SimulatedDevice::Setup bootloaderWithActiveConfiguration (std::uint8_t active)
        {
            SimulatedDevice::Setup setup;
            setup.mode = DeviceMode::bootloader;
            const auto& ids = Settings::supportedUsbDevices();
            auto layout = Sim::bootloaderUsbLayout (ids[0].vendorId, ids[0].productId);
            layout.configurationValue = active;
            if (active != 1)
                layout.otherConfigurations = { 1 };
            setup.bootloaderLayout = layout;
            return setup;
        }
    }

    class ConfigurationTest : public SimulatedUsbTest {};

    TEST_F (ConfigurationTest, TheBootloaderLinkSelectsConfigurationOneBeforeClaimingOnlyWhenAnotherIsActive)
    {
        struct ConfigurationCase { const char* name; std::uint8_t active; std::vector<std::string> requests; };
        // With 1 active, the log holds only the claim; with 2 active, the selection of 1 comes
        // first.
        const ConfigurationCase cases[] = {
            { "configuration 1 already active", 1, { "CLAIMINTERFACE 0 -> ok" } },
            { "configuration 2 active", 2, { "SETCONFIGURATION 1 -> ok", "CLAIMINTERFACE 0 -> ok" } },
        };
        for (const auto& testCase : cases)
        {
            SCOPED_TRACE (testCase.name);
            auto& device = plugIn (bootloaderWithActiveConfiguration (testCase.active));
            auto link = makeBootloaderLink();
            EXPECT_EQ (link->connectBootloader(), LinkStatuses::ok);
            EXPECT_EQ (link->lastResult, 0);
            EXPECT_EQ (bus->controlLog (device), testCase.requests);
            std::uint32_t reply = 0;
            // A command after connecting shows that the claimed link works.
            EXPECT_EQ (link->sendCommand (0x10, reply), LinkStatuses::ok);

            // Each case ends with no link and no device, so the next case's device is the only one
            // on the bus.
            destroyLink (link);
            devices.clear();
        }
    }

    TEST_F (ConfigurationTest, SelectingTheConfigurationAfterTheClaimIsRefusedAsTheKernelRefusesIt)
    {
        auto& device = plugInBootloader();
        // Here libusb is driven directly, in the order other platforms allow, without the tool's
        // link.
        ASSERT_EQ (libusb_init (nullptr), 0);
        libusb_device** list = nullptr;
        const auto count = libusb_get_device_list (nullptr, &list);
        libusb_device_handle* handle = nullptr;
        // The search stops at the first device with the bootloader's vendor ID.
        for (ssize_t i = 0; i < count && handle == nullptr; ++i)
        {
            libusb_device_descriptor descriptor {};
            libusb_get_device_descriptor (list[i], &descriptor);
            if (descriptor.idVendor == device.setup().vendorId)
                ASSERT_EQ (libusb_open (list[i], &handle), 0);
        }
        // The open handle keeps its own reference to the device, so the list can be freed with its
        // references dropped.
        libusb_free_device_list (list, 1);
        ASSERT_NE (handle, nullptr);

        // Claim first, then select the configuration: the order that works on other platforms.
        ASSERT_EQ (libusb_claim_interface (handle, 0), 0);
        // While interface 0 is claimed, selecting a configuration fails with LIBUSB_ERROR_BUSY.
        EXPECT_EQ (libusb_set_configuration (handle, 1), LIBUSB_ERROR_BUSY);
        libusb_release_interface (handle, 0);
        // Once the interface is released, the same selection succeeds.
        EXPECT_EQ (libusb_set_configuration (handle, 1), 0);
        libusb_close (handle);
        libusb_exit (nullptr);

        EXPECT_EQ (bus->controlLog (device), (std::vector<std::string> {
            "CLAIMINTERFACE 0 -> ok", "SETCONFIGURATION 1 -> EBUSY", "RELEASEINTERFACE 0 -> ok", "SETCONFIGURATION 1 -> ok" }));
    }

    TEST_F (ConfigurationTest, AFailedSelectionOrClaimLeavesTheLinkClosedWithLibusbsResult)
    {
        struct FailureCase { const char* name; bool configurationFails; bool claimFails; int result; std::vector<std::string> requests; };
        const FailureCase cases[] = {
            // libusb reports a stalled selection as an other error.
            { "configuration refused", true, false, LIBUSB_ERROR_OTHER, { "SETCONFIGURATION 1 -> EPIPE" } },
            { "interface held elsewhere", false, true, LIBUSB_ERROR_BUSY, { "SETCONFIGURATION 1 -> ok", "CLAIMINTERFACE 0 -> EBUSY" } },
        };
        for (const auto& testCase : cases)
        {
            SCOPED_TRACE (testCase.name);
            // Configuration 2 is active, so the link must select 1 before it claims, and either
            // fault can strike.
            auto& device = plugIn (bootloaderWithActiveConfiguration (2));
            Sim::FaultPlan plan;
            plan.setConfigurationFails = testCase.configurationFails;
            plan.claimFails = testCase.claimFails;
            device.setFaultPlan (plan);

            auto link = makeBootloaderLink();
            // Either failure ends in usbError with libusb's code kept, and the link fully closed:
            // not connected, no handle, and interface -1.
            EXPECT_EQ (link->connectBootloader(), LinkStatuses::usbError);
            EXPECT_EQ (link->lastResult, testCase.result);
            EXPECT_FALSE (link->connected);
            EXPECT_EQ (link->handle, nullptr);
            EXPECT_EQ (link->claimedInterface, -1);
            // A refused selection stops before any claim; a refused claim comes after a selection
            // that succeeded.
            EXPECT_EQ (bus->controlLog (device), testCase.requests);

            destroyLink (link);
            devices.clear();
        }
    }

    TEST_F (ConfigurationTest, TheNormalLinkNeverSelectsAConfiguration)
    {
        SimulatedDevice::Setup setup;
        setup.mode = DeviceMode::normal;
        const auto& ids = Settings::supportedUsbDevices();
        // Configuration 2 is active and 1 is also available, so a link that selected
        // configurations would show it here.
        auto layout = Sim::normalUsbLayout (ids[1].vendorId, ids[1].productId, 2);
        layout.configurationValue = 2;
        layout.otherConfigurations = { 1 };
        setup.normalLayout = layout;
        auto& device = plugIn (setup);

        auto link = makeNormalLink();
        ASSERT_TRUE (link->openNormalLink());
        // The log holds only the claim of interface 2, and no selection.
        EXPECT_EQ (bus->controlLog (device), (std::vector<std::string> { "CLAIMINTERFACE 2 -> ok" }));
    }
}
