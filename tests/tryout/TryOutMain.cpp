// The real tool against a simulated device on the simulated USB bus and USB-MIDI ports, and a
// firmware service on 127.0.0.1 with a few releases for both models. Run it under umockdev's
// preload (scripts/try.sh does). Options:
//
//   --model tactorel|ostrel2   the device's model (ostrel2)
//   --version V|none           its firmware version, or no valid firmware (4.5)
//   --mode normal|bootloader   how it starts (normal)
//   --legacy                   its firmware answers only the legacy version query (old bootloader)
//   --silent                   its MIDI ports are there but it does not answer (detection errors)
//   --devices N                N such devices (1; 0: nothing connected)
//   --no-udev-rule             the user may not open the device over USB, as without the udev rule
//   --releases A,B,...         the releases the service lists for each model (4.4,4.6)
//   --list-fails               the service answers the list request without releases
//   --tool-version V           what the service answers about the tool's newest version (1.9.0)
//   --files FOLDER             where the release files are written for offline loading
//   --switch-ms MS             how long the device is gone when it switches modes (1000, as a
//                              real device takes about a second to come back on the bus)
#include "app/FirmwareUpdateApplication.h"
#include "engine/Settings.h"
#include "engine/firmware/DeviceModel.h"
#include "engine/firmware/FirmwareVersion.h"
#include "tests/fw/FirmwareFileBuilder.h"
#include "tests/service/FirmwareService.h"
#include "tests/sim/SimulatedMidiPorts.h"
#include "tests/sim/SimulatedUsbBus.h"

#include <iostream>

using namespace Brevalt;

namespace
{
    struct Options
    {
        int model = 16;
        std::uint16_t firmwareCode = Testing::versionCodeOf ("4.5");
        Sim::DeviceMode mode = Sim::DeviceMode::normal;
        bool legacy = false, silent = false, listFails = false, noUdevRule = false;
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
                o.mode = m == "bootloader" ? Sim::DeviceMode::bootloader : Sim::DeviceMode::normal;
            }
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
        return o;
    }

    juce::JUCEApplicationBase* createTool() { return new FirmwareUpdateApplication(); }
}

int main (int argc, char* argv[])
{
    juce::StringArray args;
    for (int i = 1; i < argc; ++i)
        args.add (argv[i]);
    const auto options = parse (args);

    if (! Sim::SimulatedUsbBus::available())
        usage ("run it under umockdev's preload: LD_PRELOAD=libumockdev-preload.so.0");

    // The bus has to be there before the tool's USB links initialise libusb.
    auto& bus = Sim::SimulatedUsbBus::shared();
    if (options.noUdevRule)
        for (const auto& id : Settings::supportedUsbDevices())
            bus.setUserAccess (id.vendorId, id.productId, false);
    Sim::SimulatedMidiPorts ports;
    MidiPortSystem::ScopedOverride simulatedPorts (ports);

    Sim::MidiBehaviour behaviour;
    if (options.silent)
        behaviour = Sim::MidiBehaviour::silent();
    behaviour.answersIdentityQuery = ! options.legacy && ! options.silent;

    std::vector<std::unique_ptr<Sim::SimulatedDevice>> devices;
    for (int i = 0; i < options.devices; ++i)
    {
        Sim::SimulatedDevice::Setup setup;
        setup.modelCode = options.model;
        setup.firmwareCode = options.firmwareCode;
        setup.mode = options.mode;
        setup.reEnumerationDelay = std::chrono::milliseconds (options.switchMs);
        setup.serial = "TRY000" + std::to_string (i + 1);
        devices.push_back (std::make_unique<Sim::SimulatedDevice> (setup));
        // Firmware that answers only over MIDI has no vendor interface the tool can use.
        if (! options.legacy && ! options.silent)
            bus.attach (*devices.back());
        ports.attach (*devices.back(), behaviour);
    }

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

    juce::JUCEApplicationBase::createInstance = &createTool;
    const char* toolArgs[] = { argv[0] };
    return juce::JUCEApplicationBase::main (1, toolArgs);
}
