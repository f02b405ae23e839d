/*
 * Drives the tool's windows from a test thread. Every look at or change to a JUCE component runs
 * on the message thread through onMessageThread or onMessageThreadGet, while real pointer and key
 * input goes through the X server. Components are held as SafePointers, so a deleted one shows up
 * as null. Before any input, the component must be showing and the screen must match what it
 * paints. After input, a PointerWatch on the message thread reports whether the event arrived, and
 * waitWhileWaking nudges the window between short waits. Dialog helpers find visible AlertWindows
 * by their title.
 */
#include "tests/support/GuiTestHelpers.h"

#include "tests/support/XServer.h"

#include <atomic>

namespace GuiTest
{
    void onMessageThread (std::function<void()> fn)
    {
        // When already on the message thread, the function runs directly, since waiting there for
        // a posted call would never end.
        if (juce::MessageManager::getInstance()->isThisTheMessageThread())
        {
            fn();
            return;
        }
        juce::WaitableEvent done;
        // Capturing by reference is sound here because this thread blocks until the posted call
        // has signalled.
        juce::MessageManager::callAsync ([&] {
            fn();
            done.signal();
        });
        done.wait();
    }

    bool waitUntil (std::function<bool()> condition, int timeoutMs)
    {
        // The condition is always checked at least once. After that it is polled every 20 ms, and
        // false is returned once the counter passes the deadline.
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
            // When the description lacks the prefix, it is returned whole.
            return description.startsWith (prefix) ? description.substring (prefix.length()) : description;
        }

        std::vector<juce::AlertWindow*> alertWindows()
        {
            // Only visible AlertWindows on the desktop count, so a hidden box is not found.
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
            // Button texts are collected in child order.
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

    bool takesAnswers (const juce::String& title)
    {
        return onMessageThreadGet ([&] {
            for (auto* w : alertWindows())
                if (w->getName() == title)
                {
                    // A box takes answers once it has buttons and every one of them is alive.
                    int buttons = 0;
                    for (auto* child : w->getChildren())
                        if (auto* button = dynamic_cast<juce::TextButton*> (child))
                        {
                            // A single disabled button makes the box refuse answers at once.
                            if (! button->isEnabled())
                                return false;
                            ++buttons;
                        }
                    return buttons > 0;
                }
            return false;
        });
    }

    bool waitUntilDialogTakesAnswers (const juce::String& title, int timeoutMs)
    {
        return waitUntil ([&] { return takesAnswers (title); }, timeoutMs);
    }

    juce::TextButton* dialogButton (const juce::String& title, const juce::String& buttonText)
    {
        // Returns the first button with this text in the first visible box with this title, or
        // null when there is none.
        return onMessageThreadGet ([&]() -> juce::TextButton* {
            for (auto* w : alertWindows())
                if (w->getName() == title)
                    for (auto* child : w->getChildren())
                        if (auto* button = dynamic_cast<juce::TextButton*> (child))
                            if (button->getButtonText() == buttonText)
                                return button;
            return nullptr;
        });
    }

    bool pressDialogButton (const juce::String& title, const juce::String& buttonText)
    {
        if (! waitUntilDialogTakesAnswers (title))
            return false;
        // The button is looked up again and clicked within one message-thread call, rather than
        // through a pointer taken earlier.
        return onMessageThreadGet ([&] {
            auto* button = dialogButton (title, buttonText);
            if (button != nullptr)
                button->triggerClick();
            return button != nullptr;
        });
    }
}

namespace GuiTest
{
    namespace
    {
        using Target = juce::Component::SafePointer<juce::Component>;

        Target targetOf (juce::Component& c)
        {
            return onMessageThreadGet ([&] { return Target (&c); });
        }

        XServer::WindowId windowOf (const Target& target)
        {
            return onMessageThreadGet ([&] {
                // Gives 0 when the component has gone or has no native window.
                auto* peer = target.getComponent() != nullptr ? target->getPeer() : nullptr;
                return peer != nullptr ? (XServer::WindowId) (juce::pointer_sized_uint) peer->getNativeHandle() : 0;
            });
        }

        // Where the tool shows the component and what it paints there.
        struct Look
        {
            XServer::WindowId window = 0;
            juce::Rectangle<int> screenArea;
            juce::Image painted;
        };

        std::optional<Look> lookOf (const Target& target)
        {
            const auto window = windowOf (target);
            return onMessageThreadGet ([&]() -> std::optional<Look> {
                auto* c = target.getComponent();
                auto* peer = c != nullptr && c->isShowing() ? c->getPeer() : nullptr;
                if (peer == nullptr || window == 0)
                    return std::nullopt;
                auto& top = peer->getComponent();
                // The area is taken in the top-level component's coordinates, so both the screen
                // area and the snapshot cover exactly the target.
                const auto area = top.getLocalArea (c, c->getLocalBounds());
                return Look { window, top.localAreaToGlobal (area), top.createComponentSnapshot (area, true, 1.0f) };
            });
        }

