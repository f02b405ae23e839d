/*
 * Helpers for the update test fixture. makeEngine builds the engine on the message thread and
 * hooks the upgrader's observers, so every status and progress change is stored as a window event
 * under eventLock. updateTo and updateFromFile start an update on the message thread, then block
 * until the completion callback has stored an outcome, which they take and clear. The query
 * helpers read back the recorded events, the simulated device's flash and received commands, and
 * the requests the local service saw. makeEngine must run before any helper that dereferences
 * engine.
 */
#include "tests/engine/UpdateTestSupport.h"

namespace Brevalt::EngineTests
{
    namespace
    {
        // Upper bound for one whole update; waitForOutcome reports a failure once it passes.
        constexpr int updateTimeoutMs = 60000;
        // The simulated device switches modes within milliseconds; 30 polls still give it over a
        // second when the machine is busy with other tests.
        constexpr int simulatedModeSwitchPollMs = 40;
    }

    // Assembles each group of four bytes little-endian: bytes 01 02 03 04 give 0x04030201. The
    // 1024 bytes yield exactly 256 words.
    std::vector<std::uint32_t> wordsOf (const std::array<std::uint8_t, 1024>& data)
    {
        std::vector<std::uint32_t> words (256);
        for (size_t i = 0; i < words.size(); ++i)
            words[i] = std::uint32_t (data[4 * i]) | std::uint32_t (data[4 * i + 1]) << 8
                     | std::uint32_t (data[4 * i + 2]) << 16 | std::uint32_t (data[4 * i + 3]) << 24;
        return words;
    }

    // The bound is exclusive: expectDeviceHolds expects erased pages from 4 up to one below it.
    std::uint32_t pageBoundOf (const juce::String& versionText)
    {
        // Firmware after 4.0 occupies pages up to 47, older firmware up to 31.
        return Testing::versionCodeOf (versionText) > 0x0200 ? 48 : 32;
    }

    FirmwareEngine& UpdateTest::makeEngine()
    {
        GuiTest::onMessageThread ([&] {
            // Stores the outcome under the same lock that waitForOutcome polls.
            const auto done = [this] (bool success, juce::String text) {
                const std::lock_guard<std::mutex> guard (eventLock);
                outcome = UpdateOutcome { success, text };
            };
            engine = std::make_unique<FirmwareEngine> (done, nullptr, nullptr);
        });

        auto& u = engine->getUpgrader();
        // Shortens the wait between mode checks to suit the simulated device.
        u.modeSwitchPollMs = simulatedModeSwitchPollMs;
        // The event is stored under the lock, but onWindowEvent runs after the lock is released.
        // That way a handler may call windowEvents or statusTexts without locking eventLock twice.
        const auto record = [this] (WindowEvent event) {
            {
                const std::lock_guard<std::mutex> guard (eventLock);
                events.push_back (event);
            }
            if (onWindowEvent)
                onWindowEvent (event);
        };
        // Progress events carry no status, and status events carry progress 0.0. progressDuring
        // tells the two apart by the status alone.
        u.progressObserver = [record] (double p) { record ({ std::nullopt, p }); };
        u.statusObserver = [record] (const juce::String& text) { record ({ text, 0.0 }); };
        return *engine;
    }

    Testing::FirmwareFileBuilder UpdateTest::publish (int model, const juce::String& version, std::uint32_t first, std::uint32_t last)
    {
        // Returns the builder so a test can compare the device's flash with exactly what was
        // published.
        auto builder = Testing::FirmwareFileBuilder (model, version).withPages (first, last);
        service.publish (model, version, builder.build());
        return builder;
    }

    juce::StringArray UpdateTest::detectAndList()
    {
        juce::StringArray versions;
        GuiTest::onMessageThread ([&] {
            // Model 0 means no device was detected, and the list then stays empty.
            if (engine->getDeviceInfo().model != 0)
                engine->getAvailableFirmwares (versions);
        });
        return versions;
    }

