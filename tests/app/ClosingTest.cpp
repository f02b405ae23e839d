// Ends the real tool the ways a desktop and a terminal do while it is busy or idle: a termination
// signal during an update lets the update finish and then ends the tool with its result on the
// terminal, a signal with nothing running ends it at once, and a close request from the window
// (the window manager's, or a click on "Close") that comes while a check holds the tool ends it:
// during the detection (the check started with a click on the button or from its menu) with no
// rebuilt window and nothing more sent, during the list download with no offer shown and no update
// started, also after the window was moved meanwhile. Exit code 0 each time.
#include "engine/firmware/DeviceModel.h"
#include "tests/app/RunningTool.h"
#include "tests/service/FirmwareService.h"
#include "tests/service/HeldRequest.h"
#include "tests/support/PopupMenuRules.h"
#include "tests/support/XServer.h"

#include <gtest/gtest.h>
#include <juce_core/juce_core.h>

#include <signal.h>

#include <cstdint>
#include <functional>

using namespace RunningTool;
using Brevalt::Testing::FirmwareService;
using Brevalt::Testing::HeldListRequest;

namespace
{
    const int ostrel2 = (int) Brevalt::DeviceModels::ostrel2;

    // A folder of its own for one test, removed with what it holds.
    struct TemporaryFolder
    {
        TemporaryFolder() { folder.createDirectory(); }
        ~TemporaryFolder() { folder.deleteRecursively(); }
        const juce::File folder = juce::File::createTempFile ("folder");
    };

    // Chooses "Load offline firmware" in the menu of "Check for updates..." as a user does, so that
    // the framework takes the click (tests/support/PopupMenuRules.h): the window has the keyboard
    // focus and a right click on the button opens the menu; once the menu is older than the time in
    // which it takes no release, the pointer goes onto its one entry and moves there until the
    // screen shows the entry highlighted, and then the entry is clicked. True once `chosen` tells
    // that the entry's action runs. The menu closes itself when it finds no window of the tool
    // focused (on a bare X server at times right after it opened): the user then opens it again,
    // up to 5 times.
    bool chooseLoadOfflineFirmware (const ShownWindow& window, const std::function<bool()>& chosen)
    {
        for (int attempt = 0; attempt < 5 && ! chosen(); ++attempt)
        {
            EXPECT_TRUE (GuiTest::XServer::focusWindow (window.id)) << "the window did not take the focus";
            MappedWindows mapped;
            if (! GuiTest::XServer::pointerClick (checkButtonCentre (window), 3))
                return false;

            // The first window mapped after the right click is the menu.
            WindowId menu = 0;
            if (! waitFor ([&] {
                    const auto windows = mapped.sinceStart();
                    menu = windows.empty() ? 0 : windows.front();
                    return menu != 0;
                }, 30000))
                continue;
            const auto seenAt = juce::Time::getMillisecondCounter();

            const auto area = viewableArea (menu);
            if (! area)
                continue;   // it closed by itself
            const auto entry = area->getCentre();
            if (! GuiTest::XServer::movePointer (entry + juce::Point<int> (-4, -2)) || ! GuiTest::XServer::movePointer (entry))
                return false;
            const auto closed = [&] { return ! GuiTest::XServer::isViewable (menu); };
            if (! waitFor ([&] { return showsHighlightedMenuEntry (*area) || closed(); }))
            {
                ADD_FAILURE() << "the menu never showed its entry highlighted under the pointer";
                return false;
            }
            if (closed())
                continue;

            GuiTest::PopupMenuRules::waitUntilMenuTakesReleases (seenAt);
            if (! GuiTest::XServer::pointerClick (entry))
                return false;
            if (waitFor (chosen, 30000))
                return true;
            if (! closed())
            {
                ADD_FAILURE() << "the menu is still shown and took no click on its entry";
                return false;
            }
        }
        return chosen();
    }

    // A way the user asks the tool to close while its window is held: sent to the server, which
    // puts it in the tool's X connection before the tool can read it.
    struct CloseWay
    {
        const char* name;
        std::function<bool (const ShownWindow&)> send;
    };

