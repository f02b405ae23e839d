#include "platform/MessageBoxes.h"

#include "platform/desktop/XEventQueue.h"

#include <memory>
#include <optional>

namespace Brevalt::MessageBoxes
{
    namespace
    {
        juce::MessageBoxOptions base (juce::MessageBoxIconType icon, const juce::String& title, const juce::String& message)
        {
            return juce::MessageBoxOptions().withIconType (icon).withTitle (title).withMessage (message);
        }

       #if ! (JUCE_WINDOWS || JUCE_MAC)
        // Keeps a box's buttons from answering until the box has been on screen for a moment, and
        // from answering a press that began before then.
        //
        // Keys typed and clicks made while the message thread is busy wait in the X connection and
        // are read only after the box that the busy step opened has taken the keyboard: a Return
        // pressed while the firmware list downloads would press the offer's "Upgrade" before the
        // user has seen it. So the box starts with its buttons disabled; once its window is on
        // screen, every press the X server has delivered by then is dropped, and the buttons come
        // alive takeAnswersAfterMs later. A click the buttons were asked for while disabled (a
        // key's click goes through the message queue) is handled before they are enabled again,
        // and so does nothing.
        //
        // A press that began before the buttons came alive is no answer either, however long it is
        // held: a held key repeats its presses, a button's shortcut clicks when its key is let go
        // after a press the button saw, and a button clicks when the pointer is let go on it after
        // a press it saw. So the buttons come alive only while nothing that could answer the box is
        // held down: none of its answering keys, and no pointer button pressed on the box (one
        // the framework has not read yet is dropped unread). Whatever else is held (Shift, Ctrl, a
        // letter, a stuck key, a pointer button pressed on another window, whose release the X
        // server sends there) holds nothing back. Every press that came meanwhile (a held key's
        // repeats) is dropped just before the buttons come alive.
        class AnswerGate : private juce::Timer
        {
        public:
            AnswerGate (juce::AlertWindow& b, juce::Array<int> keys) : box (&b), answeringKeys (std::move (keys))
            {
                setButtonsEnabled (b, false);
            }

            ~AnswerGate() override { stopTimer(); }

            // Call once the box is modal.
            void watch()
            {
                check();
                if (! enabling)
                    startTimer (pollMs);
            }

        private:
            static constexpr int pollMs = 20;

            void timerCallback() override { check(); }

            void check()
            {
                if (box == nullptr || enabling)
                {
                    stopTimer();
                    return;
                }

                const auto now = juce::Time::getMillisecondCounter();
                if (! shownAt.has_value())
                {
                    if (! XEventQueue::isOnScreen (*box))
                        return;
                    XEventQueue::dropPresses();
                    shownAt = now;
                }

                if (now - *shownAt < (juce::uint32) takeAnswersAfterMs)
                    return;
                // Held as the server has it now, or as the framework still has it: a button's
                // shortcut clicks on its key's release by the framework's own key state, which
                // follows the events it has read, and it reads none between this look and the
                // buttons coming alive (both run in one pass over the message queue).
                if (XEventQueue::dropPressesThenAnyKeyHeldDown (answeringKeys) || frameworkHasAKeyDown()
                    || box->isMouseButtonDown (true))
                    return;

                enabling = true;
                stopTimer();
                juce::MessageManager::callAsync ([box = box] {
                    if (box != nullptr)
                        setButtonsEnabled (*box, true);
                });
            }

            bool frameworkHasAKeyDown() const
            {
                for (const auto code : answeringKeys)
                    if (juce::KeyPress::isKeyCurrentlyDown (code))
                        return true;
                return false;
            }

            static void setButtonsEnabled (juce::AlertWindow& w, bool enabled)
            {
                for (auto* child : w.getChildren())
                    if (auto* button = dynamic_cast<juce::Button*> (child))
                        button->setEnabled (enabled);
            }

            juce::Component::SafePointer<juce::AlertWindow> box;
            const juce::Array<int> answeringKeys;
            std::optional<juce::uint32> shownAt;
            bool enabling = false;
        };
       #endif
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
        // Escape goes through the last button too, so that it waits for the gate like every key.
        box->setEscapeKeyCancels (false);

        // What can answer the box from the keyboard: its buttons' shortcuts, and Return, which
        // clicks the button that has the keyboard focus.
        auto gate = std::make_shared<AnswerGate> (*box, juce::Array<int> { juce::KeyPress::returnKey, juce::KeyPress::escapeKey });
        box->enterModalState (true, juce::ModalCallbackFunction::create ([gate, onResult = std::move (onResult)] (int result) {
            onResult (result);
        }), true);
        gate->watch();
       #endif
    }
}
