#pragma once
// Asynchronous message boxes with their own button texts, and one rule for the pressed button:
// the callback always receives the zero-based index of the button as listed (0 is the first).
//
// JUCE 7.0.5 lacks MessageBoxOptions::makeOptionsOk/OkCancel/YesNoCancel, so they are provided
// here. On Linux every native message box is a JUCE AlertWindow, whose results are not button
// indices (OK alone gives 0; OK/Cancel give 1/0; Yes/No/Cancel give 1/2/0): showAsync maps them.
// Its keys are those of native boxes: Return presses the first button, Escape the last, and no
// letter presses any.
#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

namespace Brevalt::MessageBoxes
{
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
