#include "tests/ui/UiTestHost.h"
#include "tests/ui/UiTestSupport.h"

#include "platform/system/TerminationSignals.h"
#include "tests/service/FirmwareService.h"
#include "tests/sim/SimulatedUsbBus.h"
#include "tests/support/ApplicationHost.h"
#include "tests/support/XServer.h"

#include <gtest/gtest.h>

namespace UiTests
{
    namespace
    {
        GuiTest::BodyThread body;
    }

    void HostedTool::initialise (const juce::String& commandLine)
    {
        if (std::exchange (started, true))
        {
            ++restarts;
            const juce::Component::SafePointer<MainComponent> before (component());
            const bool operationRan = before != nullptr && before->engine.isOperationRunning();
            FirmwareUpdateApplication::initialise (commandLine);
            if (operationRan && before == nullptr)
                ++operationsCutShort;
            return;
        }

        // The simulated bus has to exist before the first window's links initialise libusb, and the
        // file dialog's stand-ins on PATH before the first window makes its chooser.
        Brevalt::Sim::SimulatedUsbBus::shared();
        fileDialogs();

        // The normal start, against a service that answers the tool's version with its own.
        {
            Brevalt::Testing::FirmwareService service;
            Brevalt::Testing::ScopedServiceUrl url (service.baseUrl());
            FirmwareUpdateApplication::initialise (commandLine);
            toolVersionRequestsAtStart = (int) service.requests().size();
        }
        // Each test opens the window it needs once its devices are plugged in.
        closeWindow();

        body.start ([] { return RUN_ALL_TESTS(); });
    }

    void HostedTool::shutdown()
    {
        body.join();
        FirmwareUpdateApplication::shutdown();
    }

    void HostedTool::systemRequestedQuit()
    {
        ++quitRequests;
        juce::MessageManager::callAsync ([this] { closeWindow(); });
    }

    void HostedTool::openWindow()
    {
        mainWindow.reset();
        forgetCloseRequests();
        mainWindow = std::make_unique<MainWindow> (normalWindowTitle());
    }

    void HostedTool::closeWindow()
    {
        mainWindow.reset();
    }

    MainComponent* HostedTool::component() const
    {
        return mainComponent();
    }

    HostedTool& HostedTool::get()
    {
        return *dynamic_cast<HostedTool*> (juce::JUCEApplicationBase::getInstance());
    }
}

namespace
{
    juce::JUCEApplicationBase* createHostedTool() { return new UiTests::HostedTool(); }
}

int main (int argc, char* argv[])
{
    // As the tool's own main does, before any thread starts.
    Brevalt::TerminationSignals::blockInEveryThread();
    testing::InitGoogleTest (&argc, argv);
    // Before JUCE connects to the display, as a desktop's window manager has done by then.
    if (! GuiTest::XServer::internWindowManagerAtoms())
        return 1;
    juce::JUCEApplicationBase::createInstance = &createHostedTool;
    return juce::JUCEApplicationBase::main (argc, (const char**) argv);
}
