// Starts the real tool and checks its window from the desktop's side: title on both start paths,
// client size, single instance, and every way of closing it ending with exit code 0, also while the
// window waits to be rebuilt after a failed detection.
#include "engine/firmware/DeviceModel.h"
#include "tests/fw/FirmwareFileBuilder.h"
#include "tests/service/FirmwareService.h"
#include "tests/support/XServer.h"

#include <gtest/gtest.h>
#include <juce_core/juce_core.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdlib>

namespace
{
    const juce::String normalTitle = "Brevalt Firmware Update Tool (v1.9.0)";
    const juce::String restartTitle = "Brevalt Firmware Update";

    // Windows of other processes can vanish between two requests; Xlib's default handler would end
    // the test on the resulting BadWindow error.
    int ignoreXErrors (Display*, XErrorEvent*) { return 0; }

    struct DisplayConnection
    {
        DisplayConnection() : display (XOpenDisplay (nullptr)) { XSetErrorHandler (ignoreXErrors); }
        ~DisplayConnection() { if (display != nullptr) XCloseDisplay (display); }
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
        if (XGetWindowProperty (d, w, XA_WM_NAME, 0, 1024, False, AnyPropertyType,
                                &type, &format, &count, &after, &data) == Success && data != nullptr && format == 8)
            title = juce::String::fromUTF8 ((const char*) data, (int) count);
        if (data != nullptr)
            XFree (data);
        return title;
    }

    struct ShownWindow
    {
        Window id;
        juce::String title;
        int x, y, width, height;
    };

    std::vector<ShownWindow> shownWindows()
    {
        DisplayConnection c;
        std::vector<ShownWindow> found;
        if (c.display == nullptr)
            return found;
        Window root, parent, *children = nullptr;
        unsigned int count = 0;
        XQueryTree (c.display, DefaultRootWindow (c.display), &root, &parent, &children, &count);
        for (unsigned int i = 0; i < count; ++i)
        {
            XWindowAttributes a;
            if (XGetWindowAttributes (c.display, children[i], &a) && a.map_state == IsViewable)
            {
                const auto title = titleOf (c.display, children[i]);
                if (title.startsWith ("Brevalt"))
                    found.push_back ({ children[i], title, a.x, a.y, a.width, a.height });
            }
        }
        if (children != nullptr)
            XFree (children);
        return found;
    }

    // Generous: a loaded machine can take many seconds to start the tool.
    bool waitFor (std::function<bool()> condition, int timeoutMs = 60000)
    {
        for (int waited = 0; ! condition(); waited += 50)
        {
            if (waited > timeoutMs)
                return false;
            juce::Thread::sleep (50);
        }
        return true;
    }

    using Environment = std::vector<std::pair<juce::String, juce::String>>;

    // One run of the tool, ended by the test if it is still running at the end.
    struct Tool
    {
        // The environment is the tool's alone: this process's is as before once the tool has started.
        explicit Tool (juce::StringArray extraArgs = {}, Environment environment = {})
        {
            EXPECT_TRUE (GuiTest::XServer::internWindowManagerAtoms()) << "no X display";
            // Nothing answers there: the tool-version request fails at once.
            environment.insert (environment.begin(), { "BREVALT_FIRMWARE_SERVICE_URL", "http://127.0.0.1:9/" });
            Environment before;
            for (const auto& [name, value] : environment)
            {
                const char* old = std::getenv (name.toRawUTF8());
                before.push_back ({ name, old != nullptr ? juce::String (old) : juce::String() });
                ::setenv (name.toRawUTF8(), value.toRawUTF8(), 1);
            }
            juce::StringArray args { BREVALT_TOOL_PATH };
            args.addArray (extraArgs);
            started = process.start (args, 0);
            for (auto it = before.rbegin(); it != before.rend(); ++it)
                if (it->second.isEmpty())
                    ::unsetenv (it->first.toRawUTF8());
                else
                    ::setenv (it->first.toRawUTF8(), it->second.toRawUTF8(), 1);
        }
        ~Tool() { process.kill(); }

        // Asks the window to close once, as the title bar's close button does, and waits for the
        // end: a tool that drops the request does not end.
        int closeAndWait (Window w)
        {
            EXPECT_TRUE (GuiTest::XServer::sendCloseRequest (w));
            return exitCode (w);
        }