    UpdateOutcome UpdateTest::updateTo (const juce::String& versionText)
    {
        GuiTest::onMessageThread ([&] { engine->startUpdateToVersion (versionText); });
        return waitForOutcome();
    }

    UpdateOutcome UpdateTest::updateFromFile (const juce::File& file)
    {
        GuiTest::onMessageThread ([&] { engine->startOfflineUpdate (file.getFullPathName()); });
        return waitForOutcome();
    }

    // Taking the outcome and resetting it lets the next update in the same test wait for its own
    // callback. On timeout the result is a failure with "(no callback)".
    UpdateOutcome UpdateTest::waitForOutcome()
    {
        const bool ended = GuiTest::waitUntil ([&] {
            const std::lock_guard<std::mutex> guard (eventLock);
            return outcome.has_value();
        }, updateTimeoutMs);

        const std::lock_guard<std::mutex> guard (eventLock);
        EXPECT_TRUE (ended) << "the update did not end";
        auto result = outcome.value_or (UpdateOutcome { false, "(no callback)" });
        outcome.reset();
        return result;
    }

    std::vector<WindowEvent> UpdateTest::windowEvents() const
    {
        const std::lock_guard<std::mutex> guard (eventLock);
        return events;
    }

    juce::StringArray UpdateTest::statusTexts() const
    {
        juce::StringArray texts;
        for (const auto& event : windowEvents())
            if (event.status)
                texts.add (*event.status);
        return texts;
    }

    // Collects progress values from a status starting with the prefix up to the next status of any
    // kind. For example, status "Verifying firmware 4.6...", then 0.1 and 1.0, then status
    // "Updating..." gives 0.1, 1.0.
    std::vector<double> UpdateTest::progressDuring (const juce::String& statusPrefix) const
    {
        std::vector<double> values;
        bool inside = false;
        for (const auto& event : windowEvents())
        {
            if (event.status)
                inside = event.status->startsWith (statusPrefix);
            else if (inside)
                values.push_back (event.progress);
        }
        return values;
    }

    void UpdateTest::expectDeviceHolds (const SimulatedDevice& device, const Testing::FirmwareFileBuilder& file)
    {
        std::map<std::uint32_t, std::vector<std::uint32_t>> expectedFlash;
        std::set<std::uint32_t> filePages;
        for (const auto& page : file.pages())
        {
            // Masks off the high flag bit, so page word 0x80000006 is expected at page 6.
            expectedFlash[page.pageWord & 0x7FFFFFFFu] = wordsOf (page.data);
            filePages.insert (page.pageWord & 0x7FFFFFFFu);
        }
        std::vector<std::uint32_t> expectedErased;
        // Every page from 4 up to below the bound that the file leaves out must have been erased,
        // in ascending order. For 4.6 with pages 4 to 9, that means pages 10 to 47.
        for (std::uint32_t page = 4; page < pageBoundOf (file.versionText()); ++page)
            if (filePages.count (page) == 0)
                expectedErased.push_back (page);

        EXPECT_EQ (device.flashPages(), expectedFlash);
        EXPECT_EQ (device.erasedPages(), expectedErased);
        EXPECT_EQ (device.firmwareCode(), Testing::versionCodeOf (file.versionText()));
    }

    std::vector<std::uint8_t> UpdateTest::bootloaderCommands (const SimulatedDevice& device)
    {
        std::vector<std::uint8_t> codes;
        for (const auto& [mode, code] : device.receivedCommands())
            if (mode == DeviceMode::bootloader)
                codes.push_back (code);
        return codes;
    }

    std::vector<Testing::RecordedRequest> UpdateTest::usageReports() const
    {
        std::vector<Testing::RecordedRequest> reports;
        // Keeps only requests to the usage report path; firmware list and download requests are
        // left out.
        for (const auto& request : service.requests())
            if (request.path == "/stats.php")
                reports.push_back (request);
        return reports;
    }
}
