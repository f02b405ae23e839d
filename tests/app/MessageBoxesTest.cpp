#include "platform/MessageBoxes.h"
#include "tests/support/GuiTestHelpers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <utility>

using namespace Brevalt;

TEST (MessageBoxes, ResultOfThisSystemBecomesTheListedIndex)
{
    struct Case { int buttons; int result; int index; };
   #if JUCE_LINUX
    const Case cases[] = { { 1, 0, 0 }, { 2, 1, 0 }, { 2, 0, 1 }, { 3, 1, 0 }, { 3, 2, 1 }, { 3, 0, 2 } };
   #else
    const Case cases[] = { { 1, 0, 0 }, { 2, 0, 0 }, { 2, 1, 1 }, { 3, 0, 0 }, { 3, 1, 1 }, { 3, 2, 2 } };
   #endif
    for (const auto& c : cases)
        EXPECT_EQ (MessageBoxes::buttonIndexFromResult (c.buttons, c.result), c.index)
            << c.buttons << " buttons, result " << c.result;
}

namespace
{
    // One box of each kind, with its button texts in order.
    std::vector<std::pair<juce::MessageBoxOptions, juce::StringArray>> boxesOfEachKind()
    {
        using Icon = juce::MessageBoxIconType;
        return {
            { MessageBoxes::makeOptionsOk (Icon::WarningIcon, "One", "Only one button", "Close"), { "Close" } },
            { MessageBoxes::makeOptionsOkCancel (Icon::InfoIcon, "Two", "Two buttons", "Open", "Close"),
              { "Open", "Close" } },
            { MessageBoxes::makeOptionsYesNoCancel (Icon::InfoIcon, "Three", "Line one\nline two", "Upgrade",
                                                    "Changelog", "Cancel"),
              { "Upgrade", "Changelog", "Cancel" } },
        };
    }
}

// Shows each kind of box on screen, presses each of its buttons as a user would, and checks that
// the callback receives the button's position in the list.
TEST (MessageBoxes, PressedButtonReachesTheCallbackAsItsListedIndex)
{
    for (const auto& [options, texts] : boxesOfEachKind())
    {
        for (int pressed = 0; pressed < texts.size(); ++pressed)
        {
            std::atomic<int> received { -1 };
            GuiTest::onMessageThread ([&, opts = options] {
                MessageBoxes::showAsync (opts, [&] (int index) { received = index; });
            });

            const auto shown = GuiTest::waitForDialog (options.getTitle());
            ASSERT_TRUE (shown.has_value()) << options.getTitle();
            EXPECT_EQ (shown->message, options.getMessage());
            EXPECT_EQ (shown->icon, options.getIconType());
            EXPECT_EQ (shown->buttons, texts);

            ASSERT_TRUE (GuiTest::pressDialogButton (options.getTitle(), texts[pressed]));
            ASSERT_TRUE (GuiTest::waitUntil ([&] { return received.load() >= 0; }));
            EXPECT_EQ (received.load(), pressed) << options.getTitle() << " / " << texts[pressed];
            EXPECT_TRUE (GuiTest::waitUntil ([] { return GuiTest::visibleDialogs().empty(); }));
        }
    }
}

