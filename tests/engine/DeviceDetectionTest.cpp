// Device detection against simulated devices: the real libusb on the simulated USB bus and the
// system-exclusive link on simulated MIDI ports.
#include "tests/engine/EngineTestSupport.h"

namespace Brevalt::EngineTests
{
    namespace
    {
        using Sim::CommandFault;
        using Sim::CommandFaultRule;
        using Sim::FaultPlan;

        const juce::String noDeviceFound = "No device found";
        const juce::String usbFailure = "Failed to communicate with the device via USB, please try again and contact support";
        const juce::String midiFailure = "Failed to communicate with the device via USB-MIDI";

        FaultPlan oneFault (CommandFaultRule rule)
        {
            FaultPlan plan;
            plan.commandFaults = { rule };
            return plan;
        }

        MidiBehaviour legacyOnly()
        {
            MidiBehaviour behaviour;
            behaviour.answersIdentityQuery = false;
            return behaviour;
        }
    }

    class DeviceDetectionTest : public UpgraderTest
    {
    protected:
        // Checks both halves of a failed detection: the connection mode is back to none, and
        // lastError holds exactly the given text.
        void expectNothingDetected (const juce::String& text)
        {
            EXPECT_EQ (upgrader->connectionMode, ConnectionMode::none);
            EXPECT_EQ (upgrader->lastError, text);
        }
    };

    TEST_F (DeviceDetectionTest, NothingConnectedFindsNoDevice)
    {
        // Stale model, firmware code and mode are set first, so the test proves that a failed
        // detection resets them rather than keeping earlier values.
        auto& u = makeUpgrader();
        u.model = ostrel2;
        u.firmwareCode = 0x0205;
        u.connectionMode = ConnectionMode::usbNormal;

        EXPECT_FALSE (u.detectDevice (false));

        // The test expects model 0 and firmware code 0xFFFF when nothing was read from any device.
        EXPECT_EQ (u.model, 0);
        EXPECT_EQ (u.firmwareCode, 0xFFFF);
        expectNothingDetected (noDeviceFound);
        EXPECT_FALSE (u.isLegacyFirmware());
        EXPECT_FALSE (u.hasMultipleDevices());

        // With bootloaderOnly set, only the bootloader probe runs, and it must fail with the same
        // text on an empty bus.
        EXPECT_FALSE (u.detectDevice (true));
        expectNothingDetected (noDeviceFound);
    }

    TEST_F (DeviceDetectionTest, BootloaderIsFoundFirstAndNoOtherProbeRuns)
    {
        // A bootloader and a normal firmware are plugged in side by side. The bootloader probe
        // runs first, and once it succeeds no later probe may run.
        plugInBootloader (tactorel, 0x0203);
        auto& other = plugInNormal (ostrel2, 0x0300);
        auto& u = makeUpgrader();
        // A preset error text shows that a successful bootloader probe leaves lastError alone.
        u.lastError = "earlier";

        EXPECT_TRUE (u.detectDevice (false));
        EXPECT_EQ (u.connectionMode, ConnectionMode::usbBootloader);
        EXPECT_TRUE (u.isInBootloader());
        EXPECT_EQ (u.model, tactorel);
        EXPECT_EQ (u.firmwareCode, 0x0203);
        EXPECT_EQ (u.lastError, "earlier");

        // The normal firmware next to it heard nothing, neither over USB nor over MIDI.
        EXPECT_TRUE (other.receivedCommands().empty());
        // Checking both the USB command log and the MIDI message log proves that neither later
        // probe reached the second device, and that neither link was left open.
        EXPECT_TRUE (midi.receivedMessages (other).empty());
        EXPECT_FALSE (u.normalLink->connected);
        EXPECT_FALSE (u.midi.isConnected());
    }

