/*
 * Exercises FirmwareStore::validateFirmware on files made by FirmwareFileBuilder, checking both
 * the result code and what the store keeps afterwards. The local validate helper loads the bytes
 * into the store and promises the version the test names together with the hash of exactly those
 * bytes, so each test gets past the hash to the check it targets. On success the store holds the
 * bytes, the page count and the page numbers in file order. On a refusal, expectNothingKept
 * confirms all three are cleared. Page words carry a flag in the top bit, and only page numbers 4
 * to 127 pass.
 */
#include "engine/store/FirmwareStore.h"
#include "tests/fw/FirmwareFileBuilder.h"

#include <gtest/gtest.h>

using namespace Brevalt;
using Testing::FirmwareDamage;
using Testing::FirmwareFileBuilder;

namespace
{
    // The hash is taken from the very bytes being validated, so the hash check passes unless a
    // test overwrites sha256 afterwards, as HashIsCheckedBeforeTheFormat does.
    FirmwareListEntry entryFor (const juce::String& version, const juce::MemoryBlock& file)
    {
        FirmwareListEntry e;
        e.version.setFromText (version);
        e.sha256 = Testing::sha256Of (file);
        return e;
    }

    // Validates bytes for a model as if they were the release `version` whose hash they have.
    FirmwareLoadResult validate (FirmwareStore& store, int model, const juce::String& version, const juce::MemoryBlock& file)
    {
        store.model = model;
        store.fileData.reset();
        if (! file.isEmpty()) // JUCE's MemoryBlock copy hands memcpy a null pointer for an empty block
            store.fileData = file;
        return store.validateFirmware (entryFor (version, file));
    }

    // A refusal must leave all three fields empty, not just return an error code. The message
    // names the case, so a failure inside a loop shows which damage or size it was.
    void expectNothingKept (const FirmwareStore& store, const juce::String& what)
    {
        EXPECT_TRUE (store.fileData.isEmpty()) << what;
        EXPECT_EQ (store.pageCount, 0) << what;
        EXPECT_TRUE (store.pageNumbers.isEmpty()) << what;
    }

    // Both ends are inclusive: range (21, 31) gives eleven pages, and a first greater than last
    // gives an empty array.
    juce::Array<std::uint32_t> range (std::uint32_t first, std::uint32_t last)
    {
        juce::Array<std::uint32_t> pages;
        for (auto p = first; p <= last; ++p)
            pages.add (p);
        return pages;
    }
}

TEST (FirmwareValidation, ValidFileIsKeptWithItsPagesInFileOrder)
{
    const auto file = FirmwareFileBuilder (1, "4.1").withPage (9).withPage (4).withPage (0x80000005).withPage (127).build();
    FirmwareStore store;
    ASSERT_EQ (validate (store, 1, "4.1", file), FirmwareLoadResult::ok);
    EXPECT_EQ (store.fileData, file);
    EXPECT_EQ (store.pageCount, 4);
    // The word 0x80000005 reads as page 5 with the top bit set, and the numbers keep the file's
    // order rather than being sorted.
    EXPECT_EQ (store.pageNumbers, juce::Array<std::uint32_t> ({ 9, 4, 5, 127 })); // flag bit not part of the number
    EXPECT_EQ (store.getFileVersion().text, "4.1");
}

TEST (FirmwareValidation, LargestValidFileHasEveryPageOnce)
{
    const auto file = FirmwareFileBuilder (16, "5.0-beta").withPages (4, 127).build();
    // The size is 36 header bytes plus 1032 per page: 36 + 1032 * 124 = 128004 for pages 4 to 127.
    ASSERT_EQ (file.getSize(), 128004u);
    FirmwareStore store;
    EXPECT_EQ (validate (store, 16, "5.0-beta", file), FirmwareLoadResult::ok);
    EXPECT_EQ (store.pageCount, 124);
}

TEST (FirmwareValidation, EveryDamageIsRefusedAndNothingKept)
{
    const auto valid = FirmwareFileBuilder (1, "4.1").withPages (4, 8).build();
    for (const auto damage : Testing::allDamages())
    {
        // The expected hash is that of the damaged bytes, so every check after the hash is reached.
        FirmwareStore store;
        // Stale values are seeded here so that expectNothingKept shows validation clearing them,
        // rather than showing they were never set.
        store.pageNumbers.add (99);
        store.pageCount = 7;
        EXPECT_EQ (validate (store, 1, "4.1", Testing::damaged (valid, damage)), FirmwareLoadResult::invalidContent)
            << Testing::nameOf (damage);
        expectNothingKept (store, Testing::nameOf (damage));
    }
}

