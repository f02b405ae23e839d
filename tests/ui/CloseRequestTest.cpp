// Close requests from the window manager (title-bar close button, Alt+F4, a desktop asking its
// windows to close) sent the way a desktop sends them, while an update writes the device and after.
#include "tests/support/XServer.h"
#include "tests/ui/UiTestSupport.h"

#include <memory>
#include <set>

namespace UiTests
{
    namespace
    {
        // Holds the worker once it has programmed its first page, until released or told to stop.
        // The observers run on the worker and share their state with this object, so they stay
        // valid until they have been taken off; that happens only once the operation has ended, so
        // that a failed assertion ending the test early never races the worker.
        class ProgrammingPause
        {
        public:
            explicit ProgrammingPause (MainComponent& c) : component (&c)
            {
                GuiTest::onMessageThread ([this] {
                    auto& upgrader = component->engine.getUpgrader();
                    upgrader.statusObserver = [state = state] (const juce::String& text) {
                        state->programming = text.startsWith ("Updating device firmware");
                    };
                    upgrader.progressObserver = [state = state, &upgrader] (double progress) {
                        if (state->programming && progress > 0.0 && ! state->paused.exchange (true))
                            while (! state->resume.wait (20) && ! upgrader.threadShouldExit()) {}
                    };
                });
            }

            ~ProgrammingPause()
            {
                state->resume.signal();
                const auto running = [this] {
                    return GuiTest::onMessageThreadGet ([this] { return component != nullptr && component->engine.isOperationRunning(); });
                };
                if (! GuiTest::waitUntil ([&] { return ! running(); }, 120000))
                {
                    ADD_FAILURE() << "the update did not end; its observers stay in place";
                    return;
                }
                GuiTest::onMessageThread ([this] {
                    if (component == nullptr)
                        return;
                    component->engine.getUpgrader().statusObserver = nullptr;
                    component->engine.getUpgrader().progressObserver = nullptr;
                });
            }

            bool waitUntilPaused() const { return GuiTest::waitUntil ([this] { return state->paused.load(); }, 60000); }
            void release() { state->resume.signal(); }

        private:
            struct State
            {
                std::atomic<bool> programming { false }, paused { false };
                juce::WaitableEvent resume { true };
            };

            juce::Component::SafePointer<MainComponent> component;
            std::shared_ptr<State> state = std::make_shared<State>();
        };
    }

    class CloseRequestTest : public UiTest {};

    TEST_F (CloseRequestTest, RequestDuringProgrammingChangesNothingAndClosingWorksAfterwards)
    {
        enum class Target { mainWindow, progressWindow };
        for (const auto target : { Target::mainWindow, Target::progressWindow })
        {
            SCOPED_TRACE (target == Target::mainWindow ? "main window" : "progress window");
            auto& device = plugInNormal (ostrel2, Testing::versionCodeOf ("4.5"));
            const auto release = Testing::FirmwareFileBuilder (ostrel2, "4.6").withPages (4, 8);
            service.publish (ostrel2, "4.6", release.build());
            auto& c = openWindow();
            const int quitsBefore = HostedTool::get().quitRequests;
            {
                ProgrammingPause pause (c);

                clickCheckForUpdates();
                ASSERT_TRUE (GuiTest::waitForDialog ("New firmware available").has_value());
                press ("New firmware available", "Upgrade");
                ASSERT_TRUE (pause.waitUntilPaused()) << "the programming pass never began; shown: " << dialogsOnScreen();

                auto& progressWindow = *GuiTest::onMessageThreadGet ([&] { return c.engine.getUpgrader().getAlertWindow(); });
                const auto progressShown = GuiTest::onMessageThreadGet ([&] {
                    return juce::Component::SafePointer<juce::Component> (&progressWindow);
                });
                const auto closed = target == Target::mainWindow ? GuiTest::windowIdOf (c) : GuiTest::windowIdOf (progressWindow);
                ASSERT_NE (closed, 0u);
                ASSERT_TRUE (GuiTest::XServer::sendCloseRequest (closed));
                // The tool has handled the request once a later pointer move has reached it.
                ASSERT_TRUE (GuiTest::waitUntilEarlierEventsHandled (progressShown)) << "the update was stopped";
                pause.release();
                expectUpdateRuns();
            }
            expectDialog ("Firmware update successful", "Your Ostrel II has been successfully updated to FW 4.6.",
                          Icon::InfoIcon, { "Close" });
            std::set<std::uint32_t> releasePages;
            for (const auto& page : release.pages())
                releasePages.insert (page.pageWord & 0x7FFFFFFFu);
            std::set<std::uint32_t> flashPages;
            for (const auto& [number, words] : device.flashPages())
                flashPages.insert (number);
            EXPECT_EQ (flashPages, releasePages);
            EXPECT_EQ (device.firmwareCode(), Testing::versionCodeOf ("4.6"));
            EXPECT_EQ (HostedTool::get().quitRequests, quitsBefore);
            EXPECT_EQ (&component(), &c) << "the window went away";

            // The update has ended: a close request to the main window ends the tool as before.
            press ("Firmware update successful", "Close");
            const auto mainWindow = GuiTest::windowIdOf (c);
            ASSERT_TRUE (GuiTest::XServer::sendCloseRequest (mainWindow));
            EXPECT_TRUE (GuiTest::waitWhileWaking (mainWindow, [&] { return HostedTool::get().quitRequests == quitsBefore + 1; }));
            EXPECT_TRUE (GuiTest::waitUntil ([] {
                return GuiTest::onMessageThreadGet ([] { return HostedTool::get().component() == nullptr; });
            })) << "the window stayed";

            service.clearRequests();
            startOver();
        }
    }
}
