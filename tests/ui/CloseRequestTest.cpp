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

namespace UiTests
{
    // A device without valid firmware is updated at once after the check, without a question. A
    // close request that came while the check held the window (here: while the list downloads)
    // still waits in the X queue when the check comes to that point: it wins, and no update starts.
    TEST_F (CloseRequestTest, RequestDuringTheCheckWinsOverTheUpdateThatStartsWithoutAQuestion)
    {
        auto& device = plugIn (setupFor (ostrel2, 0xFFFF, DeviceMode::bootloader), Reach::usbAndMidi);
        service.publish (ostrel2, "4.6", Testing::FirmwareFileBuilder (ostrel2, "4.6").withPages (4, 8).build());
        auto& c = openWindow();
        const int quitsBefore = HostedTool::get().quitRequests;
        ASSERT_TRUE (GuiTest::waitUntilEarlierEventsHandled (c.checkButton));
        const auto button = GuiTest::onMessageThreadGet ([&] { return c.checkButton.getScreenBounds().getCentre(); });
        const auto window = GuiTest::windowIdOf (c);

        std::size_t commandsBeforeTheList = 0;
        {
            HeldListRequest held (service, ostrel2);
            ASSERT_TRUE (GuiTest::XServer::pointerClick (button));
            ASSERT_TRUE (held.waitUntilAsked()) << "the list was never asked for";
            commandsBeforeTheList = device.receivedCommands().size();
            ASSERT_TRUE (GuiTest::XServer::sendCloseRequest (window));
        }

        EXPECT_TRUE (GuiTest::waitWhileWaking (window, [&] { return HostedTool::get().quitRequests == quitsBefore + 1; }))
            << "the close request was not taken; shown: " << dialogsOnScreen();
        EXPECT_TRUE (GuiTest::waitUntil ([] {
            return GuiTest::onMessageThreadGet ([] { return HostedTool::get().component() == nullptr; });
        })) << "the window stayed";
        EXPECT_TRUE (settledDialogs().empty()) << dialogsOnScreen();
        EXPECT_EQ (device.receivedCommands().size(), commandsBeforeTheList) << "the device was written to after the close request";
        EXPECT_EQ (device.firmwareCode(), SimulatedDevice::invalidVersionCode);
        for (const auto& request : service.requests())
            EXPECT_NE (request.path, Testing::FirmwareService::firmwarePath (ostrel2, "4.6")) << "the update began";
    }
}
