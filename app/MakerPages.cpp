/*
 * Opens a page of the maker's web site, the settings' base address plus a path, in the default
 * browser.
 */
#include "app/MakerPages.h"

#include "engine/Settings.h"

namespace MakerPages
{
    void open (const char* path)
    {
        openInBrowser (Brevalt::Settings::makerWebSiteBaseUrl() + path);
    }

    void openInBrowser (const juce::String& address)
    {
        juce::URL (address).launchInDefaultBrowser();
    }
}
