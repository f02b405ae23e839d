#pragma once
#include <juce_core/juce_core.h>

// Pages on the maker's web site, opened in the user's default browser. Whether the browser came
// up is not reported: the user sees it or not.
namespace MakerPages
{
    inline constexpr const char* support = "support";
    inline constexpr const char* firmwareChangelog = "pages/ostrel-firmware-changelog";
    inline constexpr const char* bootloaderInstructions = "pages/upgrade-the-tactorel-bootloader";

    // Opens the maker's web site address followed by the page's path.
    void open (const char* path);

    // Opens any address in the default browser.
    void openInBrowser (const juce::String& address);
}