        // Waits for the end. With a window given, its program is woken now and then while the
        // test waits for what one event it was sent does (see XServer::wake).
        int exitCode (Window w = 0)
        {
            bool ended = false;
            for (int waited = 0; ! ended && waited < 60000; waited += 250)
            {
                ended = process.waitForProcessToFinish (250);
                if (! ended && w != 0)
                    GuiTest::XServer::wake (w);
            }
            EXPECT_TRUE (ended) << "the tool did not end";
            return (int) process.getExitCode();
        }

        juce::ChildProcess process;
        bool started = false;
    };

    // The main window's content paints itself in one grey: once the screen shows that grey in the
    // window's corner, the tool's first paint has reached the screen. Before that a pointer click
    // can land on a window the tool is not ready for.
    bool showsTheToolsPaint (const ShownWindow& w)
    {
        const auto corner = GuiTest::XServer::screenImage ({ w.x + 2, w.y + 2, 8, 8 });
        if (! corner.isValid())
            return false;
        for (int y = 0; y < corner.getHeight(); ++y)
            for (int x = 0; x < corner.getWidth(); ++x)
                if (corner.getPixelAt (x, y) != juce::Colour (0xFF555555))
                    return false;
        return true;
    }

    // The first window with this title, once its geometry has settled (two reads 100 ms apart
    // agree): a window can be seen mapped before the X server reports its final size.
    std::optional<ShownWindow> waitForWindow (const juce::String& title)
    {
        std::optional<ShownWindow> found;
        auto current = [&]() -> std::optional<ShownWindow> {
            for (auto& w : shownWindows())
                if (w.title == title)
                    return w;
            return {};
        };
        waitFor ([&] {
            const auto first = current();
            if (! first)
                return false;
            juce::Thread::sleep (100);
            found = current();
            return found && found->id == first->id && found->width == first->width
                   && found->height == first->height && found->x == first->x && found->y == first->y;
        });
        return found;
    }

    // Records every window put on the screen from now on, as the desktop hears of it: the server
    // reports each top-level window mapped to a client that listens on the root window.
    struct MappedWindows
    {
        MappedWindows()
        {
            if (c.display != nullptr)
            {
                XSelectInput (c.display, DefaultRootWindow (c.display), SubstructureNotifyMask);
                XSync (c.display, False);
            }
        }

        // The windows mapped since this was made, in order.
        std::vector<Window> sinceStart()
        {
            if (c.display == nullptr)
                return {};
            XSync (c.display, False);
            while (XPending (c.display) > 0)
            {
                XEvent e;
                XNextEvent (c.display, &e);
                if (e.type == MapNotify)
                    mapped.push_back (e.xmap.window);
            }
            return mapped;
        }

        DisplayConnection c;
        std::vector<Window> mapped;
    };

    void expectNoToolWindow()
    {
        EXPECT_TRUE (waitFor ([] { return shownWindows().empty(); })) << "a window of an earlier run is still shown";
    }
}

TEST (ApplicationWindow, NormalStartShowsTitledFixedSizeWindowAndTitleBarCloseEndsWithZero)
{
    expectNoToolWindow();
    Tool tool;
    ASSERT_TRUE (tool.started);

    const auto window = waitForWindow (normalTitle);
    ASSERT_TRUE (window.has_value()) << "no window titled " << normalTitle;
    EXPECT_EQ (window->width, 400);
    EXPECT_EQ (window->height, 190);
    EXPECT_EQ (shownWindows().size(), 1u);

    EXPECT_EQ (tool.closeAndWait (window->id), 0);
    EXPECT_TRUE (shownWindows().empty());
}

TEST (ApplicationWindow, SecondInstanceEndsWithZeroWithoutWindowWhileFirstKeepsRunning)
{
    expectNoToolWindow();
    Tool first;
    const auto window = waitForWindow (normalTitle);
    ASSERT_TRUE (window.has_value());

    Tool second;
    ASSERT_TRUE (second.started);
    EXPECT_EQ (second.exitCode(), 0);

    EXPECT_TRUE (first.process.isRunning());
    const auto windows = shownWindows();
    ASSERT_EQ (windows.size(), 1u);
    EXPECT_EQ (windows[0].id, window->id);

    EXPECT_EQ (first.closeAndWait (window->id), 0);
}

TEST (ApplicationWindow, CloseButtonEndsWithZero)
{
    expectNoToolWindow();
    Tool tool;
    const auto window = waitForWindow (normalTitle);
    ASSERT_TRUE (window.has_value());
    ASSERT_TRUE (waitFor ([&] { return showsTheToolsPaint (*window); })) << "the window was never drawn";

    // "Close" sits at (110, 107) and is 180 by 46 in the window's client area; one click ends the tool.
    EXPECT_TRUE (GuiTest::XServer::pointerClick ({ window->x + 110 + 90, window->y + 107 + 23 }));
    EXPECT_EQ (tool.exitCode (window->id), 0);
}

