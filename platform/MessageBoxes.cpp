#include "platform/MessageBoxes.h"

namespace Brevalt::MessageBoxes
{
    namespace
    {
        juce::MessageBoxOptions base (juce::MessageBoxIconType icon, const juce::String& title, const juce::String& message)
        {
            return juce::MessageBoxOptions().withIconType (icon).withTitle (title).withMessage (message);
        }
    }

    juce::MessageBoxOptions makeOptionsOk (juce::MessageBoxIconType icon, const juce::String& title,
                                           const juce::String& message, const juce::String& button)
    {
        return base (icon, title, message).withButton (button);
    }

    juce::MessageBoxOptions makeOptionsOkCancel (juce::MessageBoxIconType icon, const juce::String& title,
                                                 const juce::String& message, const juce::String& button1,
                                                 const juce::String& button2)
    {
        return base (icon, title, message).withButton (button1).withButton (button2);
    }

    juce::MessageBoxOptions makeOptionsYesNoCancel (juce::MessageBoxIconType icon, const juce::String& title,
                                                    const juce::String& message, const juce::String& button1,
                                                    const juce::String& button2, const juce::String& button3)
    {
        return base (icon, title, message).withButton (button1).withButton (button2).withButton (button3);
    }

    int buttonIndexFromResult (int numButtons, int result) noexcept
    {
       #if JUCE_WINDOWS || JUCE_MAC
        juce::ignoreUnused (numButtons);
        return result;
       #else
        // An AlertWindow reports its last button (the one Escape presses) as 0 and the others
        // counting from 1.
        if (numButtons <= 1)
            return 0;
        return result == 0 ? numButtons - 1 : result - 1;
       #endif
    }

    void showAsync (const juce::MessageBoxOptions& options, std::function<void (int)> onButton)
    {
        const auto numButtons = options.getNumButtons();
        juce::NativeMessageBox::showAsync (options, [numButtons, onButton = std::move (onButton)] (int result) {
            if (onButton)
                onButton (buttonIndexFromResult (numButtons, result));
        });
    }
}
