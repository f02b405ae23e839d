// Starts the real tool and checks its window from the desktop's side: title on both start paths,
// client size, single instance, and the idle window's ways of closing ending with exit code 0
// (closing it while it is busy: ClosingTest.cpp).
#include "tests/app/RunningTool.h"
#include "tests/support/XServer.h"

#include <gtest/gtest.h>
#include <juce_core/juce_core.h>

using namespace RunningTool;

TEST (ApplicationWindow, NormalStartShowsTitledFixedSizeWindowAndTitleBarCloseEndsWithZero)
{
    expectNoToolWindow();
    Tool tool;
    ASSERT_TRUE (tool.started);

    const auto window = waitForWindow (normalTitle);
    ASSERT_TRUE (window.has_value()) << "no window titled " << normalTitle;
    EXPECT_EQ (window->width, 400);
    EXPECT_EQ (window->height, 190);
    EXPECT_EQ (shownWindows().size(), 1u);

    EXPECT_EQ (tool.closeAndWait (window->id), 0);
    EXPECT_TRUE (shownWindows().empty());
}

TEST (ApplicationWindow, SecondInstanceEndsWithZeroWithoutWindowWhileFirstKeepsRunning)
{
    expectNoToolWindow();
    Tool first;
    const auto window = waitForWindow (normalTitle);
    ASSERT_TRUE (window.has_value());

    Tool second;
    ASSERT_TRUE (second.started);
    EXPECT_EQ (second.exitCode(), 0);

    EXPECT_TRUE (first.isRunning());
    const auto windows = shownWindows();
    ASSERT_EQ (windows.size(), 1u);
    EXPECT_EQ (windows[0].id, window->id);

    EXPECT_EQ (first.closeAndWait (window->id), 0);
}

TEST (ApplicationWindow, CloseButtonEndsWithZero)
{
    expectNoToolWindow();
    Tool tool;
    const auto window = waitForDrawnMainWindow();
    ASSERT_TRUE (window.has_value());

    // One click on "Close" ends the tool.
    EXPECT_TRUE (GuiTest::XServer::pointerClick (closeButtonCentre (*window)));
    EXPECT_EQ (tool.exitCode (window->id), 0);
}

TEST (ApplicationWindow, StartPathDependsOnTheExactRestartCommand)
{
    struct Case { const char* commandLine; juce::String title; };
    const Case cases[] = {
        { "internal-restart-command", restartTitle },
        { "Internal-Restart-Command", normalTitle },
        { "internal-restart-command2", normalTitle },
    };
    for (const auto& c : cases)
    {
        expectNoToolWindow();
        Tool tool ({ c.commandLine });
        const auto window = waitForWindow (c.title);
        ASSERT_TRUE (window.has_value()) << c.commandLine << ": no window titled " << c.title;
        EXPECT_EQ (window->width, 400);
        EXPECT_EQ (window->height, 190);
        EXPECT_EQ (tool.closeAndWait (window->id), 0) << c.commandLine;
    }
}