TEST (ApplicationWindow, StartPathDependsOnTheExactRestartCommand)
{
    struct Case { const char* commandLine; juce::String title; };
    const Case cases[] = {
        { "internal-restart-command", restartTitle },
        { "Internal-Restart-Command", normalTitle },
        { "internal-restart-command2", normalTitle },
    };
    for (const auto& c : cases)
    {
        expectNoToolWindow();
        Tool tool ({ c.commandLine });
        const auto window = waitForWindow (c.title);
        ASSERT_TRUE (window.has_value()) << c.commandLine << ": no window titled " << c.title;
        EXPECT_EQ (window->width, 400);
        EXPECT_EQ (window->height, 190);
        EXPECT_EQ (tool.closeAndWait (window->id), 0) << c.commandLine;
    }
}

TEST (ApplicationWindow, CloseRequestWhileARebuildIsPendingEndsTheToolWithoutRebuildOrFurtherTraffic)
{
    expectNoToolWindow();

    // Firmware without the USB vendor interface is reached over USB-MIDI. Still busy, it leaves the
    // first detection's two identity queries unanswered, so that the window asks to be rebuilt; from
    // then on it answers that it holds no valid firmware, which the rebuilt window's own check would
    // install at once. The device lives in the tool's process, put there by the simulator library,
    // which writes what the device was sent when the tool ends.
    Brevalt::Testing::FirmwareService service;
    const auto ostrel2 = (int) Brevalt::DeviceModels::ostrel2;
    service.publish (ostrel2, "4.6", Brevalt::Testing::FirmwareFileBuilder (ostrel2, "4.6").withPages (4, 8).build());
    juce::TemporaryFile trace;
    const juce::String sanitizerOptions = std::getenv ("ASAN_OPTIONS") != nullptr ? std::getenv ("ASAN_OPTIONS") : "";
    Tool tool ({}, { { "BREVALT_FIRMWARE_SERVICE_URL", service.baseUrl() },
                     { "LD_PRELOAD", juce::String ("libumockdev-preload.so.0:") + BREVALT_SIM_LIBRARY },
                     { "ASAN_OPTIONS", sanitizerOptions + ":verify_asan_link_order=0" },
                     { "BREVALT_SIMULATED_DEVICES", "model=16;version=65535;usb=bootloader;unanswered-queries=2;trace="
                                                        + trace.getFile().getFullPathName() } });
    ASSERT_TRUE (tool.started);
    const auto window = waitForWindow (normalTitle);
    ASSERT_TRUE (window.has_value()) << "no window titled " << normalTitle;
    ASSERT_TRUE (waitFor ([&] { return showsTheToolsPaint (*window); })) << "the window was never drawn";

    // A press on "Check for updates..." (at (110, 37), 180 by 46) and the window manager's close
    // request in one burst: the request is there while the detection waits for the device, and is
    // accepted before the rebuild that the failed detection asks for comes to run.
    MappedWindows shown;
    ASSERT_TRUE (GuiTest::XServer::pointerClickThenCloseRequest ({ window->x + 110 + 90, window->y + 37 + 23 }, window->id));
    EXPECT_EQ (tool.exitCode (window->id), 0);
    EXPECT_TRUE (shown.sinceStart().empty()) << "a window was shown after the close request (the window was rebuilt)";

    // Nothing after the close request: no rebuilt window with its check, so the device heard only
    // the first detection's two queries and the service no list request.
    juce::StringPairArray sent;
    for (const auto& line : juce::StringArray::fromLines (trace.getFile().loadFileAsString()))
        if (line.contains ("="))
            sent.set (line.upToFirstOccurrenceOf ("=", false, false), line.fromFirstOccurrenceOf ("=", false, false));
    ASSERT_TRUE (sent.containsKey ("identity-queries")) << "the device's record was not written";
    EXPECT_EQ (sent["identity-queries"], "2") << "a detection ran after the close request";
    EXPECT_EQ (sent["enter-bootloader"], "0") << "an update started after the close request";
    EXPECT_EQ (sent["usb-commands"], "0");
    for (const auto& request : service.requests())
        EXPECT_NE (request.query, "deviceid=16") << "the firmware list was asked for after the close request";
}