TEST (FirmwareValidation, ShortFilesAreInvalidContent)
{
    const auto valid = FirmwareFileBuilder (1, "4.1").withPages (4, 5).build();
    // These are cuts of a two-page file of 36 + 2 * 1032 = 2100 bytes: empty, inside the 36-byte
    // header, and one byte short of a one-page file's 1068.
    for (const std::size_t size : { 0u, 1u, 31u, 32u, 33u, 35u, 36u, 1067u })
    {
        const juce::MemoryBlock cut (valid.getData(), size);
        FirmwareStore store;
        EXPECT_EQ (validate (store, 1, "4.1", cut), FirmwareLoadResult::invalidContent) << size;
        expectNothingKept (store, juce::String (size));
    }
}

TEST (FirmwareValidation, HashIsCheckedBeforeTheFormat)
{
    // On its own this file would give newerFileFormat. Getting invalidContent instead shows the
    // hash mismatch is found first.
    const auto newer = FirmwareFileBuilder (1, "4.1").withPages (4, 5).withFormatVersion (0x0200).build();
    FirmwareStore store;
    store.model = 1;
    store.fileData = newer;
    auto wrongHash = entryFor ("4.1", newer);
    wrongHash.sha256 = Testing::sha256Of (FirmwareFileBuilder (1, "4.1").withPages (4, 5).build());
    EXPECT_EQ (store.validateFirmware (wrongHash), FirmwareLoadResult::invalidContent);
    EXPECT_TRUE (store.fileData.isEmpty());
}

TEST (FirmwareValidation, AnyOtherFormatVersionIsNewerFormat)
{
    // None of these is the builder's default format, so each is refused as newerFileFormat, even
    // where it is numerically lower.
    for (const std::uint16_t format : { 0x0200, 0x00FF, 0x0000, 0x0101, 0xFFFF })
    {
        const auto file = FirmwareFileBuilder (1, "4.1").withPages (4, 5).withFormatVersion (format).build();
        FirmwareStore store;
        EXPECT_EQ (validate (store, 1, "4.1", file), FirmwareLoadResult::newerFileFormat) << format;
        EXPECT_TRUE (store.fileData.isEmpty());
    }
}

TEST (FirmwareValidation, PageWordRange)
{
    struct Case { std::uint32_t word; FirmwareLoadResult result; };
    // The top bit is a flag and the rest is the page number: 0x80000004 is page 4 and passes,
    // while 0x80000003 is page 3 and fails. 0x7FFFFFFF has no flag and a number far above 127.
    const Case cases[] = {
        { 4, FirmwareLoadResult::ok },
        { 0x80000004, FirmwareLoadResult::ok },
        { 127, FirmwareLoadResult::ok },
        { 3, FirmwareLoadResult::invalidContent },
        { 0x80000003, FirmwareLoadResult::invalidContent },
        { 128, FirmwareLoadResult::invalidContent },
        { 0x7FFFFFFF, FirmwareLoadResult::invalidContent },
        { 0, FirmwareLoadResult::invalidContent },
    };
    for (const auto& c : cases)
    {
        FirmwareStore store;
        EXPECT_EQ (validate (store, 16, "4.1", FirmwareFileBuilder (16, "4.1").withPage (c.word).build()), c.result) << c.word;
    }
}

TEST (FirmwareValidation, RepeatedPageWithCorrectChecksumsIsRefused)
{
    const auto file = FirmwareFileBuilder (1, "4.1").withPage (6).withPage (0x80000006).build();
    FirmwareStore store;
    EXPECT_EQ (validate (store, 1, "4.1", file), FirmwareLoadResult::invalidContent);
}

TEST (FirmwareValidation, PageCountThatWouldWrapToTheFileSizeIsRefused)
{
    // 1 + 2^29 pages: 36 + 1032 * N wraps round to 1068 in 32 bits, the size of a one-page file.
    auto file = FirmwareFileBuilder (1, "4.1").withPage (4).build();
    // The count goes little-endian into bytes 8 to 11. Since 1032 * 2^29 = 129 * 2^32, that term
    // vanishes in 32 bits and leaves 36 + 1032.
    const std::uint32_t wrapping = 1u + (1u << 29);
    for (int i = 0; i < 4; ++i)
        file[8 + i] = (char) ((wrapping >> (8 * i)) & 0xFF);
    // The checksums are recomputed to match the forged count, so only the comparison of count
    // against size can refuse the file.
    Testing::recomputeChecksums (file);

    FirmwareStore store;
    EXPECT_EQ (validate (store, 1, "4.1", file), FirmwareLoadResult::invalidContent);
}

