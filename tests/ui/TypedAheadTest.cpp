// Keys typed while the tool was busy: the list download blocks the window, so a key pressed
// meanwhile is read only once the offer it led to is on screen. It must not answer the offer the
// user has not seen; a key pressed once the offer takes answers does.
#include "tests/support/XServer.h"
#include "tests/ui/UiTestSupport.h"

namespace UiTests
{
    namespace
    {
        std::uint16_t code (const juce::String& version) { return Testing::versionCodeOf (version); }
    }

    class TypedAheadTest : public UiTest {};

    TEST_F (TypedAheadTest, KeyPressedWhileTheListDownloadsDoesNotAnswerTheOffer)
    {
        for (const juce::String key : { "Return", "Escape" })
        {
            SCOPED_TRACE (key);
            auto& device = plugInNormal (ostrel2, code ("4.5"));
            const auto release = Testing::FirmwareFileBuilder (ostrel2, "4.6").withPages (4, 8);
            service.publish (ostrel2, "4.6", release.build());
            auto& c = openWindow();
            // The window has the keyboard, as it has when the user has just clicked in it, and has
            // seen the pointer on the button.
            ASSERT_TRUE (GuiTest::XServer::focusWindow (GuiTest::windowIdOf (c)));
            ASSERT_TRUE (GuiTest::waitUntilEarlierEventsHandled (c.checkButton));
            const auto button = GuiTest::onMessageThreadGet ([&] { return c.checkButton.getScreenBounds().getCentre(); });

            {
                // The click alone: the window stays busy, and the test must not wait on it.
                HeldListRequest held (service, ostrel2);
                ASSERT_TRUE (GuiTest::XServer::pointerClick (button));
                ASSERT_TRUE (held.waitUntilAsked()) << "the list was never asked for; shown: " << dialogsOnScreen();
                // The server has the key before the window can read it.
                ASSERT_TRUE (GuiTest::XServer::pressKey (key));
            }

            // The offer comes and stays, and nothing more is asked of the device or the service.
            ASSERT_TRUE (GuiTest::waitUntilDialogTakesAnswers ("New firmware available"))
                << "no offer stayed on screen (the key typed ahead answered it?); shown: " << dialogsOnScreen();
            expectDialog ("New firmware available", "The current firmware of your Ostrel II is FW 4.5\n\nNew firmware available: FW 4.6",
                          Icon::InfoIcon, { "Upgrade", "See Changelog", "Close" });
            const auto commandsHeard = device.receivedCommands().size();
            const auto shown = settledDialogs();
            ASSERT_EQ (shown.size(), 1u) << dialogsOnScreen();
            EXPECT_EQ (shown[0].title, "New firmware available") << "the key typed ahead answered the offer";
            EXPECT_EQ (device.receivedCommands().size(), commandsHeard);
            EXPECT_EQ (midi.requestCount (device, MidiRequest::enterBootloader), 0);
            for (const auto& request : service.requests())
                EXPECT_NE (request.path, Testing::FirmwareService::firmwarePath (ostrel2, "4.6")) << "a download began";
            EXPECT_EQ (device.firmwareCode(), code ("4.5"));

            // The same key typed now, with the offer on screen, answers it as it always did.
            ASSERT_TRUE (GuiTest::typeInDialog ("New firmware available", { key }));
            if (key == "Return")
            {
                expectUpdateRuns();
                expectDialog ("Firmware update successful", "Your Ostrel II has been successfully updated to FW 4.6.",
                              Icon::InfoIcon, { "Close" });
                expectFlashHolds (device, release);
                press ("Firmware update successful", "Close");
            }
            else
            {
                EXPECT_TRUE (settledDialogs().empty()) << dialogsOnScreen();
                EXPECT_EQ (device.firmwareCode(), code ("4.5"));
            }

            GuiTest::onMessageThread ([] { HostedTool::get().closeWindow(); });
            service.clearRequests();
            startOver();
        }
    }
}
