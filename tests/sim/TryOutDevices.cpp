// Simulated devices for a try-out of the product itself: when the simulator library is preloaded
// into the tool with BREVALT_SIMULATED_DEVICES set (scripts/try.sh does that, with umockdev's
// preload after it), the devices it describes are put on the simulated USB bus and sequencer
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
//   hold-first-query=FOLDER
//                       the first USB-MIDI request (of any kind) to reach a device holds the
//                       thread that sent it (the tool's message thread, in its detection): it
//                       creates FOLDER/held, then waits until FOLDER/go exists (looked for every
//                       20 ms, for at most 120 s) before the device goes on as it would. Once
//                       (none)
//   signal-at-programmed-page=N
//                       when a device receives its N-th "program page" bootloader command, the
//                       process raises a signal, on the thread that delivered the command and
//                       before the device answers it, as a user's Ctrl+C in the terminal at that
//                       moment. Once, whichever device gets there first (none)
//   signal=INT|TERM|HUP the signal signal-at-programmed-page raises (INT)
//   trace=FILE          when the tool ends, what the devices were sent is written there, one
//                       "name=count" line each: identity-queries, legacy-queries,
//                       enter-bootloader (over USB-MIDI), usb-commands, and the flash writes
//                       erased-pages and programmed-pages; then the first
//                       device's state, one "name=value" line each: firmware-code (its stored
//                       version code, decimal) and flash-pages (the numbers of the pages its flash
//                       holds, ascending, separated by ",") (none)
#include "tests/sim/SimulatedUsbBus.h"
#include "tests/sim/SimulatedUsbMidi.h"
#include "tests/support/ProcessSignals.h"

#include "BrevaltBuildSettings.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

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

        // The bootloader's "program page" command.
        constexpr std::uint8_t programPageCommand = 0x37;

        int signalNamed (const std::string& name)
        {
            const std::map<std::string, int> signals { { "INT", SIGINT }, { "TERM", SIGTERM }, { "HUP", SIGHUP } };
            const auto found = signals.find (name);
            if (found == signals.end())
            {
                std::cerr << "BREVALT_SIMULATED_DEVICES: signal=" << name << " is none of INT, TERM, HUP" << std::endl;
                std::exit (2);
            }
            return found->second;
        }

        // Keeps the calling thread until FOLDER/go exists (at most 120 s), having created
        // FOLDER/held to say that it waits.
        void holdUntilGo (const std::filesystem::path& folder)
        {
            std::ofstream (folder / "held");
            const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds (120);
            while (! std::filesystem::exists (folder / "go") && std::chrono::steady_clock::now() < giveUp)
                std::this_thread::sleep_for (std::chrono::milliseconds (20));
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
                if (const auto folder = value ("hold-first-query", ""); ! folder.empty())
                    behaviour.onRequest = [folder, held = std::make_shared<std::atomic<bool>> (false)] (MidiRequest) {
                        if (! held->exchange (true))
                            holdUntilGo (folder);
                    };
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

                if (const int page = std::atoi (value ("signal-at-programmed-page", "0").c_str()); page > 0)
                {
                    const int raisedSignal = signalNamed (value ("signal", "INT"));
                    auto raised = std::make_shared<std::atomic<bool>> (false);
                    for (auto& device : devices)
                        device->setCommandObserver ([page, raisedSignal, raised, programmed = std::make_shared<std::atomic<int>> (0)] (
                                                        DeviceMode mode, std::uint8_t command) {
                            if (mode == DeviceMode::bootloader && command == programPageCommand
                                && ++*programmed == page && ! raised->exchange (true))
                                ::kill (::getpid(), raisedSignal);
                        });
                }
            }

            ~TryOutDevices()
            {
                if (trace.empty())
                    return;
                int identity = 0, legacy = 0, enterBootloader = 0;
                std::size_t usbCommands = 0, erased = 0, programmed = 0;
                for (const auto& device : devices)
                {
                    identity += midi.requestCount (*device, MidiRequest::identityQuery);
                    legacy += midi.requestCount (*device, MidiRequest::legacyVersionQuery);
                    enterBootloader += midi.requestCount (*device, MidiRequest::enterBootloader);
                    usbCommands += device->receivedCommands().size();
                    erased += device->erasedPages().size();
                    programmed += device->programmedPageWords().size();
                }
                std::ofstream out (trace);
                out << "identity-queries=" << identity << "\nlegacy-queries=" << legacy
                    << "\nenter-bootloader=" << enterBootloader << "\nusb-commands=" << usbCommands
                    << "\nerased-pages=" << erased << "\nprogrammed-pages=" << programmed << "\n";
                if (devices.empty())
                    return;
                const auto& first = *devices.front();
                out << "firmware-code=" << first.firmwareCode() << "\nflash-pages=";
                const char* separator = "";
                for (const auto& page : first.flashPages())
                {
                    out << separator << page.first;
                    separator = ",";
                }
                out << "\n";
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
                std::cerr << "BREVALT_SIMULATED_DEVICES needs umockdev's preload after this library" << std::endl;
                std::exit (2);
            }
            // The devices stand in for hardware: their threads (and umockdev's) are not the tool's,
            // and the signals a terminal or the desktop sends the tool are not theirs to take. They
            // start with those blocked, as every thread of the tool has them; the tool's main thread
            // goes on as it was.
            const auto toolSignals = Testing::toolSignalSet();
            sigset_t before;
            pthread_sigmask (SIG_BLOCK, &toolSignals, &before);
            static TryOutDevices devices (parse (description));
            pthread_sigmask (SIG_SETMASK, &before, nullptr);
        }
    }
}
