#pragma once
// Helpers for tests running under GuiTestMain: the test body runs on its own thread; everything
// that touches components goes through onMessageThread.
#include "tests/support/XServer.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <optional>

namespace GuiTest
{
    // Runs fn on the message thread and waits for it.
    void onMessageThread (std::function<void()> fn);

    template <typename Fn>
    auto onMessageThreadGet (Fn fn) -> decltype (fn())
    {
        std::optional<decltype (fn())> result;
        onMessageThread ([&] { result.emplace (fn()); });
        return std::move (*result);
    }

    // Polls the condition (evaluated on the calling thread) every 20 ms until it holds or the
    // time-out passes; returns whether it held. The default is generous: on a shared two-core
    // machine under load, starting a helper program alone (the browser, the file dialog) has taken
    // over ten seconds. Waiting longer costs nothing when the condition comes.
    bool waitUntil (std::function<bool()> condition, int timeoutMs = 30000);

    // What a user sees of a message box.
    struct DialogView
    {
        juce::String title;
        juce::String message;
        juce::MessageBoxIconType icon = juce::MessageBoxIconType::NoIcon;
        juce::StringArray buttons;
    };

    // The message boxes on screen now, in the order they were opened.
    std::vector<DialogView> visibleDialogs();

    // Waits for a message box with this title; empty when none appears in time.
    std::optional<DialogView> waitForDialog (const juce::String& title, int timeoutMs = 30000);

    // A message box with this title is shown and its buttons take answers: a box ignores keys and
    // clicks in its first moment on screen (its buttons are disabled until then).
    bool takesAnswers (const juce::String& title);
    bool waitUntilDialogTakesAnswers (const juce::String& title, int timeoutMs = 30000);

    // The button with this text in the message box with this title, for a real click (click());
    // null when there is no such box or button. It goes with the box.
    juce::TextButton* dialogButton (const juce::String& title, const juce::String& buttonText);

    // Presses the button with this text in the message box with this title (as a click would),
    // once the box takes answers. Returns false when there is no such box or button.
    bool pressDialogButton (const juce::String& title, const juce::String& buttonText);

    // Real key presses (X key names: "Return", "Escape", "u") on the message box with this title,
    // once it is on screen, takes answers and has the keyboard focus, as a user types them. Returns once the tool
    // has handled them; false when there is no such box.
    bool typeInDialog (const juce::String& title, const juce::StringArray& keyNames);

    // Lets the message loop run a few rounds, so that what handled events posted has run too.
    void settle();

    // The X window that shows the component; 0 when it is not on the desktop.
    XServer::WindowId windowIdOf (juce::Component& c);

    //--- the user's pointer on the real windows ---------------------------------------------------
    // A component's window counts as on screen once the X server has it mapped and shows the
    // component as the tool paints it. A window the tool has just opened may not be mapped yet (the
    // request can still sit in the tool's queue), and a click sent then lands on whatever lay there.

    // Waits until the condition holds, waking the window's program now and then (XServer::wake) as
    // a desktop's events would: for the effect of one event the test sent it.
    bool waitWhileWaking (XServer::WindowId window, std::function<bool()> condition, int timeoutMs = 30000);

    // Waits until the component is on screen; false when it is not within the time-out, or has
    // gone (a component that can go away meanwhile is passed as a SafePointer).
    bool waitUntilOnScreen (juce::Component& target, int timeoutMs = 30000);
    bool waitUntilOnScreen (juce::Component::SafePointer<juce::Component> target, int timeoutMs = 30000);

    // Clicks the middle of the component with the real pointer (button 1 left, 3 right) once it is on
    // screen, and waits until the component has received the press (waking the tool meanwhile, see
    // XServer::wake). Only a press that a modal window blocked is repeated, a few times at most, as a
    // user clicks again. Returns whether the component received it; what the click then does is up
    // to the test.
    bool click (juce::Component& target, int button = 1);

    // Clicks like click() until effect holds: a click the tool has handled without the effect
    // appearing is repeated, a few times at most. For clicks the tool receives but may ignore, like
    // a menu ignoring a release that comes right after it opened. Returns whether the effect appeared.
    // A target that goes away meanwhile (passed as a SafePointer) is clicked no more.
    bool clickUntil (juce::Component& target, std::function<bool()> effect, int button = 1);
    bool clickUntil (juce::Component::SafePointer<juce::Component> target, std::function<bool()> effect, int button = 1);

    // Returns once the tool has handled every X event sent to it before this call: a pointer move
    // onto the component (on screen) reaches the tool after them. The component may go away
    // meanwhile (then false).
    bool waitUntilEarlierEventsHandled (juce::Component::SafePointer<juce::Component> shown);
    bool waitUntilEarlierEventsHandled (juce::Component& shown);
}