    TEST_F (DeviceDetectionTest, NormalFirmwareIsReachedOverItsVendorInterface)
    {
        // The default reach is USB and MIDI, so the vendor interface answers first and the
        // device's MIDI ports must receive nothing.
        auto& device = plugInNormal (ostrel2, 0x4181);
        auto& u = makeUpgrader();

        EXPECT_TRUE (u.detectDevice (false));
        EXPECT_EQ (u.connectionMode, ConnectionMode::usbNormal);
        EXPECT_EQ (u.model, ostrel2);
        EXPECT_EQ (u.firmwareCode, 0x4181);
        // getCurrentFirmware turns the stored code into its display text.
        EXPECT_EQ (u.getCurrentFirmware().text, "3.1-beta");
        EXPECT_EQ (u.lastError, noDeviceFound) << "the bootloader phase's text stays";
        EXPECT_TRUE (midi.receivedMessages (device).empty());
    }

    TEST_F (DeviceDetectionTest, FirmwareWithoutVendorInterfaceIsReachedOverMidi)
    {
        // Alone; behind an input named like it on another card, listed first as the client of a
        // card that came earlier is; beside a program's ports named like it, which are no device's.
        // The answer comes only on the device's own input, and the device is the only one.
        struct Case { const char* what; std::function<void()> addOthers; };
        // Each case adds its look-alike port before the device is plugged in, so the look-alike is
        // enumerated first. The upgrader must still use the device's own port and send the
        // identity query exactly once.
        const Case cases[] = {
            { "alone", [] {} },
            { "another card's input listed first", [this] { midi.addCardPort ({ "Ostrel II MIDI 1", true, false }); } },
            { "a program's ports named like it", [this] { midi.addProgramPort ({ "Ostrel II MIDI 1" }); } },
        };
        for (const auto& c : cases)
        {
            SCOPED_TRACE (c.what);
            c.addOthers();
            auto& device = plugInNormal (ostrel2, 0x0205, Reach::midiOnly);
            auto& u = makeUpgrader();

            EXPECT_TRUE (u.detectDevice (false));
            EXPECT_EQ (u.connectionMode, ConnectionMode::midiSysEx);
            EXPECT_EQ (u.model, ostrel2);
            EXPECT_EQ (u.firmwareCode, 0x0205);
            EXPECT_FALSE (u.isLegacyFirmware());
            EXPECT_EQ (midi.requestCount (device, MidiRequest::identityQuery), 1);
            EXPECT_FALSE (u.hasMultipleDevices());
            // startOver destroys the upgrader and unplugs the devices, so the next case builds a
            // fresh upgrader against a fresh device.
            startOver();
        }
    }

    TEST_F (DeviceDetectionTest, BootloaderWithAnUnknownModelIsNoDevice)
    {
        // Model code 5 matches neither tactorel (1) nor ostrel2 (16).
        plugInBootloader (5);
        auto& u = makeUpgrader();

        // With bootloaderOnly true, only the bootloader probe runs, so its unknown-model text is
        // what remains in lastError.
        EXPECT_FALSE (u.detectDevice (true));
        EXPECT_EQ (u.model, 0);
        expectNothingDetected ("Unknown device connected, please contact support");

        // Without bootloaderOnly the later probes speak last.
        EXPECT_FALSE (u.detectDevice (false));
        EXPECT_EQ (u.model, 0);
        expectNothingDetected (noDeviceFound);
    }

    TEST_F (DeviceDetectionTest, BootloaderFailingItsVersionQueryKeepsItsModelButIsNotDetected)
    {
        auto& device = plugInBootloader (ostrel2);
        // The bootloader leaves command 0x11 unanswered. The model read before that command
        // survives, but firmwareCode stays 0xFFFF and detection fails with the timeout text naming
        // the command.
        device.setFaultPlan (oneFault ({ 0x11, CommandFault::noReply, DeviceMode::bootloader }));
        auto& u = makeUpgrader();

        EXPECT_FALSE (u.detectDevice (true));
        EXPECT_EQ (u.model, ostrel2);
        EXPECT_EQ (u.firmwareCode, 0xFFFF);
        // The support-info part is compared exactly, including the double space after the colon.
        expectNothingDetected ("Timed out while communicating with device, please check your USB connection "
                               "(support info:  E=Operation timed out C=0x11)");
    }

