// The engine facade as the interface uses it: detection described as a DeviceInfo, the firmware
// list behind the device check, and the offline download link.
#include "engine/FirmwareEngine.h"
#include "engine/Settings.h"
#include "tests/engine/EngineTestSupport.h"
#include "tests/fw/FirmwareFileBuilder.h"
#include "tests/service/FirmwareService.h"

namespace Brevalt::EngineTests
{
    // Builds and destroys the facade on the message thread, like the upgrader in UpgraderTest. No
    // test calls detectDevice, so detection happens inside the facade's calls.
    class EngineFacadeTest : public UpgraderTest
    {
    protected:
        void TearDown() override
        {
            // The engine is released on the message thread before the base TearDown runs.
            GuiTest::onMessageThread ([&] { engine.reset(); });
            UpgraderTest::TearDown();
        }

        FirmwareEngine& makeEngine()
        {
            // Built after the devices are plugged in, for the same reason as makeUpgrader, so that
            // its MIDI lists already show them.
            GuiTest::onMessageThread ([&] { engine = std::make_unique<FirmwareEngine> (nullptr, nullptr, nullptr); });
            return *engine;
        }

        std::unique_ptr<FirmwareEngine> engine;
    };

    TEST_F (EngineFacadeTest, NothingConnectedGivesAnEmptyDescription)
    {
        auto& e = makeEngine();
        const auto info = e.getDeviceInfo();

        EXPECT_EQ (info.model, 0);
        EXPECT_FALSE (info.firmware.isValid());
        EXPECT_FALSE (info.inBootloader);
        EXPECT_FALSE (info.legacyFirmware);
        EXPECT_FALSE (info.multipleDevices);
        EXPECT_FALSE (info.detectedWithErrors);
        EXPECT_EQ (e.getLastError(), "No device found");
        // With no model the offline link carries deviceid=0; for ostrel2 further down it carries
        // 16, its model code.
        EXPECT_EQ (e.getOfflineDownloadUrl(), Settings::firmwareServiceBaseUrl() + "?deviceid=0&downloadlatest=1");
    }

    TEST_F (EngineFacadeTest, SilentMidiDeviceCountsAsDetectedWithErrors)
    {
        // Both queries are turned off, so a device is present on MIDI but never answers. The
        // facade reports it as detected with errors, with model 0 and the MIDI failure text.
        MidiBehaviour silent;
        silent.answersIdentityQuery = false;
        silent.answersLegacyQuery = false;
        plugIn (setupFor (ostrel2, 0x0205, DeviceMode::normal), Reach::midiOnly, silent);
        auto& e = makeEngine();

        const auto info = e.getDeviceInfo();
        EXPECT_EQ (info.model, 0);
        EXPECT_TRUE (info.detectedWithErrors);
        EXPECT_EQ (e.getLastError(), "Failed to communicate with the device via USB-MIDI");
    }

    TEST_F (EngineFacadeTest, DeviceWithTwoMidiCablesIsOneDevice)
    {
        // Each cable is a MIDI port of its own, named after the device.
        MidiBehaviour twoCables;
        // Two cables give each device two MIDI ports. The cases check that they count as one
        // device, while a second such device is still reported.
        twoCables.cables = 2;
        struct Case { const char* name; std::vector<Reach> devices; ConnectionMode mode; bool several; };
        const Case cases[] = {
            { "over USB-MIDI only", { Reach::midiOnly }, ConnectionMode::midiSysEx, false },
            { "over the USB vendor interface", { Reach::usbAndMidi }, ConnectionMode::usbNormal, false },
            { "two such devices over USB-MIDI", { Reach::midiOnly, Reach::midiOnly }, ConnectionMode::midiSysEx, true },
            { "two such devices, the first over USB", { Reach::usbAndMidi, Reach::midiOnly }, ConnectionMode::usbNormal, true },
        };
        for (const auto& c : cases)
        {
            SCOPED_TRACE (c.name);
            for (const auto reach : c.devices)
                plugInNormal (ostrel2, 0x0205, reach, twoCables);
            auto& e = makeEngine();

            const auto info = e.getDeviceInfo();
            EXPECT_EQ (info.model, ostrel2);
            EXPECT_EQ (info.firmware.text, "4.5");
            EXPECT_EQ (e.getUpgrader().connectionMode, c.mode);
            EXPECT_EQ (info.multipleDevices, c.several);
            EXPECT_FALSE (info.detectedWithErrors);

            // The engine goes first, on the message thread, and only then does startOver unplug
            // the devices for the next case.
            GuiTest::onMessageThread ([&] { engine.reset(); });
            startOver();
        }
    }

