/*
 * Starts a JUCE application whose initialise runs the optional setUp and then launches the test
 * body on a BodyThread. The body's result is posted back to the message thread, which stores it as
 * the return value and quits. shutdown joins the thread before running tearDown. The work lives in
 * a file-scope variable because createInstance takes a plain function with no way to pass it
 * along.
 */
#include "tests/support/ApplicationHost.h"

#include <juce_gui_basics/juce_gui_basics.h>

namespace GuiTest
{
    void BodyThread::start (std::function<int()> body)
    {
        runner = std::thread ([body = std::move (body)] {
            const auto result = body();
            // The return value and the quit both happen on the message thread. If the application
            // object is already gone, the result is dropped.
            juce::MessageManager::callAsync ([result] {
                if (auto* app = juce::JUCEApplicationBase::getInstance())
                {
                    app->setApplicationReturnValue (result);
                    juce::JUCEApplicationBase::quit();
                }
            });
        });
    }

    void BodyThread::join()
    {
        // This guards against joining a thread that was never started, which std::thread reports
        // by throwing.
        if (runner.joinable())
            runner.join();
    }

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
            // Allows several test processes to run at the same time without being turned away as
            // duplicate instances.
            bool moreThanOneInstanceAllowed() override          { return true; }

            void initialise (const juce::String&) override
            {
                if (work.setUp)
                    work.setUp();
                runner.start (work.body);
            }

            void shutdown() override
            {
                runner.join();
                if (work.tearDown)
                    work.tearDown();
            }

            // Left empty, so only the end of the body quits the application.
            void systemRequestedQuit() override {}

        private:
            BodyThread runner;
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
