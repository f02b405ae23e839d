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
        auto onResult = [numButtons, onButton = std::move (onButton)] (int result) {
            if (onButton)
                onButton (buttonIndexFromResult (numButtons, result));
        };
       #if JUCE_WINDOWS || JUCE_MAC
        juce::NativeMessageBox::showAsync (options, std::move (onResult));
       #else
        // The same AlertWindow NativeMessageBox would show, built here to set its keys: the
        // look-and-feel gives the first buttons their first letter as a shortcut, so that one key
        // press ("u" for "Upgrade") could start a firmware write. As in native message boxes,
        // Return presses the first button, Escape the last, and letters nothing.
        auto* box = juce::LookAndFeel::getDefaultLookAndFeel().createAlertWindow (
            options.getTitle(), options.getMessage(), options.getButtonText (0), options.getButtonText (1),
            options.getButtonText (2), options.getIconType(), numButtons, options.getAssociatedComponent());
        for (auto* child : box->getChildren())
            if (auto* button = dynamic_cast<juce::TextButton*> (child))
            {
                // A box's button triggers the box's result for it as its command.
                const auto index = buttonIndexFromResult (numButtons, button->getCommandID());
                button->clearShortcuts();
                if (index == 0)
                    button->addShortcut (juce::KeyPress (juce::KeyPress::returnKey));
                if (index == numButtons - 1)
                    button->addShortcut (juce::KeyPress (juce::KeyPress::escapeKey));
            }
        box->enterModalState (true, juce::ModalCallbackFunction::create (std::move (onResult)), true);
       #endif
    }
}
