// Starts the tool itself (brevalt-firmware-update) against simulated devices and a firmware
// service on 127.0.0.1 with a few releases for both models, and waits for it to end. The devices
// live in the tool's process: umockdev's preload and the simulator library (tests/sim, with its
// simulated MIDI sequencer) are preloaded into it, and BREVALT_SIMULATED_DEVICES describes them
// (tests/sim/TryOutDevices.cpp). The service runs here. Options:
//
//   --model tactorel|ostrel2   the device's model (ostrel2)
//   --version V|none           its firmware version, or no valid firmware (4.5)
//   --mode normal|bootloader   how it starts (normal)
//   --midi-only                its normal firmware has no USB vendor interface: it is found over
//                              USB-MIDI (and updated through its USB bootloader)
//   --legacy                   as --midi-only, and it answers only the legacy version query (old
//                              bootloader); only the Tactorel has such firmware, so it is the
//                              model unless --model names another
//   --silent                   as --midi-only, and its MIDI port does not answer (detection errors)
//   --devices N                N such devices (1; 0: nothing connected)
//   --no-udev-rule             the user may not open the device over USB, as without the udev rule
//   --releases A,B,...         the releases the service lists for each model (4.4,4.6)
//   --list-fails               the service answers the list request without releases
//   --tool-version V           what the service answers about the tool's newest version (1.9.0)
//   --files FOLDER             where the release files are written for offline loading
//   --switch-ms MS             how long the device is gone when it switches modes (1000, as a
//                              real device takes about a second to come back on the bus)
#include "engine/firmware/DeviceModel.h"
#include "engine/firmware/FirmwareVersion.h"
#include "tests/fw/FirmwareFileBuilder.h"
#include "tests/service/FirmwareService.h"

#include <spawn.h>
#include <sys/wait.h>

#include <iostream>

using namespace Brevalt;

namespace
{
    struct Options
    {
        int model = 0;   // 0: not chosen (ostrel2)
        std::uint16_t firmwareCode = Testing::versionCodeOf ("4.5");
        bool bootloader = false;
        bool midiOnly = false, legacy = false, silent = false, listFails = false, noUdevRule = false;
        int devices = 1;
        int switchMs = 1000;
        juce::StringArray releases { "4.4", "4.6" };
        juce::String toolVersion = "1.9.0";
        juce::File files = juce::File::getSpecialLocation (juce::File::tempDirectory).getChildFile ("brevalt-tryout-files");
    };

    [[noreturn]] void usage (const juce::String& problem)
    {
        std::cerr << problem << "\nsee the options at the top of tests/tryout/TryOutMain.cpp\n";
        std::exit (2);
    }

    Options parse (const juce::StringArray& args)
    {
        Options o;
        for (int i = 0; i < args.size(); ++i)
        {
            const auto& a = args[i];
            auto value = [&] {
                if (i + 1 >= args.size())
                    usage (a + " needs a value");
                return args[++i];
            };
            if (a == "--model")
            {
                o.model = parseDeviceId (value());
                if (o.model == DeviceModels::none)
                    usage ("unknown model");
            }
            else if (a == "--version")
            {
                const auto v = value();
                FirmwareVersion version;
                if (v == "none")
                    o.firmwareCode = FirmwareVersion::invalidCode;
                else if (version.setFromText (v))
                    o.firmwareCode = version.code;
                else
                    usage ("not a version: " + v);
            }
            else if (a == "--mode")
            {
                const auto m = value();
                o.bootloader = m == "bootloader";
            }
            else if (a == "--midi-only")      o.midiOnly = true;
            else if (a == "--legacy")         o.legacy = true;
            else if (a == "--silent")         o.silent = true;
            else if (a == "--list-fails")     o.listFails = true;
            else if (a == "--no-udev-rule")   o.noUdevRule = true;
            else if (a == "--devices")        o.devices = value().getIntValue();
            else if (a == "--releases")       o.releases = juce::StringArray::fromTokens (value(), ",", "");
            else if (a == "--tool-version")   o.toolVersion = value();
            else if (a == "--switch-ms")      o.switchMs = value().getIntValue();
            else if (a == "--files")          o.files = juce::File::getCurrentWorkingDirectory().getChildFile (value());
            else                              usage ("unknown option " + a);
        }
        if (o.model == DeviceModels::none)
            o.model = o.legacy ? DeviceModels::tactorel : DeviceModels::ostrel2;
        return o;
    }

    // The devices as the simulator library reads them from BREVALT_SIMULATED_DEVICES.
    juce::String devicesDescription (const Options& o)
    {
        const auto midi = o.legacy ? "legacy" : o.silent ? "silent" : "answers";
        const bool foundOverMidi = o.midiOnly || o.legacy || o.silent;
        return "model=" + juce::String (o.model) + ";version=" + juce::String (o.firmwareCode)
               + ";mode=" + (o.bootloader ? "bootloader" : "normal") + ";devices=" + juce::String (o.devices)
               + ";usb=" + (foundOverMidi ? "bootloader" : "all") + ";midi=" + midi
               + ";switch-ms=" + juce::String (o.switchMs)
               + ";usb-access=" + (o.noUdevRule ? "denied" : "granted");
    }

    // Runs the tool with this environment added and returns its exit status.
    int runTool (const std::vector<std::pair<std::string, std::string>>& environment)
    {
        for (const auto& [name, value] : environment)
            setenv (name.c_str(), value.c_str(), 1);
        char* toolArgs[] = { const_cast<char*> (BREVALT_TOOL_PATH), nullptr };
        pid_t tool = 0;
        if (posix_spawn (&tool, BREVALT_TOOL_PATH, nullptr, nullptr, toolArgs, environ) != 0)
            usage ("cannot start " + juce::String (BREVALT_TOOL_PATH));
        int status = 0;
        waitpid (tool, &status, 0);
        return WIFEXITED (status) ? WEXITSTATUS (status) : 1;
    }
}

int main (int argc, char* argv[])
{
    juce::StringArray args;
    for (int i = 1; i < argc; ++i)
        args.add (argv[i]);
    const auto options = parse (args);

    Testing::FirmwareService service;
    Testing::ScopedServiceUrl serviceUrl (service.baseUrl());
    service.setToolVersion (options.toolVersion.toStdString());
    options.files.createDirectory();
    for (const int model : { (int) DeviceModels::tactorel, (int) DeviceModels::ostrel2 })
    {
        for (const auto& release : options.releases)
        {
            Testing::FirmwareFileBuilder builder (model, release);
            builder.withPages (4, 31);
            service.publish (model, release, builder.build());
            builder.writeInto (options.files);
        }
        if (options.listFails)
            service.setListReply (model, "FWLIST:");
    }

    std::cout << "firmware service: " << service.baseUrl() << "\n"
              << "release files for \"Load offline firmware\": " << options.files.getFullPathName() << std::endl;

    // The service's address reaches the tool through the environment ScopedServiceUrl set.
    return runTool ({ { "LD_PRELOAD", std::string (BREVALT_SIM_LIBRARY) + ":libumockdev-preload.so.0" },
                      { "BREVALT_SIMULATED_DEVICES", devicesDescription (options).toStdString() },
                      { "ASAN_OPTIONS", "verify_asan_link_order=0" } });
}
