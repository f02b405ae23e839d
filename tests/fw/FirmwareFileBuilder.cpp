/*
 * Builds firmware update files byte by byte for tests, and damages valid ones in named ways. A
 * file is a 32-byte header (6-byte magic, format version, page count, header model, version code,
 * four IV words), then one 1032-byte record per page, then a 4-byte file CRC; all integers are
 * little-endian. build() lays records out in the order they were added and writes every checksum.
 * damaged() edits a built file, and for most damages recomputes the checksums so that the named
 * fault is the one a reader meets.
 */
#include "tests/fw/FirmwareFileBuilder.h"

#include <juce_cryptography/juce_cryptography.h>

#include <stdexcept>

namespace Brevalt::Testing
{
    namespace
    {
        constexpr std::size_t header = 32;
        // A record is a 4-byte page word, a 4-byte CRC of the data, then 1024 data bytes.
        constexpr std::size_t record = 1032;

        // Stores v low byte first; the block must already reach at + 1.
        void put16 (juce::MemoryBlock& b, std::size_t at, std::uint16_t v)
        {
            b[(int) at] = (char) (v & 0xFF);
            b[(int) at + 1] = (char) (v >> 8);
        }

        void put32 (juce::MemoryBlock& b, std::size_t at, std::uint32_t v)
        {
            for (int i = 0; i < 4; ++i)
                b[(int) at + i] = (char) ((v >> (8 * i)) & 0xFF);
        }

        // Reads byte 3 down to byte 0, so the byte at `at` ends lowest: bytes 01 02 00 00 give
        // 0x201.
        std::uint32_t get32 (const juce::MemoryBlock& b, std::size_t at)
        {
            std::uint32_t v = 0;
            for (int i = 3; i >= 0; --i)
                v = (v << 8) | (std::uint8_t) b[(int) at + i];
            return v;
        }

        const std::uint8_t* bytesOf (const juce::MemoryBlock& b) { return static_cast<const std::uint8_t*> (b.getData()); }

        // Recognisable, different for every page and version, and far from all-zero.
        std::array<std::uint8_t, 1024> derivedData (std::uint32_t pageWord, std::uint16_t versionCode)
        {
            std::array<std::uint8_t, 1024> data {};
            std::uint32_t x = 0x9E3779B9u ^ (pageWord * 0x85EBCA6Bu) ^ ((std::uint32_t) versionCode << 16);
            for (auto& byte : data)
            {
                x ^= x << 13;
                x ^= x >> 17;
                x ^= x << 5;
                byte = (std::uint8_t) x;
            }
            return data;
        }

        // Only the header and each record's 4-byte CRC field are covered; page words and data
        // reach the file CRC only through the data CRCs.
        void rewriteFileCrc (juce::MemoryBlock& file)
        {
            const auto size = file.getSize();
            // A file with no room for header and trailer is left as it is.
            if (size < header + 4)
                return;
            const auto count = get32 (file, 8);
            const auto present = (size - header - 4) / record;
            // Taking the smaller count keeps a raised header count from reading past the end.
            // Example: two pages in 2100 bytes give (2100 - 36) / 1032 = 2 records, so 32 + 2 * 4
            // = 40 bytes are covered.
            const auto records = std::min<std::size_t> (count, present);

            juce::MemoryBlock covered (bytesOf (file), header);
            for (std::size_t k = 0; k < records; ++k)
                covered.append (bytesOf (file) + header + record * k + 4, 4);
            put32 (file, size - 4, referenceCrc32 (covered.getData(), covered.getSize()));
        }
    }

    // Bit-at-a-time reflected CRC with polynomial 0xEDB88320, starting from all ones and returned
    // without a final inversion; empty input gives 0xFFFFFFFF.
    std::uint32_t referenceCrc32 (const void* data, std::size_t numBytes)
    {
        std::uint32_t crc = 0xFFFFFFFF;
        const auto* p = static_cast<const std::uint8_t*> (data);
        for (std::size_t i = 0; i < numBytes; ++i)
        {
            crc ^= p[i];
            for (int bit = 0; bit < 8; ++bit)
                crc = (crc & 1) != 0 ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
        }
        return crc;
    }

    // Hex digest of the whole file; it forms part of the file name.
    juce::String sha256Of (const juce::MemoryBlock& bytes)
    {
        return juce::SHA256 (bytes).toHexString();
    }

    // Stage takes bits 14-15, major bits 7-13, minor bits 0-6. Example: "3.1-beta" gives major 3,
    // minor 1 (from "1-beta"), stage 1, so 0x4000 | 3 << 7 | 1 = 0x4181; "4.5" gives 4 * 128 + 5 =
    // 0x0205. Nothing masks the fields, so major and minor stay apart only below 128.
    std::uint16_t versionCodeOf (const juce::String& versionText)
    {
        const auto major = versionText.upToFirstOccurrenceOf (".", false, false).getIntValue();
        const auto minor = versionText.fromFirstOccurrenceOf (".", false, false).getIntValue();
        const auto stage = versionText.endsWith ("-beta") ? 1 : versionText.endsWith ("-alpha") ? 2 : 0;
        return (std::uint16_t) (stage << 14 | major << 7 | minor);
    }

