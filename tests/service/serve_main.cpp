// Serves a folder of firmware releases on 127.0.0.1 for try-outs:
//
//   brevalt-firmware-service FOLDER [PORT]
//
// Every *.fw file in FOLDER is published for the model and version in its header. The base address
// is printed on the line that begins "serving "; point the tool at it with
// BREVALT_FIRMWARE_SERVICE_URL. Each request is printed as it arrives. Runs until interrupted.
#include "engine/firmware/FirmwareVersion.h"
#include "tests/service/FirmwareService.h"

#include <csignal>
#include <iostream>

int main (int argc, char** argv)
{
    if (argc < 2 || argc > 3)
    {
        std::cerr << "usage: " << argv[0] << " FOLDER [PORT]\n";
        return 2;
    }

    const auto folder = juce::File::getCurrentWorkingDirectory().getChildFile (argv[1]);
    if (! folder.isDirectory())
    {
        std::cerr << "not a folder: " << folder.getFullPathName() << "\n";
        return 2;
    }

    // Block the stop signals before the server's threads start, so that only sigwait sees them.
    sigset_t stopSignals;
    sigemptyset (&stopSignals);
    sigaddset (&stopSignals, SIGINT);
    sigaddset (&stopSignals, SIGTERM);
    pthread_sigmask (SIG_BLOCK, &stopSignals, nullptr);

    Brevalt::Testing::FirmwareService service (argc == 3 ? std::atoi (argv[2]) : 0);
    std::cout << "serving " << service.baseUrl() << std::endl;

    for (const auto& file : folder.findChildFiles (juce::File::findFiles, false, "*.fw"))
    {
        juce::MemoryBlock bytes;
        Brevalt::FirmwareVersion version;
        if (! file.loadFileAsData (bytes) || bytes.getSize() < 16
            || ! version.setFromCode (juce::ByteOrder::littleEndianShort (static_cast<const char*> (bytes.getData()) + 14)))
        {
            std::cerr << "skipped (no firmware header): " << file.getFileName() << std::endl;
            continue;
        }
        const int model = juce::ByteOrder::littleEndianShort (static_cast<const char*> (bytes.getData()) + 12);
        std::cout << "published " << service.publish (model, version.text, bytes) << std::endl;
    }

    service.setRequestObserver ([] (const Brevalt::Testing::RecordedRequest& r) {
        std::cout << r.method << " " << r.path << (r.query.empty() ? "" : "?" + r.query)
                  << (r.body.empty() ? "" : "  " + r.body) << std::endl;
    });

    int signal = 0;
    sigwait (&stopSignals, &signal);
    return 0;
}
