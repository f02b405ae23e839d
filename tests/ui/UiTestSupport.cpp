#include "tests/ui/UiTestSupport.h"

#include <cstdlib>

namespace UiTests
{
    //--- the browser ---------------------------------------------------------------------------------
    RecordingBrowser::RecordingBrowser()
    {
        folder = juce::File::getSpecialLocation (juce::File::tempDirectory)
                             .getChildFile ("brevalt-ui-browser-" + juce::String::toHexString (juce::Random::getSystemRandom().nextInt64()));
        folder.createDirectory();
        record = folder.getChildFile ("opened.txt");
        const auto script = folder.getChildFile ("xdg-open");
        script.replaceWithText ("#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + record.getFullPathName() + "'\n", false, false, "\n");
        script.setExecutePermission (true);
        const auto path = juce::SystemStats::getEnvironmentVariable ("PATH", "/usr/bin:/bin");
        ::setenv ("PATH", (folder.getFullPathName() + ":" + path).toRawUTF8(), 1);
    }

    RecordingBrowser::~RecordingBrowser()
    {
        folder.deleteRecursively();
    }

    juce::StringArray RecordingBrowser::openedLinks() const
    {
        juce::StringArray lines;
        record.readLines (lines);
        lines.removeEmptyStrings();
        return lines;
    }

    bool RecordingBrowser::waitForLink (const juce::String& link) const
    {
        return GuiTest::waitUntil ([&] { return openedLinks().contains (link); });
    }

    void RecordingBrowser::clear()
    {
        record.deleteFile();
    }

    //--- the file chooser --------------------------------------------------------------------------
    ChooserStandIn::ChooserStandIn()
        : installed ([this] (juce::FileChooser&, int launchFlags, FileChooserLaunch::ResultCallback onResult) {
              std::lock_guard<std::mutex> guard (lock);
              ++launchCount;
              flags = launchFlags;
              pending = std::move (onResult);
          })
    {
    }

    int ChooserStandIn::launches() const
    {
        std::lock_guard<std::mutex> guard (lock);
        return launchCount;
    }

    int ChooserStandIn::lastFlags() const
    {
        std::lock_guard<std::mutex> guard (lock);
        return flags;
    }

    bool ChooserStandIn::waitForLaunch (int count) const
    {
        return GuiTest::waitUntil ([&] { return launches() >= count; });
    }

    void ChooserStandIn::choose (const juce::File& file)
    {
        FileChooserLaunch::ResultCallback onResult;
        {
            std::lock_guard<std::mutex> guard (lock);
            onResult = std::exchange (pending, nullptr);
        }
        ASSERT_TRUE (onResult != nullptr) << "no file chooser is open";
        // The dialog answers on the message thread once it closes.
        GuiTest::onMessageThread ([&] { onResult (file); });
    }

    //--- the fixture -------------------------------------------------------------------------------
    RecordingBrowser& UiTest::browser()
    {
        static RecordingBrowser instance;
        return instance;
    }

    void UiTest::SetUp()
    {
        UpgraderTest::SetUp();
        ::setenv ("BREVALT_WEBSITE_URL", website.toRawUTF8(), 1);
        browser().clear();
        folder = folderHolder.getFile();
        folder.createDirectory();
    }

    void UiTest::TearDown()
    {
        // An update still running ends on its own; then every dialog left is closed as by Escape.
        EXPECT_TRUE (GuiTest::waitUntil ([] {
            for (auto& d : GuiTest::visibleDialogs())
                if (d.title == progressTitle)
                    return false;
            return true;
        }, 60000));
        GuiTest::onMessageThread ([] {
            auto& desktop = juce::Desktop::getInstance();
            for (int i = desktop.getNumComponents(); --i >= 0;)
                if (auto* w = dynamic_cast<juce::AlertWindow*> (desktop.getComponent (i)))
                    w->exitModalState (0);
            HostedTool::get().closeWindow();
        });
        GuiTest::waitUntil ([] { return GuiTest::visibleDialogs().empty(); });
        folder.deleteRecursively();
        UpgraderTest::TearDown();
    }

    MainComponent& UiTest::openWindow()
    {
        GuiTest::onMessageThread ([] {
            HostedTool::get().openWindow();
            // The simulated device switches modes within milliseconds.
            HostedTool::get().component()->engine.getUpgrader().modeSwitchPollMs = 10;
        });
        EXPECT_TRUE (GuiTest::waitUntil ([] {
            return GuiTest::onMessageThreadGet ([] {
                auto* c = HostedTool::get().component();
                return c != nullptr && c->isShowing() && c->getPeer() != nullptr;
            });
        }));
        return component();
    }

    MainComponent& UiTest::component()
    {
        auto* c = GuiTest::onMessageThreadGet ([] { return HostedTool::get().component(); });
        if (c == nullptr)
            throw std::runtime_error ("no main window");
        return *c;
    }

    namespace
    {
        juce::Component* popupMenuWindow()
        {
            auto& desktop = juce::Desktop::getInstance();
            for (int i = 0; i < desktop.getNumComponents(); ++i)
                if (auto* c = desktop.getComponent (i); c->getName() == "menu" && c->isVisible())
                    return c;
            return nullptr;
        }
    }

    void UiTest::click (juce::Component& target, bool rightButton)
    {
        ASSERT_TRUE (GuiTest::click (target, rightButton ? 3 : 1)) << "the click never reached the tool";
    }

    void UiTest::chooseLoadOfflineFirmware()
    {
        click (component().checkButton, true);
        juce::Component* menu = nullptr;
        ASSERT_TRUE (GuiTest::waitUntil ([&] {
            menu = GuiTest::onMessageThreadGet ([] { return popupMenuWindow(); });
            return menu != nullptr;
        })) << "no menu after a right click";

        const auto entries = GuiTest::onMessageThreadGet ([] {
            juce::StringArray texts;
            if (auto* w = popupMenuWindow())
                for (auto* item : w->getChildren())
                    if (auto* handler = item->getAccessibilityHandler())
                        texts.add (handler->getTitle());
            return texts;
        });
        EXPECT_EQ (entries, juce::StringArray { RefreshButton::loadOfflineEntry });

        // A menu ignores a release that comes right after it opened, and on a busy machine "right
        // after" can be long: the click on its one entry is repeated until the menu has taken it.
        EXPECT_TRUE (GuiTest::clickUntil (*menu, [] {
            return GuiTest::onMessageThreadGet ([] { return popupMenuWindow() == nullptr; });
        })) << "the menu entry was never chosen";
    }

    DialogView UiTest::expectDialog (const juce::String& title, const juce::String& message, Icon icon,
                                     juce::StringArray buttons)
    {
        const auto shown = GuiTest::waitForDialog (title);
        if (! shown)
        {
            juce::StringArray shownTitles;
            for (auto& d : GuiTest::visibleDialogs())
                shownTitles.add (d.title);
            ADD_FAILURE() << "no dialog \"" << title << "\"; shown: " << shownTitles.joinIntoString (" | ");
            return {};
        }
        EXPECT_EQ (shown->message, message) << title;
        EXPECT_EQ (shown->icon, icon) << title;
        EXPECT_EQ (shown->buttons, buttons) << title;
        return *shown;
    }

    void UiTest::press (const juce::String& title, const juce::String& button)
    {
        ASSERT_TRUE (GuiTest::pressDialogButton (title, button)) << title << " / " << button;
        EXPECT_TRUE (GuiTest::waitUntil ([&] {
            for (auto& d : GuiTest::visibleDialogs())
                if (d.title == title)
                    return false;
            return true;
        })) << title << " stayed open";
    }

    std::vector<DialogView> UiTest::settledDialogs()
    {
        for (int round = 0; round < 5; ++round)
        {
            GuiTest::onMessageThread ([] {});
            juce::Thread::sleep (20);
        }
        return GuiTest::visibleDialogs();
    }

    juce::MemoryBlock UiTest::publish (int model, const juce::String& version)
    {
        auto file = Testing::FirmwareFileBuilder (model, version).withPages (4, 8).build();
        service.publish (model, version, file);
        return file;
    }

    void UiTest::expectUpdateRuns()
    {
        ASSERT_TRUE (GuiTest::waitForDialog (progressTitle).has_value()) << "no progress window";
        EXPECT_TRUE (GuiTest::waitUntil ([] {
            for (auto& d : GuiTest::visibleDialogs())
                if (d.title == progressTitle)
                    return false;
            return true;
        }, 60000)) << "the update did not end";
    }

    void UiTest::expectUpdateStartsUnasked()
    {
        ASSERT_TRUE (GuiTest::waitForDialog (progressTitle).has_value()) << "no progress window";
        for (const auto& d : GuiTest::visibleDialogs())
            EXPECT_EQ (d.title, progressTitle);
        expectUpdateRuns();
    }

    juce::String UiTest::clipboardText()
    {
        // xclip asks this very process (JUCE owns the selection) for the text. On a bare X server a
        // selection request can go unanswered, which would leave xclip waiting for ever: each try is
        // bounded, and a failed one is repeated.
        for (int attempt = 0; attempt < 5; ++attempt)
        {
            juce::ChildProcess xclip;
            if (! xclip.start (juce::StringArray { "timeout", "3", "xclip", "-o", "-selection", "clipboard" }))
                return "(xclip did not start)";
            auto text = xclip.readAllProcessOutput();
            xclip.waitForProcessToFinish (5000);
            if (xclip.getExitCode() == 0)
                return text;
        }
        return "(the clipboard did not answer)";
    }
}
