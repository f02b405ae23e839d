// Firmware file contents: every byte sequence is validated as if the list had promised exactly its
// hash, version and model, so that the structural checks are always reached. Each input is tried
// as it stands and again with its checksums made right, so that the checks behind the CRCs (page
// numbers, repeats, sizes) are reached as well. An accepted file must let the later passes read
// every record inside the bytes.
#include "engine/store/FirmwareStore.h"
#include "tests/fw/FirmwareFileBuilder.h"

#include <cstdint>
#include <cstdlib>

namespace
{
    using namespace Brevalt;

    void validateAsPromised (const juce::MemoryBlock& bytes)
    {
        FirmwareStore store;
        FirmwareListEntry expected;
        expected.sha256 = Testing::sha256Of (bytes);
        if (bytes.getSize() >= 16)
        {
            const auto* p = static_cast<const std::uint8_t*> (bytes.getData());
            expected.version.setFromCode (juce::ByteOrder::littleEndianShort (p + 14));
            store.model = validModelOrNone (juce::ByteOrder::littleEndianShort (p + 12));
        }
        if (! bytes.isEmpty())
            store.fileData = bytes;

        const auto result = store.validateFirmware (expected);

        if (result != FirmwareLoadResult::ok)
        {
            if (! store.fileData.isEmpty() || store.pageCount != 0 || ! store.pageNumbers.isEmpty())
                std::abort();
            return;
        }

        const auto size = store.fileData.getSize();
        if (store.pageCount < 1 || store.pageCount > 124 || store.pageNumbers.size() != store.pageCount
            || size != 36 + 1032 * (std::size_t) store.pageCount)
            std::abort();

        // What verification and programming read: the IV and every record.
        const auto* file = static_cast<const volatile std::uint8_t*> (store.fileData.getData());
        unsigned sum = 0;
        for (std::size_t i = 16; i < 32; ++i)
            sum += file[i];
        for (int k = 0; k < store.pageCount; ++k)
            sum += file[32 + 1032 * (std::size_t) k + 1031]; // last data byte of record k
        (void) sum;

        for (auto page : store.getEmptyPages())
            if (page < 4 || page > 47 || store.pageNumbers.contains (page))
                std::abort();
        if (! store.getFileVersion().isValid())
            std::abort();
    }
}

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    juce::MemoryBlock bytes;
    if (size > 0)
        bytes.append (data, size);

    validateAsPromised (bytes);
    Testing::recomputeChecksums (bytes);
    validateAsPromised (bytes);
    return 0;
}
