#pragma once
// CRC-32/JAMCRC: reflected polynomial 0xEDB88320, initial value 0xFFFFFFFF, no final XOR. The
// firmware file protects every page and the whole file with it, and the bootloader checks uploaded
// pages and clicks with it.
#include <juce_core/juce_core.h>

#include <cstddef>
#include <cstdint>

namespace Brevalt
{
    inline constexpr std::uint32_t crc32InitialValue = 0xFFFFFFFF;

    // Continues a CRC over bytes. Starting from crc32InitialValue gives the CRC of the bytes alone.
    std::uint32_t crc32Update (std::uint32_t crc, const void* data, std::size_t numBytes) noexcept;

    // The CRC of 32-bit words, each fed as its four little-endian bytes (so the same value as the
    // CRC of the words as they lie in a little-endian file). No words give 0xFFFFFFFF.
    std::uint32_t crc32Words (const std::uint32_t* words, std::size_t numWords) noexcept;
    std::uint32_t crc32Words (const juce::Array<std::uint32_t>& words) noexcept;
}
