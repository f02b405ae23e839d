/*
 * Drives the X server directly for tests. Each call opens its own Xlib connection and issues its
 * queries, requests or XTEST input. Those that change something end with XSync, so the server has
 * handled them before the call returns. Pointer and key input goes through XTEST and reaches
 * windows as a user's would; viewability, focus, position and screen pixels use ordinary requests;
 * close requests and the wake message are ClientMessage events sent straight to a window. The
 * batch functions keep a whole burst on one connection, so the server receives it in one piece.
 */
#include "tests/support/XServer.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <optional>

namespace GuiTest::XServer
{
    namespace
    {
        // Windows of other processes can vanish between two requests; Xlib's default handler would
        // end the test on the resulting BadWindow error.
        int ignoreErrors (Display*, XErrorEvent*) { return 0; }

        struct Connection
        {
            // A null name opens the display named by DISPLAY; a failed open leaves display null,
            // and every caller checks for that before use. The error handler is global to Xlib, so
            // it stays in force after this connection closes.
            Connection() : display (XOpenDisplay (nullptr))
            {
                XSetErrorHandler (ignoreErrors);
            }
            ~Connection()
            {
                if (display != nullptr)
                    XCloseDisplay (display);
            }
            // Not copyable, so each opened display is closed exactly once.
            Connection (const Connection&) = delete;
            Connection& operator= (const Connection&) = delete;

            Display* display;
        };

        // The input goes through the server's XTEST extension: it is real pointer and keyboard input,
        // routed by the server as a user's would be. XSync is the round trip after which the server
        // has handled it. No query follows the input: a click or key that closes a window leaves
        // nothing to ask about, and that is not a failure.
        bool hasTestExtension (Display* display)
        {
            int eventBase = 0, errorBase = 0, major = 0, minor = 0;
            return display != nullptr && XTestQueryExtension (display, &eventBase, &errorBase, &major, &minor);
        }

        // Scales one colour channel from the image's mask to 0..255: shift finds the mask's lowest
        // set bit and max is the channel's full value. For a 565 green mask 0x07E0: shift 5, max
        // 63, so a raw green of 32 gives 32*255/63 = 129. A zero mask returns early, because the
        // shift loop would never end on it.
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
        // A vanished window makes XGetWindowAttributes return 0 through the silent error handler,
        // which reads as not viewable. IsViewable also needs every ancestor to be mapped.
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
        // XGetImage on the root fails for an area that reaches past the screen, so such an area
        // gives a null Image, as an empty one does.
        if (area.isEmpty() || ! screen.contains (area))
            return {};

        auto* shown = XGetImage (c.display, DefaultRootWindow (c.display), area.getX(), area.getY(),
                                 (unsigned) area.getWidth(), (unsigned) area.getHeight(), AllPlanes, ZPixmap);
        if (shown == nullptr)
            return {};

        // Read pixel by pixel through the masks, so the colours do not depend on the server's
        // depth or byte order.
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

    bool movePointer (juce::Point<int> at)
    {
        Connection c;
        if (! hasTestExtension (c.display))
            return false;
        // Motion only; after XSync the server has moved the pointer, though the tool may not have
        // read the event yet.
        XTestFakeMotionEvent (c.display, DefaultScreen (c.display), at.x, at.y, CurrentTime);
        XSync (c.display, False);
        return true;
    }

    bool pointerClick (juce::Point<int> at, int button)
    {
        return pointerClicks ({ { at, button } });
    }

    bool pointerClicks (const std::vector<std::pair<juce::Point<int>, int>>& clicks)
    {
        Connection c;
        if (! hasTestExtension (c.display))
            return false;
        // All on one connection, flushed once by the round trip at the end: the server has the
        // whole burst before the tool can read its first event.
        const auto screen = DefaultScreen (c.display);
        for (const auto& [at, button] : clicks)
        {
            // Core pointer buttons are 1 to 5; any other value makes the call return false without
            // the final XSync.
            if (button < 1 || button > 5)
                return false;
            // Each click moves first and then presses and releases at that point, so the press
            // goes to whatever window is under it.
            XTestFakeMotionEvent (c.display, screen, at.x, at.y, CurrentTime);
            XTestFakeButtonEvent (c.display, (unsigned) button, True, CurrentTime);
            XTestFakeButtonEvent (c.display, (unsigned) button, False, CurrentTime);
        }
        XSync (c.display, False);
        return true;
    }

    bool focusWindow (WindowId window)
    {
        Connection c;
        if (c.display == nullptr)
            return false;
        // As a window manager does when the user activates the window; the server reports the
        // focus once it has moved (a window that is not viewable cannot take it).
        for (int attempt = 0; attempt < 250; ++attempt)
        {
            Window focused = 0;
            int revertTo = 0;
            XGetInputFocus (c.display, &focused, &revertTo);
            if (focused == (Window) window)
                return true;
            // RevertToParent hands the focus to the parent if the window stops being viewable.
            // Each round asks first, so a window that already has the focus costs no request.
            XSetInputFocus (c.display, (Window) window, RevertToParent, CurrentTime);
            XSync (c.display, False);
            // 250 rounds of 20 ms give the window about five seconds to become viewable and take
            // the focus.
            juce::Thread::sleep (20);
        }
        return false;
    }

    namespace
    {
        KeyCode keyCodeOf (Display* display, const juce::String& keyName)
        {
            // Name to keysym to the keycode in the server's current map. 0 means the name is
            // unknown or no key carries it; callers treat 0 as failure, since 0 is never a valid
            // keycode.
            const auto symbol = XStringToKeysym (keyName.toRawUTF8());
            return symbol == NoSymbol ? 0 : XKeysymToKeycode (display, symbol);
        }

