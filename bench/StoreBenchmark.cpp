// Validating the largest firmware file (124 pages, 128,004 bytes) against hashing the same bytes
// alone. The SHA-256 is the one cost the file format forces; the goal is that the whole validation
// stays within 1.5 times of it. The ratio is printed after the runs.
#include "bench/RatioReporter.h"
#include "engine/store/FirmwareStore.h"
#include "tests/fw/FirmwareFileBuilder.h"

#include <juce_cryptography/juce_cryptography.h>

#include <benchmark/benchmark.h>

namespace
{
    using namespace Brevalt;

    const juce::MemoryBlock& largestFile()
    {
        static const auto file = Testing::FirmwareFileBuilder (16, "4.1").withPages (4, 127).build();
        return file;
    }

    void validateLargestFile (benchmark::State& state)
    {
        FirmwareStore store;
        store.model = 16;
        store.fileData = largestFile();
        FirmwareListEntry expected;
        expected.version.setFromText ("4.1");
        expected.sha256 = Testing::sha256Of (largestFile());

        for (auto _ : state)
            if (store.validateFirmware (expected) != FirmwareLoadResult::ok)
                state.SkipWithError ("the file was refused");

        state.SetBytesProcessed ((std::int64_t) state.iterations() * (std::int64_t) largestFile().getSize());
    }

    void hashLargestFileOnly (benchmark::State& state)
    {
        for (auto _ : state)
        {
            juce::SHA256 hash (largestFile());
            benchmark::DoNotOptimize (hash.getRawData());
        }
        state.SetBytesProcessed ((std::int64_t) state.iterations() * (std::int64_t) largestFile().getSize());
    }

    BENCHMARK (validateLargestFile)->Unit (benchmark::kMicrosecond);
    BENCHMARK (hashLargestFileOnly)->Unit (benchmark::kMicrosecond);
}

int main (int argc, char** argv)
{
    return BenchSupport::runAndPrintRatio (argc, argv, "validateLargestFile", "hashLargestFileOnly",
                                           "validation / hash alone", 1.5);
}