    TEST_F (EngineFacadeTest, BootloaderDeviceIsDescribedAndItsHandleClosed)
    {
        plugInBootloader (ostrel2, 0x0203);
        auto& e = makeEngine();

        const auto info = e.getDeviceInfo();
        EXPECT_EQ (info.model, ostrel2);
        EXPECT_EQ (info.firmware.text, "4.3");
        EXPECT_TRUE (info.inBootloader);
        EXPECT_FALSE (info.multipleDevices);
        // Describing the bootloader must leave the bootloader link's handle closed afterwards.
        EXPECT_EQ (e.getUpgrader().bootloaderLink->handle, nullptr);
        EXPECT_EQ (e.getOfflineDownloadUrl(), Settings::firmwareServiceBaseUrl() + "?deviceid=16&downloadlatest=1");
    }

    TEST_F (EngineFacadeTest, FirmwareListFollowsAPassedDeviceCheck)
    {
        Testing::FirmwareService service;
        // For this scope, the service URL points at the local test service.
        const Testing::ScopedServiceUrl pointedAtService { service.baseUrl() };
        // The versions are published out of order, and the list below is expected newest first.
        for (auto version : { "4.1", "4.3", "4.2" })
            service.publish (ostrel2, version, Testing::FirmwareFileBuilder (ostrel2, version).withPages (4, 5).build());

        auto& device = plugInNormal (ostrel2, 0x0205, Reach::usbOnly);
        auto& e = makeEngine();
        ASSERT_EQ (e.getDeviceInfo().model, ostrel2);

        // The preset entry shows that the call replaces the array's contents rather than appending
        // to them.
        juce::StringArray versions { "old" };
        ASSERT_TRUE (e.getAvailableFirmwares (versions));
        EXPECT_EQ (versions, juce::StringArray ({ "4.3", "4.2", "4.1" }));
        // After the list is fetched, the normal link's handle must be closed again.
        EXPECT_EQ (e.getUpgrader().normalLink->handle, nullptr);

        // Release versions only, whatever the upgrader was set to before.
        e.getUpgrader().includeBeta = true;
        service.clearRequests();
        ASSERT_TRUE (e.getAvailableFirmwares (versions));
        ASSERT_EQ (service.requests().size(), 1u);
        // The single request carries only the device id, with no beta flag, even though
        // includeBeta was set.
        EXPECT_EQ (service.requests()[0].query, "deviceid=16");

        // Once the device is gone, the device check fails before any request reaches the service,
        // and versions keeps what the last successful call put there.
        device.unplug();
        ASSERT_TRUE (device.waitForMode (DeviceMode::absent));
        service.clearRequests();
        EXPECT_FALSE (e.getAvailableFirmwares (versions));
        EXPECT_EQ (e.getLastError(), "The device was disconnected");
        EXPECT_EQ (versions, juce::StringArray ({ "4.3", "4.2", "4.1" }));
        EXPECT_TRUE (service.requests().empty());
    }

    TEST_F (EngineFacadeTest, UnreachableServiceFailsTheListAndStillReleasesTheDevice)
    {
        // Every connection to this URL is refused. The list fails with the download text, yet the
        // normal link's handle must still be released.
        const Testing::ScopedServiceUrl unreachable { Testing::FirmwareService::refusedBaseUrl() };
        plugInNormal (ostrel2, 0x0205, Reach::usbOnly);
        auto& e = makeEngine();
        ASSERT_EQ (e.getDeviceInfo().model, ostrel2);

        juce::StringArray versions;
        EXPECT_FALSE (e.getAvailableFirmwares (versions));
        EXPECT_TRUE (e.getLastError().startsWith ("Unable to download list from "));
        EXPECT_TRUE (versions.isEmpty());
        EXPECT_EQ (e.getUpgrader().normalLink->handle, nullptr);
    }
}
