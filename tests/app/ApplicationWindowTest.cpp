// Starts the real tool and checks its window from the desktop's side: title on both start paths,
// client size, single instance, and every way of closing it ending with exit code 0.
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

    struct DisplayConnection
    {
        DisplayConnection() : display (XOpenDisplay (nullptr)) {}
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

    bool waitFor (std::function<bool()> condition, int timeoutMs = 15000)
    {
        for (int waited = 0; ! condition(); waited += 50)
        {
            if (waited > timeoutMs)
                return false;
            juce::Thread::sleep (50);
        }
        return true;
    }

    // Asks the window to close, as the title bar's close button (or Alt+F4) does.
    void sendCloseRequest (Window w)
    {
        DisplayConnection c;
        XEvent e {};
        e.xclient.type = ClientMessage;
        e.xclient.window = w;
        e.xclient.message_type = XInternAtom (c.display, "WM_PROTOCOLS", False);
        e.xclient.format = 32;
        e.xclient.data.l[0] = (long) XInternAtom (c.display, "WM_DELETE_WINDOW", False);
        e.xclient.data.l[1] = CurrentTime;
        XSendEvent (c.display, w, False, NoEventMask, &e);
        XFlush (c.display);
    }

    // A bare X server has no window manager, and JUCE only looks up the window-manager protocol
    // atoms (it does not create them): intern them as a desktop's window manager would have.
    void internWindowManagerAtoms()
    {
        DisplayConnection c;
        ASSERT_NE (c.display, nullptr) << "no X display";
        for (const char* name : { "WM_PROTOCOLS", "WM_DELETE_WINDOW" })
            XInternAtom (c.display, name, False);
        XSync (c.display, False);
    }

    void clickAt (int x, int y)
    {
        const auto command = juce::String ("xdotool mousemove --sync ") + juce::String (x) + " " + juce::String (y)
                             + " click 1";
        ASSERT_EQ (std::system (command.toRawUTF8()), 0) << command;
    }

    // One run of the tool, ended by the test if it is still running at the end.
    struct Tool
    {
        explicit Tool (juce::StringArray extraArgs = {})
        {
            internWindowManagerAtoms();
            // Nothing answers there: the tool-version request fails at once.
            ::setenv ("BREVALT_FIRMWARE_SERVICE_URL", "http://127.0.0.1:9/", 1);
            juce::StringArray args { BREVALT_TOOL_PATH };
            args.addArray (extraArgs);
            started = process.start (args, 0);
        }
        ~Tool() { process.kill(); }

        // Asks the window to close as the title bar's close button does, and waits for the end. On a
        // bare X server a request that arrives while JUCE is still setting the window up can go
        // unanswered, so it is repeated (a user would click again) until the tool ends.
        int closeAndWait (Window w)
        {
            for (int attempt = 0; attempt < 5 && process.isRunning(); ++attempt)
            {
                sendCloseRequest (w);
                process.waitForProcessToFinish (2000);
            }
            return exitCode();
        }

        int exitCode()
        {
            EXPECT_TRUE (process.waitForProcessToFinish (20000)) << "the tool did not end";
            return (int) process.getExitCode();
        }

        juce::ChildProcess process;
        bool started = false;
    };

    std::optional<ShownWindow> waitForWindow (const juce::String& title)
    {
        std::optional<ShownWindow> found;
        waitFor ([&] {
            for (auto& w : shownWindows())
                if (w.title == title)
                    found = w;
            return found.has_value();
        });
        return found;
    }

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

    // "Close" sits at (110, 107) and is 180 by 46 in the window's client area. As with the close
    // request, a click that reaches a window still being set up on a bare X server is repeated.
    for (int attempt = 0; attempt < 5 && tool.process.isRunning(); ++attempt)
    {
        clickAt (window->x + 110 + 90, window->y + 107 + 23);
        tool.process.waitForProcessToFinish (2000);
    }
    EXPECT_EQ (tool.exitCode(), 0);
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
