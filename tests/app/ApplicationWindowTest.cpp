// Starts the real tool and checks its window from the desktop's side: title on both start paths,
// client size, single instance, and every way of closing it ending with exit code 0.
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

    // One run of the tool, ended by the test if it is still running at the end.
    struct Tool
    {
        explicit Tool (juce::StringArray extraArgs = {})
        {
            EXPECT_TRUE (GuiTest::XServer::internWindowManagerAtoms()) << "no X display";
            // Nothing answers there: the tool-version request fails at once.
            ::setenv ("BREVALT_FIRMWARE_SERVICE_URL", "http://127.0.0.1:9/", 1);
            juce::StringArray args { BREVALT_TOOL_PATH };
            args.addArray (extraArgs);
            started = process.start (args, 0);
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