    // Only models 1 and 16 have names; every other model is named "invalid".
    juce::String modelIdentifierOf (int model)
    {
        return model == 1 ? "tactorel" : model == 16 ? "ostrel2" : "invalid";
    }

    // The header's model and version code start from the arguments but can be overridden on their
    // own, while file names keep using modelCode and the version text.
    FirmwareFileBuilder::FirmwareFileBuilder (int model, const juce::String& versionText)
        : modelCode (model), version (versionText),
          headerModel ((std::uint16_t) model), headerVersion (versionCodeOf (versionText))
    {
    }

    FirmwareFileBuilder& FirmwareFileBuilder::withIv (std::array<std::uint32_t, 4> newIv)
    {
        initialisationVector = newIv;
        return *this;
    }

    FirmwareFileBuilder& FirmwareFileBuilder::withPages (std::uint32_t first, std::uint32_t last)
    {
        // Inclusive: (4, 8) adds five pages; first above last adds none.
        for (auto page = first; page <= last; ++page)
            withPage (page);
        return *this;
    }

    FirmwareFileBuilder& FirmwareFileBuilder::withPage (std::uint32_t pageWord)
    {
        // The data depends on headerVersion at the time of the call, so withHeaderVersionCode must
        // come before the pages to change their data.
        return withPage (pageWord, derivedData (pageWord, headerVersion));
    }

    FirmwareFileBuilder& FirmwareFileBuilder::withPage (std::uint32_t pageWord, const std::array<std::uint8_t, 1024>& data)
    {
        // Records are neither sorted nor deduplicated: they are written in call order.
        pageRecords.push_back ({ pageWord, data });
        return *this;
    }

    FirmwareFileBuilder& FirmwareFileBuilder::withFormatVersion (std::uint16_t v)  { formatVersion = v; return *this; }
    FirmwareFileBuilder& FirmwareFileBuilder::withHeaderModel (std::uint16_t m)    { headerModel = m; return *this; }
    FirmwareFileBuilder& FirmwareFileBuilder::withHeaderVersionCode (std::uint16_t v) { headerVersion = v; return *this; }

    juce::MemoryBlock FirmwareFileBuilder::build() const
    {
        const auto n = pageRecords.size();
        // Zero-filled and sized exactly: header, n records, 4-byte trailer.
        juce::MemoryBlock file (header + record * n + 4, true);

        file.copyFrom ("Qxr FW", 0, 6);
        put16 (file, 6, formatVersion);
        put32 (file, 8, (std::uint32_t) n);
        put16 (file, 12, headerModel);
        put16 (file, 14, headerVersion);
        for (std::size_t i = 0; i < 4; ++i)
            put32 (file, 16 + 4 * i, initialisationVector[i]);

        for (std::size_t k = 0; k < n; ++k)
        {
            const auto at = header + record * k;
            put32 (file, at, pageRecords[k].pageWord);
            // The page CRC covers only the 1024 data bytes, not the page word.
            put32 (file, at + 4, referenceCrc32 (pageRecords[k].data.data(), 1024));
            file.copyFrom (pageRecords[k].data.data(), (int) (at + 8), 1024);
        }

        // Must come last: it reads the record CRC fields written above.
        rewriteFileCrc (file);
        return file;
    }

    juce::String FirmwareFileBuilder::fileName() const
    {
        // Builds the whole file to hash it; gives the same name writeInto uses.
        return modelIdentifierOf (modelCode) + "-" + version + "-" + sha256Of (build()) + ".fw";
    }

    juce::File FirmwareFileBuilder::writeInto (const juce::File& folder) const
    {
        const auto bytes = build();
        const auto file = folder.getChildFile (modelIdentifierOf (modelCode) + "-" + version + "-" + sha256Of (bytes) + ".fw");
        // replaceWithData overwrites an existing file; a failed write throws instead of returning
        // a file that is not there.
        if (! file.replaceWithData (bytes.getData(), bytes.getSize()))
            throw std::runtime_error ("cannot write " + file.getFullPathName().toStdString());
        return file;
    }

    // Refreshes every present record's data CRC and then the file CRC, so a file whose pages were
    // edited checks out again.
    void recomputeChecksums (juce::MemoryBlock& file)
    {
        const auto size = file.getSize();
        if (size < header + 4)
            return;
        const auto present = std::min<std::size_t> (get32 (file, 8), (size - header - 4) / record);
        for (std::size_t k = 0; k < present; ++k)
        {
            const auto at = header + record * k;
            put32 (file, at + 4, referenceCrc32 (bytesOf (file) + at + 8, 1024));
        }
        rewriteFileCrc (file);
    }

