/*
 * Parses a firmware-list line or a file name into a version and a SHA-256 hash.
 */
#include "engine/firmware/FirmwareListEntry.h"

namespace Brevalt
{
    bool FirmwareListEntry::parseVersionAndHash (const juce::String& text, const juce::String& separator)
    {
        // Without a separator, the whole text is tried as both parts. That cannot pass, since a
        // valid hash holds no dot and a version needs one.
        const auto at = text.lastIndexOf (separator);
        const auto versionText = at < 0 ? text : text.substring (0, at);
        const auto hashText = at < 0 ? text : text.substring (at + separator.length());

        sha256 = hashText.trim().toLowerCase();
        if (sha256.length() != 64 || ! sha256.containsOnly ("0123456789abcdef"))
            return false;

        return version.setFromText (versionText);
    }
}
