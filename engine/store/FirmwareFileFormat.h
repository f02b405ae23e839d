#pragma once
// Byte layout of a *.fw firmware file. All fields are little-endian.
//
//   0   6     magic "Qxr FW" (no NUL)
//   6   2     format version, 0x0100
//   8   4     page count N
//   12  2     model code
//   14  2     firmware version code
//   16  16    AES initialisation vector, four words
//   32 + 1032 k   page record k: page word (bits 0-30 page number, bit 31 a flag the device
//                 interprets), page CRC, 1024 bytes of page data
//   32 + 1032 N   file CRC: CRC-32/JAMCRC of the 32 header bytes followed by the N page CRCs
//
// The page data is encrypted for the device; this tool never looks inside it.
#include <cstddef>
#include <cstdint>

namespace Brevalt::FirmwareFileFormat
{
    inline constexpr char magic[6] = { 'Q', 'x', 'r', ' ', 'F', 'W' };
    inline constexpr std::uint16_t supportedFormatVersion = 0x0100;

    inline constexpr std::size_t formatVersionOffset = 6;
    inline constexpr std::size_t pageCountOffset = 8;
    inline constexpr std::size_t modelOffset = 12;
    inline constexpr std::size_t versionOffset = 14;
    inline constexpr std::size_t ivOffset = 16;
    inline constexpr std::size_t ivWords = 4;
    inline constexpr std::size_t headerSize = 32;

    inline constexpr std::size_t pageDataSize = 1024;
    inline constexpr std::size_t recordSize = 4 + 4 + pageDataSize;
    inline constexpr std::size_t fileCrcSize = 4;

    inline constexpr std::uint32_t pageNumberMask = 0x7FFFFFFF;
    inline constexpr std::uint32_t firstPage = 4;
    inline constexpr std::uint32_t lastPage = 127;
    inline constexpr std::uint32_t maxPageCount = lastPage - firstPage + 1;

    constexpr std::uint64_t fileSizeFor (std::uint64_t pageCount) noexcept
    {
        return headerSize + recordSize * pageCount + fileCrcSize;
    }

    // No valid file is larger: every page number from 4 to 127 once.
    inline constexpr std::size_t maxFileSize = (std::size_t) fileSizeFor (maxPageCount);

    constexpr std::size_t recordOffset (std::size_t record) noexcept  { return headerSize + recordSize * record; }
    constexpr std::size_t pageCrcOffset (std::size_t record) noexcept { return recordOffset (record) + 4; }
    constexpr std::size_t pageDataOffset (std::size_t record) noexcept { return recordOffset (record) + 8; }

    static_assert (maxFileSize == 128004);
}
