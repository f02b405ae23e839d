#include "tests/support/XServer.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

namespace GuiTest::XServer
{
    namespace
    {
        // Windows of other processes can vanish between two requests; Xlib's default handler would
        // end the test on the resulting BadWindow error.
        int ignoreErrors (Display*, XErrorEvent*) { return 0; }

        struct Connection
        {
            Connection() : display (XOpenDisplay (nullptr))
            {
                XSetErrorHandler (ignoreErrors);
            }
            ~Connection()
            {
                if (display != nullptr)
                    XCloseDisplay (display);
            }
            Connection (const Connection&) = delete;
            Connection& operator= (const Connection&) = delete;

            Display* display;
        };

        // xdotool drives the server's XTEST extension: the input is real pointer and keyboard
        // input, routed by the server as a user's would be.
        bool xdotool (const juce::StringArray& arguments)
        {
            juce::StringArray command { "xdotool" };
            command.addArray (arguments);
            juce::ChildProcess process;
            if (! process.start (command, 0))
                return false;
            if (! process.waitForProcessToFinish (30000))
            {
                process.kill();
                return false;
            }
            return process.getExitCode() == 0;
        }

        juce::uint8 channel (unsigned long pixel, unsigned long mask)
        {
            if (mask == 0)
                return 0;
            int shift = 0;
            while (((mask >> shift) & 1) == 0)
                ++shift;
            const auto max = mask >> shift;
            return (juce::uint8) (((pixel & mask) >> shift) * 255 / max);
        }
    }

    bool isViewable (WindowId window)
    {
        Connection c;
        XWindowAttributes attributes;
        return c.display != nullptr && XGetWindowAttributes (c.display, (Window) window, &attributes) != 0
               && attributes.map_state == IsViewable;
    }

    juce::Image screenImage (juce::Rectangle<int> area)
    {
        Connection c;
        if (c.display == nullptr)
            return {};
        const auto screen = juce::Rectangle<int> (DisplayWidth (c.display, DefaultScreen (c.display)),
                                                  DisplayHeight (c.display, DefaultScreen (c.display)));
        if (area.isEmpty() || ! screen.contains (area))
            return {};

        auto* shown = XGetImage (c.display, DefaultRootWindow (c.display), area.getX(), area.getY(),
                                 (unsigned) area.getWidth(), (unsigned) area.getHeight(), AllPlanes, ZPixmap);
        if (shown == nullptr)
            return {};

        juce::Image image (juce::Image::RGB, area.getWidth(), area.getHeight(), false);
        for (int y = 0; y < area.getHeight(); ++y)
            for (int x = 0; x < area.getWidth(); ++x)
            {
                const auto pixel = XGetPixel (shown, x, y);
                image.setPixelAt (x, y, juce::Colour (channel (pixel, shown->red_mask), channel (pixel, shown->green_mask),
                                                      channel (pixel, shown->blue_mask)));
            }
        XDestroyImage (shown);
        return image;
    }

    // The server handles one client's requests in order, so a click follows the move without
    // waiting for it ("mousemove --sync" waits for ever when the pointer is already there). The final
    // query is a round trip: when xdotool ends, the server has handled everything before it.
    bool movePointer (juce::Point<int> at)
    {
        return xdotool ({ "mousemove", juce::String (at.x), juce::String (at.y), "getmouselocation" });
    }

    bool pointerClick (juce::Point<int> at, int button)
    {
        return xdotool ({ "mousemove", juce::String (at.x), juce::String (at.y),
                          "click", juce::String (button), "getmouselocation" });
    }

    bool focusWindow (WindowId window)
    {
        return xdotool ({ "windowfocus", "--sync", juce::String ((juce::int64) window) });
    }

    bool pressKey (const juce::String& keyName)
    {
        return xdotool ({ "key", "--clearmodifiers", keyName, "getmouselocation" });
    }

    bool internWindowManagerAtoms()
    {
        Connection c;
        if (c.display == nullptr)
            return false;
        for (const char* name : { "WM_PROTOCOLS", "WM_DELETE_WINDOW" })
            XInternAtom (c.display, name, False);
        XSync (c.display, False);
        return true;
    }

    bool sendCloseRequest (WindowId window)
    {
        Connection c;
        if (c.display == nullptr)
            return false;
        XEvent e {};
        e.xclient.type = ClientMessage;
        e.xclient.window = (Window) window;
        e.xclient.message_type = XInternAtom (c.display, "WM_PROTOCOLS", False);
        e.xclient.format = 32;
        e.xclient.data.l[0] = (long) XInternAtom (c.display, "WM_DELETE_WINDOW", False);
        e.xclient.data.l[1] = CurrentTime;
        const auto sent = XSendEvent (c.display, (Window) window, False, NoEventMask, &e) != 0;
        XSync (c.display, False);
        return sent;
    }

    // Through the XTEST extension on one connection, flushed once: xdotool sends each press and
    // release on its own, with pauses, so the tool could run what a click posted before the next
    // click arrives.
    bool pointerClicks (const std::vector<std::pair<juce::Point<int>, int>>& clicks)
    {
        Connection c;
        int eventBase = 0, errorBase = 0, major = 0, minor = 0;
        if (c.display == nullptr || ! XTestQueryExtension (c.display, &eventBase, &errorBase, &major, &minor))
            return false;
        const auto screen = DefaultScreen (c.display);
        for (const auto& [at, button] : clicks)
        {
            XTestFakeMotionEvent (c.display, screen, at.x, at.y, CurrentTime);
            XTestFakeButtonEvent (c.display, (unsigned) button, True, CurrentTime);
            XTestFakeButtonEvent (c.display, (unsigned) button, False, CurrentTime);
        }
        // A round trip: when it returns, the server has handled every request before it.
        XSync (c.display, False);
        return true;
    }
}