    const CloseWay titleBarClose { "the title bar's close", [] (const ShownWindow& w) {
        return GuiTest::XServer::sendCloseRequest (w.id);
    } };
    const CloseWay closeButtonClick { "a click on \"Close\"", [] (const ShownWindow& w) {
        return GuiTest::XServer::pointerClick (closeButtonCentre (w));
    } };

    // Starts a check as the user does, then returns once its detection holds the tool (`held`
    // tells); false when it never did.
    using StartCheck = std::function<bool (const ShownWindow& window, const std::function<bool()>& held)>;

    // The close request comes while the check's detection waits for the device, so before the
    // rebuild that the failed detection asks for: the tool ends with exit code 0, shows no window
    // after the request and sends nothing more.
    void expectCloseRequestDuringTheDetectionToEndTheToolWithoutRebuild (const StartCheck& startCheck, const CloseWay& close)
    {
        SCOPED_TRACE (close.name);
        expectNoToolWindow();

        // Firmware without the USB vendor interface is reached over USB-MIDI. Still busy, it leaves
        // the first detection's two identity queries unanswered, so that the window asks to be
        // rebuilt; from then on it answers that it holds no valid firmware, which the rebuilt
        // window's own check would install at once. The first query holds the tool's message thread
        // in the detection until the test lets it go. The device lives in the tool's process, put
        // there by the simulator library, which writes what the device was sent when the tool ends.
        FirmwareService service;
        publishRelease (service);
        juce::TemporaryFile trace;
        TemporaryFolder hold;
        const auto held = hold.folder.getChildFile ("held");
        Tool tool ({}, withOstrelAndService ("version=65535;usb=bootloader;unanswered-queries=2;hold-first-query="
                                                 + hold.folder.getFullPathName(),
                                             trace.getFile(), service));
        ASSERT_TRUE (tool.started);
        const auto window = waitForDrawnMainWindow();
        ASSERT_TRUE (window.has_value());

        ASSERT_TRUE (startCheck (*window, [&] { return held.exists(); })) << "the check's detection never reached the device";

        // The request is in the tool's X connection before its message thread goes on.
        MappedWindows shown;
        ASSERT_TRUE (close.send (*window));
        ASSERT_TRUE (hold.folder.getChildFile ("go").create());
        EXPECT_EQ (tool.exitCode (window->id), 0) << tool.standardErrorReport();
        EXPECT_TRUE (shown.sinceStart().empty()) << "a window was shown after the close request (the window was rebuilt)";

        // Nothing after the close request: no rebuilt window with its check, so the device heard
        // only the first detection's two queries and the service no list request.
        const auto sent = readTrace (trace.getFile());
        ASSERT_TRUE (sent.containsKey ("identity-queries")) << "the device's record was not written";
        EXPECT_EQ (sent["identity-queries"], "2") << "a detection ran after the close request";
        EXPECT_EQ (sent["enter-bootloader"], "0") << "an update started after the close request";
        EXPECT_EQ (sent["usb-commands"], "0");
        for (const auto& request : service.requests())
            EXPECT_NE (request.query, "deviceid=16") << "the firmware list was asked for after the close request";
    }
}

TEST (ClosingTheTool, TerminationSignalDuringAnUpdateLetsItFinishThenEndsTheTool)
{
    for (const auto& termination : { sigint, sigterm })
    {
        SCOPED_TRACE (termination.name);
        expectNoToolWindow();

        FirmwareService service;
        const auto release = publishRelease (service);

        // A device without valid firmware, which "Check for updates..." updates to the newest
        // release at once. The signal comes as the device gets the update's second page, before it
        // has taken it, as a user's Ctrl+C (or a kill) in the middle of the writing.
        juce::TemporaryFile trace;
        Tool tool ({}, withOstrelAndService ("version=65535;mode=bootloader;signal-at-programmed-page=2;signal="
                                                 + juce::String (termination.simulatorName),
                                             trace.getFile(), service));
        ASSERT_TRUE (tool.started);
        const auto window = waitForDrawnMainWindow();
        ASSERT_TRUE (window.has_value());
        ASSERT_TRUE (GuiTest::XServer::pointerClick (checkButtonCentre (*window)));

        // No further input: the update runs to its end, then the tool ends by itself.
        EXPECT_EQ (tool.exitCode(), 0) << tool.standardErrorReport();

        expectUpdateRanToItsEnd (tool, trace.getFile(), release, termination.name);
    }
}

