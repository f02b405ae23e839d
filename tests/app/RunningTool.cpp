/*
 * Starts the tool as a child process with a chosen environment and signal state, and watches it
 * from the X server's side. Each live Tool sits in a static list, so waitFor stops waiting once
 * none of them runs. The Tool constructor builds argv and envp before fork. The child only
 * redirects descriptors, resets signals and execs. reaped() records how the process ended, and the
 * destructor kills a run that is still going. The window helpers open their own Xlib connection,
 * read the root window's children, properties and screen pixels, or listen for map events.
 */
#include "tests/app/RunningTool.h"

#include "engine/firmware/DeviceModel.h"
#include "tests/app/InstanceLock.h"
#include "tests/support/Eventually.h"
#include "tests/support/ProcessSignals.h"
#include "tests/support/RefusedSignalfd.h"

#include <gtest/gtest.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

// Lets the constructor copy this process's environment entry by entry.
extern char** environ;

namespace RunningTool
{
    namespace
    {
        // Windows of other processes can vanish between two requests; Xlib's default handler would
        // end the test on the resulting BadWindow error.
        int ignoreXErrors (Display*, XErrorEvent*) { return 0; }

        Display* openDisplay()
        {
            auto* display = XOpenDisplay (nullptr);
            // Xlib keeps one error handler for the whole process, so this replaces it for every
            // connection, and it is set even when the open failed.
            XSetErrorHandler (ignoreXErrors);
            return display;
        }

        // One connection per use, closed when it leaves scope; copying is deleted so it is closed
        // only once.
        struct DisplayConnection
        {
            DisplayConnection() : display (openDisplay()) {}
            ~DisplayConnection() { if (display != nullptr) XCloseDisplay (display); }
            DisplayConnection (const DisplayConnection&) = delete;
            DisplayConnection& operator= (const DisplayConnection&) = delete;
            Display* display;
        };

        // JUCE writes WM_NAME as UTF8_STRING, which XFetchName does not read.
        juce::String titleOf (Display* d, Window w)
        {
            Atom type;
            int format;
            unsigned long count, after;
            unsigned char* data = nullptr;
            juce::String title;
            // Reads at most 1024 32-bit units (4096 bytes) of WM_NAME, of any type. For format 8,
            // count is the number of bytes; other formats leave the title empty.
            if (XGetWindowProperty (d, w, XA_WM_NAME, 0, 1024, False, AnyPropertyType,
                                    &type, &format, &count, &after, &data) == Success && data != nullptr && format == 8)
                title = juce::String::fromUTF8 ((const char*) data, (int) count);
            // Xlib can return data for a property of another format too, so it is freed whatever
            // the format.
            if (data != nullptr)
                XFree (data);
            return title;
        }

        // Nothing answers there.
        const juce::String silentServiceUrl = "http://127.0.0.1:9/";
    }

    std::vector<Tool*> Tool::tools;

    bool waitFor (std::function<bool()> condition, int timeoutMs)
    {
        bool holds = false;
        // holds keeps the condition's last answer; eventually stops when the condition holds or no
        // started tool runs.
        Brevalt::Testing::eventually ([&] { return (holds = condition()) || ! Tool::anyRunning(); },
                                      std::chrono::milliseconds (timeoutMs));
        // After a stop because no tool runs, or on timeout, the condition is asked once more: what
        // a tool leaves, such as its trace file, may be complete only once it has ended.
        return holds || condition();
    }

    // ---- the tool's process ----------------------------------------------------------------------
    Environment withSimulatedDevices (const juce::String& description, Environment more)
    {
        // The preloaded libraries come before the sanitizer runtime, which then has to accept that.
        const char* sanitizerOptions = std::getenv ("ASAN_OPTIONS");
        // The entries of `more` are appended after these, and the Tool constructor lets later
        // entries win, so a caller can override them. When ASAN_OPTIONS is unset, the value starts
        // with ":".
        Environment environment {
            { "LD_PRELOAD", juce::String (BREVALT_SIM_LIBRARY) + ":libumockdev-preload.so.0" },
            { "ASAN_OPTIONS", juce::String (sanitizerOptions != nullptr ? sanitizerOptions : "") + ":verify_asan_link_order=0" },
            { "BREVALT_SIMULATED_DEVICES", description }
        };
        environment.insert (environment.end(), more.begin(), more.end());
        return environment;
    }

