#pragma once
// Runs a body of work inside a running juce::JUCEApplication with the tool's name and version: the
// message loop runs on the calling (main) thread as in the product, the body on a thread of its
// own. On a bare X server JUCE needs its application object for its X error handling, and the
// engine reads the application's name and version from it.
#include <functional>
#include <thread>

namespace GuiTest
{
    // The test body's own thread inside a running application: started from the application's
    // initialise, it ends the application with the body's result; join it in shutdown.
    class BodyThread
    {
    public:
        void start (std::function<int()> body);
        void join();

    private:
        std::thread runner;
    };

    // setUp runs on the message thread before the body starts, tearDown there after the body has
    // ended and the loop has stopped. Returns the body's result as the process's result.
    int runInsideApplication (int argc, const char* argv[], std::function<int()> body,
                              std::function<void()> setUp = {}, std::function<void()> tearDown = {});
}
