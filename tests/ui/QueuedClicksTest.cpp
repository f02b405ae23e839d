// Clicks that reach the tool together while an earlier one keeps it busy: this desktop's JUCE
// handles every pending X event before the messages its handlers posted, so a queued click runs
// before the window rebuild or the menu action that the click before it asked for. Nothing it
// starts may outlast the window, cut an update short, or open a second file dialog.
#include "engine/Settings.h"
#include "tests/support/XServer.h"
#include "tests/ui/UiTestSupport.h"

namespace UiTests
{
    namespace
    {
        std::uint16_t code (const juce::String& version) { return Testing::versionCodeOf (version); }

        juce::Point<int> screenCentreOf (juce::Component& c)
        {
            return GuiTest::onMessageThreadGet ([&] { return c.getScreenBounds().getCentre(); });
        }

        // The middle of the menu's entry on screen; none once the menu has gone.
        std::optional<juce::Point<int>> entryCentreOf (const ShownMenu& menu)
        {
            const auto entry = entryOf (menu);
            return GuiTest::onMessageThreadGet ([&]() -> std::optional<juce::Point<int>> {
                if (auto* shown = entry.getComponent(); shown != nullptr && shown->isShowing())
                    return shown->getScreenBounds().getCentre();
                return std::nullopt;
            });
        }
    }

    class QueuedClicksTest : public UiTest
    {
    protected:
        int requestsFor (const std::function<bool (const Testing::RecordedRequest&)>& matches) const
        {
            const auto all = service.requests();
            return (int) std::count_if (all.begin(), all.end(), matches);
        }

        // Counts the runs of "Load offline firmware" from now on. The counter is shared with the
        // action, which stays on the button after the test.
        static std::shared_ptr<std::atomic<int>> countMenuEntryRuns (MainComponent& c)
        {
            const auto runs = std::make_shared<std::atomic<int>> (0);
            GuiTest::onMessageThread ([&] {
                c.checkButton.onLoadOffline = [runs, action = c.checkButton.onLoadOffline] {
                    ++*runs;
                    action();
                };
            });
            return runs;
        }

        // Right-clicks the button for its menu and points at the menu's entry, then sends a click on
        // the entry and one on the button (1 left, 3 right) as one burst; false when no menu stayed
        // open to take it.
        bool clickMenuEntryAndButtonInOneBurst (MainComponent& c, int button)
        {
            const auto menu = rightClickForMenu();
            if (! pointAtEntry (menu))
                return false;
            waitUntilMenuTakesChoices (menu);
            const auto entry = entryCentreOf (menu);
            if (! entry)
                return false;
            EXPECT_TRUE (GuiTest::XServer::pointerClicks ({ { *entry, 1 }, { screenCentreOf (c.checkButton), button } }));
            return true;
        }

        int listRequests() const
        {
            return requestsFor ([] (auto& r) { return r.path == "/" && r.query == "deviceid=16"; });
        }

        bool busy (MainComponent& c)
        {
            return GuiTest::onMessageThreadGet ([&] { return c.isBusy(); });
        }

        // An Ostrel II on 4.5 with 4.6 published: each check offers the upgrade. Returns how many
        // commands one check alone sends the device, measured with a check of its own.
        std::size_t commandsOfOneCheck (SimulatedDevice& device)
        {
            const auto before = device.receivedCommands().size();
            clickCheckForUpdates();
            expectOffer();
            press ("New firmware available", "Close");
            EXPECT_TRUE (GuiTest::waitUntil ([&] { return ! busy (component()); })) << "the check's flow stayed open";
            service.clearRequests();
            return device.receivedCommands().size() - before;
        }

        void expectOffer()
        {
            expectDialog ("New firmware available", "The current firmware of your Ostrel II is FW 4.5\n\nNew firmware available: FW 4.6",
                          Icon::InfoIcon, { "Upgrade", "See Changelog", "Close" });
        }

        // "Upgrade" in the one offer on screen: the update installs 4.6, and its result says so.
        void upgradeAndExpectTheRelease (SimulatedDevice& device, const Testing::FirmwareFileBuilder& release)
        {
            press ("New firmware available", "Upgrade");
            expectUpdateRuns();
            expectDialog ("Firmware update successful", "Your Ostrel II has been successfully updated to FW 4.6.",
                          Icon::InfoIcon, { "Close" });
            expectFlashHolds (device, release);
            EXPECT_EQ (settledDialogs().size(), 1u) << dialogsOnScreen();
        }
    };