// Real key presses on each kind of box on screen. No letter presses a button (the first letter of a
// button's text must never start a firmware write); Return presses the first button and Escape the
// last, as in the system's native boxes.
TEST (MessageBoxes, OnlyReturnAndEscapePressAButtonFromTheKeyboard)
{
    for (const auto& [options, texts] : boxesOfEachKind())
    {
        juce::StringArray letters;
        for (const auto& text : texts)
            letters.add (text.substring (0, 1).toLowerCase());

        for (const juce::String key : { "Return", "Escape" })
        {
            SCOPED_TRACE (options.getTitle() + " / " + key);
            std::atomic<int> received { -1 };
            GuiTest::onMessageThread ([&, opts = options] {
                MessageBoxes::showAsync (opts, [&] (int index) { received = index; });
            });
            ASSERT_TRUE (GuiTest::waitForDialog (options.getTitle()).has_value());

            ASSERT_TRUE (GuiTest::typeInDialog (options.getTitle(), letters));
            GuiTest::settle();
            EXPECT_EQ (received.load(), -1) << "a letter pressed a button";
            EXPECT_TRUE (GuiTest::waitForDialog (options.getTitle(), 0).has_value()) << "a letter closed the box";

            ASSERT_TRUE (GuiTest::typeInDialog (options.getTitle(), { key }));
            ASSERT_TRUE (GuiTest::waitUntil ([&] { return received.load() >= 0; }));
            EXPECT_EQ (received.load(), key == "Return" ? 0 : texts.size() - 1);
            EXPECT_TRUE (GuiTest::waitUntil ([] { return GuiTest::visibleDialogs().empty(); }));
        }
    }
}

TEST (MessageBoxes, BoxWithoutCallbackClosesQuietly)
{
    GuiTest::onMessageThread ([] {
        MessageBoxes::showAsync (MessageBoxes::makeOptionsOk (juce::MessageBoxIconType::WarningIcon,
                                                              "Quiet", "No callback", "Close"), nullptr);
    });
    ASSERT_TRUE (GuiTest::waitForDialog ("Quiet").has_value());
    ASSERT_TRUE (GuiTest::pressDialogButton ("Quiet", "Close"));
    EXPECT_TRUE (GuiTest::waitUntil ([] { return GuiTest::visibleDialogs().empty(); }));
}

namespace
{
    // A window whose button, once clicked, keeps the message thread busy until the test lets it go,
    // then shows the box, as "Check for updates..." does after a slow download. What the user does
    // meanwhile waits in the X connection. The busy step can also go on a while after showing the
    // box, so that the user meets the box on screen while the tool reads nothing.
    class BusyWindow
    {
    public:
        explicit BusyWindow (juce::MessageBoxOptions boxToShow) : options (std::move (boxToShow))
        {
            GuiTest::onMessageThread ([this] {
                check.setSize (180, 46);
                check.onClick = [this] {
                    busy = true;
                    letGo.wait (30000);
                    MessageBoxes::showAsync (options, [this] (int index) { received = index; });
                    if (staysBusyOnceShown)
                    {
                        firstButtonCentre = firstButtonOfTheBox();
                        shown = true;
                        goOnEvent.wait (30000);
                    }
                };
                window = std::make_unique<juce::DocumentWindow> ("Busy", juce::Colours::grey, 0, true);
                window->setContentNonOwned (&check, true);
                window->centreWithSize (window->getWidth(), window->getHeight());
                window->setVisible (true);
            });
        }

        ~BusyWindow()
        {
            letGo.signal();
            goOnEvent.signal();
            GuiTest::onMessageThread ([this] {
                window.reset();
                check.onClick = nullptr;
            });
        }

        // Clicks the button as a user does; true once the click holds the message thread.
        testing::AssertionResult clickAndWaitUntilBusy()
        {
            // Asked of the message thread before the click holds it.
            const auto windowId = GuiTest::windowIdOf (*window);
            if (! GuiTest::XServer::focusWindow (windowId))
                return testing::AssertionFailure() << "the window did not take the focus";
            if (! GuiTest::waitUntilEarlierEventsHandled (check))
                return testing::AssertionFailure() << "the window never handled its first events";
            const auto centre = GuiTest::onMessageThreadGet ([this] { return check.getScreenBounds().getCentre(); });
            if (! GuiTest::XServer::pointerClick (centre) || ! GuiTest::waitWhileWaking (windowId, [this] { return busy.load(); }))
                return testing::AssertionFailure() << "the click never reached the button";
            return testing::AssertionSuccess();
        }

        // The busy step ends and shows the box.
        void showTheBox() { letGo.signal(); }

