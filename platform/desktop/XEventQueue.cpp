// JUCE's own X connection, reached through the X11 declarations JUCE offers its other modules, and
// read with Xlib itself (the same library JUCE loads).
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1
#include <juce_gui_basics/juce_gui_basics.h>

#include "platform/desktop/XEventQueue.h"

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

        // Holds JUCE's display for one look at the backlog: asks the server for everything it has
        // sent so far on the way in, and on the way out makes sure JUCE reads what that pulled in.
        // JUCE reads its connection when data arrives on it; events a round trip has moved into
        // Xlib's queue would otherwise wait for the next one. A message to one of the tool's own
        // windows that JUCE ignores is that data.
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
                if (XEventsQueued (display, QueuedAlready) > 0)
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
            // The close button's area on the screen, in the server's pixels; empty when none.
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
            if (e->type == ButtonPress && e->xbutton.window == search.window && isPointerButton (e->xbutton.button)
                && search.closeButton.contains (e->xbutton.x_root, e->xbutton.y_root))
                search.found = true;
            return False;
        }

        // Where a press on the button would click it; nowhere while it takes no clicks.
        juce::Rectangle<int> clickableAreaOf (juce::Component* c)
        {
            if (c == nullptr || ! c->isShowing() || ! c->isEnabled())
                return {};
            return juce::Desktop::getInstance().getDisplays().logicalToPhysical (c->getScreenBounds());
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
            XEvent dropped;
            while (XCheckIfEvent (display, &dropped, isPress, nullptr))
            {
            }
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
                                    XInternAtom (display, "WM_DELETE_WINDOW", True), clickableAreaOf (closeButton) };
        XEvent unused;
        XCheckIfEvent (display, &unused, notesCloseRequest, reinterpret_cast<XPointer> (&search));
        return search.found;
    }

    bool HeldDown::any() const noexcept
    {
        for (const auto bits : keys)
            if (bits != 0)
                return true;
        return buttons != 0;
    }

    HeldDown heldDownNow()
    {
        HeldDown held;
        auto* display = juceDisplay();
        if (display == nullptr)
            return held;

        Backlog backlog (display);
        XQueryKeymap (display, held.keys.data());
        ::Window root, child;
        int rootX, rootY, x, y;
        unsigned int mask = 0;
        if (XQueryPointer (display, DefaultRootWindow (display), &root, &child, &rootX, &rootY, &x, &y, &mask))
            held.buttons = mask & (Button1Mask | Button2Mask | Button3Mask);
        return held;
    }

    bool anyStillHeldDown (const HeldDown& earlier)
    {
        if (! earlier.any())
            return false;
        const auto now = heldDownNow();
        for (size_t i = 0; i < now.keys.size(); ++i)
            if ((now.keys[i] & earlier.keys[i]) != 0)
                return true;
        return (now.buttons & earlier.buttons) != 0;
    }
}
