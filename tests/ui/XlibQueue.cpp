// Tells whether a pointer-button release for a window is waiting in the queue of the tool's own X
// connection once JUCE has queried the pointer. The define makes JUCE's header bring in Xlib's
// types, which the queue search needs. A predicate scans the queue without taking anything out of
// it.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1
#include <juce_gui_basics/juce_gui_basics.h>

#include "tests/ui/XlibQueue.h"

namespace UiTests::XlibQueue
{
    namespace
    {
        // Handed to the predicate through Xlib's XPointer argument: the window to match, and
        // whether a release for it was seen.
        struct ReleaseSearch
        {
            ::Window window;
            bool found = false;
        };

        // Only notes the release: returning False leaves every event where it is.
        Bool notesRelease (::Display*, XEvent* e, XPointer arg)
        {
            auto& search = *reinterpret_cast<ReleaseSearch*> (arg);
            if (e->type == ButtonRelease && e->xbutton.window == search.window)
                search.found = true;
            return False;
        }
    }

    bool pointerQueryLeavesAReleaseQueued (GuiTest::XServer::WindowId window)
    {
        auto* system = juce::XWindowSystem::getInstanceWithoutCreating();
        auto* display = system != nullptr ? system->getDisplay() : nullptr;
        // Without JUCE's X connection there is no queue to look at, so nothing is reported as
        // waiting.
        if (display == nullptr)
            return false;

        // The result is dropped: only the pointer round trip matters, since it moves events sent
        // before the reply into Xlib's queue.
        juce::ComponentPeer::getCurrentModifiersRealtime();

        ReleaseSearch search { (::Window) window };
        XEvent unused;
        // The display is locked because JUCE's threads share this connection. XCheckIfEvent does
        // not block, and since the predicate never matches, unused is never filled and no event is
        // taken out.
        XLockDisplay (display);
        XCheckIfEvent (display, &unused, notesRelease, reinterpret_cast<XPointer> (&search));
        XUnlockDisplay (display);
        return search.found;
    }
}
