/*
 * Checks the CRC-32 routines: crc32Update continues a checksum over bytes from a given value, and
 * crc32Words feeds 32-bit words as little-endian bytes. Results are compared with
 * Testing::referenceCrc32, the named check value and the checksums stored in a firmware file built
 * by FirmwareFileBuilder.
 */
#include "engine/store/Crc32.h"
#include "tests/fw/FirmwareFileBuilder.h"

#include <gtest/gtest.h>

#include <random>

using namespace Brevalt;

TEST (Crc32, PublishedCheckValueOfTheNineDigits)
{
    EXPECT_EQ (crc32Update (crc32InitialValue, "123456789", 9), 0x340BC6D9u);
    EXPECT_EQ (Testing::referenceCrc32 ("123456789", 9), 0x340BC6D9u);
}

TEST (Crc32, NoWordsGiveTheInitialValue)
{
    EXPECT_EQ (crc32Words (juce::Array<std::uint32_t>()), 0xFFFFFFFFu);
    EXPECT_EQ (crc32Update (crc32InitialValue, nullptr, 0), 0xFFFFFFFFu);
}

TEST (Crc32, WordsAreFedAsTheirLittleEndianBytes)
{
    // "12345678" as two little-endian words.
    const juce::Array<std::uint32_t> words { 0x34333231u, 0x38373635u };
    EXPECT_EQ (crc32Words (words), Testing::referenceCrc32 ("12345678", 8));
}

TEST (Crc32, TableMatchesBitByBitForEveryLengthAndSplit)
{
    std::mt19937 random (7);
    std::vector<std::uint8_t> bytes (1100);
    for (auto& b : bytes)
        b = (std::uint8_t) random();

    // The lengths sit just below, at and above 8 and 16, and go past 1024, so both short runs and
    // long ones are compared with the reference.
    for (std::size_t length : { 1u, 3u, 7u, 8u, 9u, 15u, 16u, 17u, 1024u, 1100u })
    {
        const auto expected = Testing::referenceCrc32 (bytes.data(), length);
        EXPECT_EQ (crc32Update (crc32InitialValue, bytes.data(), length), expected) << length;

        // Continuing a CRC across a split gives the CRC of the whole.
        const auto split = length / 3;
        const auto first = crc32Update (crc32InitialValue, bytes.data(), split);
        EXPECT_EQ (crc32Update (first, bytes.data() + split, length - split), expected) << length;
    }
}

TEST (Crc32, PageAndFileChecksumsOfTheFileLayout)
{
    const auto file = Testing::FirmwareFileBuilder (1, "4.1").withPages (4, 6).build();
    const auto* bytes = static_cast<const std::uint8_t*> (file.getData());
    const auto word = [bytes] (std::size_t at) { return juce::ByteOrder::littleEndianInt (bytes + at); };

    juce::Array<std::uint32_t> fileWords;
    for (std::size_t i = 0; i < 8; ++i)
        fileWords.add (word (4 * i));

    for (std::size_t k = 0; k < 3; ++k)
    {
        // Each record is 1032 bytes after the 32-byte header: its page CRC sits at +4 and 256 data
        // words follow from +8 (record 2 starts at 2096). The file CRC in the last four bytes
        // covers the eight header words, then each page CRC.
        const auto record = 32 + 1032 * k;
        juce::Array<std::uint32_t> data;
        for (std::size_t i = 0; i < 256; ++i)
            data.add (word (record + 8 + 4 * i));
        EXPECT_EQ (crc32Words (data), word (record + 4)) << "page CRC of record " << k;
        fileWords.add (word (record + 4));
    }
    EXPECT_EQ (crc32Words (fileWords), word (file.getSize() - 4)) << "file CRC";
}
