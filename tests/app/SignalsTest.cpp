// Signals sent to the real tool while it waits for the firmware service, as a terminal (Ctrl+C,
// a closed terminal) and a session (kill, a logout's SIGTERM and SIGHUP back to back) send them:
// the wait goes on as if nothing had come, and then the signal does what it does. Outside an
// update the tool ends, without showing what the answer would have opened; during one, the update
// runs to its end first. All of that also when the kernel refuses the tool a signalfd. A program
// the tool starts begins with none of them ignored or blocked.
#include "engine/firmware/DeviceModel.h"
#include "tests/app/RunningTool.h"
#include "tests/service/FirmwareService.h"
#include "tests/service/HeldRequest.h"
#include "tests/support/ProcessSignals.h"
#include "tests/support/StandInPrograms.h"
#include "tests/support/XServer.h"

#include <gtest/gtest.h>
#include <juce_core/juce_core.h>

#include <signal.h>

#include <cstring>
#include <string>

using namespace RunningTool;
using Brevalt::Testing::FirmwareService;
using Brevalt::Testing::HeldRequest;

namespace
{
    const int ostrel2 = (int) Brevalt::DeviceModels::ostrel2;

    // A thread that would take them in a handler interrupts whatever it waits in; the framework's
    // HTTP stream, interrupted, never ends. Every thread of the tool leaves them to the one place
    // that takes them.
    void expectEveryThreadToBlockTheToolsSignals (const Tool& tool)
    {
        const auto threads = tool.threads();
        ASSERT_FALSE (threads.empty()) << "the tool's threads could not be read";
        for (const auto& handled : Brevalt::Testing::toolSignalsHandledAmong (threads))
            ADD_FAILURE() << handled;
    }
}

// SIGINT, SIGTERM or SIGHUP while the service holds its answer, at the start-up check for a newer
// tool (the message thread waits in it before the window takes any input) or at the firmware list of
// a check: once the answer has come, the tool ends with exit code 0, without showing the box the
// answer would have opened ("New version available") and without the update it would have started
// (the device holds no valid firmware, which a check installs without a question). The same when the
// signal came before the tool took signals at all (after its main blocked them), and when the kernel
// refuses the tool a signalfd: then too no thread takes them in a handler, and the one waiting is
// never cut short (the framework's HTTP stream, interrupted, would never end).
TEST (SignalsToTheTool, TerminationSignalWhileTheServiceHoldsAnAnswerEndsTheToolOnceItComes)
{
    struct Wait
    {
        const char* what;
        std::string path, query;
        bool clickCheck;   // the request comes from a check, else at the start
    };
    const Wait startUpCheck { "the start-up check for a newer tool", "/versionchecker.php", "", false };
    const Wait listOfACheck { "the firmware list of a check", "/", "deviceid=" + std::to_string (ostrel2), true };

    struct Arrival
    {
        const char* what;
        bool beforeTheToolTookSignals;   // else sent while the answer is held
        bool signalfdRefused;
    };
    const Arrival sentMeanwhile { "sent meanwhile", false, false };
    const Arrival sentMeanwhileWithoutSignalfd { "sent meanwhile, signalfd refused", false, true };
    const Arrival waitingFromTheStart { "waiting from the start", true, false };
    const Arrival waitingFromTheStartWithoutSignalfd { "waiting from the start, signalfd refused", true, true };

    struct Case
    {
        const Wait& wait;
        const Arrival& arrival;
    };
    // A signal waiting from the start closes the tool before the user could start a check.
    const Case cases[] = {
        { startUpCheck, sentMeanwhile },
        { startUpCheck, sentMeanwhileWithoutSignalfd },
        { startUpCheck, waitingFromTheStart },
        { startUpCheck, waitingFromTheStartWithoutSignalfd },
        { listOfACheck, sentMeanwhile },
        { listOfACheck, sentMeanwhileWithoutSignalfd },
    };

    for (const auto& [wait, arrival] : cases)
        for (const auto& termination : { sigint, sigterm, sighup })
        {
            SCOPED_TRACE (juce::String (wait.what) + " / " + arrival.what + " / " + termination.name);
            expectNoToolWindow();

            // A newer tool: the start-up answer opens a box, when that request is the one held
            // (else the box would be in the way of the click on the check).
            FirmwareService service;
            if (! wait.clickCheck)
                service.setToolVersion ("2.0");
            publishRelease (service);
            juce::TemporaryFile trace;
            HeldRequest held (service, wait.path, wait.query);
            Tool tool ({}, withOstrelAndService ("version=65535;mode=bootloader", trace.getFile(), service),
                       { arrival.signalfdRefused, arrival.beforeTheToolTookSignals ? termination.number : 0 });
            ASSERT_TRUE (tool.started);
            if (wait.clickCheck)
            {
                const auto window = waitForDrawnMainWindow();
                ASSERT_TRUE (window.has_value());
                ASSERT_TRUE (GuiTest::XServer::pointerClick (checkButtonCentre (*window)));
            }
            ASSERT_TRUE (waitUntilAsked (held)) << "the request was never made; " << shownWindowTitles() << "; "
                                                << tool.endReport() << "; " << tool.standardErrorReport();
            // The main window is on screen before the start-up check asks.
            ASSERT_TRUE (waitForWindow (normalTitle).has_value());
            expectEveryThreadToBlockTheToolsSignals (tool);

            MappedWindows shown;
            if (! arrival.beforeTheToolTookSignals)
                ASSERT_TRUE (tool.sendSignal (termination.number));
            held.release();

            EXPECT_EQ (tool.exitCode(), 0) << tool.standardErrorReport();
            EXPECT_TRUE (shown.sinceStart().empty()) << "a window was shown after the signal";
            const auto sent = readTrace (trace.getFile());
            ASSERT_TRUE (sent.containsKey ("erased-pages")) << "the device's record was not written";
            EXPECT_EQ (sent["erased-pages"], "0") << "an update started after the signal";
        }
}