    TEST_F (DeviceDetectionTest, BootloaderIdentityFailingItsIntegrityCheckGivesTheInternalErrorText)
    {
        auto& device = plugInBootloader (tactorel);
        // A bad value in the reply to 0x10 fails the identity read itself. So, unlike the version
        // fault above, the model stays 0, and the support info shows the command and the reply
        // word.
        device.setFaultPlan (oneFault ({ 0x10, CommandFault::badValueReply, DeviceMode::bootloader }));
        auto& u = makeUpgrader();

        EXPECT_FALSE (u.detectDevice (true));
        EXPECT_EQ (u.model, 0);
        expectNothingDetected ("An internal error happened (support info:  C=0x10 R=0xffff0001)");
    }

    TEST_F (DeviceDetectionTest, NormalModeReplyWithAnUnknownModelStillCountsAsAnAnswer)
    {
        // Model code 7 is unknown, yet a reply in normal mode still counts as detected: the mode
        // becomes usbNormal, the model stays 0 and the firmware code is kept.
        plugInNormal (7, 0x0205, Reach::usbOnly);
        auto& u = makeUpgrader();

        EXPECT_TRUE (u.detectDevice (false));
        EXPECT_EQ (u.connectionMode, ConnectionMode::usbNormal);
        EXPECT_EQ (u.model, 0);
        EXPECT_EQ (u.getModel(), 0);
        EXPECT_EQ (u.firmwareCode, 0x0205);
    }

    TEST_F (DeviceDetectionTest, NormalModeReplyWithAWrongFirstWordFailsTheUsbProbe)
    {
        auto& device = plugInNormal (ostrel2, 0x0205, Reach::usbOnly);
        // The reply to 0x20 carries 0x11 as its first word. probeNormalUsb therefore fails with
        // the general USB text and resets model and code.
        device.setFaultPlan (oneFault ({ 0x20, CommandFault::wrongReply, DeviceMode::normal, 0x11 }));
        auto& u = makeUpgrader();

        // Calling the USB probe directly isolates that step. The detectDevice call below then
        // shows that this failure does not stop detection from trying MIDI.
        EXPECT_FALSE (u.probeNormalUsb());
        EXPECT_EQ (u.lastError, usbFailure);
        EXPECT_EQ (u.model, 0);
        EXPECT_EQ (u.firmwareCode, 0xFFFF);

        // Detection goes on to the MIDI ports, which this device does not have.
        EXPECT_FALSE (u.detectDevice (false));
        expectNothingDetected (noDeviceFound);
    }

    TEST_F (DeviceDetectionTest, SilentMidiDeviceIsAskedTwiceThenReported)
    {
        // A silent device answers neither query. Detection sends the identity query twice before
        // it gives up with the MIDI failure text.
        auto& device = plugInNormal (ostrel2, 0x0205, Reach::midiOnly, MidiBehaviour::silent());
        auto& u = makeUpgrader();

        EXPECT_FALSE (u.detectDevice (false));
        EXPECT_EQ (u.model, 0);
        EXPECT_EQ (u.firmwareCode, 0xFFFF);
        expectNothingDetected (midiFailure);
        EXPECT_EQ (midi.requestCount (device, MidiRequest::identityQuery), 2);
    }

