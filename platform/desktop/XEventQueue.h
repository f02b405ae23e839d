#pragma once
// What the X server has already delivered to the tool and the tool has not handled yet, and what
// the user holds down.
//
// JUCE reads its X connection from the message loop. While the message thread is busy (a
// detection, a download), the user's keys and clicks and the window manager's requests wait in that
// connection, and JUCE reads them only once the loop runs again, after whatever the busy step went
// on to do (open a box, rebuild the window). These calls look at that backlog, in the order the
// server delivered it, from the message thread.
//
// Each first asks the server for everything it has sent so far, so that "delivered" means
// delivered by the moment of the call.
#include <juce_gui_basics/juce_gui_basics.h>

#include <array>

namespace Brevalt::XEventQueue
{
    // True when the component's window is on screen: it and every window above it are mapped.
    bool isOnScreen (juce::Component& topLevel);

    // Drops every key press and pointer-button press delivered so far and not handled yet, for all
    // of the tool's windows. Releases stay, so that what JUCE takes to be held down stays true (a
    // release whose press was dropped does nothing).
    void dropPresses();

    // True when a request to close this window waits to be handled: the window manager's (title
    // bar, Alt+F4, a desktop asking its windows to close) or, when the window's own close button is
    // given, a pointer-button press on that button. Only looks: every event stays where it is.
    bool hasCloseRequest (juce::Component& topLevel, juce::Component* closeButton = nullptr);

    // The keys and pointer buttons the X server has down at one moment: what the user holds down,
    // however long ago it was pressed (a held key repeats its presses meanwhile).
    struct HeldDown
    {
        std::array<char, 32> keys {};   // one bit a key code, as the server reports its keymap
        unsigned int buttons = 0;       // the pointer's buttons 1 to 3 (Button1Mask...)

        bool any() const noexcept;
    };

    HeldDown heldDownNow();

    // True while any key or pointer button that was down in `earlier` is still down. A key that was
    // let go and pressed again is down again: it counts.
    bool anyStillHeldDown (const HeldDown& earlier);
}