// Ten pairs of SIGTERM and SIGHUP back to back, as a session's logout sends them, while an update
// waits for the firmware file, and again while it waits for the answer to its usage report: while
// one signal waits for the thread that takes it, the kernel hands the next to another thread. The
// update runs to its end (every page written, the device on the new version), then the tool ends.
// The same while it waits for the file with signalfd refused by the kernel.
TEST (SignalsToTheTool, SignalBurstWhileAnUpdateWaitsForTheServiceLetsTheUpdateComplete)
{
    struct Wait
    {
        const char* what;
        std::string path;
        bool signalfdRefused;
    };
    const Wait waits[] = {
        { "the firmware file", FirmwareService::firmwarePath (ostrel2, "4.6"), false },
        { "the usage report", "/stats.php", false },
        { "the firmware file, signalfd refused", FirmwareService::firmwarePath (ostrel2, "4.6"), true },
    };

    for (const auto& wait : waits)
    {
        SCOPED_TRACE (wait.what);
        expectNoToolWindow();

        FirmwareService service;
        const auto release = publishRelease (service);

        // A device without valid firmware, which "Check for updates..." updates at once.
        juce::TemporaryFile trace;
        Tool tool ({}, withOstrelAndService ("version=65535;mode=bootloader", trace.getFile(), service),
                   { wait.signalfdRefused });
        ASSERT_TRUE (tool.started);
        const auto window = waitForDrawnMainWindow();
        ASSERT_TRUE (window.has_value());

        HeldRequest held (service, wait.path);
        ASSERT_TRUE (GuiTest::XServer::pointerClick (checkButtonCentre (*window)));
        ASSERT_TRUE (waitUntilAsked (held)) << "the update never asked for " << wait.what << "; " << shownWindowTitles()
                                            << "; " << tool.standardErrorReport();
        // Every thread the tool has by now: the update's, USB, MIDI, timers, the HTTP stream's.
        expectEveryThreadToBlockTheToolsSignals (tool);

        for (int pair = 0; pair < 10; ++pair)
        {
            ASSERT_TRUE (tool.sendSignal (SIGTERM));
            ASSERT_TRUE (tool.sendSignal (SIGHUP));
        }
        held.release();

        EXPECT_EQ (tool.exitCode(), 0) << tool.standardErrorReport();
        expectUpdateRanToItsEnd (tool, trace.getFile(), release);
    }
}

// The browser opener that "Download New Version" starts begins with the default handling of the
// tool's signals and none of them blocked: they would stay so in it and in all it starts (a
// blocked SIGTERM would keep a browser from ending at a logout).
TEST (SignalsToTheTool, ProgramTheToolStartsHasNoneOfItsSignalsIgnoredOrBlocked)
{
    expectNoToolWindow();
    GuiTest::RecordingBrowser browser;
    FirmwareService service;
    service.setToolVersion ("2.0");
    Tool tool ({}, { { "BREVALT_FIRMWARE_SERVICE_URL", service.baseUrl() } });
    ASSERT_TRUE (tool.started);

    const auto box = waitForWindow ("New version available");
    ASSERT_TRUE (box.has_value()) << "the newer tool was not offered";
    ASSERT_TRUE (GuiTest::XServer::focusWindow (box->id));
    // Return presses the first button once the box takes answers; until then it takes none. No
    // Return goes to the main window once the box has gone.
    ASSERT_TRUE (waitFor ([&] {
        if (! GuiTest::XServer::isViewable (box->id))
            return true;
        return GuiTest::XServer::pressKey ("Return") && waitFor ([&] { return ! GuiTest::XServer::isViewable (box->id); }, 500);
    })) << "the box never took Return";
    ASSERT_TRUE (waitFor ([&] { return ! browser.openedLinks().isEmpty(); })) << "the opener was never started";

    EXPECT_TRUE (browser.startedWithTheToolsSignalsAtTheirDefault());

    const auto window = waitForWindow (normalTitle);
    ASSERT_TRUE (window.has_value());
    EXPECT_EQ (tool.closeAndWait (window->id), 0) << tool.standardErrorReport();
}
