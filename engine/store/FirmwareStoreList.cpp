/*
 * Fetches and parses the firmware list for a model, and reads the loaded file's version.
 * downloadList resets the model and the entries, builds the query address, and reads at most one
 * byte past the size bound. takeListReply then checks size, UTF-8, the byte order mark and the
 * "FWLIST:" prefix before parseList splits the rest on ";" into entries kept newest first.
 * getAvailableVersions and getFileVersion only read what those steps left.
 */
#include "engine/store/FirmwareStore.h"

#include "engine/Settings.h"
#include "engine/store/FirmwareFileFormat.h"
#include "engine/store/ServiceRequest.h"
#include "engine/store/UntrustedText.h"

namespace Brevalt
{
    namespace
    {
        const juce::String listPrefix { "FWLIST:" };

        // A real list is a few hundred bytes; a reply far beyond that is not a list, and reading it
        // whole would only cost memory (and sorted insertion time).
        constexpr std::size_t maxListReplySize = 1024 * 1024;
    }

    int NewestFirstComparator::compareElements (const FirmwareListEntry& a, const FirmwareListEntry& b) noexcept
    {
        // A negative result places a before b, so the newer version comes first in addSorted.
        if (a.version.isNewerThan (b.version))
            return -1;
        if (b.version.isNewerThan (a.version))
            return 1;
        return 0;
    }

    juce::String FirmwareStore::downloadList (const int& modelCode, bool includeBeta, bool includeAlpha)
    {
        // The model is replaced before any network step, so it holds what validModelOrNone gives
        // for modelCode even when the download then fails.
        model = validModelOrNone (modelCode);
        entries.clearQuick();
        entries.minimiseStorageOverheads();

        // For model 16 with both flags set, the address becomes the base followed by
        // "?deviceid=16&beta=1&alpha=1".
        auto address = Settings::firmwareServiceBaseUrl() + "?deviceid=" + juce::String (modelCode);
        if (includeBeta)
            address << "&beta=1";
        if (includeAlpha)
            address << "&alpha=1";

        juce::MemoryBlock reply;
        {
            const auto stream = ServiceRequest::openGet (address);
            if (stream == nullptr)
                return "Unable to download list from " + address + " - please check your internet connection";

            // Reading one byte past the bound lets takeListReply tell an oversized reply by its
            // size, instead of parsing a truncated body as if it were a whole list.
            ServiceRequest::readAtMost (*stream, reply, maxListReplySize + 1);
        }
        return takeListReply (reply, address, modelCode);
    }

    juce::String FirmwareStore::takeListReply (const juce::MemoryBlock& reply, const juce::String& address, const int& modelCode)
    {
        const auto invalid = "The list downloaded from " + address + " was invalid - please try again and contact support";
        if (reply.isEmpty())
            return "The list downloaded from " + address + " was empty - please check your internet connection";
        // Empty is checked first so it gets its own sentence; size comes next, so the UTF-8 scan
        // never runs over more than the bound.
        if (reply.getSize() > maxListReplySize || ! UntrustedText::isWellFormedUtf8 (reply.getData(), reply.getSize()))
            return invalid;

        // Well-formed UTF-8 by now; a leading byte order mark is dropped. (JUCE's createStringFromData
        // reads one byte past a reply that is nothing but the mark.)
        auto* bytes = static_cast<const char*> (reply.getData());
        auto size = reply.getSize();
        // The mark is the three bytes EF BB BF; dropping them lets the prefix test below start at
        // the first real character.
        if (size >= 3 && juce::CharPointer_UTF8::isByteOrderMark (bytes))
        {
            bytes += 3;
            size -= 3;
        }
        const auto text = juce::String::fromUTF8 (bytes, (int) size);
        if (! text.startsWith (listPrefix))
            return invalid;
        // parseList empties the entries first; on false the entries parsed before the bad token
        // remain, but the caller still gets the invalid text.
        if (! parseList (text.substring (listPrefix.length())))
            return invalid;
        // A reply of just "FWLIST:" with nothing after it arrives here with no entries.
        if (entries.isEmpty())
            return "There seems to be no firmware available for your device " + getModelName (modelCode) + " - please contact support";

        return {};
    }

    bool FirmwareStore::parseList (const juce::String& listText)
    {
        entries.clearQuick();
        entries.minimiseStorageOverheads();

        NewestFirstComparator newestFirst;
        // The empty quote-character string means no quoting, so every ";" splits a token.
        for (const auto& token : juce::StringArray::fromTokens (listText, ";", ""))
        {
            FirmwareListEntry entry;
            // In the list, version and hash are separated by ":", whereas a file name uses "-".
            if (! entry.parseVersionAndHash (token, ":"))
                return false;
            entries.addSorted (newestFirst, entry);
        }
        return true;
    }

    juce::StringArray FirmwareStore::getAvailableVersions() const
    {
        juce::StringArray texts;
        for (const auto& entry : entries)
            texts.add (entry.version.text);
        return texts;
    }

    FirmwareVersion FirmwareStore::getFileVersion() const
    {
        FirmwareVersion version;
        // The version sits at bytes 14 and 15, so a file shorter than 16 bytes, or no file at all,
        // leaves the default version.
        if (fileData.getSize() >= FirmwareFileFormat::versionOffset + 2)
        {
            const auto* bytes = static_cast<const std::uint8_t*> (fileData.getData());
            // The code is read as little-endian whatever the host's byte order.
            version.setFromCode (juce::ByteOrder::littleEndianShort (bytes + FirmwareFileFormat::versionOffset));
        }
        return version;
    }
}