TEST (ClosingTheTool, TerminationSignalWithNoUpdateRunningEndsTheTool)
{
    for (const auto& termination : { sigint, sigterm, sighup })
    {
        SCOPED_TRACE (termination.name);
        expectNoToolWindow();
        Tool tool;
        ASSERT_TRUE (tool.started);
        const auto window = waitForDrawnMainWindow();
        ASSERT_TRUE (window.has_value());

        MappedWindows shown;
        ASSERT_TRUE (tool.sendSignal (termination.number));
        EXPECT_EQ (tool.exitCode(), 0) << tool.standardErrorReport();
        EXPECT_TRUE (shown.sinceStart().empty()) << "a window was shown after the signal";
    }
}

TEST (ClosingTheTool, CloseRequestWhileARebuildIsPendingEndsTheToolWithoutRebuildOrFurtherTraffic)
{
    for (const auto& close : { titleBarClose, closeButtonClick })
        expectCloseRequestDuringTheDetectionToEndTheToolWithoutRebuild (
            [] (const ShownWindow& window, const std::function<bool()>& held) {
                return GuiTest::XServer::pointerClick (checkButtonCentre (window)) && waitFor (held);
            },
            close);
}

TEST (ClosingTheTool, CloseRequestDuringACheckStartedFromTheMenuEndsTheToolWithoutRebuild)
{
    for (const auto& close : { titleBarClose, closeButtonClick })
        expectCloseRequestDuringTheDetectionToEndTheToolWithoutRebuild (chooseLoadOfflineFirmware, close);
}

// The close request comes while the check downloads the firmware list, which the service holds:
// for a device without valid firmware the update would then start without a question, for one on
// an older version the offer would open. The tool ends with exit code 0 instead, shows no window
// after the request, and writes nothing to the device.
TEST (ClosingTheTool, CloseRequestWhileTheListDownloadsEndsTheToolBeforeAnOfferOrAnUpdate)
{
    struct Device
    {
        const char* what;
        std::uint16_t firmwareCode;
        const char* mode;
    };
    const Device devices[] = {
        { "no valid firmware, updated without a question", 65535, "bootloader" },
        { "on 4.5, offered 4.6", Brevalt::Testing::versionCodeOf ("4.5"), "normal" },
    };

    for (const auto& device : devices)
        for (const auto& close : { titleBarClose, closeButtonClick })
        {
            SCOPED_TRACE (juce::String (device.what) + " / " + close.name);
            expectNoToolWindow();

            FirmwareService service;
            publishRelease (service);
            juce::TemporaryFile trace;
            Tool tool ({}, withOstrelAndService ("version=" + juce::String (device.firmwareCode) + ";mode=" + device.mode,
                                                 trace.getFile(), service));
            ASSERT_TRUE (tool.started);
            const auto window = waitForDrawnMainWindow();
            ASSERT_TRUE (window.has_value());

            MappedWindows shown;
            {
                HeldListRequest held (service, ostrel2);
                ASSERT_TRUE (GuiTest::XServer::pointerClick (checkButtonCentre (*window)));
                ASSERT_TRUE (waitUntilAsked (held)) << "the list was never asked for";
                // In the tool's X connection before the download ends.
                ASSERT_TRUE (close.send (*window));
            }
            EXPECT_EQ (tool.exitCode (window->id), 0) << tool.standardErrorReport();
            EXPECT_TRUE (shown.sinceStart().empty()) << "a window was shown after the close request";

            const auto sent = readTrace (trace.getFile());
            ASSERT_TRUE (sent.containsKey ("firmware-code")) << "the device's record was not written";
            EXPECT_EQ (sent["firmware-code"], juce::String (device.firmwareCode)) << "the device's firmware changed";
            EXPECT_EQ (sent["erased-pages"], "0") << "the device's flash was erased";
            EXPECT_EQ (sent["programmed-pages"], "0") << "the device's flash was programmed";
            EXPECT_EQ (sent["enter-bootloader"], "0") << "the device was switched into its bootloader";
            for (const auto& request : service.requests())
                EXPECT_NE (request.path, FirmwareService::firmwarePath (ostrel2, "4.6")) << "the release was downloaded";
        }
}