        // The busy step shows the box and goes on until goOn(): true once the box is on screen, with
        // the message thread still held.
        testing::AssertionResult showTheBoxAndStayBusy()
        {
            staysBusyOnceShown = true;
            letGo.signal();
            if (! GuiTest::waitUntil ([this] { return shown.load(); }))
                return testing::AssertionFailure() << "the box was never shown";
            if (! GuiTest::XServer::isViewable (boxWindow()))
                return testing::AssertionFailure() << "the box is not on screen";
            return testing::AssertionSuccess();
        }
        void goOn() { goOnEvent.signal(); }

        // Where the box's first button is on the screen, while the busy step goes on after showing it.
        juce::Point<int> firstButtonOnScreen() const { return firstButtonCentre; }

        // The window that shows the box's button, likewise.
        GuiTest::XServer::WindowId boxWindow() const { return boxWindowId; }

        // The box's answer: the index of the pressed button, -1 while none.
        int answer() const { return received.load(); }

    private:
        // Message thread, in the busy step right after the box came: the box is the modal
        // component.
        juce::Point<int> firstButtonOfTheBox()
        {
            if (auto* box = juce::ModalComponentManager::getInstance()->getModalComponent (0))
            {
                if (auto* peer = box->getPeer())
                    boxWindowId = (GuiTest::XServer::WindowId) (juce::pointer_sized_uint) peer->getNativeHandle();
                for (auto* child : box->getChildren())
                    if (auto* button = dynamic_cast<juce::TextButton*> (child);
                        button != nullptr && button->getButtonText() == options.getButtonText (0))
                        return button->getScreenBounds().getCentre();
            }
            return {};
        }

        const juce::MessageBoxOptions options;
        std::atomic<bool> busy { false }, shown { false };
        bool staysBusyOnceShown = false;
        juce::Point<int> firstButtonCentre;
        GuiTest::XServer::WindowId boxWindowId = 0;
        juce::WaitableEvent letGo, goOnEvent;
        std::atomic<int> received { -1 };
        juce::TextButton check { "Check" };
        std::unique_ptr<juce::DocumentWindow> window;
    };

    // Another window of the tool, in a corner of the screen, away from the box (which comes in the
    // middle of the window that was active): a button that can be pressed while the box is up.
    class BystanderWindow
    {
    public:
        BystanderWindow()
        {
            GuiTest::onMessageThread ([this] {
                button.setSize (180, 46);
                window = std::make_unique<juce::DocumentWindow> ("Bystander", juce::Colours::grey, 0, true);
                window->setContentNonOwned (&button, true);
                window->setTopLeftPosition (20, 20);
                window->setVisible (true);
            });
            EXPECT_TRUE (GuiTest::waitUntilOnScreen (button));
            centre = GuiTest::onMessageThreadGet ([this] { return button.getScreenBounds().getCentre(); });
        }

        ~BystanderWindow()
        {
            GuiTest::onMessageThread ([this] { window.reset(); });
        }

        // Its button's middle on the screen.
        juce::Point<int> centre;

    private:
        juce::TextButton button { "Bystander" };
        std::unique_ptr<juce::DocumentWindow> window;
    };

    // Lets go of a key the test holds down, however the test ends.
    struct HeldKey
    {
        explicit HeldKey (juce::String name) : keyName (std::move (name)), down (GuiTest::XServer::holdKeyDown (keyName)) {}
        ~HeldKey() { letGo(); }
        bool letGo() { return ! std::exchange (down, false) || GuiTest::XServer::letGoOfKey (keyName); }

        const juce::String keyName;
        bool down;
    };

    // Lets go of the pointer's left button the test holds down, however the test ends.
    struct HeldPointerButton
    {
        explicit HeldPointerButton (juce::Point<int> at) : down (GuiTest::XServer::holdPointerButtonDown (at)) {}
        ~HeldPointerButton() { letGo(); }
        bool letGo() { return ! std::exchange (down, false) || GuiTest::XServer::letGoOfPointerButton(); }

