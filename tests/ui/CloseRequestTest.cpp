// Close requests from the window manager (title-bar close button, Alt+F4, a desktop asking its
// windows to close) sent the way a desktop sends them, while an update writes the device and after.
#include "tests/support/XServer.h"
#include "tests/ui/UiTestSupport.h"

namespace UiTests
{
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
                ASSERT_TRUE (upgradeUntilPaused (pause)) << "the programming pass never began; shown: " << dialogsOnScreen();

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
            expectFlashHolds (device, release);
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
