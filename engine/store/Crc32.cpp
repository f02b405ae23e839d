/*
 * Computes the CRC-32 that Crc32.h declares, using eight lookup tables built at compile time.
 * crc32Update folds eight bytes per step through all eight tables, then handles the last zero to
 * seven bytes one at a time with the first table. crc32Words feeds each word's four little-endian
 * bytes through crc32Update, starting from the initial value.
 */
#include "engine/store/Crc32.h"

#include <array>

namespace Brevalt
{
    namespace
    {
        constexpr std::uint32_t polynomial = 0xEDB88320;

        // Eight tables: table[0] is the classic byte table, table[k] advances a byte that still has
        // k more bytes behind it, so eight bytes are folded per step ("slicing by eight"). The
        // validation hashes every file with SHA-256 anyway; this keeps the CRC passes well below that.
        using Tables = std::array<std::array<std::uint32_t, 256>, 8>;

        constexpr Tables makeTables()
        {
            Tables t {};
            for (std::uint32_t i = 0; i < 256; ++i)
            {
                auto c = i;
                for (int bit = 0; bit < 8; ++bit)
                    c = (c >> 1) ^ ((c & 1) != 0 ? polynomial : 0);
                t[0][i] = c;
            }
            for (std::size_t k = 1; k < t.size(); ++k)
                for (std::size_t i = 0; i < 256; ++i)
                    t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
            return t;
        }

        constexpr Tables tables = makeTables();

        std::uint32_t readLittleEndian (const std::uint8_t* p) noexcept
        {
            return (std::uint32_t) p[0] | ((std::uint32_t) p[1] << 8) | ((std::uint32_t) p[2] << 16) | ((std::uint32_t) p[3] << 24);
        }
    }

    std::uint32_t crc32Update (std::uint32_t crc, const void* data, std::size_t numBytes) noexcept
    {
        auto p = static_cast<const std::uint8_t*> (data);

        for (; numBytes >= 8; numBytes -= 8, p += 8)
        {
            // The running CRC only mixes with the first four bytes of the block. Byte 0 still has
            // seven bytes behind it, so it goes through tables[7]; the last byte goes through
            // tables[0]. readLittleEndian keeps this independent of host byte order.
            const auto low = crc ^ readLittleEndian (p);
            const auto high = readLittleEndian (p + 4);
            crc = tables[7][low & 0xFF] ^ tables[6][(low >> 8) & 0xFF]
                ^ tables[5][(low >> 16) & 0xFF] ^ tables[4][low >> 24]
                ^ tables[3][high & 0xFF] ^ tables[2][(high >> 8) & 0xFF]
                ^ tables[1][(high >> 16) & 0xFF] ^ tables[0][high >> 24];
        }

        // The remaining 0 to 7 bytes take the classic one-table step.
        for (; numBytes > 0; --numBytes, ++p)
            crc = (crc >> 8) ^ tables[0][(crc ^ *p) & 0xFF];

        return crc;
    }

    std::uint32_t crc32Words (const std::uint32_t* words, std::size_t numWords) noexcept
    {
        // No final XOR follows, so an empty word array returns 0xFFFFFFFF unchanged.
        auto crc = crc32InitialValue;
        for (std::size_t i = 0; i < numWords; ++i)
        {
            const auto w = words[i];
            // The bytes are built by shifts rather than by reading the word's memory, so the
            // result is the same on any host byte order.
            const std::uint8_t bytes[4] = { (std::uint8_t) w, (std::uint8_t) (w >> 8),
                                            (std::uint8_t) (w >> 16), (std::uint8_t) (w >> 24) };
            crc = crc32Update (crc, bytes, sizeof (bytes));
        }
        return crc;
    }

    std::uint32_t crc32Words (const juce::Array<std::uint32_t>& words) noexcept
    {
        return crc32Words (words.begin(), (std::size_t) words.size());
    }
}
