#pragma once
// The engine's memory of the firmware list offered for the connected model and of the one firmware
// file loaded for an update. The upgrader owns one store for its whole life; the file is held in
// memory only and never written to disk.
#include "engine/firmware/DeviceModel.h"
#include "engine/firmware/FirmwareListEntry.h"
#include "engine/store/FirmwareLoadResult.h"

#include <juce_core/juce_core.h>

#include <cstdint>
#include <functional>

namespace Brevalt
{
    // Sorted insertion into the list: newer versions first.
    struct NewestFirstComparator
    {
        static int compareElements (const FirmwareListEntry& a, const FirmwareListEntry& b) noexcept;
    };

    class FirmwareStore
    {
    public:
        //--- the firmware list (FirmwareStoreList.cpp) ----------------------------------------------
        // Asks the firmware service for the versions of a model. Returns an empty text on success,
        // else the user text of the failure. Blocks until the reply is read (5 s connection time-out).
        juce::String downloadList (const int& modelCode, bool includeBeta, bool includeAlpha);

        // Judges the body the service sent for that address: empty on success, else the user text.
        // Used by downloadList; given the bytes as they came, whatever they are.
        juce::String takeListReply (const juce::MemoryBlock& reply, const juce::String& address, const int& modelCode);

        // Parses the reply after its "FWLIST:" prefix into entries, newest first. False at the first
        // malformed token (the entries before it stay).
        bool parseList (const juce::String& listText);

        // The version texts of the list, newest first.
        juce::StringArray getAvailableVersions() const;

        // The version in the loaded file's header; the invalid version when no file is loaded.
        FirmwareVersion getFileVersion() const;

        //--- the loaded file (FirmwareValidation.cpp) ------------------------------------------------
        // Checks fileData against the expected entry (hash, then structure) and against `model`.
        // Fills pageCount and pageNumbers on success; empties the file on every failure.
        FirmwareLoadResult validateFirmware (const FirmwareListEntry& expected);

        // The pages from 4 up to the device's page bound that the loaded file does not program:
        // the programming sequence erases them. Ascending.
        juce::Array<std::uint32_t> getEmptyPages() const;

        //--- local files by name (FirmwareFileName.cpp) ----------------------------------------------
        // Checks a local firmware file by its name only: exists, not empty, ".fw", and a name of the
        // form <device>-<version>-<hash>. On true fills model (1 or 16) and version; else leaves both.
        bool inspectFirmwareFile (const juce::File& file, int& modelOut, FirmwareVersion& versionOut) const;

        //--- bringing a file in (FirmwareLoading.cpp) -------------------------------------------------
        // Downloads the firmware of a version of the list and validates it. progress, when set, gets
        // 0.01 ... 0.99 and 1.0 while a body of known length (at least 100 bytes) arrives.
        FirmwareLoadResult downloadFirmware (const juce::String& versionText, std::function<void (double)> progress);

        // Reads a firmware file from disk and validates it against its own name. Sets `model` to the
        // model the name gives.
        FirmwareLoadResult loadFirmwareFile (const juce::String& path);

        // A valid file is at most 128,004 bytes. A later file format may be larger and must still
        // reach the format check, so that the user hears to update this tool; beyond this bound a
        // download or a local file is refused as invalid without being read further, so that a
        // broken or hostile server cannot make the tool hold gigabytes.
        static constexpr std::size_t maxAcceptedFileSize = 1024 * 1024;

        //--- fields ------------------------------------------------------------------------------------
        juce::Array<FirmwareListEntry> entries;      // newest first
        juce::MemoryBlock fileData;                  // the loaded file; empty when none
        int currentPage = 0;                         // record being sent by verification/programming
        int pageCount = 0;                           // records in the loaded file
        int model = DeviceModels::none;              // the model the loaded file must be for
        juce::Array<std::uint32_t> pageNumbers;      // page numbers of the records, in file order

    private:
        FirmwareLoadResult refuse (FirmwareLoadResult result);
    };
}