    TEST_F (DeviceDetectionTest, FirmwareAnsweringOnlyTheLegacyQueryIsLegacy)
    {
        // Only the legacy query is answered, and detection still succeeds over MIDI with that
        // reply's model and code, marking the firmware legacy.
        plugInNormal (tactorel, 0x0102, Reach::midiOnly, legacyOnly());
        auto& u = makeUpgrader();

        EXPECT_TRUE (u.detectDevice (false));
        EXPECT_EQ (u.connectionMode, ConnectionMode::midiSysEx);
        EXPECT_EQ (u.model, tactorel);
        EXPECT_EQ (u.firmwareCode, 0x0102);
        EXPECT_TRUE (u.isLegacyFirmware());

        // A flag left by the MIDI link does not count for a device reached another way.
        u.connectionMode = ConnectionMode::usbNormal;
        EXPECT_FALSE (u.isLegacyFirmware());
    }

    TEST_F (DeviceDetectionTest, SeveralDevicesAreReportedByTheRuleOfTheConnectionMode)
    {
        // Each kind maps to one plug-in call in the switch below; silentMidi is a MIDI device that
        // answers nothing.
        enum Kind { bootloader, usbNormal, usbAndMidi, midiOnly, silentMidi };
        struct Case
        {
            const char* name;
            std::vector<Kind> kinds;
            ConnectionMode mode;
            bool several;
        };
        // mode is the path that finds the first device: a bootloader wins over normal USB, which
        // wins over MIDI. several is the expected hasMultipleDevices result. A silent MIDI device
        // beside a bootloader is not counted as a second device, while an answering one is.
        const Case cases[] = {
            { "one bootloader", { bootloader }, ConnectionMode::usbBootloader, false },
            { "two bootloaders", { bootloader, bootloader }, ConnectionMode::usbBootloader, true },
            { "bootloader and normal firmware over USB", { bootloader, usbNormal }, ConnectionMode::usbBootloader, true },
            { "bootloader and normal firmware over MIDI", { bootloader, midiOnly }, ConnectionMode::usbBootloader, true },
            { "bootloader and a silent MIDI device", { bootloader, silentMidi }, ConnectionMode::usbBootloader, false },
            { "one normal firmware", { usbAndMidi }, ConnectionMode::usbNormal, false },
            { "two normal firmwares over USB", { usbNormal, usbNormal }, ConnectionMode::usbNormal, true },
            { "normal firmware and a second device's MIDI ports", { usbAndMidi, midiOnly }, ConnectionMode::usbNormal, true },
            { "one MIDI device", { midiOnly }, ConnectionMode::midiSysEx, false },
            { "two MIDI outputs", { midiOnly, midiOnly }, ConnectionMode::midiSysEx, true },
        };

        for (const auto& c : cases)
        {
            SCOPED_TRACE (c.name);
            // Each device gets its own firmware code counting up from 0x0201, so a code read from
            // a second device would differ from the detected one.
            std::uint16_t code = 0x0201;
            for (auto kind : c.kinds)
            {
                switch (kind)
                {
                    case bootloader: plugInBootloader (tactorel, code); break;
                    case usbNormal:  plugInNormal (ostrel2, code, Reach::usbOnly); break;
                    case usbAndMidi: plugInNormal (ostrel2, code, Reach::usbAndMidi); break;
                    case midiOnly:   plugInNormal (ostrel2, code, Reach::midiOnly); break;
                    case silentMidi: plugInNormal (ostrel2, code, Reach::midiOnly, MidiBehaviour::silent()); break;
                }
                ++code;
            }
            auto& u = makeUpgrader();
            // ASSERT ends the case on a failed detection, before hasMultipleDevices is judged
            // against the wrong state.
            ASSERT_TRUE (u.detectDevice (false));
            ASSERT_EQ (u.connectionMode, c.mode);
            // Saved before hasMultipleDevices runs, because that call may probe the other devices
            // and must not overwrite what detection found.
            const auto detectedModel = u.model;
            const auto detectedCode = u.firmwareCode;

            EXPECT_EQ (u.hasMultipleDevices(), c.several);
            // What a probe read from a second device does not replace the detected device.
            EXPECT_EQ (u.model, detectedModel);
            EXPECT_EQ (u.firmwareCode, detectedCode);
            EXPECT_EQ (u.connectionMode, c.mode);
            startOver();
        }
    }

