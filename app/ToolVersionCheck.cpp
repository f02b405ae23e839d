/*
 * Checks at start-up whether a newer build of this tool exists. runToolVersionCheck calls
 * getNewerToolVersion, which fetches the service's reply over a blocking request and compares it
 * with compareVersionStrings; compareVersionStrings reads each dotted part through leadingInteger.
 * Only when the reply is strictly newer is a dialog queued, and its button index goes to
 * onNewToolVersionResult.
 */
#include "app/ToolVersionCheck.h"

#include "app/FirmwareUpdateApplication.h"
#include "app/MakerPages.h"
#include "engine/Settings.h"
#include "platform/MessageBoxes.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <limits>

namespace
{
    // The leading integer of a part as juce::String::getIntValue reads it (white space, one sign,
    // digits up to the first other character, 0 without digits), but saturating instead of running
    // into signed overflow on an absurdly long number from the service.
    long long leadingInteger (const juce::String& part)
    {
        auto p = part.getCharPointer().findEndOfWhitespace();
        const bool negative = *p == '-';
        if (negative)
            ++p;

        // Capping at one past int's maximum keeps value * 10 within long long. For example,
        // "99999999999" reads as 2147483648 instead of overflowing.
        constexpr long long limit = std::numeric_limits<int>::max();
        long long value = 0;
        // Reading stops at the first non-digit, so "3rc1" reads 3 and a trailing newline in the
        // reply's last part is ignored.
        for (auto c = *p; c >= '0' && c <= '9'; c = *++p)
            value = juce::jmin (limit + 1, value * 10 + (long long) (c - '0'));
        return negative ? -value : value;
    }
}

juce::String fetchLatestToolVersion()
{
    const juce::URL url (Brevalt::Settings::firmwareServiceBaseUrl() + "versionchecker.php?software=" + juce::String (1));
    auto stream = url.createInputStream (juce::URL::InputStreamOptions (juce::URL::ParameterHandling::inAddress)
                                             .withConnectionTimeoutMs (5000));
    // No stream means no connection within the 5 s timeout. The empty result then means no offer.
    if (stream == nullptr)
        return {};
    return stream->readEntireStreamAsString();
}

int compareVersionStrings (const juce::String& a, const juce::String& b)
{
    const auto partsA = juce::StringArray::fromTokens (a, ".", "");
    const auto partsB = juce::StringArray::fromTokens (b, ".", "");

    // Indexing past the end of a StringArray gives an empty string, which reads 0. So "1.2" and
    // "1.2.0" compare equal, while "1.2" against "1.10" gives -1 because 2 < 10.
    for (int i = 0; i < juce::jmax (partsA.size(), partsB.size()); ++i)
    {
        const auto x = leadingInteger (partsA[i]);
        const auto y = leadingInteger (partsB[i]);
        if (x < y) return -1;
        if (x > y) return 1;
    }
    return 0;
}

juce::String getNewerToolVersion (const juce::String& runningVersion)
{
    const auto latest = fetchLatestToolVersion();
    if (latest.isEmpty())
        return {};
    // Only a strictly older running version yields the reply. For example, "1.4.2" against "1.5"
    // gives -1 and offers "1.5"; equal, newer or all-zero replies give empty.
    return compareVersionStrings (runningVersion, latest) == -1 ? latest : juce::String();
}

void onNewToolVersionResult (int buttonIndex)
{
    if (buttonIndex == 0)
        MakerPages::open (MakerPages::support);
}

void runToolVersionCheck (const juce::String& runningVersion)
{
    const auto newer = getNewerToolVersion (runningVersion);
    if (newer.isEmpty())
        return;

    // A close request that came while the request held the tool wins over the offer.
    if (auto* app = FirmwareUpdateApplication::running(); app != nullptr && app->closeRequestHasComeIn())
        return;

    using namespace Brevalt;
    // The dialog is queued, so this returns at once. Its first button, "Download New Version",
    // arrives as index 0.
    MessageBoxes::showAsync (MessageBoxes::makeOptionsOkCancel (juce::MessageBoxIconType::InfoIcon,
                                                                "New version available",
                                                                "A new version of this tool is available: version " + newer,
                                                                "Download New Version",
                                                                "Close"),
                             onNewToolVersionResult);
}