    juce::MemoryBlock damaged (const juce::MemoryBlock& validFile, FirmwareDamage damage)
    {
        // 32 + 2 * 1032 + 4 = 2100 bytes at least: several damages touch the second record.
        if (validFile.getSize() < header + 2 * record + 4)
            throw std::invalid_argument ("damaged() needs a valid file of at least two pages");

        auto file = validFile;
        const auto size = file.getSize();
        // XOR with 0x5A always changes the byte.
        const auto flip = [&file] (std::size_t at) { file[(int) at] = (char) (file[(int) at] ^ 0x5A); };

        switch (damage)
        {
            // 31 bytes is shorter than the header; 35 is the full header but one byte short of
            // header plus trailer.
            case FirmwareDamage::shortFile:        file.setSize (31); break;
            case FirmwareDamage::headerOnly:       file.setSize (35); break;
            case FirmwareDamage::wrongMagic:       file[5] = 'w'; break;
            // A zero byte appended with no checksum changed, so the size no longer fits the page
            // count.
            case FirmwareDamage::extraByte:        file.append ("\0", 1); break;
            case FirmwareDamage::missingByte:      file.setSize (size - 1); break;
            // The file CRC is rewritten, so only the count disagrees with the size.
            case FirmwareDamage::pageCountTooHigh: put32 (file, 8, get32 (file, 8) + 1); rewriteFileCrc (file); break;
            // Sets the first record's page word to 3, then 128 below; all checksums are refreshed.
            case FirmwareDamage::pageNumberTooLow: put32 (file, header, 3); recomputeChecksums (file); break;
            case FirmwareDamage::pageNumberTooHigh: put32 (file, header, 128); recomputeChecksums (file); break;
            // The second record takes the first record's page word.
            case FirmwareDamage::repeatedPage:     put32 (file, header + record, get32 (file, header)); recomputeChecksums (file); break;
            // Byte 500 of the second page's data; its data CRC is left stale.
            case FirmwareDamage::pageDataChanged:  flip (header + record + 8 + 500); break;
            // The file CRC is rewritten over the changed field, so only the first page's data
            // check fails.
            case FirmwareDamage::pageCrcChanged:   flip (header + 4); rewriteFileCrc (file); break;
            // Byte 23 lies in the second IV word; the file CRC, which covers the header, is not
            // rewritten.
            case FirmwareDamage::ivChanged:        flip (16 + 7); break;
            case FirmwareDamage::fileCrcChanged:   flip (size - 1); break;
            case FirmwareDamage::otherModel:
                // Reads only the model's low byte: 1 becomes 16, anything else becomes 1.
                put16 (file, 12, file[12] == 1 ? 16 : 1);
                rewriteFileCrc (file);
                break;
            case FirmwareDamage::otherVersion:
                // Reads the full little-endian version code and adds one; 0xFFFF wraps to 0.
                put16 (file, 14, (std::uint16_t) ((std::uint8_t) file[14] | (std::uint8_t) file[15] << 8) + 1);
                rewriteFileCrc (file);
                break;
            case FirmwareDamage::zeroPages:
                // Only the header and the trailer remain.
                file.setSize (header + 4);
                put32 (file, 8, 0);
                rewriteFileCrc (file);
                break;
        }
        return file;
    }

    juce::String nameOf (FirmwareDamage damage)
    {
        switch (damage)
        {
            case FirmwareDamage::shortFile:         return "shortFile";
            case FirmwareDamage::headerOnly:        return "headerOnly";
            case FirmwareDamage::wrongMagic:        return "wrongMagic";
            case FirmwareDamage::extraByte:         return "extraByte";
            case FirmwareDamage::missingByte:       return "missingByte";
            case FirmwareDamage::pageCountTooHigh:  return "pageCountTooHigh";
            case FirmwareDamage::pageNumberTooLow:  return "pageNumberTooLow";
            case FirmwareDamage::pageNumberTooHigh: return "pageNumberTooHigh";
            case FirmwareDamage::repeatedPage:      return "repeatedPage";
            case FirmwareDamage::pageDataChanged:   return "pageDataChanged";
            case FirmwareDamage::pageCrcChanged:    return "pageCrcChanged";
            case FirmwareDamage::ivChanged:         return "ivChanged";
            case FirmwareDamage::fileCrcChanged:    return "fileCrcChanged";
            case FirmwareDamage::otherModel:        return "otherModel";
            case FirmwareDamage::otherVersion:      return "otherVersion";
            case FirmwareDamage::zeroPages:         return "zeroPages";
        }
        // Reached only for values outside the enum.
        return "?";
    }

    const std::vector<FirmwareDamage>& allDamages()
    {
        // Built once; holds the same 16 damages as the switch in damaged(), in the same order.
        static const std::vector<FirmwareDamage> all {
            FirmwareDamage::shortFile, FirmwareDamage::headerOnly, FirmwareDamage::wrongMagic,
            FirmwareDamage::extraByte, FirmwareDamage::missingByte, FirmwareDamage::pageCountTooHigh,
            FirmwareDamage::pageNumberTooLow, FirmwareDamage::pageNumberTooHigh, FirmwareDamage::repeatedPage,
            FirmwareDamage::pageDataChanged, FirmwareDamage::pageCrcChanged, FirmwareDamage::ivChanged,
            FirmwareDamage::fileCrcChanged, FirmwareDamage::otherModel, FirmwareDamage::otherVersion,
            FirmwareDamage::zeroPages
        };
        return all;
    }
}