        bool down;
    };

    // A key or the pointer's left button, held down as a user holds it until let go.
    struct HeldDown
    {
        std::optional<HeldKey> key;
        std::optional<HeldPointerButton> pointer;

        bool isDown() const { return key ? key->down : pointer && pointer->down; }
        bool letGo() { return key ? key->letGo() : pointer && pointer->letGo(); }
    };
}

// Keys typed while the message thread is busy wait in the X connection and are read once the box
// that the busy step shows has the keyboard. They must not answer it: the user has not seen it yet.
// A key typed once the box takes answers does.
TEST (MessageBoxes, KeyTypedBeforeTheBoxIsOnScreenDoesNotAnswerIt)
{
    const auto options = MessageBoxes::makeOptionsYesNoCancel (juce::MessageBoxIconType::InfoIcon, "Typed ahead",
                                                               "Upgrade now?", "Upgrade", "Changelog", "Close");
    for (const juce::String key : { "Return", "Escape" })
    {
        SCOPED_TRACE (key);
        BusyWindow window (options);
        ASSERT_TRUE (window.clickAndWaitUntilBusy());
        const bool pressed = GuiTest::XServer::pressKey (key);
        window.showTheBox();
        ASSERT_TRUE (pressed);

        // The box comes and stays.
        EXPECT_TRUE (GuiTest::waitUntilDialogTakesAnswers ("Typed ahead"));
        GuiTest::settle();
        ASSERT_EQ (window.answer(), -1) << "the key typed ahead answered the box";
        EXPECT_TRUE (GuiTest::waitForDialog ("Typed ahead", 0).has_value());

        ASSERT_TRUE (GuiTest::typeInDialog ("Typed ahead", { key }));
        ASSERT_TRUE (GuiTest::waitUntil ([&] { return window.answer() >= 0; }));
        EXPECT_EQ (window.answer(), key == "Return" ? 0 : 2);
        EXPECT_TRUE (GuiTest::waitUntil ([] { return GuiTest::visibleDialogs().empty(); }));
    }
}

// A press that began before the box took answers is no answer, however long it is held: the server
// repeats a held key's presses, a button's shortcut clicks as its key is let go, and a button
// clicks as the pointer is let go on it. The press comes before the box is on screen, or once it is
// on screen while the tool reads nothing (the press is then surely older than the box's readiness,
// without a race against its clock). Each key that answers a box, and the pointer on "Upgrade": held
// well past the box's first half second, the box stays greyed; let go, it answers nothing; a fresh
// Return then answers it.
TEST (MessageBoxes, PressThatBeganBeforeTheBoxTookAnswersNeverAnswersIt)
{
    const auto options = MessageBoxes::makeOptionsYesNoCancel (juce::MessageBoxIconType::InfoIcon, "Held down",
                                                               "Upgrade now?", "Upgrade", "Changelog", "Close");
    struct Case
    {
        const char* what;
        bool beforeTheBox;      // else once it is on screen
        const char* key;        // held down; the left button on "Upgrade" when none
    };
    const Case cases[] = {
        { "Return held down since before the box was on screen", true, "Return" },
        { "Escape held down since before the box was on screen", true, "Escape" },
        { "Return pressed once the box was on screen", false, "Return" },
        { "the keypad's Enter pressed once the box was on screen", false, "KP_Enter" },
        { "the pointer pressed on \"Upgrade\" once the box was on screen", false, nullptr },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        BusyWindow window (options);
        ASSERT_TRUE (window.clickAndWaitUntilBusy());
        HeldDown held;
        if (c.beforeTheBox)
        {
            held.key.emplace (c.key);
            window.showTheBox();
        }
        else
        {
            ASSERT_TRUE (window.showTheBoxAndStayBusy());
            if (c.key != nullptr)
                held.key.emplace (c.key);
            else
                held.pointer.emplace (window.firstButtonOnScreen());
            window.goOn();
        }
        ASSERT_TRUE (held.isDown());

        ASSERT_TRUE (GuiTest::waitForDialog ("Held down").has_value());
        // Well past the half second after which a box takes answers, with the press still held.
        EXPECT_FALSE (GuiTest::waitUntilDialogTakesAnswers ("Held down", 3000))
            << "the box took answers while the press that began before that was still held";
        EXPECT_EQ (window.answer(), -1) << "the held press answered the box";

        ASSERT_TRUE (held.letGo());
        ASSERT_TRUE (GuiTest::waitUntilDialogTakesAnswers ("Held down")) << "the box never took answers after the press ended";
        GuiTest::settle();
        ASSERT_EQ (window.answer(), -1) << "letting go answered the box";
        EXPECT_TRUE (GuiTest::waitForDialog ("Held down", 0).has_value());

        ASSERT_TRUE (GuiTest::typeInDialog ("Held down", { "Return" }));
        ASSERT_TRUE (GuiTest::waitUntil ([&] { return window.answer() >= 0; }));
        EXPECT_EQ (window.answer(), 0);
        EXPECT_TRUE (GuiTest::waitUntil ([] { return GuiTest::visibleDialogs().empty(); }));
    }
}

