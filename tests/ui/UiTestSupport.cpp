#include "tests/ui/UiTestSupport.h"

#include "tests/support/PopupMenuRules.h"

#include <cstdlib>

namespace UiTests
{
    using GuiTest::standInFolder;
    using GuiTest::writeProgram;

    //--- the browser ---------------------------------------------------------------------------------
    RecordingBrowser& browser()
    {
        static RecordingBrowser instance;
        return instance;
    }

    //--- the file dialog ---------------------------------------------------------------------------
    FileDialogStandIn::FileDialogStandIn()
        : folder (standInFolder ("file-dialog"))
    {
        // Records its name, working folder and arguments, one a line, then waits for the test's
        // answer: a path to print, or nothing, which cancels (as the real programs do: nothing
        // printed, exit code 1). A dialog nobody answers gives up after five minutes.
        const auto script = "#!/bin/sh\n"
                            "dir='" + folder.getFullPathName() + "'\n"
                            "record=\"$dir/launch-$(date +%s%N)-$$\"\n"
                            "{ basename \"$0\"; pwd -P; for argument in \"$@\"; do printf '%s\\n' \"$argument\"; done; } > \"$dir/writing-$$\"\n"
                            "mv \"$dir/writing-$$\" \"$record\"\n"
                            "answer=\"$dir/answer-$$\"\n"
                            "tries=0\n"
                            "while [ ! -e \"$answer\" ]; do\n"
                            "    tries=$((tries + 1)); [ $tries -gt 6000 ] && exit 1\n"
                            "    sleep 0.05\n"
                            "done\n"
                            "chosen=$(cat \"$answer\")\n"
                            "rm -f \"$answer\"\n"
                            "[ -n \"$chosen\" ] || exit 1\n"
                            "printf '%s\\n' \"$chosen\"\n";
        writeProgram (folder, "zenity", script);
        writeProgram (folder, "kdialog", script);
    }

    FileDialogStandIn::~FileDialogStandIn()
    {
        folder.deleteRecursively();
    }

    std::vector<FileDialogStandIn::Launch> FileDialogStandIn::launches() const
    {
        // The record names begin with the start time in nanoseconds: sorted by name, they are in
        // the order the dialogs started.
        auto records = folder.findChildFiles (juce::File::findFiles, false, "launch-*");
        std::sort (records.begin(), records.end(), [] (const juce::File& a, const juce::File& b) {
            return a.getFileName() < b.getFileName();
        });
        std::vector<Launch> found;
        for (const auto& record : records)
        {
            juce::StringArray lines;
            record.readLines (lines);
            if (lines.size() > 0 && lines[lines.size() - 1].isEmpty())
                lines.remove (lines.size() - 1);
            if (lines.size() < 2)
                continue;
            Launch launch { lines[0], juce::File (lines[1]), {}, record.getFileName().fromLastOccurrenceOf ("-", false, false) };
            for (int i = 2; i < lines.size(); ++i)
                launch.arguments.add (lines[i]);
            found.push_back (launch);
        }
        return found;
    }

    bool FileDialogStandIn::waitForLaunch (size_t count) const
    {
        return GuiTest::waitUntil ([&] { return launches().size() >= count; });
    }

    void FileDialogStandIn::choose (const juce::File& file)
    {
        const auto all = launches();
        ASSERT_FALSE (all.empty()) << "no file dialog was opened";
        choose (all.back(), file);
    }

    void FileDialogStandIn::choose (const Launch& open, const juce::File& file)
    {
        {
            std::lock_guard<std::mutex> guard (lock);
            ASSERT_TRUE (answered.insert (open.processId).second) << "the file dialog was answered already";
        }
        // Written aside and moved in, so that the dialog never reads half an answer.
        const auto answer = folder.getChildFile ("answer-" + open.processId);
        const auto draft = folder.getChildFile ("draft-" + open.processId);
        ASSERT_TRUE (draft.replaceWithText (file == juce::File() ? juce::String() : file.getFullPathName()));
        ASSERT_TRUE (draft.moveFileTo (answer));
    }

    FileDialogStandIn& fileDialogs()
    {
        static FileDialogStandIn instance;
        return instance;
    }

    //--- the fixture -------------------------------------------------------------------------------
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
            // The simulated device switches modes within milliseconds, but the tool sees its USB-MIDI
            // ports come back only once its message loop has refreshed the port lists: on a busy
            // machine that can take longer than 30 polls of 10 ms, and the update then fails to
            // reconnect. 30 polls of 100 ms leave it three seconds.
            HostedTool::get().component()->engine.getUpgrader().modeSwitchPollMs = 100;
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

    juce::Component* popupMenuWindow()
    {
        auto& desktop = juce::Desktop::getInstance();
        for (int i = 0; i < desktop.getNumComponents(); ++i)
            if (auto* c = desktop.getComponent (i); c->getName() == "menu" && c->isVisible())
                return c;
        return nullptr;
    }

    bool ShownMenu::isOpen() const
    {
        return GuiTest::onMessageThreadGet ([this] {
            auto* shown = window.getComponent();
            return shown != nullptr && shown->isVisible();
        });
    }

    ShownMenu menuOnScreen()
    {
        return GuiTest::onMessageThreadGet ([] {
            return ShownMenu { popupMenuWindow(), juce::Time::getMillisecondCounter() };
        });
    }

    void waitUntilMenuTakesChoices (const ShownMenu& menu)
    {
        GuiTest::PopupMenuRules::waitUntilMenuTakesReleases (menu.seenAt);
    }

