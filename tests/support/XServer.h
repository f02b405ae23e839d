#pragma once
// The X server as the desktop's other programs reach it: whether a window is mapped, what the
// screen shows, the user's pointer and keyboard (real input through the XTEST extension) and the
// window manager's close request. Each call opens its own connection, so it can be used from any
// thread and from a process other than the tool's.
#include <juce_graphics/juce_graphics.h>

#include <utility>
#include <vector>

namespace GuiTest::XServer
{
    // An X window id (JUCE's ComponentPeer::getNativeHandle on this system).
    using WindowId = unsigned long;

    // True when the window and all its ancestors are mapped, so that the server delivers pointer
    // input to it.
    bool isViewable (WindowId window);

    // What the screen shows in this area (screen coordinates), as an RGB image; an invalid image
    // when the area lies off the screen or the server did not answer.
    juce::Image screenImage (juce::Rectangle<int> area);

    // Moves the pointer there and clicks the button (1 left, 3 right). Returns once the server has
    // handled the click.
    bool pointerClick (juce::Point<int> at, int button = 1);

    // Clicks at each point with its button (1 left, 3 right), one after the other, as one burst of
    // real pointer input: the server has all of it before the tool reads the first event. JUCE
    // handles the X events it has before the messages their handlers posted, so each click of the
    // burst is handled before what an earlier one asked for through the message loop (a double
    // click whose first press sets the window working, a click queued behind a menu entry). Returns
    // once the server has handled them.
    bool pointerClicks (const std::vector<std::pair<juce::Point<int>, int>>& clicks);

    // Moves the pointer there. Returns once the server has handled the move.
    bool movePointer (juce::Point<int> at);

    // Gives the window the keyboard focus, as a window manager does when the user activates it.
    bool focusWindow (WindowId window);

    // Presses and releases one key, named as X names it ("Return", "Escape", "u"). Returns once the
    // server has handled it; whether the tool did, and what it did, is for the caller to see.
    bool pressKey (const juce::String& keyName);

    // Presses a key and keeps it down, as a user holding it: the server repeats its presses while
    // it is held. Returns once the server has the press. Let go of it with letGoOfKey.
    bool holdKeyDown (const juce::String& keyName);
    bool letGoOfKey (const juce::String& keyName);

    // Moves the pointer there and presses the button (1 left, 3 right), keeping it down as a user
    // holding it, until letGoOfPointerButton. Returns once the server has the press.
    bool holdPointerButtonDown (juce::Point<int> at, int button = 1);
    bool letGoOfPointerButton (int button = 1);

    // Presses and releases each key in turn as one burst, as pointerClicks does with clicks: the
    // server has all of it before the tool reads the first key.
    bool pressKeys (const juce::StringArray& keyNames);

    // A bare X server has no window manager, and JUCE only looks up the window-manager protocol
    // atoms (it does not create them) when it connects: intern them, as a desktop's window manager
    // would have, before the program under test opens its display.
    bool internWindowManagerAtoms();

    // Asks the window to close, as a window manager does for the title bar's close button, Alt+F4
    // or a desktop asking its windows to close (a WM_DELETE_WINDOW client message). Returns once
    // the server has taken the request.
    bool sendCloseRequest (WindowId window);

    // Clicks there with the left button and then asks the window to close, as one burst: the tool
    // has the close request before it has finished handling the click, as when a user presses the
    // title bar's close button while the window is busy with what the click started.
    bool pointerClickThenCloseRequest (juce::Point<int> at, WindowId window);

    // Moves a top-level window so that its top-left corner is there on the screen, as a window
    // manager does when the user drags its title bar. Returns once the server has moved it.
    bool moveWindow (WindowId window, juce::Point<int> to);

    // Sends the window's program a message it ignores, so that it reads its X connection again.
    // JUCE reads the connection only when data arrives on it: an event that one of its own requests
    // pulled into Xlib's queue on the way (a reply is awaited) stays there until the next event
    // comes. The tool reads such events itself (XEventQueue::StrandedEventReader); a program
    // without that, such as the platform layer's test host, needs the next event. On a desktop the
    // pointer and the window manager send one soon; a test that sends a single event and waits for
    // what it does sends this now and then in their place.
    bool wake (WindowId window);
}