// What cannot answer the box holds it back no longer than its first half second, however long it
// is held: a modifier, a letter that is no button's shortcut, or the pointer's button pressed on
// another window (the server sends its release there), before the box came or once it is on screen
// (then the tool reads the press while the box is up). A click on "Upgrade" then answers the box.
TEST (MessageBoxes, HeldDownWhatCannotAnswerTheBoxDoesNotHoldItBack)
{
    const auto options = MessageBoxes::makeOptionsYesNoCancel (juce::MessageBoxIconType::InfoIcon, "Held elsewhere",
                                                               "Upgrade now?", "Upgrade", "Changelog", "Close");
    struct Case
    {
        const char* what;
        const char* key;        // held down; the left button on another window's button when none
        bool beforeTheBox;      // else once it is on screen
    };
    const Case cases[] = {
        { "Shift", "Shift_L", true },
        { "Ctrl", "Control_L", true },
        { "a letter", "u", true },
        { "the pointer on another window since before the box", nullptr, true },
        { "the pointer on another window once the box was on screen", nullptr, false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        std::optional<BystanderWindow> bystander;
        if (c.key == nullptr)
            bystander.emplace();
        BusyWindow window (options);
        ASSERT_TRUE (window.clickAndWaitUntilBusy());
        if (! c.beforeTheBox)
            ASSERT_TRUE (window.showTheBoxAndStayBusy());
        HeldDown down;
        if (c.key != nullptr)
            down.key.emplace (c.key);
        else
            down.pointer.emplace (bystander->centre);
        if (c.beforeTheBox)
            window.showTheBox();
        else
            window.goOn();
        ASSERT_TRUE (down.isDown());

        ASSERT_TRUE (GuiTest::waitForDialog ("Held elsewhere").has_value());
        EXPECT_TRUE (GuiTest::waitUntilDialogTakesAnswers ("Held elsewhere")) << "the box stayed greyed while it was held";
        EXPECT_EQ (window.answer(), -1);

        // The pointer's button is let go first, to click with it.
        if (down.pointer)
            ASSERT_TRUE (down.letGo());
        auto* upgrade = GuiTest::dialogButton ("Held elsewhere", "Upgrade");
        ASSERT_NE (upgrade, nullptr);
        ASSERT_TRUE (GuiTest::click (*upgrade));
        ASSERT_TRUE (GuiTest::waitUntil ([&] { return window.answer() >= 0; }));
        EXPECT_EQ (window.answer(), 0) << "the click on \"Upgrade\" did not answer the box";
        EXPECT_TRUE (down.letGo());
        EXPECT_TRUE (GuiTest::waitUntil ([] { return GuiTest::visibleDialogs().empty(); }));
    }
}
