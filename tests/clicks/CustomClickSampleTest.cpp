/*
 * Checks how CustomClickSample::getPage packs its 16-bit samples into pages of 256 32-bit words.
 * Each word holds two consecutive samples, with the even-indexed sample in the low half. Page p
 * starts at sample 512 * p. Indexes past the last page, or below zero, give an all-zero page.
 */
#include "engine/upgrader/CustomClickSample.h"

#include <gtest/gtest.h>

#include <array>

using Brevalt::CustomClickSample;

TEST (CustomClickSample, PagesCarrySamplesInOrderTwoAWordLowerInTheLowHalf)
{
    CustomClickSample click;
    for (int i = 0; i < CustomClickSample::sampleCount; ++i)
        click.samples[i] = (std::int16_t) i;

    std::array<std::uint32_t, 256> page {};
    click.getPage (0, page.data());
    EXPECT_EQ (page[0], 0x00010000u);
    EXPECT_EQ (page[1], 0x00030002u);

    click.getPage (7, page.data());
    // With samples[i] = i, word 255 of page 7 holds samples 2 * (256 * 7 + 255) = 4094 and 4095.
    EXPECT_EQ (page[255], (4095u << 16) | 4094u);

    for (int p = 0; p < CustomClickSample::pageCount; ++p)
    {
        click.getPage (p, page.data());
        for (int j = 0; j < 256; ++j)
        {
            const auto first = (std::uint32_t) (2 * (256 * p + j));
            ASSERT_EQ (page[(size_t) j], first | ((first + 1) << 16)) << "page " << p << " word " << j;
        }
    }
}

TEST (CustomClickSample, NegativeSamplesKeepTheirSixteenBitPattern)
{
    CustomClickSample click;
    click.samples[0] = -1;
    click.samples[1] = -32768;
    std::array<std::uint32_t, 256> page {};
    click.getPage (0, page.data());
    // -1 gives 0xFFFF in the low half and -32768 gives 0x8000 in the high half. The sign of the
    // low sample does not spread into the high half.
    EXPECT_EQ (page[0], 0x8000FFFFu);
}

TEST (CustomClickSample, PagesOutsideTheSampleAreZero)
{
    CustomClickSample click;
    for (int i = 0; i < CustomClickSample::sampleCount; ++i)
        click.samples[i] = 0x1234;

    for (int index : { 8, 9, 100, -1, -8 })
    {
        std::array<std::uint32_t, 256> page;
        // A nonzero fill shows that getPage writes the zeros itself rather than leaving the buffer
        // as it was.
        page.fill (0xDEADBEEF);
        click.getPage (index, page.data());
        for (auto word : page)
            ASSERT_EQ (word, 0u) << "page " << index;
    }
}