        // The screen shows what the tool painted: nearly every sampled pixel agrees, allowing for
        // rounding between the two renderings.
        bool looksTheSame (const juce::Image& painted, const juce::Image& shown)
        {
            // The sizes must match, and a failed screen capture gives an invalid image and
            // therefore no match.
            if (! shown.isValid() || shown.getBounds() != painted.getBounds())
                return false;
            int samples = 0, different = 0;
            // Every third pixel in each direction is sampled, and a pixel counts as different when
            // any channel is off by more than 24. At most one sample in 50 may differ: a 300 by
            // 300 area gives 10000 samples and allows up to 200 differing.
            for (int y = 0; y < shown.getHeight(); y += 3)
                for (int x = 0; x < shown.getWidth(); x += 3)
                {
                    const auto a = painted.getPixelAt (x, y), b = shown.getPixelAt (x, y);
                    ++samples;
                    if (std::abs (a.getRed() - b.getRed()) > 24 || std::abs (a.getGreen() - b.getGreen()) > 24
                        || std::abs (a.getBlue() - b.getBlue()) > 24)
                        ++different;
                }
            return samples > 0 && different * 50 <= samples;
        }

        bool onScreen (const Target& target, int timeoutMs)
        {
            bool gone = false;
            const bool shown = waitUntil ([&] {
                const auto look = lookOf (target);
                gone = onMessageThreadGet ([&] { return target.getComponent() == nullptr; });
                // Returning gone ends the wait early when the component is deleted. A missing look
                // or an unviewable window keeps the wait going.
                if (gone || ! look || ! XServer::isViewable (look->window))
                    return gone;
                if (looksTheSame (look->painted, XServer::screenImage (look->screenArea)))
                    return true;
                // On a bare X server the tool is not always told to paint again what a closed
                // window had covered: ask it, as an exposure would.
                onMessageThread ([&] { if (auto* c = target.getComponent()) c->repaint(); });
                return false;
            }, timeoutMs);
            // A deleted component counts as not shown.
            return shown && ! gone;
        }

        // None once the component has gone.
        std::optional<juce::Point<int>> screenCentreOf (const Target& target)
        {
            return onMessageThreadGet ([&]() -> std::optional<juce::Point<int>> {
                if (auto* c = target.getComponent())
                    return c->getScreenBounds().getCentre();
                return std::nullopt;
            });
        }

        // Counts the pointer events of one kind that the tool hands to the component or its children.
        class PointerWatch : private juce::MouseListener
        {
        public:
            enum class Kind { press, release, moveTo };

            // For moveTo, only a move to that screen point counts.
            PointerWatch (Target t, Kind k, juce::Point<int> point = {}) : target (std::move (t)), kind (k), moveTarget (point)
            {
                // The listener is added and removed on the message thread, where mouse events are
                // delivered.
                onMessageThread ([this] { juce::Desktop::getInstance().addGlobalMouseListener (this); });
            }

            ~PointerWatch() override
            {
                onMessageThread ([this] { juce::Desktop::getInstance().removeGlobalMouseListener (this); });
            }

            // The counts are atomic because note runs on the message thread while seen and blocked
            // are read from the test thread.
            bool seen() const { return count.load() > 0; }
            // Presses that arrived while a modal window blocked the component.
            bool blocked() const { return blockedCount.load() > 0; }

        private:
            void mouseDown (const juce::MouseEvent& e) override  { note (e, Kind::press); }
            void mouseUp (const juce::MouseEvent& e) override    { note (e, Kind::release); }
            void mouseMove (const juce::MouseEvent& e) override  { note (e, Kind::moveTo); }
            void mouseEnter (const juce::MouseEvent& e) override { note (e, Kind::moveTo); }

            void note (const juce::MouseEvent& e, Kind k)
            {
                auto* c = target.getComponent();
                // Events of another kind, events for unrelated components, and events after the
                // target is deleted are all ignored. Events on any descendant of the target count.
                if (k != kind || c == nullptr || ! (e.eventComponent == c || c->isParentOf (e.eventComponent)))
                    return;
                // mouseEnter also counts as a move, so the pointer entering exactly at that point
                // is enough.
                if (k == Kind::moveTo && e.getScreenPosition() != moveTarget)
                    return;
                // A press that a modal window blocks reaches the global listeners, not the component.
                if (k == Kind::press && c->isCurrentlyBlockedByAnotherModalComponent())
                    ++blockedCount;
                else
                    ++count;
            }

            Target target;
            const Kind kind;
            const juce::Point<int> moveTarget;
            std::atomic<int> count { 0 }, blockedCount { 0 };
        };

        // Generous: a loaded machine can take seconds to show a window.
        constexpr int onScreenTimeoutMs = 30000;
    }

    void settle()
    {
        // Five round trips through the message queue, 20 ms apart, let work that was already
        // posted run. This takes at least about 100 ms.
        for (int round = 0; round < 5; ++round)
        {
            onMessageThread ([] {});
            juce::Thread::sleep (20);
        }
    }

