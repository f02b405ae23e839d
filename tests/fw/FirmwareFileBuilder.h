#pragma once
// Writes *.fw firmware files for tests: valid ones from model, version, initialisation vector and
// pages, and each kind of damage the tool's validation must refuse. The layout is written here from
// the device's side, independently of the engine's reader, so that tests compare bytes.
#include <juce_core/juce_core.h>

#include <array>
#include <cstdint>
#include <vector>

namespace Brevalt::Testing
{
    // CRC-32/JAMCRC computed bit by bit, the plain way, as a reference for the engine's table.
    std::uint32_t referenceCrc32 (const void* data, std::size_t numBytes);

    juce::String sha256Of (const juce::MemoryBlock& bytes);

    struct FirmwarePage
    {
        std::uint32_t pageWord = 0;               // bits 0-30 page number, bit 31 a device flag
        std::array<std::uint8_t, 1024> data {};
    };

    class FirmwareFileBuilder
    {
    public:
        // versionText must be a canonical version ("4.1", "3.2-beta").
        FirmwareFileBuilder (int model, const juce::String& versionText);

        FirmwareFileBuilder& withIv (std::array<std::uint32_t, 4> iv);
        // Consecutive pages first..last with data derived from page and version.
        FirmwareFileBuilder& withPages (std::uint32_t first, std::uint32_t last);
        // One page word (flag bit included) with derived data, or with the given data.
        FirmwareFileBuilder& withPage (std::uint32_t pageWord);
        FirmwareFileBuilder& withPage (std::uint32_t pageWord, const std::array<std::uint8_t, 1024>& data);

        // Header fields as written, whatever the content (for damaged files).
        FirmwareFileBuilder& withFormatVersion (std::uint16_t formatVersion);
        FirmwareFileBuilder& withHeaderModel (std::uint16_t modelCode);
        FirmwareFileBuilder& withHeaderVersionCode (std::uint16_t versionCode);

        juce::MemoryBlock build() const;

        int model() const noexcept                            { return modelCode; }
        juce::String versionText() const                      { return version; }
        std::uint16_t versionCode() const noexcept            { return headerVersion; }
        const std::array<std::uint32_t, 4>& iv() const        { return initialisationVector; }
        const std::vector<FirmwarePage>& pages() const        { return pageRecords; }

        // "<device>-<version>-<sha256>.fw", the name the tool expects of a saved file.
        juce::String fileName() const;
        // Builds the file and writes it under fileName() into a folder.
        juce::File writeInto (const juce::File& folder) const;

    private:
        int modelCode;
        juce::String version;
        std::uint16_t formatVersion = 0x0100;
        std::uint16_t headerModel;
        std::uint16_t headerVersion;
        std::array<std::uint32_t, 4> initialisationVector { 0x03020100, 0x07060504, 0x0B0A0908, 0x0F0E0D0C };
        std::vector<FirmwarePage> pageRecords;
    };

    // The version code of a canonical version text, computed from the text's parts.
    std::uint16_t versionCodeOf (const juce::String& versionText);

    // "tactorel", "ostrel2" or "invalid".
    juce::String modelIdentifierOf (int model);

    // Each defect the validation must catch, applied to a valid file of at least two pages.
    enum class FirmwareDamage
    {
        shortFile,            // cut to 31 bytes
        headerOnly,           // cut to 35 bytes: a header without the file CRC
        wrongMagic,           // "Qxr Fw"
        extraByte,            // one byte appended
        missingByte,          // last byte cut
        pageCountTooHigh,     // page count one higher, file CRC recomputed
        pageNumberTooLow,     // record 0 becomes page 3, checksums recomputed
        pageNumberTooHigh,    // record 0 becomes page 128, checksums recomputed
        repeatedPage,         // record 1 takes record 0's page, checksums recomputed
        pageDataChanged,      // a byte of record 1's data, page CRC left as it was
        pageCrcChanged,       // record 0's page CRC, file CRC recomputed
        ivChanged,            // a byte of the initialisation vector, file CRC left as it was
        fileCrcChanged,       // the last byte
        otherModel,           // header model swapped (1 <-> 16), file CRC recomputed
        otherVersion,         // header version code + 1, file CRC recomputed
        zeroPages             // page count 0 and no records, file CRC recomputed
    };

    juce::MemoryBlock damaged (const juce::MemoryBlock& validFile, FirmwareDamage damage);
    juce::String nameOf (FirmwareDamage damage);
    const std::vector<FirmwareDamage>& allDamages();

    // Rewrites every page CRC whose record lies inside the bytes, then the file CRC, from the bytes
    // as they stand. Leaves files shorter than a header alone.
    void recomputeChecksums (juce::MemoryBlock& file);
}