// The main window is moved while the check holds the tool (the service holds the firmware list),
// as a user drags it by its title bar: the move waits in the tool's X connection with the click
// that follows. A click on "Close" where it is now ends the tool before the update that would
// start without a question; a click on "Check for updates...", which the move brought to where
// "Close" was, ends nothing: the offer opens once the list has come.
TEST (ClosingTheTool, CloseIsFoundWhereItIsInAWindowMovedWhileTheToolIsHeld)
{
    struct Case
    {
        const char* what;
        juce::Point<int> move;
        bool clickWhereCloseIsNow;   // else where it was before the move
        std::uint16_t firmwareCode;
        const char* mode;
    };
    const Case cases[] = {
        { "\"Close\" where it is after the move", { 140, 90 }, true, 65535, "bootloader" },
        { "\"Check for updates...\" where \"Close\" was before the move", { 0, 70 }, false,
          Brevalt::Testing::versionCodeOf ("4.5"), "normal" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        expectNoToolWindow();

        FirmwareService service;
        publishRelease (service);
        juce::TemporaryFile trace;
        Tool tool ({}, withOstrelAndService ("version=" + juce::String (c.firmwareCode) + ";mode=" + c.mode, trace.getFile(), service));
        ASSERT_TRUE (tool.started);
        const auto window = waitForDrawnMainWindow();
        ASSERT_TRUE (window.has_value());

        auto moved = *window;
        moved.x += c.move.x;
        moved.y += c.move.y;
        const auto clickAt = c.clickWhereCloseIsNow ? closeButtonCentre (moved) : closeButtonCentre (*window);
        if (! c.clickWhereCloseIsNow)
            ASSERT_EQ (clickAt, checkButtonCentre (moved)) << "the move does not bring the check button there";

        MappedWindows shown;
        {
            HeldListRequest held (service, ostrel2);
            ASSERT_TRUE (GuiTest::XServer::pointerClick (checkButtonCentre (*window)));
            ASSERT_TRUE (waitUntilAsked (held)) << "the list was never asked for; " << shownWindowTitles();
            ASSERT_TRUE (GuiTest::XServer::moveWindow (window->id, { moved.x, moved.y }));
            ASSERT_TRUE (waitFor ([&] {
                const auto area = viewableArea (window->id);
                return area && area->getPosition() == juce::Point<int> (moved.x, moved.y);
            })) << "the window was not moved";
            ASSERT_TRUE (GuiTest::XServer::pointerClick (clickAt));
        }

        if (c.clickWhereCloseIsNow)
        {
            EXPECT_EQ (tool.exitCode (window->id), 0) << tool.standardErrorReport();
            EXPECT_TRUE (shown.sinceStart().empty()) << "a window was shown after the click on \"Close\"";
            const auto sent = readTrace (trace.getFile());
            ASSERT_TRUE (sent.containsKey ("firmware-code")) << "the device's record was not written";
            EXPECT_EQ (sent["erased-pages"], "0") << "the device's flash was erased";
        }
        else
        {
            EXPECT_TRUE (waitForWindow ("New firmware available").has_value()) << "the offer did not open";
            ASSERT_TRUE (tool.isRunning()) << "the click on the check button ended the tool";
            EXPECT_EQ (tool.closeAndWait (window->id), 0) << tool.standardErrorReport();
        }
    }
}
