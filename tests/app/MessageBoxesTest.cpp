#include "platform/MessageBoxes.h"
#include "tests/support/GuiTestHelpers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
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
    // meanwhile waits in the X connection.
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
            GuiTest::onMessageThread ([this] {
                window.reset();
                check.onClick = nullptr;
            });
        }

        // Clicks the button as a user does; true once the click holds the message thread.
        testing::AssertionResult clickAndWaitUntilBusy()
        {
            if (! GuiTest::XServer::focusWindow (GuiTest::windowIdOf (*window)))
                return testing::AssertionFailure() << "the window did not take the focus";
            if (! GuiTest::waitUntilEarlierEventsHandled (check))
                return testing::AssertionFailure() << "the window never handled its first events";
            const auto centre = GuiTest::onMessageThreadGet ([this] { return check.getScreenBounds().getCentre(); });
            if (! GuiTest::XServer::pointerClick (centre) || ! GuiTest::waitUntil ([this] { return busy.load(); }))
                return testing::AssertionFailure() << "the click never reached the button";
            return testing::AssertionSuccess();
        }

        // The busy step ends and shows the box.
        void showTheBox() { letGo.signal(); }

        // The box's answer: the index of the pressed button, -1 while none.
        int answer() const { return received.load(); }

    private:
        const juce::MessageBoxOptions options;
        std::atomic<bool> busy { false };
        juce::WaitableEvent letGo;
        std::atomic<int> received { -1 };
        juce::TextButton check { "Check" };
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

// A key pressed while the message thread is busy and held down until well after the box came is
// no answer: the server repeats its presses meanwhile, and a button's shortcut clicks as its key is
// let go. The box takes answers only once the key has been let go, and letting go answers nothing;
// a fresh Return then answers it.
TEST (MessageBoxes, KeyHeldDownSinceBeforeTheBoxWasOnScreenNeverAnswersIt)
{
    const auto options = MessageBoxes::makeOptionsYesNoCancel (juce::MessageBoxIconType::InfoIcon, "Held down",
                                                               "Upgrade now?", "Upgrade", "Changelog", "Close");
    BusyWindow window (options);
    ASSERT_TRUE (window.clickAndWaitUntilBusy());
    HeldKey held ("Return");
    window.showTheBox();
    ASSERT_TRUE (held.down);

    ASSERT_TRUE (GuiTest::waitForDialog ("Held down").has_value());
    // Well past the half second after which a box takes answers, with the key still down.
    EXPECT_FALSE (GuiTest::waitUntilDialogTakesAnswers ("Held down", 3000))
        << "the box took answers while the key held down since before it was still down";
    EXPECT_EQ (window.answer(), -1) << "the held key's repeats answered the box";

    ASSERT_TRUE (held.letGo());
    ASSERT_TRUE (GuiTest::waitUntilDialogTakesAnswers ("Held down")) << "the box never took answers after the key was let go";
    GuiTest::settle();
    ASSERT_EQ (window.answer(), -1) << "letting go of the held key answered the box";
    EXPECT_TRUE (GuiTest::waitForDialog ("Held down", 0).has_value());

    ASSERT_TRUE (GuiTest::typeInDialog ("Held down", { "Return" }));
    ASSERT_TRUE (GuiTest::waitUntil ([&] { return window.answer() >= 0; }));
    EXPECT_EQ (window.answer(), 0);
    EXPECT_TRUE (GuiTest::waitUntil ([] { return GuiTest::visibleDialogs().empty(); }));
}
