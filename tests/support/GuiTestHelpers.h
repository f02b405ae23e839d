#pragma once
// Helpers for tests running under GuiTestMain: the test body runs on its own thread; everything
// that touches components goes through onMessageThread.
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
    // time-out passes; returns whether it held.
    bool waitUntil (std::function<bool()> condition, int timeoutMs = 10000);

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
    std::optional<DialogView> waitForDialog (const juce::String& title, int timeoutMs = 10000);

    // Presses the button with this text in the message box with this title (as a click would).
    // Returns false when there is no such box or button.
    bool pressDialogButton (const juce::String& title, const juce::String& buttonText);
}
