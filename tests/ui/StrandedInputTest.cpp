// A click whose events the framework's own round trips have moved into Xlib's queue: JUCE reads its
// X connection only when data arrives on it, and an open menu's pointer queries (20 a second) or a
// window's check for its finished paint read that data elsewhere. The click must still take effect,
// with no further event coming to tell the message loop it is there: a user who clicks and keeps
// the pointer still sends none.
#include "tests/support/XServer.h"
#include "tests/ui/UiTestSupport.h"
#include "tests/ui/XlibQueue.h"

namespace UiTests
{
    namespace
    {
        // Clicks the middle of the component while the message thread is held, then, before the
        // loop runs again, has the framework query the pointer: the click's events end up in
        // Xlib's queue, with nothing left on the connection to tell the loop they are there.
        testing::AssertionResult clickLeftInXlibsQueue (juce::Component& target)
        {
            const auto centre = GuiTest::onMessageThreadGet ([&] { return target.getScreenBounds().getCentre(); });
            const auto window = GuiTest::windowIdOf (target);
            // Shared with the message thread, which may come to it after a failed wait here.
            struct Steps
            {
                juce::WaitableEvent sent, queried;
                std::atomic<bool> queued { false };
            };
            const auto steps = std::make_shared<Steps>();
            juce::MessageManager::callAsync ([steps, window] {
                steps->sent.wait (30000);
                steps->queued = XlibQueue::pointerQueryLeavesAReleaseQueued (window);
                steps->queried.signal();
            });
            const bool clicked = GuiTest::XServer::pointerClick (centre);
            steps->sent.signal();
            if (! steps->queried.wait (60000))
                return testing::AssertionFailure() << "the message thread never came to the pointer query";
            if (! clicked || ! steps->queued)
                return testing::AssertionFailure() << "the click did not end up in Xlib's queue";
            return testing::AssertionSuccess();
        }
    }

    class StrandedInputTest : public UiTest {};

    TEST_F (StrandedInputTest, ClickLeftInXlibsQueueTakesEffectWithNoFurtherEvent)
    {
        struct Case
        {
            const char* button;
            std::function<juce::Component& (MainComponent&)> target;
            std::function<bool()> tookEffect;
        };
        const int quitsBefore = HostedTool::get().quitRequests;
        const Case cases[] = {
            { "Check for updates...", [] (MainComponent& c) -> juce::Component& { return c.checkButton; },
              [] { return GuiTest::waitForDialog ("No device connected", 0).has_value(); } },
            { "Close", [] (MainComponent& c) -> juce::Component& { return c.closeButton; },
              [quitsBefore] { return HostedTool::get().quitRequests > quitsBefore; } },
        };

        for (const auto& k : cases)
        {
            SCOPED_TRACE (k.button);
            auto& c = openWindow();
            auto& target = k.target (c);
            const auto window = GuiTest::windowIdOf (c);
            // The pointer rests on the button, every earlier event is handled and its look is on
            // screen: no paint is left to finish, whose completion would come as news on the
            // connection.
            ASSERT_TRUE (GuiTest::waitUntilEarlierEventsHandled (target));
            ASSERT_TRUE (GuiTest::waitUntilOnScreen (target));
            GuiTest::settle();

            ASSERT_TRUE (clickLeftInXlibsQueue (target));
            EXPECT_TRUE (GuiTest::waitUntil (k.tookEffect)) << "the click waited in Xlib's queue";

            // A tool that left it waiting gets it now, so that it acts in no later case.
            GuiTest::XServer::wake (window);
            GuiTest::waitUntil (k.tookEffect, 5000);
            if (GuiTest::waitForDialog ("No device connected", 0).has_value())
                press ("No device connected", "Close");
        }
    }
}
