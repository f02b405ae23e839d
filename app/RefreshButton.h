#pragma once
#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

// "Check for updates...": a plain click runs the update check, a right click offers the one menu
// entry "Load offline firmware".
class RefreshButton : public juce::TextButton
{
public:
    static constexpr const char* loadOfflineEntry = "Load offline firmware";

    explicit RefreshButton (const juce::String& name);
    ~RefreshButton() override;

    // Run by a click that is not a right-button click; empty: nothing happens.
    std::function<void()> onLeftClick;
    // Run by the menu entry; empty: a right click shows no menu.
    std::function<void()> onLoadOffline;

protected:
    void clicked (const juce::ModifierKeys& modifiers) override;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (RefreshButton)
};
