// Simulated devices for a try-out of the product itself: when the simulator library is preloaded
// into the tool with BREVALT_SIMULATED_DEVICES set (scripts/try.sh does that, with umockdev's
// preload before it), the devices it describes are put on the simulated USB bus and sequencer
// before the tool's main runs, and stay until the tool ends. The description is a list of
// name=value pairs separated by ";":
//
//   model=1|16          the devices' model (16)
//   version=CODE        their stored firmware version code, decimal; 65535: none (517, 4.5)
//   mode=normal|bootloader
//   devices=N           how many (1)
//   usb=all|bootloader  all: the normal firmware has its vendor interface; bootloader: it has
//                       none, so it is found over USB-MIDI (all)
//   midi=answers|legacy|silent|none
//                       what the normal firmware's USB-MIDI port answers: both queries, the
//                       legacy query only, nothing, or no USB-MIDI port at all (answers)
//   switch-ms=MS        how long a device is gone when it switches modes (1000)
//   usb-access=granted|denied
//                       whether the user may open the devices' USB nodes, as with or without
//                       the udev rule (granted)
//   unanswered-queries=N
//                       the first N queries on a device's USB-MIDI port go unanswered, as from
//                       firmware still busy starting (0)
//   trace=FILE          when the tool ends, what the devices were sent is written there, one
//                       "name=count" line each: identity-queries, legacy-queries,
//                       enter-bootloader (over USB-MIDI) and usb-commands (none)
#include "tests/sim/SimulatedUsbBus.h"
#include "tests/sim/SimulatedUsbMidi.h"

#include "BrevaltBuildSettings.h"

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>

namespace Brevalt::Sim
{
    namespace
    {
        std::map<std::string, std::string> parse (const std::string& description)
        {
            std::map<std::string, std::string> values;
            std::istringstream parts (description);
            std::string part;
            while (std::getline (parts, part, ';'))
                if (const auto equals = part.find ('='); equals != std::string::npos)
                    values[part.substr (0, equals)] = part.substr (equals + 1);
            return values;
        }

        struct TryOutDevices
        {
            explicit TryOutDevices (const std::map<std::string, std::string>& values)
            {
                auto value = [&] (const std::string& name, const std::string& otherwise) {
                    const auto found = values.find (name);
                    return found == values.end() ? otherwise : found->second;
                };

                const auto usb = value ("usb", "all");
                if (value ("usb-access", "granted") == "denied")
                    for (const auto& id : BuildSettings::supportedUsbDevices)
                        SimulatedUsbBus::shared().setUserAccess (std::uint16_t (id[0]), std::uint16_t (id[1]), false);
                const auto midiAnswers = value ("midi", "answers");
                MidiBehaviour behaviour;
                if (midiAnswers == "silent")
                    behaviour = MidiBehaviour::silent();
                behaviour.answersIdentityQuery = midiAnswers == "answers";
                behaviour.unansweredQueries = std::atoi (value ("unanswered-queries", "0").c_str());
                trace = value ("trace", "");

                for (int i = 0; i < std::atoi (value ("devices", "1").c_str()); ++i)
                {
                    SimulatedDevice::Setup setup;
                    setup.modelCode = std::atoi (value ("model", "16").c_str());
                    setup.firmwareCode = std::uint16_t (std::atoi (value ("version", "517").c_str()));
                    setup.mode = value ("mode", "normal") == "bootloader" ? DeviceMode::bootloader : DeviceMode::normal;
                    setup.reEnumerationDelay = std::chrono::milliseconds (std::atoi (value ("switch-ms", "1000").c_str()));
                    setup.serial = "TRY000" + std::to_string (i + 1);
                    if (usb == "bootloader")
                    {
                        const auto& ids = BuildSettings::supportedUsbDevices;
                        setup.normalLayout = midiOnlyUsbLayout (ids[0][0], ids[1][1]);
                    }
                    devices.push_back (std::make_unique<SimulatedDevice> (setup));
                    SimulatedUsbBus::shared().attach (*devices.back());
                    if (midiAnswers != "none")
                        midi.attach (*devices.back(), behaviour);
                }
            }

            ~TryOutDevices()
            {
                if (trace.empty())
                    return;
                int identity = 0, legacy = 0, enterBootloader = 0;
                std::size_t usbCommands = 0;
                for (const auto& device : devices)
                {
                    identity += midi.requestCount (*device, MidiRequest::identityQuery);
                    legacy += midi.requestCount (*device, MidiRequest::legacyVersionQuery);
                    enterBootloader += midi.requestCount (*device, MidiRequest::enterBootloader);
                    usbCommands += device->receivedCommands().size();
                }
                std::ofstream (trace) << "identity-queries=" << identity << "\nlegacy-queries=" << legacy
                                      << "\nenter-bootloader=" << enterBootloader
                                      << "\nusb-commands=" << usbCommands << "\n";
            }

            std::string trace;
            // Destroyed in this order when the tool ends: the devices leave, then the MIDI side.
            SimulatedUsbMidi midi;
            std::vector<std::unique_ptr<SimulatedDevice>> devices;
        };

        // Before the tool's main: its USB links initialise libusb when its window opens, and the
        // bus has to be there by then.
        __attribute__ ((constructor)) void putTryOutDevicesInPlace()
        {
            const char* variable = std::getenv ("BREVALT_SIMULATED_DEVICES");
            if (variable == nullptr)
                return;
            // The devices are this process's: the programs the tool starts (the desktop settings
            // it asks for, a browser) inherit the preload but must not build devices of their own.
            const std::string description = variable;
            unsetenv ("BREVALT_SIMULATED_DEVICES");
            if (! SimulatedUsbBus::available())
            {
                std::cerr << "BREVALT_SIMULATED_DEVICES needs umockdev's preload before this library" << std::endl;
                std::exit (2);
            }
            static TryOutDevices devices (parse (description));
        }
    }
}