TEST (FirmwareValidation, HeaderMustMatchTheExpectedModelAndVersion)
{
    const auto file = FirmwareFileBuilder (1, "4.1").withPages (4, 5).build();
    struct Case { int storeModel; const char* expectedVersion; FirmwareLoadResult result; };
    // Model 0 in the store does not match a header naming model 1, and a version that differs only
    // by a suffix is refused too.
    const Case cases[] = {
        { 1, "4.1", FirmwareLoadResult::ok },
        { 16, "4.1", FirmwareLoadResult::invalidContent },
        { 0, "4.1", FirmwareLoadResult::invalidContent },
        { 1, "4.0", FirmwareLoadResult::invalidContent },
        { 1, "4.1-beta", FirmwareLoadResult::invalidContent },
    };
    for (const auto& c : cases)
    {
        FirmwareStore store;
        EXPECT_EQ (validate (store, c.storeModel, c.expectedVersion, file), c.result) << c.storeModel << " " << c.expectedVersion;
    }

    // Header model codes other than 1 and 16 count as no model.
    FirmwareStore store;
    const auto unknownModel = FirmwareFileBuilder (1, "4.1").withPages (4, 5).withHeaderModel (7).build();
    EXPECT_EQ (validate (store, 0, "4.1", unknownModel), FirmwareLoadResult::ok);
    EXPECT_EQ (validate (store, 1, "4.1", unknownModel), FirmwareLoadResult::invalidContent);
}

TEST (FirmwareValidation, HeaderWithoutAValidVersionIsRefusedWhateverWasPromised)
{
    // Written to a device, such a file would leave it reporting no valid firmware. The promise is
    // made of the file's own hash and version, as a list entry or file name could never make it.
    struct Case { std::uint16_t headerModel; int storeModel; };
    const Case cases[] = { { 1, 1 }, { 16, 16 }, { 0xFF01, 0 } };
    for (const auto& c : cases)
    {
        const auto file = FirmwareFileBuilder (1, "4.1").withPages (4, 4).withHeaderModel (c.headerModel)
                              .withHeaderVersionCode (FirmwareVersion::invalidCode).build();
        FirmwareListEntry promised;
        promised.sha256 = Testing::sha256Of (file);
        // A default-constructed entry already carries the invalid version code, so the promise
        // agrees exactly with the header.
        ASSERT_EQ (promised.version.code, FirmwareVersion::invalidCode);

        FirmwareStore store;
        store.model = c.storeModel;
        store.fileData = file;
        EXPECT_EQ (store.validateFirmware (promised), FirmwareLoadResult::invalidContent) << c.headerModel;
        expectNothingKept (store, juce::String (c.headerModel));
    }
}

TEST (FirmwareValidation, EmptyPagesUpToTheBoundOfTheFileVersion)
{
    struct Case { const char* version; std::uint32_t first, last; juce::Array<std::uint32_t> empty; };
    // For 4.0 and 4.0-beta the empty pages stop at 31, and for 4.1-alpha, 4.1 and 5.0 they stop at
    // 47. No page below 4 is ever listed.
    const Case cases[] = {
        { "4.0", 4, 20, range (21, 31) },
        { "4.0-beta", 4, 20, range (21, 31) },
        { "4.1-alpha", 4, 20, range (21, 47) },
        { "4.1", 4, 20, range (21, 47) },
        { "5.0", 10, 12, [] { auto r = range (4, 9); r.addArray (range (13, 47)); return r; }() },
        { "4.1", 4, 60, {} },
        { "3.0", 30, 100, range (4, 29) },  // records at or above the bound change nothing
    };
    for (const auto& c : cases)
    {
        FirmwareStore store;
        ASSERT_EQ (validate (store, 1, c.version, FirmwareFileBuilder (1, c.version).withPages (c.first, c.last).build()),
                   FirmwareLoadResult::ok) << c.version;
        EXPECT_EQ (store.getEmptyPages(), c.empty) << c.version << " pages " << c.first << "-" << c.last;
    }

    // With no file loaded, every page from 4 to 47 is reported empty, the same bound as for 4.1.
    const FirmwareStore noFile; // the invalid version counts as newer than 4.0
    EXPECT_EQ (noFile.getEmptyPages(), range (4, 47));
}
