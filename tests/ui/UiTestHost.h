#pragma once
// The tool's own application object hosting the UI tests: the real initialise (normal start with
// its tool-version check, and the in-process restart), the real main window and its component.
// The tests run on a thread of their own while the message loop runs as in the tool.
#include "app/FirmwareUpdateApplication.h"
#include "app/MainComponent.h"

#include <atomic>

namespace UiTests
{
    class HostedTool : public FirmwareUpdateApplication
    {
    public:
        bool moreThanOneInstanceAllowed() override { return true; }
        void initialise (const juce::String& commandLine) override;
        void shutdown() override;
        // Quit requests are under test; the run itself ends when the tests are done. A request takes
        // the window away, as the tool's shut-down would, once the handler that asked has returned.
        void systemRequestedQuit() override;

        // Message thread only. A fresh window as the normal start opens it, or none.
        void openWindow();
        void closeWindow();
        MainComponent* component() const;

        static HostedTool& get();

        std::atomic<int> restarts { 0 };
        // Rebuilds that took a running operation with the window (and the engine with it).
        std::atomic<int> operationsCutShort { 0 };
        std::atomic<int> quitRequests { 0 };
        std::atomic<int> toolVersionRequestsAtStart { -1 };

    private:
        bool started = false;
    };
}