    TEST_F (QueuedClicksTest, DoubleClickWhoseFirstCheckFailsLeavesTheUpdateToTheRebuiltWindow)
    {
        // Firmware without the USB vendor interface is reached over USB-MIDI. Still busy, it leaves
        // the first detection's two identity queries unanswered, so that the window is rebuilt;
        // from then on it answers that it holds no valid firmware, which a check installs at once.
        auto setup = setupFor (ostrel2, 0xFFFF, DeviceMode::normal);
        const auto ids = Settings::supportedUsbDevices()[1];
        setup.normalLayout = Sim::midiOnlyUsbLayout (ids.vendorId, ids.productId);
        MidiBehaviour busyAtFirst;
        busyAtFirst.unansweredQueries = 2;
        auto& device = plugIn (setup, Reach::usbAndMidi, busyAtFirst);
        const auto release = Testing::FirmwareFileBuilder (ostrel2, "4.6").withPages (4, 8);
        service.publish (ostrel2, "4.6", release.build());
        auto& first = openWindow();
        const int restartsBefore = HostedTool::get().restarts;
        const int cutShortBefore = HostedTool::get().operationsCutShort;

        // Both presses reach the tool while the first detection waits for the device. The tool has
        // seen the pointer on the button first, so that neither press is lost.
        ASSERT_TRUE (GuiTest::waitUntilEarlierEventsHandled (first.checkButton));
        const auto button = screenCentreOf (first.checkButton);
        const auto window = GuiTest::windowIdOf (first);
        ASSERT_TRUE (GuiTest::XServer::pointerClicks ({ { button, 1 }, { button, 1 } }));

        // One rebuild, whose own check installs the release; the second press started nothing.
        ASSERT_TRUE (GuiTest::waitWhileWaking (window, [&] { return HostedTool::get().restarts == restartsBefore + 1; }));
        expectUpdateRuns();
        expectDialog ("Firmware update successful", "Your Ostrel II has been successfully updated to FW 4.6.",
                      Icon::InfoIcon, { "Close" });
        const auto shown = settledDialogs();
        ASSERT_EQ (shown.size(), 1u) << "a dialog of the old window was left";
        EXPECT_EQ (HostedTool::get().restarts, restartsBefore + 1);
        EXPECT_EQ (HostedTool::get().operationsCutShort, cutShortBefore) << "the rebuild stopped an update";
        expectFlashHolds (device, release);
        EXPECT_EQ (midi.requestCount (device, MidiRequest::enterBootloader), 1);

        // One check (its list) and one update (the list again, the file and the report).
        EXPECT_EQ (requestsFor ([] (auto& r) { return r.path == "/" && r.query == "deviceid=16"; }), 2)
            << "the second press ran a check of its own";
        EXPECT_EQ (requestsFor ([] (auto& r) { return r.path == Testing::FirmwareService::firmwarePath (ostrel2, "4.6"); }), 1);
        EXPECT_EQ (requestsFor ([] (auto& r) { return r.path == "/stats.php"; }), 1);
    }

    TEST_F (QueuedClicksTest, RebuildThatFindsAnUpdateRunningIsDroppedAndTheUpdateEnds)
    {
        auto& device = plugInNormal (ostrel2, code ("4.5"));
        const auto release = Testing::FirmwareFileBuilder (ostrel2, "4.6").withPages (4, 8);
        service.publish (ostrel2, "4.6", release.build());
        auto& c = openWindow();
        const int restartsBefore = HostedTool::get().restarts;
        const int cutShortBefore = HostedTool::get().operationsCutShort;
        {
            ProgrammingPause pause (c);
            ASSERT_TRUE (upgradeUntilPaused (pause)) << "the programming pass never began";

            // Asked for as a failed detection asks for it, it comes to run while the device is
            // being programmed.
            GuiTest::onMessageThread ([] { restartApplication(); });
            GuiTest::settle();
            pause.release();
            expectUpdateRuns();
        }
        expectDialog ("Firmware update successful", "Your Ostrel II has been successfully updated to FW 4.6.",
                      Icon::InfoIcon, { "Close" });
        EXPECT_EQ (&component(), &c) << "the window was rebuilt";
        EXPECT_EQ (HostedTool::get().restarts, restartsBefore);
        EXPECT_EQ (HostedTool::get().operationsCutShort, cutShortBefore) << "the rebuild stopped the update";
        expectFlashHolds (device, release);

        // The dropped rebuild holds nothing back: the window checks again.
        press ("Firmware update successful", "Close");
        clickCheckForUpdates();
        expectDialog ("Up to date", "Your Ostrel II already has the latest firmware.\n\nCurrent firmware version: FW 4.6",
                      Icon::InfoIcon, { "See Changelog", "Close" });
    }