    TEST_F (DeviceDetectionTest, TwoBootloadersAreSeveralWithoutAskingForMore)
    {
        plugInBootloader (tactorel);
        auto& second = plugInBootloader (ostrel2);
        auto& third = plugInNormal (ostrel2, 0x0205);
        auto& u = makeUpgrader();
        ASSERT_TRUE (u.detectDevice (false));
        // lastError is set after detection, so the check below shows that hasMultipleDevices
        // settles on the two bootloaders without writing an error or contacting the normal
        // firmware.
        u.lastError = "kept";

        EXPECT_TRUE (u.hasMultipleDevices());
        EXPECT_EQ (u.lastError, "kept");
        EXPECT_TRUE (third.receivedCommands().empty());
        EXPECT_TRUE (midi.receivedMessages (third).empty());
        (void) second;
    }

    TEST_F (DeviceDetectionTest, UnchangedCheckNamesWhatChanged)
    {
        using Change = std::function<void (SimulatedDevice&, FirmwareUpgrader&)>;
        struct Case
        {
            const char* name;
            DeviceMode mode;
            Reach reach;
            Change change;
            juce::String text;   // empty: unchanged
        };
        // Each change is applied after a successful detection, and text is the exact lastError
        // that checkDeviceUnchanged must leave. When model and version both change, the model text
        // is the one expected.
        const Case cases[] = {
            { "nothing changed", DeviceMode::normal, Reach::usbAndMidi, [] (auto&, auto&) {}, {} },
            { "unplugged", DeviceMode::normal, Reach::usbAndMidi, [] (auto& d, auto&) { d.unplug(); },
              "The device was disconnected" },
            { "unplugged from MIDI", DeviceMode::normal, Reach::midiOnly, [] (auto& d, auto&) { d.unplug(); },
              "The device was disconnected" },
            { "other model", DeviceMode::bootloader, Reach::usbOnly, [] (auto& d, auto&) { d.setModelCode (tactorel); },
              "The device has changed - please start over" },
            { "other model and version", DeviceMode::normal, Reach::usbAndMidi,
              [] (auto& d, auto&) { d.setModelCode (tactorel); d.setFirmwareCode (0x0300); },
              "The device has changed - please start over" },
            { "other version", DeviceMode::normal, Reach::midiOnly, [] (auto& d, auto&) { d.setFirmwareCode (0x0206); },
              "The device firmware version has changed - please start over" },
            { "restarted into its bootloader", DeviceMode::normal, Reach::usbAndMidi,
              [] (SimulatedDevice& d, FirmwareUpgrader& u) {
                  // The test waits until the device is in its bootloader and the upgrader's
                  // bootloader link can connect, so the check meets a bootloader where a normal
                  // firmware was detected.
                  d.enterBootloader();
                  ASSERT_TRUE (d.waitForMode (DeviceMode::bootloader));
                  ASSERT_TRUE (GuiTest::waitUntil ([&] { return u.bootloaderLink->connectBootloader() == LinkStatuses::ok; }));
              },
              "The device was restarted unexpectedly - please start over" },
        };

        for (const auto& c : cases)
        {
            SCOPED_TRACE (c.name);
            auto& device = plugIn (setupFor (ostrel2, 0x0205, c.mode), c.reach);
            auto& u = makeUpgrader();
            ASSERT_TRUE (u.detectDevice (false));
            // Cleared so that any text compared below can only have come from
            // checkDeviceUnchanged.
            u.lastError.clear();

            c.change (device, u);
            const bool unchanged = c.text.isEmpty();
            EXPECT_EQ (u.checkDeviceUnchanged(), unchanged);
            if (! unchanged)
                EXPECT_EQ (u.lastError, c.text);
            startOver();
        }
    }
}
