#include "app/RefreshButton.h"

RefreshButton::RefreshButton (const juce::String& name)
    : juce::TextButton (name)
{
}

RefreshButton::~RefreshButton()
{
    onLoadOffline = nullptr;
    onLeftClick = nullptr;
}

void RefreshButton::clicked (const juce::ModifierKeys& modifiers)
{
    if (! modifiers.isRightButtonDown())
    {
        if (onLeftClick)
            onLeftClick();
        return;
    }

    if (! onLoadOffline)
        return;

    juce::PopupMenu menu;
    // The entry keeps its own copy of the action, so a menu still open when the button goes
    // away does not call into a destroyed button.
    menu.addItem (loadOfflineEntry, true, false, onLoadOffline);
    menu.showMenuAsync (juce::PopupMenu::Options().withTargetComponent (this));
}
