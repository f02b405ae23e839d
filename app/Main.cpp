#include "app/FirmwareUpdateApplication.h"
#include "platform/system/TerminationSignals.h"

namespace
{
    juce::JUCEApplicationBase* createApplication() { return new FirmwareUpdateApplication(); }
}

// What START_JUCE_APPLICATION expands to, with one step before the framework starts: the
// termination signals are blocked while the main thread is the only one, so that every thread
// inherits the block and only the message loop takes them (see TerminationSignals).
int main (int argc, char* argv[])
{
    Brevalt::TerminationSignals::blockInEveryThread();
    juce::JUCEApplicationBase::createInstance = &createApplication;
    return juce::JUCEApplicationBase::main (argc, (const char**) argv);
}
