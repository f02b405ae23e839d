// JUCE's own X connection, reached through the X11 declarations JUCE offers its other modules, and
// read with Xlib itself (the same library JUCE loads).
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1
#include <juce_gui_basics/juce_gui_basics.h>

#include "platform/desktop/XEventQueue.h"

#include <X11/XKBlib.h>
#include <X11/keysym.h>

#include <poll.h>

namespace Brevalt::XEventQueue
{
    namespace
    {
        // JUCE's header takes Xlib's KeyPress name for its own class.
        constexpr int keyPressEvent = 2;

        ::Display* juceDisplay()
        {
            auto* system = juce::XWindowSystem::getInstanceWithoutCreating();
            return system != nullptr ? system->getDisplay() : nullptr;
        }

        ::Window windowOf (juce::Component& c)
        {
            auto* peer = c.getPeer();
            return peer != nullptr ? (::Window) (juce::pointer_sized_uint) peer->getNativeHandle() : 0;
        }

        // JUCE reads its connection when data arrives on it; events a round trip has moved into
        // Xlib's queue would otherwise wait for the next one. A message to one of the tool's own
        // windows that JUCE ignores is that data. Call with the display locked.
        void makeJuceReadWhatXlibQueued (::Display* display)
        {
            if (XEventsQueued (display, QueuedAlready) == 0)
                return;
            if (auto* peer = juce::ComponentPeer::getPeer (0))
            {
                XEvent wake {};
                wake.xclient.type = ClientMessage;
                wake.xclient.window = (::Window) (juce::pointer_sized_uint) peer->getNativeHandle();
                wake.xclient.message_type = XInternAtom (display, "_BREVALT_READ_AGAIN", False);
                wake.xclient.format = 32;
                XSendEvent (display, wake.xclient.window, False, NoEventMask, &wake);
                XFlush (display);
            }
        }

        // Holds JUCE's display for one look at the backlog: asks the server for everything it has
        // sent so far on the way in, and on the way out makes sure JUCE reads what that pulled in.
        class Backlog
        {
        public:
            explicit Backlog (::Display* d) : display (d)
            {
                XLockDisplay (display);
                XSync (display, False);
            }

            ~Backlog()
            {
                makeJuceReadWhatXlibQueued (display);
                XUnlockDisplay (display);
            }

            Backlog (const Backlog&) = delete;
            Backlog& operator= (const Backlog&) = delete;

            ::Display* const display;
        };

        Bool isPress (::Display*, XEvent* e, XPointer)
        {
            return e->type == keyPressEvent || e->type == ButtonPress ? True : False;
        }

        struct CloseRequestSearch
        {
            ::Window window;
            Atom protocols, deleteWindow;
            // The close button's area in the window, in the server's pixels; empty when none.
            juce::Rectangle<int> closeButton;
            bool found = false;
        };

        // Buttons 4 to 7 are the wheel: no press of a button.
        bool isPointerButton (unsigned int button) { return button >= Button1 && button <= Button3; }

        // Only notes a match: returning False leaves every event where it is.
        Bool notesCloseRequest (::Display*, XEvent* e, XPointer arg)
        {
            auto& search = *reinterpret_cast<CloseRequestSearch*> (arg);
            if (e->type == ClientMessage && search.protocols != None && search.deleteWindow != None
                && e->xclient.window == search.window && e->xclient.format == 32
                && e->xclient.message_type == search.protocols && (Atom) e->xclient.data.l[0] == search.deleteWindow)
                search.found = true;
            // The press's position in the window it was delivered to, not on the screen: a move of
            // the window that waits in the same queue would make the window's screen position, as
            // the tool last heard it, stale.
            if (e->type == ButtonPress && e->xbutton.window == search.window && isPointerButton (e->xbutton.button)
                && search.closeButton.contains (e->xbutton.x, e->xbutton.y))
                search.found = true;
            return False;
        }

