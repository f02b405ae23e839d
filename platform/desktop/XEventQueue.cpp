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
            bool found = false;
        };

        // Only notes a match: returning False leaves every event where it is.
        Bool notesCloseRequest (::Display*, XEvent* e, XPointer arg)
        {
            auto& search = *reinterpret_cast<CloseRequestSearch*> (arg);
            if (e->type == ClientMessage && e->xclient.window == search.window && e->xclient.format == 32
                && e->xclient.message_type == search.protocols && (Atom) e->xclient.data.l[0] == search.deleteWindow)
                search.found = true;
            return False;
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

    bool hasCloseRequest (juce::Component& topLevel)
    {
        auto* display = juceDisplay();
        const auto window = windowOf (topLevel);
        if (display == nullptr || window == 0)
            return false;

        Backlog backlog (display);
        CloseRequestSearch search { window, XInternAtom (display, "WM_PROTOCOLS", True),
                                    XInternAtom (display, "WM_DELETE_WINDOW", True) };
        if (search.protocols == None || search.deleteWindow == None)
            return false;
        XEvent unused;
        XCheckIfEvent (display, &unused, notesCloseRequest, reinterpret_cast<XPointer> (&search));
        return search.found;
    }
}