    Environment withOstrelAndService (const juce::String& device, const juce::File& traceFile,
                                      const Brevalt::Testing::FirmwareService& service)
    {
        // With device "a=1" and trace /tmp/t, the description is "model=<the Ostrel II's
        // number>;a=1;trace=/tmp/t". The service URL in `more` replaces the silent one the Tool
        // constructor sets.
        return withSimulatedDevices ("model=" + juce::String ((int) Brevalt::DeviceModels::ostrel2) + ";" + device
                                         + ";trace=" + traceFile.getFullPathName(),
                                     { { "BREVALT_FIRMWARE_SERVICE_URL", service.baseUrl() } });
    }

    Brevalt::Testing::FirmwareFileBuilder publishRelease (Brevalt::Testing::FirmwareService& service)
    {
        const int ostrel2 = (int) Brevalt::DeviceModels::ostrel2;
        // The builder itself is returned, so callers compare against the version and pages it
        // built.
        Brevalt::Testing::FirmwareFileBuilder release (ostrel2, "4.6");
        release.withPages (4, 8);
        service.publish (ostrel2, "4.6", release.build());
        return release;
    }

    Tool::Tool (juce::StringArray extraArgs, Environment environment, ProcessStart start)
    {
        // When the lock is held, nothing is forked and the object is not put in tools: pid stays 0
        // and started false, so isRunning is false and the destructor does nothing.
        if (const auto held = lockHeldElsewhere(); held.isNotEmpty())
        {
            ADD_FAILURE() << held;
            return;
        }
        // A missing display fails the test but the tool is still started.
        EXPECT_TRUE (GuiTest::XServer::internWindowManagerAtoms()) << "no X display";

        // The map merges in a fixed order: this process's environment, then the silent service
        // URL, then the caller's entries, each later value replacing an earlier one. Entries
        // without "=" are dropped. Names come out sorted and unique.
        std::map<std::string, std::string> variables;
        for (char** entry = environ; *entry != nullptr; ++entry)
        {
            const std::string text = *entry;
            if (const auto equals = text.find ('='); equals != std::string::npos)
                variables[text.substr (0, equals)] = text.substr (equals + 1);
        }
        variables["BREVALT_FIRMWARE_SERVICE_URL"] = silentServiceUrl.toStdString();
        for (const auto& [name, value] : environment)
            variables[name.toStdString()] = value.toStdString();
        std::vector<std::string> environmentTexts;
        for (const auto& [name, value] : variables)
            environmentTexts.push_back (name + "=" + value);

        // The first argument is also the path execve runs.
        std::vector<std::string> argumentTexts { BREVALT_TOOL_PATH };
        for (const auto& argument : extraArgs)
            argumentTexts.push_back (argument.toStdString());

        // The pointers point into the strings, so neither vector may change until execve; both
        // live on this frame through fork.
        auto pointersTo = [] (std::vector<std::string>& texts) {
            std::vector<char*> pointers;
            for (auto& text : texts)
                pointers.push_back (text.data());
            pointers.push_back (nullptr);
            return pointers;
        };
        auto argv = pointersTo (argumentTexts);
        auto envp = pointersTo (environmentTexts);
        // Built here because building the path allocates, which the child must not do.
        const auto errorPath = errorOutput.getFile().getFullPathName().toStdString();

        // Everything the child needs is made before the fork: between fork and exec it may only make
        // system calls (the test process has other threads, whose locks it would inherit taken).
        // A test runner started in the background may have left SIGINT or SIGHUP ignored, or
        // signals blocked; a tool started from a terminal has neither.
        sigset_t noneBlocked, theToolsSignals;
        sigemptyset (&noneBlocked);
        theToolsSignals = Brevalt::Testing::toolSignalSet();
        struct sigaction defaultAction {};
        defaultAction.sa_handler = SIG_DFL;
        sigemptyset (&defaultAction.sa_mask);

        // fork gives -1 on failure, 0 in the child and the child's pid in the parent.
        pid = ::fork();
        if (pid == 0)
        {
            const int input = ::open ("/dev/null", O_RDONLY);
            const int output = ::open ("/dev/null", O_WRONLY);
            // The error file is truncated, readable by its owner only, and is what standardError
            // later reads.
            const int errors = ::open (errorPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            // Any failure here ends the child with 126, which exitCode then returns.
            if (input < 0 || output < 0 || errors < 0 || ::dup2 (input, STDIN_FILENO) < 0
                || ::dup2 (output, STDOUT_FILENO) < 0 || ::dup2 (errors, STDERR_FILENO) < 0)
                ::_exit (126);
            // A descriptor that opened at 0 to 2 already is a standard one after dup2, so only
            // higher ones are closed.
            for (const int opened : { input, output, errors })
                if (opened > STDERR_FILENO)
                    ::close (opened);
            // exec resets caught signals itself but keeps ignored ones ignored, so this is what
            // undoes an ignoring test runner.
            for (const int terminating : { SIGINT, SIGTERM, SIGHUP })
                ::sigaction (terminating, &defaultAction, nullptr);
            // A failure's report attaches a debugger to the tool, which under Yama's default scope
            // (only ancestors may) needs the tool's leave; it lasts through exec.
            ::prctl (PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
            // The child writes with write() rather than a stream, keeping to system calls. Its
            // exit code 125 tells this failure apart from 126 (descriptors) and 127 (exec).
            if (start.signalfdRefused && ! Brevalt::Testing::refuseSignalfd())
            {
                static const char complaint[] = "the kernel did not take the policy that refuses signalfd\n";
                [[maybe_unused]] const auto written = ::write (STDERR_FILENO, complaint, sizeof (complaint) - 1);
                ::_exit (125);
            }
            // A signal sent to a process that blocks it waits in the process, and keeps waiting
            // through exec.
            ::sigprocmask (SIG_SETMASK, start.pendingSignal != 0 ? &theToolsSignals : &noneBlocked, nullptr);
            // The signal is sent while blocked, so it stays pending across execve and reaches the
            // tool's main as described for ProcessStart.
            if (start.pendingSignal != 0)
                ::kill (::getpid(), start.pendingSignal);
            ::execve (argv[0], argv.data(), envp.data());
            ::_exit (127);
        }
        // A failed fork leaves pid 0, which isRunning, reaped and sendSignal treat as never
        // started.
        started = pid > 0;
        if (! started)
            pid = 0;
        tools.push_back (this);
    }

    Tool::~Tool()
    {
        // Removed first, so anyRunning never looks at an object being destroyed.
        tools.erase (std::remove (tools.begin(), tools.end(), this), tools.end());
        // If the run has not ended yet, it is killed and waited for, so no zombie outlives the
        // test.
        if (pid > 0 && ! reaped (false))
        {
            ::kill (pid, SIGKILL);
            reaped (true);
        }
    }

    bool Tool::reaped (bool waitForIt)
    {
        // endedWith caches the end: a pid once reaped cannot be waited for again, so later calls
        // must not call waitpid.
        if (endedWith || pid <= 0)
            return true;
        int status = 0;
        // 0 (still running under WNOHANG) or -1 both count as not ended.
        if (::waitpid (pid, &status, waitForIt ? 0 : WNOHANG) != pid)
            return false;
        // As a shell reports it: exit(3) gives 3, and SIGKILL (9) gives 137.
        endedWith = WIFSIGNALED (status) ? 128 + WTERMSIG (status) : WEXITSTATUS (status);
        endStatus = status;
        return true;
    }

    int Tool::closeAndWait (WindowId w)
    {
        // A failed request fails the test but the wait still runs; passing w lets exitCode wake
        // the window meanwhile.
        EXPECT_TRUE (GuiTest::XServer::sendCloseRequest (w));
        return exitCode (w);
    }

    int Tool::exitCode (WindowId w, int timeoutMs)
    {
        bool ended = reaped (false);
        // Polls every 250 ms, so a timeoutMs of 1000 allows four sleeps; only the first poll
        // happens without sleeping.
        for (int waited = 0; ! ended && waited < timeoutMs; waited += 250)
        {
            juce::Thread::sleep (250);
            ended = reaped (false);
            if (! ended && w != 0)
                GuiTest::XServer::wake (w);
        }
        EXPECT_TRUE (ended) << "the tool did not end";
        // -1 only when the run did not end; a tool that was never started counts as ended, and
        // this also gives -1 for it.
        return endedWith.value_or (-1);
    }

    bool Tool::isRunning()
    {
        // Reaps as a side effect, so an ended run's code is recorded here.
        return pid > 0 && ! reaped (false);
    }

    bool Tool::anyRunning()
    {
        // Not const, since isRunning reaps.
        return std::any_of (tools.begin(), tools.end(), [] (Tool* t) { return t->isRunning(); });
    }

    juce::String Tool::endReport()
    {
        // isRunning comes first because it reaps, which sets endedWith and endStatus for the
        // branches below.
        if (isRunning())
            return "the tool is still running";
        // endedWith stays empty only when no process was started.
        if (! endedWith)
            return "the tool was not started";
        if (WIFSIGNALED (endStatus))
            return "the tool was ended by signal " + juce::String (WTERMSIG (endStatus)) + " (" + juce::String (::strsignal (WTERMSIG (endStatus))) + ")";
        return "the tool ended with exit code " + juce::String (*endedWith);
    }

    std::vector<Brevalt::Testing::ThreadSignals> Tool::threads() const
    {
        // After reaping, the pid may belong to another process, so nothing is read.
        if (pid <= 0 || endedWith)
            return {};
        return Brevalt::Testing::threadSignalsOf (std::to_string (pid));
    }

    bool Tool::sendSignal (int signal)
    {
        // Checked first, so a reaped pid is never signalled.
        return isRunning() && ::kill (pid, signal) == 0;
    }

    juce::String Tool::standardError() const
    {
        // Read afresh each call; while the tool runs, the file keeps growing.
        return errorOutput.getFile().loadFileAsString();
    }

    juce::String Tool::standardErrorReport() const
    {
        juce::StringArray lines;
        juce::String previous;
        int repeats = 0;
        // Adds the count only for a run of two or more.
        auto flush = [&] {
            if (repeats > 1)
                lines.add ("    (" + juce::String (repeats) + " times)");
        };
        for (const auto& line : juce::StringArray::fromLines (standardError()))
        {
            // The isEmpty check keeps an empty first line from matching the empty initial
            // previous. For example, "a","a","a","b" gives "a", "    (3 times)", "b".
            if (! lines.isEmpty() && line == previous)
            {
                ++repeats;
                continue;
            }
            flush();
            lines.add (line);
            previous = line;
            repeats = 1;
        }
        // Counts the last run, which no later line flushes.
        flush();
        return "standard error:\n" + lines.joinIntoString ("\n");
    }

    const TerminationSignal sigint { SIGINT, "SIGINT", "INT" };
    const TerminationSignal sigterm { SIGTERM, "SIGTERM", "TERM" };
    const TerminationSignal sighup { SIGHUP, "SIGHUP", "HUP" };

    juce::StringPairArray readTrace (const juce::File& traceFile)
    {
        juce::StringPairArray values;
        for (const auto& line : juce::StringArray::fromLines (traceFile.loadFileAsString()))
            if (line.contains ("="))
                values.set (line.upToFirstOccurrenceOf ("=", false, false), line.fromFirstOccurrenceOf ("=", false, false));
        return values;
    }

    juce::String flashPagesOf (const Brevalt::Testing::FirmwareFileBuilder& release)
    {
        std::vector<std::uint32_t> numbers;
        for (const auto& page : release.pages())
            numbers.push_back (page.pageWord & 0x7FFFFFFFu);
        std::sort (numbers.begin(), numbers.end());
        juce::StringArray texts;
        for (const auto number : numbers)
            texts.add (juce::String (number));
        return texts.joinIntoString (",");
    }

    void expectUpdateRanToItsEnd (const Tool& tool, const juce::File& traceFile,
                                  const Brevalt::Testing::FirmwareFileBuilder& release, const juce::String& signalName)
    {
        const auto device = readTrace (traceFile);
        // ASSERT returns from this function, so the checks below never run against a missing
        // record.
        ASSERT_TRUE (device.containsKey ("firmware-code")) << "the device's record was not written";
        EXPECT_EQ (device["firmware-code"], juce::String (release.versionCode()))
            << "the device was not left with the release's version";
        EXPECT_EQ (device["flash-pages"], flashPagesOf (release)) << "the device was not left with the release's pages";

        const auto said = tool.standardError();
        // With no name, the text sought is "received during a firmware update" alone, which any
        // signal's message matches; with "SIGTERM" it is "SIGTERM received during a firmware
        // update".
        EXPECT_TRUE (said.contains (signalName + (signalName.isEmpty() ? "" : " ") + "received during a firmware update"))
            << tool.standardErrorReport();
        EXPECT_TRUE (said.contains ("Firmware update successful")) << tool.standardErrorReport();
    }

    bool waitUntilAsked (const Brevalt::Testing::HeldRequest& held)
    {
        return waitFor ([&] { return held.asked(); });
    }

    // ---- its windows -----------------------------------------------------------------------------
    std::vector<ShownWindow> shownWindows()
    {
        DisplayConnection c;
        std::vector<ShownWindow> found;
        if (c.display == nullptr)
            return found;
        Window root, parent, *children = nullptr;
        unsigned int count = 0;
        // Only the root's direct children are listed. A failed query leaves children null and
        // count 0.
        XQueryTree (c.display, DefaultRootWindow (c.display), &root, &parent, &children, &count);
        for (unsigned int i = 0; i < count; ++i)
        {
            XWindowAttributes a;
            if (XGetWindowAttributes (c.display, children[i], &a) && a.map_state == IsViewable)
            {
                const auto title = titleOf (c.display, children[i]);
                // Untitled windows are skipped.
                if (title.isNotEmpty())
                    found.push_back ({ children[i], title, a.x, a.y, a.width, a.height });
            }
        }
        if (children != nullptr)
            XFree (children);
        return found;
    }

    std::optional<ShownWindow> waitForWindow (const juce::String& title, int timeoutMs)
    {
        std::optional<ShownWindow> found;
        auto current = [&]() -> std::optional<ShownWindow> {
            for (auto& w : shownWindows())
                if (w.title == title)
                    return w;
            return {};
        };
        // Each try reads twice, 100 ms apart, and succeeds only when the id and all four geometry
        // values agree.
        waitFor ([&] {
            const auto first = current();
            if (! first)
                return false;
            juce::Thread::sleep (100);
            found = current();
            return found && found->id == first->id && found->width == first->width
                   && found->height == first->height && found->x == first->x && found->y == first->y;
        }, timeoutMs);
        return found;
    }

    // The main window's content paints itself in one grey: once the screen shows that grey in the
    // window's corner, the tool's first paint has reached the screen.
    bool showsTheToolsPaint (const ShownWindow& w)
    {
        // Every pixel of an 8 by 8 square, 2 pixels inside the window's top-left corner, must be
        // exactly the opaque grey 0xFF555555.
        const auto corner = GuiTest::XServer::screenImage ({ w.x + 2, w.y + 2, 8, 8 });
        if (! corner.isValid())
            return false;
        for (int y = 0; y < corner.getHeight(); ++y)
            for (int x = 0; x < corner.getWidth(); ++x)
                if (corner.getPixelAt (x, y) != juce::Colour (0xFF555555))
                    return false;
        return true;
    }

    // The entry's text covers a small part of it; the rest is the highlighted background of the
    // tool's look and feel, the framework's default.
    bool showsHighlightedMenuEntry (juce::Rectangle<int> menuArea)
    {
        // Built once, from a default look and feel.
        static const auto highlighted = juce::LookAndFeel_V4().findColour (juce::PopupMenu::highlightedBackgroundColourId);
        // The area is shrunk by 4 on each side and sampled at every second pixel both ways. A 40
        // by 20 area gives 32 by 12, so 16 × 6 = 96 samples, of which at least 49 must be lit.
        const auto shown = GuiTest::XServer::screenImage (menuArea.reduced (4));
        if (! shown.isValid())
            return false;
        int samples = 0, lit = 0;
        for (int y = 0; y < shown.getHeight(); y += 2)
            for (int x = 0; x < shown.getWidth(); x += 2)
            {
                ++samples;
                if (shown.getPixelAt (x, y) == highlighted)
                    ++lit;
            }
        return lit * 2 > samples;
    }

    std::optional<ShownWindow> waitForDrawnMainWindow()
    {
        const auto window = waitForWindow (normalTitle);
        if (! window)
        {
            ADD_FAILURE() << "no window titled " << normalTitle;
            return std::nullopt;
        }
        // Uses the settled geometry from waitForWindow; each step that never comes gets its own
        // failure.
        if (! waitFor ([&] { return showsTheToolsPaint (*window); }))
        {
            ADD_FAILURE() << "the window was never drawn";
            return std::nullopt;
        }
        return window;
    }

    juce::Point<int> checkButtonCentre (const ShownWindow& w)
    {
        // 110 + 90 is the button's left edge plus half its width of 180; 37 + 23 is its top plus
        // half its height of 46. The window's x and y are taken as the client area's origin.
        return { w.x + 110 + 90, w.y + 37 + 23 };
    }

    juce::Point<int> closeButtonCentre (const ShownWindow& w)
    {
        // Same column as the check button, 70 pixels lower.
        return { w.x + 110 + 90, w.y + 107 + 23 };
    }

    std::optional<juce::Rectangle<int>> viewableArea (WindowId window)
    {
        DisplayConnection c;
        XWindowAttributes a;
        // Nothing comes back without a display, for a window that is gone (its error is ignored
        // and the call returns 0), or for one that is not viewable.
        if (c.display == nullptr || XGetWindowAttributes (c.display, (Window) window, &a) == 0 || a.map_state != IsViewable)
            return std::nullopt;
        // A top-level window's position is relative to the root window: on the screen.
        return juce::Rectangle<int> (a.x, a.y, a.width, a.height);
    }

    MappedWindows::MappedWindows() : display (openDisplay())
    {
        if (display != nullptr)
        {
            // Substructure events on the root report the mapping of every top-level window.
            XSelectInput (display, DefaultRootWindow (display), SubstructureNotifyMask);
            // Syncs so the selection is in force when the constructor returns, and no map that
            // comes after is missed.
            XSync (display, False);
        }
    }

    MappedWindows::~MappedWindows()
    {
        if (display != nullptr)
            XCloseDisplay (display);
    }

    std::vector<WindowId> MappedWindows::sinceStart()
    {
        if (display == nullptr)
            return {};
        // Syncs first, so events for maps the server has already done are queued; other event
        // types are read and dropped.
        XSync (display, False);
        while (XPending (display) > 0)
        {
            XEvent e;
            XNextEvent (display, &e);
            if (e.type == MapNotify)
                mapped.push_back (e.xmap.window);
        }
        // mapped keeps growing across calls, so a window mapped twice appears twice.
        return mapped;
    }

    juce::String shownWindowTitles()
    {
        juce::StringArray titles;
        for (const auto& w : shownWindows())
            titles.add ("\"" + w.title + "\"");
        // Two windows give `windows shown: "A", "B"`.
        return "windows shown: " + (titles.isEmpty() ? juce::String ("none") : titles.joinIntoString (", "));
    }

    void expectNoToolWindow()
    {
        // A window goes once the server has seen its tool's connection close, after the tool has
        // ended: so this waits whether a tool runs or not.
        EXPECT_TRUE (Brevalt::Testing::eventually ([] { return shownWindows().empty(); }, std::chrono::milliseconds (patienceMs)))
            << "a window of an earlier run is still shown";
    }
}
