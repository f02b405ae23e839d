#include "engine/store/FirmwareStore.h"

#include "engine/store/Crc32.h"
#include "engine/store/FirmwareFileFormat.h"

#include <juce_cryptography/juce_cryptography.h>

#include <cstring>

namespace Brevalt
{
    namespace
    {
        namespace Format = FirmwareFileFormat;

        std::uint32_t word32At (const std::uint8_t* file, std::size_t offset) noexcept
        {
            return juce::ByteOrder::littleEndianInt (file + offset);
        }

        std::uint16_t word16At (const std::uint8_t* file, std::size_t offset) noexcept
        {
            return juce::ByteOrder::littleEndianShort (file + offset);
        }

        // A code a device would report as a firmware version; 0xFFFF is its "no valid firmware".
        bool isValidVersionCode (std::uint16_t code)
        {
            FirmwareVersion version;
            return version.setFromCode (code) && version.isValid();
        }

        // Devices whose firmware is newer than 4.0 have 48 pages, older ones 32.
        std::uint32_t pageBoundFor (const FirmwareVersion& version)
        {
            FirmwareVersion fourZero;
            fourZero.setFromCode (0x0200);
            return version.isNewerThan (fourZero) ? 48 : 32;
        }
    }

    FirmwareLoadResult FirmwareStore::refuse (FirmwareLoadResult result)
    {
        // Nothing of a refused file stays behind: no bytes, and no page count or page numbers that
        // a later pass could take for those of a file that is not there.
        fileData.reset();
        pageCount = 0;
        pageNumbers.clearQuick();
        return result;
    }

    FirmwareLoadResult FirmwareStore::validateFirmware (const FirmwareListEntry& expected)
    {
        const auto size = fileData.getSize();
        if (size < Format::headerSize)
            return refuse (FirmwareLoadResult::invalidContent);

        // The hash comes first: it is what ties the bytes to the release the service listed (or the
        // name the file was saved under), and nothing else of the file is trusted before it.
        if (juce::SHA256 (fileData).toHexString() != expected.sha256)
            return refuse (FirmwareLoadResult::invalidContent);

        const auto* file = static_cast<const std::uint8_t*> (fileData.getData());
        if (std::memcmp (file, Format::magic, sizeof (Format::magic)) != 0)
            return refuse (FirmwareLoadResult::invalidContent);

        if (word16At (file, Format::formatVersionOffset) != Format::supportedFormatVersion)
            return refuse (FirmwareLoadResult::newerFileFormat);

        // 64-bit arithmetic, so that no page count wraps round to a matching size. A file without
        // pages is refused: verification and programming need at least one record. A header
        // without a valid version is refused whatever was promised: written to a device, it would
        // leave a device that reports no valid firmware.
        const std::uint64_t records = word32At (file, Format::pageCountOffset);
        const auto versionCode = word16At (file, Format::versionOffset);
        if (records == 0
            || Format::fileSizeFor (records) != (std::uint64_t) size
            || ! isValidVersionCode (versionCode)
            || versionCode != expected.version.code
            || validModelOrNone (word16At (file, Format::modelOffset)) != model)
            return refuse (FirmwareLoadResult::invalidContent);

        // The size matched, so records <= size / 1032 and every record below lies inside the file.
        pageCount = (int) records;
        pageNumbers.clearQuick();
        pageNumbers.ensureStorageAllocated (pageCount);

        bool seen[Format::lastPage + 1] = {};
        for (std::size_t k = 0; k < records; ++k)
        {
            const auto page = word32At (file, Format::recordOffset (k)) & Format::pageNumberMask;
            if (page < Format::firstPage || page > Format::lastPage || seen[page])
                return refuse (FirmwareLoadResult::invalidContent);

            const auto crc = crc32Update (crc32InitialValue, file + Format::pageDataOffset (k), Format::pageDataSize);
            if (crc != word32At (file, Format::pageCrcOffset (k)))
                return refuse (FirmwareLoadResult::invalidContent);

            seen[page] = true;
            pageNumbers.add (page);
        }

        auto fileCrc = crc32Update (crc32InitialValue, file, Format::headerSize);
        for (std::size_t k = 0; k < records; ++k)
            fileCrc = crc32Update (fileCrc, file + Format::pageCrcOffset (k), 4);

        if (fileCrc != word32At (file, size - Format::fileCrcSize))
            return refuse (FirmwareLoadResult::invalidContent);

        return FirmwareLoadResult::ok;
    }

    juce::Array<std::uint32_t> FirmwareStore::getEmptyPages() const
    {
        const auto bound = pageBoundFor (getFileVersion());

        juce::Array<std::uint32_t> empty;
        for (auto page = Format::firstPage; page < bound; ++page)
            if (! pageNumbers.contains (page))
                empty.add (page);
        return empty;
    }
}
