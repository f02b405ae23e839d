#pragma once
// Asynchronous message boxes with their own button texts, and one rule for the pressed button:
// the callback always receives the zero-based index of the button as listed (0 is the first).
//
// JUCE 7.0.5 lacks MessageBoxOptions::makeOptionsOk/OkCancel/YesNoCancel, so they are provided
// here. On Linux every native message box is a JUCE AlertWindow, whose results are not button
// indices (OK alone gives 0; OK/Cancel give 1/0; Yes/No/Cancel give 1/2/0): showAsync maps them.
// Its keys are those of native boxes: Return presses the first button, Escape the last, and no
// letter presses any.
//
// A box takes no answer from a key press or click that reached the tool before the box was on
// screen, none in its first takeAnswersAfterMs on screen, and none from a press that began before
// its buttons took answers, however long it is held: its buttons are disabled until then, and
// until no key that could answer the box (Return, Escape) and no pointer button pressed on the box
// is held down. Other keys held down (Shift, a letter) hold nothing back.
// The user has seen what a button does before it can start a firmware write.
#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

namespace Brevalt::MessageBoxes
{
    // How long a box is on screen before its buttons take answers: long enough that a key pressed
    // again and again while the tool was busy does not answer the box that then appears, too
    // short to be in the way of a user who reads it.
    constexpr int takeAnswersAfterMs = 500;

    juce::MessageBoxOptions makeOptionsOk (juce::MessageBoxIconType icon,
                                           const juce::String& title,
                                           const juce::String& message,
                                           const juce::String& button);

    juce::MessageBoxOptions makeOptionsOkCancel (juce::MessageBoxIconType icon,
                                                 const juce::String& title,
                                                 const juce::String& message,
                                                 const juce::String& button1,
                                                 const juce::String& button2);

    juce::MessageBoxOptions makeOptionsYesNoCancel (juce::MessageBoxIconType icon,
                                                    const juce::String& title,
                                                    const juce::String& message,
                                                    const juce::String& button1,
                                                    const juce::String& button2,
                                                    const juce::String& button3);

    // Shows the box without blocking. onButton (may be empty) receives the zero-based index.
    void showAsync (const juce::MessageBoxOptions& options, std::function<void (int)> onButton);

    // The zero-based index of the pressed button from what this system's message box reports.
    int buttonIndexFromResult (int numButtons, int result) noexcept;
}
