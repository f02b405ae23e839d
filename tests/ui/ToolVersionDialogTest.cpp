// The tool-version check's replies, as the user meets them: an offer of the support page only
// for a strictly newer version.
#include "app/ToolVersionCheck.h"
#include "tests/ui/UiTestSupport.h"

namespace UiTests
{
    // Adds one helper to UiTest: set the service's reply to the tool-version request, run the
    // check, and return the dialogs left on screen.
    class ToolVersionDialogTest : public UiTest
    {
    protected:
        // Runs the start-up check against the service on the message thread, as initialise does.
        std::vector<DialogView> checkWithReply (const std::string& body)
        {
            service.setToolVersion (body);
            // The tool reports itself as 1.9.0, so a reply is offered only when it compares above
            // that.
            GuiTest::onMessageThread ([] { runToolVersionCheck ("1.9.0"); });
            // The loop is settled first, so a dialog the check opened is already visible when the
            // list is taken.
            return settledDialogs();
        }
    };

    TEST_F (ToolVersionDialogTest, NormalStartAsksOnceAndTheRestartNever)
    {
        // HostedTool::initialise counted requests against its own service during the normal start;
        // exactly one is expected.
        EXPECT_EQ (HostedTool::get().toolVersionRequestsAtStart, 1);

        plugInNormal (ostrel2, 0x0205, Reach::midiOnly, MidiBehaviour::silent());
        openWindow();
        const int restartsBefore = HostedTool::get().restarts;
        clickCheckForUpdates();
        // HostedTool::initialise adds to restarts on every call after the first, so this waits for
        // one in-process restart.
        ASSERT_TRUE (GuiTest::waitUntil ([&] { return HostedTool::get().restarts == restartsBefore + 1; }));
        ASSERT_TRUE (GuiTest::waitForDialog ("Failed to communicate with device").has_value());
        // The normal start used a separate service, so every request recorded here came after it,
        // including the restart's.
        for (const auto& request : service.requests())
            EXPECT_NE (request.path, "/versionchecker.php") << "the restart asked for the tool version";
    }

    TEST_F (ToolVersionDialogTest, OnlyAStrictlyNewerReplyIsOffered)
    {
        struct Case { std::string body; bool offered; };
        const Case cases[] = {
            { "", false }, { "1.9.0", false }, { "1.9", false }, { "1.8.9", false }, { "release 2.0", false },
            { "1.9.1", true }, { "1.10", true }, { "2", true }, { "1.9.0.1", true }, { "1.9.1\n", true },
        };
        for (const auto& c : cases)
        {
            const auto shown = checkWithReply (c.body);
            if (! c.offered)
            {
                EXPECT_TRUE (shown.empty()) << "reply \"" << c.body << "\"";
                continue;
            }
            expectDialog ("New version available", "A new version of this tool is available: version " + juce::String (c.body),
                          Icon::InfoIcon, { "Download New Version", "Close" });
            // Closing it leaves the screen empty for the next case.
            press ("New version available", "Close");
        }
        EXPECT_TRUE (browser().openedLinks().isEmpty()) << "\"Close\" opens nothing";

        // Only the last request, from the final case, is checked.
        const auto request = service.requests().back();
        EXPECT_EQ (request.method, "GET");
        EXPECT_EQ (request.path, "/versionchecker.php");
        EXPECT_EQ (request.query, "software=1");
    }

    TEST_F (ToolVersionDialogTest, DownloadNewVersionOpensTheSupportPage)
    {
        checkWithReply ("2.0");
        ASSERT_TRUE (GuiTest::waitForDialog ("New version available").has_value());
        press ("New version available", "Download New Version");
        // website is the base URL that SetUp exports as BREVALT_WEBSITE_URL.
        EXPECT_TRUE (browser().waitForLink (website + "support"));
    }

    TEST_F (ToolVersionDialogTest, UnreachableServiceOffersNothing)
    {
        // For this scope the check is pointed at a base URL that refuses connections.
        Testing::ScopedServiceUrl refused (Testing::FirmwareService::refusedBaseUrl());
        GuiTest::onMessageThread ([] { runToolVersionCheck ("1.9.0"); });
        EXPECT_TRUE (settledDialogs().empty());
    }
}
