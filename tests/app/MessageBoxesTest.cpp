#include "platform/MessageBoxes.h"
#include "tests/support/GuiTestHelpers.h"

#include <gtest/gtest.h>

#include <atomic>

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
        // A window whose button, once clicked, keeps the message thread busy until the key has
        // reached the X server, then shows the box, as "Check for updates..." does after a slow
        // download.
        std::atomic<bool> busy { false };
        juce::WaitableEvent typed;
        std::atomic<int> received { -1 };
        juce::TextButton check ("Check");
        std::unique_ptr<juce::DocumentWindow> window;
        GuiTest::onMessageThread ([&] {
            check.setSize (180, 46);
            check.onClick = [&] {
                busy = true;
                typed.wait (30000);
                MessageBoxes::showAsync (options, [&] (int index) { received = index; });
            };
            window = std::make_unique<juce::DocumentWindow> ("Busy", juce::Colours::grey, 0, true);
            window->setContentNonOwned (&check, true);
            window->centreWithSize (window->getWidth(), window->getHeight());
            window->setVisible (true);
        });
        ASSERT_TRUE (GuiTest::XServer::focusWindow (GuiTest::windowIdOf (*window)));
        ASSERT_TRUE (GuiTest::waitUntilEarlierEventsHandled (check));
        const auto centre = GuiTest::onMessageThreadGet ([&] { return check.getScreenBounds().getCentre(); });

        ASSERT_TRUE (GuiTest::XServer::pointerClick (centre));
        const bool clicked = GuiTest::waitUntil ([&] { return busy.load(); });
        const bool pressed = clicked && GuiTest::XServer::pressKey (key);
        typed.signal();
        ASSERT_TRUE (clicked) << "the click never reached the button";
        ASSERT_TRUE (pressed);

        // The box comes and stays.
        EXPECT_TRUE (GuiTest::waitUntilDialogTakesAnswers ("Typed ahead"));
        GuiTest::settle();
        ASSERT_EQ (received.load(), -1) << "the key typed ahead answered the box";
        EXPECT_TRUE (GuiTest::waitForDialog ("Typed ahead", 0).has_value());

        ASSERT_TRUE (GuiTest::typeInDialog ("Typed ahead", { key }));
        ASSERT_TRUE (GuiTest::waitUntil ([&] { return received.load() >= 0; }));
        EXPECT_EQ (received.load(), key == "Return" ? 0 : 2);
        EXPECT_TRUE (GuiTest::waitUntil ([] { return GuiTest::visibleDialogs().empty(); }));
        GuiTest::onMessageThread ([&] {
            window.reset();
            check.onClick = nullptr;
        });
    }
}