    TEST_F (QueuedClicksTest, MenuEntryChosenWhileTheFileDialogIsOpenStartsNothing)
    {
        auto& device = plugInNormal (ostrel2, code ("4.5"));
        const auto file = Testing::FirmwareFileBuilder (ostrel2, "4.6").withPages (4, 8).writeInto (folder);
        auto& c = openWindow();
        auto dialogs = fileDialogs().launches().size();
        const auto chooserOpen = [&] { return GuiTest::onMessageThreadGet ([&] { return c.chooserOpen; }); };

        // "Load offline firmware" shows nothing when it starts nothing: count its runs.
        const auto runs = countMenuEntryRuns (c);
        auto& entryRuns = *runs;

        // The entry of one menu and a right click on the button, queued together: the entry's click
        // closes its menu and posts the entry's action, the right click (handled before that action)
        // opens a second menu, then the action detects the device and opens the file dialog. Then
        // the second menu's entry. A menu closes itself when it finds no window of the tool focused
        // (on a bare X server right after it opened, at times) and takes no choice in its first
        // 250 ms: as a user would, start over until both entries have been chosen.
        std::size_t heardBeforeSecondEntry = 0;
        FileDialogStandIn::Launch opened;
        for (int attempt = 0; attempt < 5 && entryRuns < 2; ++attempt)
        {
            entryRuns = 0;
            if (! clickMenuEntryAndButtonInOneBurst (c, 3))
                continue;
            // The entry's action, posted while the clicks were handled, has run after these rounds
            // (when the gesture took).
            GuiTest::waitWhileWaking (GuiTest::windowIdOf (c), [&] { return entryRuns > 0; });
            GuiTest::settle();

            const auto secondMenu = menuOnScreen();
            if (entryRuns == 1 && chooserOpen() && secondMenu.isOpen())
            {
                ASSERT_TRUE (fileDialogs().waitForLaunch (dialogs + 1));
                opened = fileDialogs().launches()[dialogs];
                heardBeforeSecondEntry = device.receivedCommands().size();
                chooseMenuEntry (secondMenu);
                GuiTest::settle();
                if (entryRuns == 2)
                    break;
            }

            // Undo what took: a menu left open, an open file dialog.
            GuiTest::onMessageThread ([] { juce::PopupMenu::dismissAllActiveMenus(); });
            if (chooserOpen())
            {
                ASSERT_TRUE (fileDialogs().waitForLaunch (++dialogs));
                pickInFileDialog ({});
            }
        }
        ASSERT_EQ (entryRuns, 2) << "the gesture never took";

        // The second entry started nothing: no detection, no second file dialog, no dialog.
        EXPECT_EQ (device.receivedCommands().size(), heardBeforeSecondEntry) << "a second detection ran";
        EXPECT_EQ (fileDialogs().launches().size(), dialogs + 1) << "a second file dialog opened";
        EXPECT_TRUE (settledDialogs().empty());
        EXPECT_TRUE (chooserOpen());

        // The dialog that opened first goes on as if nothing had happened (a second chooser would
        // have ended it).
        fileDialogs().choose (opened, file);
        expectDialog ("Loading offline firmware",
                      "Your Ostrel II is currently on FW 4.5. This file is FW 4.6.\n\nAre you sure you want to load this firmware?",
                      Icon::InfoIcon, { "Upgrade to FW 4.6", "See Changelog", "Close" });
        EXPECT_FALSE (chooserOpen());
        press ("Loading offline firmware", "Close");
        EXPECT_EQ (device.firmwareCode(), code ("4.5"));
    }
}