    juce::Component::SafePointer<juce::Component> entryOf (const ShownMenu& menu)
    {
        return GuiTest::onMessageThreadGet ([&] {
            juce::Component::SafePointer<juce::Component> entry;
            if (auto* shown = menu.window.getComponent())
                for (auto* item : shown->getChildren())
                    if (auto* handler = item->getAccessibilityHandler(); handler != nullptr && handler->getRole() == juce::AccessibilityRole::menuItem)
                        entry = item;
            return entry;
        });
    }

    bool pointAtEntry (const ShownMenu& menu)
    {
        const auto entry = entryOf (menu);
        return GuiTest::onMessageThreadGet ([&] { return entry.getComponent() != nullptr; })
               && GuiTest::waitUntilEarlierEventsHandled (entry);
    }

    bool chooseMenuEntry (const ShownMenu& menu)
    {
        if (! pointAtEntry (menu))
            return ! menu.isOpen();
        waitUntilMenuTakesChoices (menu);
        return GuiTest::clickUntil (entryOf (menu), [&] { return ! menu.isOpen(); });
    }

    ProgrammingPause::ProgrammingPause (MainComponent& c) : component (&c)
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

    ProgrammingPause::~ProgrammingPause()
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

    bool ProgrammingPause::waitUntilPaused() const
    {
        return GuiTest::waitUntil ([this] { return state->paused.load(); }, 60000);
    }

    void ProgrammingPause::release()
    {
        state->resume.signal();
    }

    void UiTest::click (juce::Component& target, bool rightButton)
    {
        ASSERT_TRUE (GuiTest::click (target, rightButton ? 3 : 1)) << "the click never reached the tool";
    }

    void UiTest::openFileDialogFromMenu()
    {
        // The menu closes again by itself when it finds no window of the tool focused, which on a
        // bare X server (focus falls back to the root window when a focused window goes away) can
        // happen right after it opened. As a user would, right-click again until the entry has been
        // chosen: the window then detects the device and holds itself for the chooser.
        const auto before = fileDialogs().launches().size();
        const auto chooserOpen = [this] { return GuiTest::onMessageThreadGet ([this] { return component().chooserOpen; }); };
        for (int attempt = 0; attempt < 5 && ! chooserOpen(); ++attempt)
        {
            const auto menu = rightClickForMenu();
            const auto entries = GuiTest::onMessageThreadGet ([&]() -> std::optional<juce::StringArray> {
                auto* shown = menu.window.getComponent();
                if (shown == nullptr || ! shown->isVisible())
                    return std::nullopt;
                juce::StringArray texts;
                for (auto* item : shown->getChildren())
                    if (auto* handler = item->getAccessibilityHandler())
                        texts.add (handler->getTitle());
                return texts;
            });
            if (! entries)
                continue;   // none opened, or it closed by itself meanwhile
            EXPECT_EQ (*entries, juce::StringArray { RefreshButton::loadOfflineEntry });

            chooseMenuEntry (menu);
            // The entry's action comes through the message loop once the menu has closed.
            GuiTest::settle();
        }
        ASSERT_TRUE (chooserOpen()) << "\"Load offline firmware\" was never chosen";
        ASSERT_TRUE (fileDialogs().waitForLaunch (before + 1)) << "no file dialog";
    }

    ShownMenu UiTest::rightClickForMenu()
    {
        // The button opens its menu as it handles the release: once the tool has handled that, the
        // menu is there, unless it has closed again by itself (then the click is made again).
        ShownMenu menu;
        const bool opened = GuiTest::clickUntil (component().checkButton, [&] {
            menu = menuOnScreen();
            return menu.isOpen();
        }, 3);
        if (! opened || ! GuiTest::waitUntilOnScreen (menu.window))
            return {};
        return menu;
    }

    void UiTest::pickInFileDialog (const juce::File& file)
    {
        fileDialogs().choose (file);
        EXPECT_TRUE (GuiTest::waitUntil ([this] {
            return GuiTest::onMessageThreadGet ([this] { return ! component().chooserOpen; });
        })) << "the window stayed held after the file dialog closed";
    }

    juce::String dialogsOnScreen()
    {
        juce::StringArray shown;
        for (auto& d : GuiTest::visibleDialogs())
            shown.add (d.title + " (" + d.message.replace ("\n", " ") + ")");
        return shown.joinIntoString (" | ");
    }

    DialogView UiTest::expectDialog (const juce::String& title, const juce::String& message, Icon icon,
                                     juce::StringArray buttons)
    {
        const auto shown = GuiTest::waitForDialog (title);
        if (! shown)
        {
            ADD_FAILURE() << "no dialog \"" << title << "\"; shown: " << dialogsOnScreen();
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
        GuiTest::settle();
        return GuiTest::visibleDialogs();
    }

    juce::MemoryBlock UiTest::publish (int model, const juce::String& version)
    {
        auto file = Testing::FirmwareFileBuilder (model, version).withPages (4, 8).build();
        service.publish (model, version, file);
        return file;
    }

    bool UiTest::upgradeUntilPaused (ProgrammingPause& pause)
    {
        clickCheckForUpdates();
        if (! GuiTest::waitForDialog ("New firmware available").has_value())
            return false;
        press ("New firmware available", "Upgrade");
        return pause.waitUntilPaused();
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

    void UiTest::expectFlashHolds (const SimulatedDevice& device, const Testing::FirmwareFileBuilder& release)
    {
        std::set<std::uint32_t> releasePages;
        for (const auto& page : release.pages())
            releasePages.insert (page.pageWord & 0x7FFFFFFFu);
        std::set<std::uint32_t> flashPages;
        for (const auto& [number, words] : device.flashPages())
            flashPages.insert (number);
        EXPECT_EQ (flashPages, releasePages);
        EXPECT_EQ (device.firmwareCode(), Testing::versionCodeOf (release.versionText()));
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
