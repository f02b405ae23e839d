#include "tests/support/ApplicationHost.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <thread>

namespace GuiTest
{
    namespace
    {
        struct HostedWork
        {
            std::function<int()> body;
            std::function<void()> setUp, tearDown;
        };

        HostedWork work;

        class HostApplication : public juce::JUCEApplication
        {
        public:
            // The same name and version as the tool.
            const juce::String getApplicationName() override    { return "Brevalt Firmware Update"; }
            const juce::String getApplicationVersion() override { return "1.9.0"; }
            bool moreThanOneInstanceAllowed() override          { return true; }

            void initialise (const juce::String&) override
            {
                if (work.setUp)
                    work.setUp();
                runner = std::thread ([this] {
                    const auto result = work.body();
                    juce::MessageManager::callAsync ([this, result] {
                        setApplicationReturnValue (result);
                        quit();
                    });
                });
            }

            void shutdown() override
            {
                if (runner.joinable())
                    runner.join();
                if (work.tearDown)
                    work.tearDown();
            }

            void systemRequestedQuit() override {}

        private:
            std::thread runner;
        };

        juce::JUCEApplicationBase* createHostApplication() { return new HostApplication(); }
    }

    int runInsideApplication (int argc, const char* argv[], std::function<int()> body,
                              std::function<void()> setUp, std::function<void()> tearDown)
    {
        work = { std::move (body), std::move (setUp), std::move (tearDown) };
        juce::JUCEApplicationBase::createInstance = &createHostApplication;
        return juce::JUCEApplicationBase::main (argc, argv);
    }
}
