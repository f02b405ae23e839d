// Runs the GoogleTest suite inside a juce::JUCEApplication. On a bare X server (no window manager)
// JUCE needs its application object for its X error handling; the tests themselves run on a
// thread of their own so that the message loop stays free, as it is in the product.
#include <gtest/gtest.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <thread>

namespace
{
    class GuiTestApplication : public juce::JUCEApplication
    {
    public:
        // The same name and version as the tool: the engine reads them from the running application.
        const juce::String getApplicationName() override    { return "Brevalt Firmware Update"; }
        const juce::String getApplicationVersion() override { return "1.9.0"; }
        bool moreThanOneInstanceAllowed() override          { return true; }

        void initialise (const juce::String&) override
        {
            runner = std::thread ([this] {
                const auto result = RUN_ALL_TESTS();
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
        }

        void systemRequestedQuit() override {}

    private:
        std::thread runner;
    };
}

juce::JUCEApplicationBase* juce_CreateApplication();
juce::JUCEApplicationBase* juce_CreateApplication() { return new GuiTestApplication(); }

int main (int argc, char* argv[])
{
    testing::InitGoogleTest (&argc, argv);
    juce::JUCEApplicationBase::createInstance = &juce_CreateApplication;
    return juce::JUCEApplicationBase::main (argc, (const char**) argv);
}