        // Where in its window a press on the button would click it, in the server's pixels; nowhere
        // while it takes no clicks.
        juce::Rectangle<int> clickableAreaIn (juce::Component& topLevel, juce::Component* c)
        {
            auto* peer = topLevel.getPeer();
            if (peer == nullptr || c == nullptr || ! c->isShowing() || ! c->isEnabled())
                return {};
            const auto area = topLevel.getLocalArea (c, c->getLocalBounds()).toFloat();
            return (area * (float) peer->getPlatformScaleFactor()).getSmallestIntegerContainer();
        }

        // The key symbols whose presses the framework reads as this key code (it reads the
        // keypad's Enter as Return).
        juce::Array<KeySym> keySymsOf (int keyCode)
        {
            if (keyCode == juce::KeyPress::returnKey)
                return { XK_Return, XK_KP_Enter };
            if (keyCode == juce::KeyPress::escapeKey)
                return { XK_Escape };
            jassertfalse;   // a key this look does not know yet
            return {};
        }

        // Short enough that a user does not see the click wait; a tick costs a look at a count Xlib
        // keeps, without reading the connection.
        constexpr int strandedEventTickMs = 20;

        void dropPressesFrom (::Display* display)
        {
            XEvent dropped;
            while (XCheckIfEvent (display, &dropped, isPress, nullptr))
            {
            }
        }
    }

    bool isOnScreen (juce::Component& topLevel)
    {
        auto* display = juceDisplay();
        const auto window = windowOf (topLevel);
        if (display == nullptr || window == 0)
            return display == nullptr;

        Backlog backlog (display);
        XWindowAttributes attributes;
        return XGetWindowAttributes (display, window, &attributes) != 0 && attributes.map_state == IsViewable;
    }

    void dropPresses()
    {
        if (auto* display = juceDisplay())
        {
            Backlog backlog (display);
            dropPressesFrom (display);
        }
    }

    bool hasCloseRequest (juce::Component& topLevel, juce::Component* closeButton)
    {
        auto* display = juceDisplay();
        const auto window = windowOf (topLevel);
        if (display == nullptr || window == 0)
            return false;

        Backlog backlog (display);
        CloseRequestSearch search { window, XInternAtom (display, "WM_PROTOCOLS", True),
                                    XInternAtom (display, "WM_DELETE_WINDOW", True), clickableAreaIn (topLevel, closeButton) };
        XEvent unused;
        XCheckIfEvent (display, &unused, notesCloseRequest, reinterpret_cast<XPointer> (&search));
        return search.found;
    }

    bool dropPressesThenAnyKeyHeldDown (const juce::Array<int>& keyCodes)
    {
        auto* display = juceDisplay();
        if (display == nullptr)
            return false;

        juce::Array<KeySym> wanted;
        for (const auto code : keyCodes)
            wanted.addArray (keySymsOf (code));

        Backlog backlog (display);
        dropPressesFrom (display);
        char keys[32] = {};
        XQueryKeymap (display, keys);
        int first = 0, last = 0;
        XDisplayKeycodes (display, &first, &last);
        for (int code = first; code <= last; ++code)
            if ((keys[code / 8] & (1 << (code % 8))) != 0 && wanted.contains (XkbKeycodeToKeysym (display, (KeyCode) code, 0, 0)))
                return true;
        return false;
    }

    StrandedEventReader::StrandedEventReader()
    {
        startTimer (strandedEventTickMs);
    }

    StrandedEventReader::~StrandedEventReader()
    {
        stopTimer();
    }

    void StrandedEventReader::timerCallback()
    {
        auto* display = juceDisplay();
        if (display == nullptr)
            return;

        XLockDisplay (display);
        // With data on the connection, JUCE's own loop reads it and everything queued before it.
        pollfd connection { ConnectionNumber (display), POLLIN, 0 };
        if (XEventsQueued (display, QueuedAlready) > 0 && ::poll (&connection, 1, 0) == 0)
            makeJuceReadWhatXlibQueued (display);
        XUnlockDisplay (display);
    }
}
