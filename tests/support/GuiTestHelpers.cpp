#include "tests/support/GuiTestHelpers.h"

namespace GuiTest
{
    void onMessageThread (std::function<void()> fn)
    {
        if (juce::MessageManager::getInstance()->isThisTheMessageThread())
        {
            fn();
            return;
        }
        juce::WaitableEvent done;
        juce::MessageManager::callAsync ([&] {
            fn();
            done.signal();
        });
        done.wait();
    }

    bool waitUntil (std::function<bool()> condition, int timeoutMs)
    {
        const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;
        while (! condition())
        {
            if (juce::Time::getMillisecondCounter() > deadline)
                return false;
            juce::Thread::sleep (20);
        }
        return true;
    }

    namespace
    {
        // The message text sits in the window's description after "<title>. ".
        juce::String messageOf (const juce::AlertWindow& w)
        {
            const auto prefix = w.getName() + ". ";
            const auto description = w.getDescription();
            return description.startsWith (prefix) ? description.substring (prefix.length()) : description;
        }

        std::vector<juce::AlertWindow*> alertWindows()
        {
            std::vector<juce::AlertWindow*> found;
            auto& desktop = juce::Desktop::getInstance();
            for (int i = 0; i < desktop.getNumComponents(); ++i)
                if (auto* w = dynamic_cast<juce::AlertWindow*> (desktop.getComponent (i)))
                    if (w->isVisible())
                        found.push_back (w);
            return found;
        }

        DialogView viewOf (const juce::AlertWindow& w)
        {
            DialogView view { w.getName(), messageOf (w), w.getAlertType(), {} };
            for (auto* child : w.getChildren())
                if (auto* button = dynamic_cast<juce::TextButton*> (child))
                    view.buttons.add (button->getButtonText());
            return view;
        }
    }

    std::vector<DialogView> visibleDialogs()
    {
        return onMessageThreadGet ([] {
            std::vector<DialogView> views;
            for (auto* w : alertWindows())
                views.push_back (viewOf (*w));
            return views;
        });
    }

    std::optional<DialogView> waitForDialog (const juce::String& title, int timeoutMs)
    {
        std::optional<DialogView> found;
        waitUntil ([&] {
            for (auto& view : visibleDialogs())
                if (view.title == title)
                {
                    found = view;
                    return true;
                }
            return false;
        }, timeoutMs);
        return found;
    }

    bool pressDialogButton (const juce::String& title, const juce::String& buttonText)
    {
        return onMessageThreadGet ([&] {
            for (auto* w : alertWindows())
                if (w->getName() == title)
                    for (auto* child : w->getChildren())
                        if (auto* button = dynamic_cast<juce::TextButton*> (child))
                            if (button->getButtonText() == buttonText)
                            {
                                button->triggerClick();
                                return true;
                            }
            return false;
        });
    }
}
