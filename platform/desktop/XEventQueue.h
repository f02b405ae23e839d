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
    // given, a pointer-button press on that button where it is in the window now (the window may
    // have been moved since the tool last heard where it is). Only looks: every event stays where
    // it is.
    bool hasCloseRequest (juce::Component& topLevel, juce::Component* closeButton = nullptr);

    // Drops every key press and pointer-button press delivered so far (as dropPresses), then tells
    // whether the user holds down a key that types one of these key codes (juce::KeyPress's
    // returnKey, which the keypad's Enter types too, or escapeKey). In that order and in one look:
    // a key pressed meanwhile is either seen held or was pressed after the look. Asks the X server,
    // which has the keyboard as it is now, however long ago a key was pressed.
    bool dropPressesThenAnyKeyHeldDown (const juce::Array<int>& keyCodes);

    // Keeps the user's input from waiting in Xlib's queue for a next event that may never come.
    //
    // JUCE handles X events when data arrives on its connection, and then every event Xlib has
    // queued. Its own round trips made elsewhere (an open menu queries the pointer 20 times a
    // second, a window checks for its finished paint after each repaint, a window's creation
    // syncs) move what the server sent meanwhile into Xlib's queue, and nothing arrives on the
    // connection for them: a click, or a window's first map and focus, then waits there until the
    // next event comes, which on a still pointer may be never. While one of these exists, events
    // found waiting in Xlib's queue with nothing left to read on the connection are handled within
    // a tick of its timer.
    class StrandedEventReader : private juce::Timer
    {
    public:
        StrandedEventReader();
        ~StrandedEventReader() override;

    private:
        void timerCallback() override;

        JUCE_DECLARE_NON_COPYABLE (StrandedEventReader)
    };
}