    bool waitWhileWaking (XServer::WindowId window, std::function<bool()> condition, int timeoutMs)
    {
        const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;
        for (;;)
        {
            // Waits in 250 ms slices and wakes the window between them. The deadline is checked
            // only after a slice, so the call can run up to 250 ms past it.
            if (waitUntil (condition, 250))
                return true;
            if (juce::Time::getMillisecondCounter() > deadline)
                return false;
            XServer::wake (window);
        }
    }

    bool waitUntilOnScreen (juce::Component& target, int timeoutMs)
    {
        return onScreen (targetOf (target), timeoutMs);
    }

    bool waitUntilOnScreen (juce::Component::SafePointer<juce::Component> target, int timeoutMs)
    {
        return onScreen (target, timeoutMs);
    }

    bool click (juce::Component& target, int button)
    {
        // Every click reaches the tool (the window is on screen first), so it is never sent twice
        // for fear of a loss; only a press that a modal window still blocked (one closing at that
        // moment) is made again, as a user clicks again.
        const auto safe = targetOf (target);
        // Tries at most three presses.
        for (int attempt = 0; attempt < 3; ++attempt)
        {
            if (! onScreen (safe, onScreenTimeoutMs))
                return false;
            // The watch is registered before the click, so the press cannot arrive unseen.
            PointerWatch presses (safe, PointerWatch::Kind::press);
            const auto centre = screenCentreOf (safe);
            // Any failure here returns false at once instead of clicking again.
            if (! centre || ! XServer::pointerClick (*centre, button)
                || ! waitWhileWaking (windowOf (safe), [&] { return presses.seen() || presses.blocked(); }))
                return false;
            if (presses.seen())
                return true;
            // Only a blocked press gets here, and settling lets the closing modal window finish
            // before the next try.
            settle();
        }
        return false;
    }

    bool clickUntil (juce::Component& target, std::function<bool()> effect, int button)
    {
        return clickUntil (targetOf (target), std::move (effect), button);
    }

    bool clickUntil (juce::Component::SafePointer<juce::Component> safe, std::function<bool()> effect, int button)
    {
        // Each round ends once the tool has handled the release (or the effect is there), so a
        // repeated click never lands where the target was before the first click took effect.
        for (int attempt = 0; attempt < 10 && ! effect(); ++attempt)
        {
            if (! onScreen (safe, onScreenTimeoutMs))
                break;
            PointerWatch releases (safe, PointerWatch::Kind::release);
            const auto centre = screenCentreOf (safe);
            if (! centre || ! XServer::pointerClick (*centre, button))
                break;
            // The outcome of this wait is ignored, because the loop condition checks the effect
            // again.
            waitWhileWaking (windowOf (safe), [&] { return releases.seen() || effect(); });
        }
        // There are ten rounds at most, and none if the effect is already there. The result is the
        // effect itself, whatever the clicks did.
        return effect();
    }

    bool waitUntilEarlierEventsHandled (juce::Component::SafePointer<juce::Component> safe)
    {
        if (! onScreen (safe, onScreenTimeoutMs))
            return false;
        // The points are taken relative to the component's top-left corner, which is (0, 0) if the
        // component has gone.
        const auto origin = onMessageThreadGet ([&] { return safe.getComponent() != nullptr ? safe->getScreenPosition() : juce::Point<int>(); });
        // Two points no click aims at; the pointer may rest on one of them already.
        const auto first = origin + juce::Point<int> (9, 7), second = origin + juce::Point<int> (7, 5);
        // Only the move to the second point counts. The first move makes sure the second is a real
        // change of position, and once it is seen, input sent before it has been handled as well.
        PointerWatch moves (safe, PointerWatch::Kind::moveTo, second);
        const auto window = windowOf (safe);
        const auto gone = [&] { return onMessageThreadGet ([&] { return safe.getComponent() == nullptr; }); };
        // Returns false when the component goes away before the move is seen.
        return XServer::movePointer (first) && XServer::movePointer (second)
               && waitWhileWaking (window, [&] { return moves.seen() || gone(); }) && moves.seen();
    }

    bool waitUntilEarlierEventsHandled (juce::Component& shown)
    {
        return waitUntilEarlierEventsHandled (targetOf (shown));
    }

    bool typeInDialog (const juce::String& title, const juce::StringArray& keyNames)
    {
        const auto box = onMessageThreadGet ([&] {
            for (auto* w : alertWindows())
                if (w->getName() == title)
                    return Target (w);
            return Target();
        });
        // Keys go to the box only after it is showing and all its buttons are enabled.
        if (! onScreen (box, onScreenTimeoutMs) || ! waitUntilDialogTakesAnswers (title))
            return false;
        const auto window = windowOf (box);
        // The box's window gets keyboard focus first, so the key presses reach it.
        if (window == 0 || ! XServer::focusWindow (window))
            return false;
        for (const auto& key : keyNames)
            if (! XServer::pressKey (key))
                return false;
        // A key that closed the box has been handled too.
        return waitUntilEarlierEventsHandled (box) || onMessageThreadGet ([&] { return box.getComponent() == nullptr; });
    }

    XServer::WindowId windowIdOf (juce::Component& c)
    {
        // Gives 0 when the component has gone or has no native window.
        return windowOf (targetOf (c));
    }
}