        bool sendKeyEvent (const juce::String& keyName, bool down)
        {
            Connection c;
            if (! hasTestExtension (c.display))
                return false;
            const auto code = keyCodeOf (c.display, keyName);
            if (code == 0)
                return false;
            XTestFakeKeyEvent (c.display, code, down ? True : False, CurrentTime);
            XSync (c.display, False);
            return true;
        }
    }

    bool pressKey (const juce::String& keyName)
    {
        return pressKeys ({ keyName });
    }

    // Down and up are separate calls, so a test can hold a key across other input; each event is
    // flushed on its own connection.
    bool holdKeyDown (const juce::String& keyName)
    {
        return sendKeyEvent (keyName, true);
    }

    bool letGoOfKey (const juce::String& keyName)
    {
        return sendKeyEvent (keyName, false);
    }

    namespace
    {
        bool sendButtonEvent (std::optional<juce::Point<int>> at, int button, bool down)
        {
            Connection c;
            if (! hasTestExtension (c.display) || button < 1 || button > 5)
                return false;
            // With no point the button goes up wherever the pointer is now, like a user letting go
            // at the end of a drag.
            if (at)
                XTestFakeMotionEvent (c.display, DefaultScreen (c.display), at->x, at->y, CurrentTime);
            XTestFakeButtonEvent (c.display, (unsigned) button, down ? True : False, CurrentTime);
            XSync (c.display, False);
            return true;
        }
    }

    bool holdPointerButtonDown (juce::Point<int> at, int button)
    {
        return sendButtonEvent (at, button, true);
    }

    bool letGoOfPointerButton (int button)
    {
        return sendButtonEvent (std::nullopt, button, false);
    }

    bool pressKeys (const juce::StringArray& keyNames)
    {
        Connection c;
        if (! hasTestExtension (c.display))
            return false;
        // Every name is resolved before any event is queued, so an unknown name sends no keys at
        // all.
        std::vector<KeyCode> codes;
        for (const auto& name : keyNames)
        {
            const auto code = keyCodeOf (c.display, name);
            if (code == 0)
                return false;
            codes.push_back (code);
        }
        // One connection, one round trip at the end, as in pointerClicks.
        for (const auto code : codes)
        {
            // Each key goes down and up before the next one, so "u", "Return" types u and then
            // Enter instead of a chord.
            XTestFakeKeyEvent (c.display, code, True, CurrentTime);
            XTestFakeKeyEvent (c.display, code, False, CurrentTime);
        }
        XSync (c.display, False);
        return true;
    }

    bool internWindowManagerAtoms()
    {
        Connection c;
        if (c.display == nullptr)
            return false;
        // only_if_exists is False, so both atoms are created on the server if absent. The returned
        // values are not kept because atoms are server-wide: any later look-up by any client gets
        // the same values.
        for (const char* name : { "WM_PROTOCOLS", "WM_DELETE_WINDOW" })
            XInternAtom (c.display, name, False);
        XSync (c.display, False);
        return true;
    }

    namespace
    {
        // Queued on the connection; the caller's round trip sends it.
        bool queueClientMessage (Display* display, WindowId window, const char* type, const char* what)
        {
            XEvent e {};
            e.xclient.type = ClientMessage;
            e.xclient.window = (Window) window;
            e.xclient.message_type = XInternAtom (display, type, False);
            e.xclient.format = 32;
            // ICCCM layout for WM_PROTOCOLS: the message type names the protocol family, l[0] the
            // protocol and l[1] a timestamp.
            e.xclient.data.l[0] = (long) XInternAtom (display, what, False);
            e.xclient.data.l[1] = CurrentTime;
            // With an empty event mask the event goes to the client that created the window. A
            // nonzero result only means the request was formed, not that the window still exists.
            return XSendEvent (display, (Window) window, False, NoEventMask, &e) != 0;
        }

        bool sendClientMessage (WindowId window, const char* type, const char* what)
        {
            Connection c;
            if (c.display == nullptr)
                return false;
            const auto sent = queueClientMessage (c.display, window, type, what);
            XSync (c.display, False);
            return sent;
        }
    }

    bool pointerClickThenCloseRequest (juce::Point<int> at, WindowId window)
    {
        Connection c;
        if (! hasTestExtension (c.display))
            return false;
        // The atoms are looked up first: a look-up is a round trip, which would send the click on its
        // own ahead of the request.
        XInternAtom (c.display, "WM_PROTOCOLS", False);
        XInternAtom (c.display, "WM_DELETE_WINDOW", False);
        XTestFakeMotionEvent (c.display, DefaultScreen (c.display), at.x, at.y, CurrentTime);
        XTestFakeButtonEvent (c.display, 1, True, CurrentTime);
        XTestFakeButtonEvent (c.display, 1, False, CurrentTime);
        // Queued after the click on the same connection, so the server receives press, release and
        // close request in that order.
        const auto sent = queueClientMessage (c.display, window, "WM_PROTOCOLS", "WM_DELETE_WINDOW");
        XSync (c.display, False);
        return sent;
    }

    bool sendCloseRequest (WindowId window)
    {
        return sendClientMessage (window, "WM_PROTOCOLS", "WM_DELETE_WINDOW");
    }

    bool moveWindow (WindowId window, juce::Point<int> to)
    {
        Connection c;
        if (c.display == nullptr)
            return false;
        // XSync returns once the server has handled the move request.
        XMoveWindow (c.display, (Window) window, to.x, to.y);
        XSync (c.display, False);
        return true;
    }

    bool wake (WindowId window)
    {
        // Type and data name the same atom, which is created on first use because only_if_exists
        // is False. The window's program receives an event that no X server sends of its own
        // accord.
        return sendClientMessage (window, "BREVALT_TEST_WAKE", "BREVALT_TEST_WAKE");
    }
}
