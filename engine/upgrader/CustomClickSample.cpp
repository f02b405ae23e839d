/*
 * Packs the click's 16-bit samples two to a 32-bit word, one bootloader page at a time.
 */
#include "engine/upgrader/CustomClickSample.h"

#include <algorithm>

namespace Brevalt
{
    void CustomClickSample::getPage (int pageIndex, std::uint32_t* words) const
    {
        std::fill (words, words + pageWordCount, 0u);
        if (pageIndex < 0 || pageIndex >= pageCount)
            return;

        for (int j = 0; j < pageWordCount; ++j)
        {
            const auto first = 2 * (pageWordCount * pageIndex + j);
            // Casting to uint16 first keeps a negative sample's sign extension out of the high
            // half.
            words[j] = (std::uint32_t) (std::uint16_t) samples[first]
                     | ((std::uint32_t) (std::uint16_t) samples[first + 1] << 16);
        }
    }
}
