#pragma once
// The real tool as the tests in this folder meet it: started as a child process of the test (with
// simulated devices preloaded into it when a test asks), sent signals as a terminal or a session
// sends them, and its windows seen from the X server's side, as the desktop sees them.
#include "tests/fw/FirmwareFileBuilder.h"
#include "tests/service/FirmwareService.h"
#include "tests/service/HeldRequest.h"
#include "tests/support/ProcessSignals.h"
#include "tests/support/XServer.h"

#include <juce_core/juce_core.h>

#include <sys/types.h>

#include <functional>
#include <optional>
#include <utility>
#include <vector>

struct _XDisplay;

namespace RunningTool
{
    using WindowId = GuiTest::XServer::WindowId;

    inline const juce::String normalTitle = "Brevalt Firmware Update Tool (v1.9.0)";
    inline const juce::String restartTitle = "Brevalt Firmware Update";

    // How long a wait for the tool goes on while the tool still runs: far beyond what a loaded
    // machine takes (the tool's start has taken over a minute beside another suite and busy
    // processes), so that only a tool that is stuck fails a wait by its time.
    inline constexpr int patienceMs = 5 * 60 * 1000;

    // Waits until the condition holds, while a tool this process started still runs; false when it
    // never did. What the tests wait for comes from the tool: once none runs (or none was started),
    // the condition is looked at once more and the wait ends at once.
    bool waitFor (std::function<bool()> condition, int timeoutMs = patienceMs);

    // ---- the tool's process ----------------------------------------------------------------------
    using Environment = std::vector<std::pair<juce::String, juce::String>>;

    // What puts simulated devices into the tool: umockdev's preload and the simulator library, with
    // the devices described as tests/sim/TryOutDevices.cpp reads BREVALT_SIMULATED_DEVICES.
    Environment withSimulatedDevices (const juce::String& description, Environment more = {});

    // The usual set-up of the tests here: one simulated Ostrel II as described (name=value pairs
    // separated by ";", as above, without model and trace), which writes its record into the trace
    // file, and the tool pointed at the firmware service.
    Environment withOstrelAndService (const juce::String& device, const juce::File& traceFile,
                                      const Brevalt::Testing::FirmwareService& service);

    // Publishes the release the tests here install on the service: 4.6 of the Ostrel II, pages 4
    // to 8. Returns it, for what the device holds after an update.
    Brevalt::Testing::FirmwareFileBuilder publishRelease (Brevalt::Testing::FirmwareService& service);

    // How the tool's process begins, beyond its arguments and environment.
    struct ProcessStart
    {
        // The kernel refuses the tool a signalfd, as when every descriptor is in use
        // (tests/support/RefusedSignalfd.h).
        bool signalfdRefused = false;
        // A termination signal (SIGINT, SIGTERM or SIGHUP) already waiting, blocked, when the tool's
        // main begins: as one that came after main blocked them and before the tool took them. The
        // tool then starts with the four blocked (which its main does first anyway). 0: none.
        int pendingSignal = 0;
    };

    // One run of the tool, killed by the test if it is still running at the end. It starts as from
    // a terminal: the termination signals at their default handling and none blocked, whatever the
    // test runner left; its standard output goes nowhere and what it writes on standard error is
    // kept for the test. At the first failure of the test while it is there, the test's output
    // says what it was doing: its standard error, whether it still runs or how it ended, and where
    // each of its threads waits (tests/app/ToolReports.cpp).
    class Tool
    {
    public:
        // The environment is this process's with these set (later entries win); the firmware
        // service is one where nothing answers unless a test says otherwise, so that the
        // tool-version request fails at once. Not started, with a failure that says why, when a
        // process other than this one's tools holds the tool's single-instance lock
        // (tests/app/InstanceLock.h): the tool would end at once without a window.
        explicit Tool (juce::StringArray extraArgs = {}, Environment environment = {}, ProcessStart start = {});
        ~Tool();

        Tool (const Tool&) = delete;
        Tool& operator= (const Tool&) = delete;

        // Asks the window to close once, as the title bar's close button does, and waits for the
        // end: a tool that drops the request does not end.
        int closeAndWait (WindowId w);

        // Waits for the end, at most timeoutMs, and returns the exit code; for a tool a signal
        // ended, 128 and the signal's number, as a shell reports it; -1 when it did not end in time
        // (a failure of the test). With a window given, its program is woken now and then while the
        // test waits for what one event it was sent does (see XServer::wake).
        int exitCode (WindowId w = 0, int timeoutMs = patienceMs);

        bool isRunning();
        // Whether a tool this process started still runs.
        static bool anyRunning();

        // "still running", or how it ended, for a failure's message.
        juce::String endReport();

        // What the tool was doing, for a failure: its pid, endReport(), standardErrorReport() and,
        // while it runs, a backtrace of each of its threads (from gdb, bounded in time).
        juce::String failureReport();
        // Writes failureReport() of each tool that has not yet given one into the test's output.
        static void reportAtFailure();

