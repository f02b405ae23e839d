#pragma once
// Whole firmware updates through the engine facade, as the interface starts them: the simulated
// device on the simulated USB bus and MIDI ports, the local firmware service, and a record of what
// the worker showed (status texts and progress values in order) and how it ended.
#include "engine/FirmwareEngine.h"
#include "tests/engine/EngineTestSupport.h"
#include "tests/fw/FirmwareFileBuilder.h"
#include "tests/service/FirmwareService.h"

#include <mutex>
#include <optional>
#include <string>

namespace Brevalt::EngineTests
{
    struct UpdateOutcome
    {
        bool success = false;
        juce::String errorText;
    };

    // One thing the progress window was given: a status text, or a progress value.
    struct WindowEvent
    {
        std::optional<juce::String> status;
        double progress = 0.0;
    };

    class UpdateTest : public UpgraderTest
    {
    protected:
        void TearDown() override
        {
            GuiTest::onMessageThread ([&] { engine.reset(); });
            UpgraderTest::TearDown();
        }

        // Built after the devices are plugged in, like the upgrader of the other engine tests.
        FirmwareEngine& makeEngine();

        // Publishes a release of pages first..last and returns its builder.
        Testing::FirmwareFileBuilder publish (int model, const juce::String& version, std::uint32_t first, std::uint32_t last);

        // What the interface does before it offers an update: detect, then fetch the list.
        juce::StringArray detectAndList();

        // Starts the update on the message thread and waits for its completion callback.
        UpdateOutcome updateTo (const juce::String& versionText);
        UpdateOutcome updateFromFile (const juce::File& file);

        std::vector<WindowEvent> windowEvents() const;
        juce::StringArray statusTexts() const;
        // The progress values given after the status text that starts with prefix, up to the next one.
        std::vector<double> progressDuring (const juce::String& statusPrefix) const;

        // The device's flash holds exactly the file's pages, every other page of its version's range was
        // erased in ascending order, and the stored version is the file's.
        static void expectDeviceHolds (const SimulatedDevice& device, const Testing::FirmwareFileBuilder& file);

        // Bootloader commands the device received, in order.
        static std::vector<std::uint8_t> bootloaderCommands (const SimulatedDevice& device);

        // The usage reports the service received.
        std::vector<Testing::RecordedRequest> usageReports() const;

        // Called on the worker thread with everything the window is given, after it is recorded.
        std::function<void (const WindowEvent&)> onWindowEvent;

        Testing::FirmwareService service;
        Testing::ScopedServiceUrl pointedAtService { service.baseUrl() };
        std::unique_ptr<FirmwareEngine> engine;

    private:
        UpdateOutcome waitForOutcome();

        mutable std::mutex eventLock;
        std::vector<WindowEvent> events;
        std::optional<UpdateOutcome> outcome;
    };

    // The first page number above the pages a firmware version may occupy; the update erases
    // every page below it that the file does not hold.
    std::uint32_t pageBoundOf (const juce::String& versionText);

    // Page words of a page's 1024 bytes, little-endian.
    std::vector<std::uint32_t> wordsOf (const std::array<std::uint8_t, 1024>& data);
}