namespace UiTests
{
    // A flow begins with a press of "Check for updates..." or of its menu entry and lasts until its
    // last dialog or file dialog has closed or its update's result has been closed: presses that
    // reach the tool in the same batch of X events start nothing more.
    TEST_F (QueuedClicksTest, MenuEntryAndClickInOneBatchRunOneCheck)
    {
        auto& device = plugInNormal (ostrel2, code ("4.5"));
        const auto release = Testing::FirmwareFileBuilder (ostrel2, "4.6").withPages (4, 8);
        service.publish (ostrel2, "4.6", release.build());
        // A file the file dialog could offer, were it opened.
        Testing::FirmwareFileBuilder (ostrel2, "4.7").withPages (4, 8).writeInto (folder);
        auto& c = openWindow();
        const auto oneCheck = commandsOfOneCheck (device);
        const auto dialogs = fileDialogs().launches().size();

        const auto runs = countMenuEntryRuns (c);

        // The menu's entry and a left click on the button in one burst: the entry's action comes
        // through the message loop, after the click has been handled. A menu can close itself
        // before its entry is chosen (see the test above): as a user would, start over until the
        // entry has been chosen, after closing what the click alone opened.
        std::size_t commandsBefore = 0;
        for (int attempt = 0; attempt < 5 && *runs == 0; ++attempt)
        {
            commandsBefore = device.receivedCommands().size();
            service.clearRequests();
            if (! clickMenuEntryAndButtonInOneBurst (c, 1))
                continue;
            GuiTest::waitWhileWaking (GuiTest::windowIdOf (c), [&] { return *runs > 0; });
            if (*runs > 0)
                break;

            GuiTest::onMessageThread ([] { juce::PopupMenu::dismissAllActiveMenus(); });
            // A check the click alone started holds the window with its offer on screen.
            if (busy (c))
                press ("New firmware available", "Close");
            ASSERT_TRUE (GuiTest::waitUntil ([&] { return ! busy (c); }));
        }
        ASSERT_EQ (*runs, 1) << "the menu's entry was never chosen";

        // One check: its detection and list, its offer, and no file dialog.
        expectOffer();
        EXPECT_EQ (settledDialogs().size(), 1u) << dialogsOnScreen();
        EXPECT_EQ (fileDialogs().launches().size(), dialogs) << "the menu's entry opened a file dialog";
        EXPECT_EQ (listRequests(), 1);
        EXPECT_EQ (device.receivedCommands().size() - commandsBefore, oneCheck) << "a second detection ran";

        upgradeAndExpectTheRelease (device, release);
    }

    TEST_F (QueuedClicksTest, TwoReturnsOnTheButtonInOneBatchRunOneCheck)
    {
        auto& device = plugInNormal (ostrel2, code ("4.5"));
        const auto release = Testing::FirmwareFileBuilder (ostrel2, "4.6").withPages (4, 8);
        service.publish (ostrel2, "4.6", release.build());
        auto& c = openWindow();
        const auto oneCheck = commandsOfOneCheck (device);
        const auto commandsBefore = device.receivedCommands().size();

        // The button has the keyboard focus in the focused window, as after a Tab to it. Return on a
        // button posts its click, so both Returns are read before the first click runs.
        ASSERT_TRUE (GuiTest::waitUntilOnScreen (c.checkButton));
        ASSERT_TRUE (GuiTest::XServer::focusWindow (GuiTest::windowIdOf (c)));
        ASSERT_TRUE (GuiTest::waitUntil ([&] {
            return GuiTest::onMessageThreadGet ([&] {
                c.checkButton.grabKeyboardFocus();
                return c.checkButton.hasKeyboardFocus (false);
            });
        })) << "the button never had the keyboard focus";
        ASSERT_TRUE (GuiTest::XServer::pressKeys ({ "Return", "Return" }));

        expectOffer();
        EXPECT_EQ (settledDialogs().size(), 1u) << "a second offer was stacked: " << dialogsOnScreen();
        EXPECT_EQ (listRequests(), 1);
        EXPECT_EQ (device.receivedCommands().size() - commandsBefore, oneCheck) << "a second detection ran";

        upgradeAndExpectTheRelease (device, release);
    }

    TEST_F (QueuedClicksTest, RebuildThatFindsTheFileDialogOpenIsDroppedAndTheDialogGoesOn)
    {
        auto& device = plugInNormal (ostrel2, code ("4.5"));
        const auto file = Testing::FirmwareFileBuilder (ostrel2, "4.6").withPages (4, 8).writeInto (folder);
        auto& c = openWindow();
        const int restartsBefore = HostedTool::get().restarts;

        openFileDialogFromMenu();
        // Asked for as a failed detection asks for it, it comes to run while the file dialog is open.
        GuiTest::onMessageThread ([] { restartApplication(); });
        GuiTest::settle();
        EXPECT_EQ (HostedTool::get().restarts, restartsBefore);
        ASSERT_EQ (&component(), &c) << "the window was rebuilt under the file dialog";

        pickInFileDialog (file);
        expectDialog ("Loading offline firmware",
                      "Your Ostrel II is currently on FW 4.5. This file is FW 4.6.\n\nAre you sure you want to load this firmware?",
                      Icon::InfoIcon, { "Upgrade to FW 4.6", "See Changelog", "Close" });
        press ("Loading offline firmware", "Close");
        EXPECT_EQ (device.firmwareCode(), code ("4.5"));
    }
}