        // Each thread of the running tool, with the signals it has blocked (as the kernel reports
        // SigBlk, see tests/support/ProcessSignals.h); empty once it has ended.
        std::vector<Brevalt::Testing::ThreadSignals> threads() const;

        // Sends the tool a signal, as a terminal's Ctrl+C (SIGINT), kill (SIGTERM) or a closed
        // terminal (SIGHUP) does.
        bool sendSignal (int signal);

        // What the tool has written on its standard error so far.
        juce::String standardError() const;
        // That, for a failure's message: lines repeated in a row once, with their count (JUCE
        // reports every X error it meets on a bare server).
        juce::String standardErrorReport() const;

        bool started = false;

    private:
        bool reaped (bool waitForIt);

        juce::String backtraces() const;

        // The tools of this process that exist now (the tests run on one thread).
        static std::vector<Tool*> tools;

        pid_t pid = 0;
        std::optional<int> endedWith;
        int endStatus = 0;   // as waitpid gave it
        bool reported = false;
        juce::TemporaryFile errorOutput;
    };

    // A signal as a terminal or the desktop sends it to end the tool.
    struct TerminationSignal
    {
        int number;
        const char* name;          // as the tool names it: "SIGINT"
        const char* simulatorName; // as the simulator's signal= option takes it: "INT"
    };

    extern const TerminationSignal sigint, sigterm, sighup;

    // What the simulated devices were sent and how the first one was left, as the simulator library
    // writes it into its trace file when the tool ends (tests/sim/TryOutDevices.cpp): name to value.
    juce::StringPairArray readTrace (const juce::File& traceFile);

    // The page numbers a release writes, ascending and separated by "," as the trace's flash-pages
    // lists the pages a device's flash holds.
    juce::String flashPagesOf (const Brevalt::Testing::FirmwareFileBuilder& release);

    // After the tool, told to end by signals during an update, has ended: the update ran to its end
    // (the first device holds the release, its version and every one of its pages, as the trace
    // says), and the tool said on standard error that a signal came during the update (this one,
    // when named) and that the update succeeded.
    void expectUpdateRanToItsEnd (const Tool& tool, const juce::File& traceFile,
                                  const Brevalt::Testing::FirmwareFileBuilder& release, const juce::String& signalName = {});

    // Once the tool has asked for what the service holds; false when it did not while a tool ran
    // (see waitFor).
    bool waitUntilAsked (const Brevalt::Testing::HeldRequest& held);

    // ---- its windows -----------------------------------------------------------------------------
    struct ShownWindow
    {
        WindowId id;
        juce::String title;
        int x, y, width, height;
    };

    // The top-level windows now viewable that have a title: the tool's own (the main window, its
    // message boxes and progress window), as nothing else runs on the tests' display.
    std::vector<ShownWindow> shownWindows();

    // Their titles, for a failure's message.
    juce::String shownWindowTitles();

    // The first window with this title, once its geometry has settled (two reads 100 ms apart
    // agree): a window can be seen mapped before the X server reports its final size. None when
    // it did not come while a tool ran (see waitFor).
    std::optional<ShownWindow> waitForWindow (const juce::String& title, int timeoutMs = patienceMs);

    // True once the screen shows the main window's first paint; before that a pointer click can
    // land on a window the tool is not ready for.
    bool showsTheToolsPaint (const ShownWindow& w);

    // True once the screen shows the entry of a one-entry menu in this area (screen coordinates)
    // highlighted, as the framework paints the entry it has seen the pointer over: the tool has
    // handled the pointer's move onto it.
    bool showsHighlightedMenuEntry (juce::Rectangle<int> menuArea);

    // The main window of a normal start once it is shown and drawn, ready for the user's clicks;
    // none, with a test failure saying which step never came, when it was not.
    std::optional<ShownWindow> waitForDrawnMainWindow();

    // The centres of the main window's two buttons, in screen coordinates: "Check for updates..."
    // at (110, 37) and "Close" at (110, 107) in the client area, each 180 by 46.
    juce::Point<int> checkButtonCentre (const ShownWindow& w);
    juce::Point<int> closeButtonCentre (const ShownWindow& w);

    // Where a top-level window is on the screen while it is viewable; none once it is not.
    std::optional<juce::Rectangle<int>> viewableArea (WindowId window);

    // Records every top-level window put on the screen from now on, as the desktop hears of it: the
    // server reports each window mapped (override-redirect ones such as menus too) to a client that
    // listens on the root window.
    class MappedWindows
    {
    public:
        MappedWindows();
        ~MappedWindows();

        MappedWindows (const MappedWindows&) = delete;
        MappedWindows& operator= (const MappedWindows&) = delete;

        // The windows mapped since this was made, in order.
        std::vector<WindowId> sinceStart();

    private:
        _XDisplay* display;
        std::vector<WindowId> mapped;
    };

    // Fails the test when a window of an earlier run is still shown after a bounded wait.
    void expectNoToolWindow();
}
