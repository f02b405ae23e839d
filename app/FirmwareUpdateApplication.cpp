#include "app/FirmwareUpdateApplication.h"

#include "app/MainComponent.h"
#include "app/ToolVersionCheck.h"
#include "platform/desktop/XEventQueue.h"
#include "platform/system/TerminationSignals.h"

#include <iostream>

using namespace Brevalt;

namespace
{
    void waitMilliseconds (juce::uint32 ms)
    {
        juce::Time::waitForMillisecondCounter (juce::Time::getMillisecondCounter() + ms);
    }
}

FirmwareUpdateApplication::MainWindow::MainWindow (juce::String title)
    : juce::DocumentWindow (title,
                            juce::Desktop::getInstance().getDefaultLookAndFeel()
                                .findColour (juce::ResizableWindow::backgroundColourId),
                            juce::DocumentWindow::allButtons,
                            false)
{
    setUsingNativeTitleBar (true);
    setResizable (false, false);
    // The window goes onto the desktop at its final size and place before the content builds the
    // engine (which takes a moment): it is never seen at a placeholder size, and the engine's
    // progress window, made afterwards, stacks above it even where no window manager raises it.
    centreWithSize (MainComponent::width, MainComponent::height);
    addToDesktop();
    setContentOwned (new MainComponent(), true);
    setVisible (true);
}

void FirmwareUpdateApplication::MainWindow::closeButtonPressed()
{
    // On this desktop the window manager's request reaches the window even while the progress
    // window is modal.
    if (auto* app = running())
        app->requestClose (CloseRequest::window);
}

FirmwareUpdateApplication::~FirmwareUpdateApplication() = default;

FirmwareUpdateApplication* FirmwareUpdateApplication::running()
{
    return dynamic_cast<FirmwareUpdateApplication*> (juce::JUCEApplication::getInstance());
}

const juce::String FirmwareUpdateApplication::getApplicationName()    { return "Brevalt Firmware Update"; }
const juce::String FirmwareUpdateApplication::getApplicationVersion() { return "1.9.0"; }
bool FirmwareUpdateApplication::moreThanOneInstanceAllowed()          { return false; }

void FirmwareUpdateApplication::initialise (const juce::String& commandLine)
{
    TerminationSignals::catchOnMessageThread ([] (int signal) {
        if (auto* app = running())
            app->requestClose (CloseRequest::signal, signal);
    });
    if (strandedEventReader == nullptr)
        strandedEventReader = std::make_unique<XEventQueue::StrandedEventReader>();

    if (commandLine == restartCommand)
        restartInProcess();
    else
        startNormally();
}

void FirmwareUpdateApplication::startNormally()
{
    mainWindow = std::make_unique<MainWindow> (normalWindowTitle());

    // Blocks the message thread until the service answers, before the dispatch loop starts.
    runToolVersionCheck (getApplicationVersion());
}

juce::String FirmwareUpdateApplication::normalWindowTitle()
{
    return getApplicationName() + " Tool (v" + getApplicationVersion() + ")";
}

MainComponent* FirmwareUpdateApplication::mainComponent() const
{
    return mainWindow != nullptr ? dynamic_cast<MainComponent*> (mainWindow->getContentComponent()) : nullptr;
}

void FirmwareUpdateApplication::restartInProcess()
{
    // The old window takes every engine object with it (USB links, MIDI ports, progress window).
    mainWindow.reset();
    waitMilliseconds (200);

    mainWindow = std::make_unique<MainWindow> (getApplicationName());
    waitMilliseconds (200);

    if (auto* component = mainComponent())
    {
        component->restartedAfterError = true;
        component->checkButton.triggerClick();
    }
}

void FirmwareUpdateApplication::shutdown()
{
    mainWindow.reset();
    strandedEventReader.reset();
}

void FirmwareUpdateApplication::anotherInstanceStarted (const juce::String&)
{
}

void FirmwareUpdateApplication::systemRequestedQuit()
{
    closeAccepted = true;
    quit();
}

void FirmwareUpdateApplication::requestClose (CloseRequest from, int signal)
{
    if (closeAccepted)
        return;

    if (auto* component = mainComponent(); component != nullptr && component->engine.isOperationRunning())
    {
        if (from == CloseRequest::signal)
        {
            tell (juce::String (TerminationSignals::nameOf (signal))
                  + " received during a firmware update: the update runs to its end, then the tool closes.");
            closeWhenOperationEnds = true;
        }
        return;
    }

    closeAccepted = true;
    systemRequestedQuit();
}

bool FirmwareUpdateApplication::closeRequestHasComeIn()
{
    TerminationSignals::handlePending();
    if (! closeAccepted && mainWindow != nullptr)
    {
        auto* component = mainComponent();
        if (XEventQueue::hasCloseRequest (*mainWindow, component != nullptr ? &component->closeButton : nullptr))
            requestClose (CloseRequest::window);
    }
    return closeAccepted || closeWhenOperationEnds;
}

bool FirmwareUpdateApplication::closeAfterOperation (const juce::String& resultText)
{
    if (! closeWhenOperationEnds)
        return false;

    if (resultText.isNotEmpty())
        tell (resultText);
    closeWhenOperationEnds = false;
    closeAccepted = true;
    systemRequestedQuit();
    return true;
}

void FirmwareUpdateApplication::tell (const juce::String& text)
{
    std::cerr << getApplicationName() << ": " << text.replace ("\n\n", " ").replace ("\n", " ") << std::endl;
}

void FirmwareUpdateApplication::requestRebuild()
{
    rebuildPending = true;
    juce::MessageManager::callAsync ([] {
        if (auto* app = running())
            app->rebuildUnlessBusyOrClosing();
    });
}

void FirmwareUpdateApplication::rebuildUnlessBusyOrClosing()
{
    rebuildPending = false;

    // A tool that is closing opens no new window and checks for nothing more. This runs as a
    // posted message: a close request that came while the failed detection held the window may
    // still wait in the X queue, behind this message, and it wins all the same.
    if (closeRequestHasComeIn())
        return;

    // Deleting the window deletes the engine, and the engine stops its worker wherever it is: in the
    // middle of erasing or programming, that leaves the device without firmware. It would also take
    // an open file chooser or dialog away from the user. Nothing starts a flow while a rebuild is
    // pending; should the window be busy all the same, the rebuild is dropped and what runs there
    // (an update's result dialog, the chooser) stands in for the retry.
    if (auto* component = mainComponent(); component != nullptr && component->isBusy())
        return;

    initialise (restartCommand);
}

void restartApplication()
{
    if (auto* app = FirmwareUpdateApplication::running())
        app->requestRebuild();
}
