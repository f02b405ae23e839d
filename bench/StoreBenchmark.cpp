// Validating the largest firmware file (124 pages, 128,004 bytes) against hashing the same bytes
// alone. The SHA-256 is the one cost the file format forces; the goal is that the whole validation
// stays within 1.5 times of it. The ratio is printed after the runs.
#include "engine/store/FirmwareStore.h"
#include "tests/fw/FirmwareFileBuilder.h"

#include <juce_cryptography/juce_cryptography.h>

#include <benchmark/benchmark.h>

#include <iostream>
#include <map>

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

    // Keeps each benchmark's time per iteration for the ratio.
    class RatioReporter : public benchmark::ConsoleReporter
    {
    public:
        void ReportRuns (const std::vector<Run>& runs) override
        {
            ConsoleReporter::ReportRuns (runs);
            for (const auto& run : runs)
                if (run.run_type == Run::RT_Iteration)
                    times[run.run_name.function_name] = run.GetAdjustedRealTime();
        }

        std::map<std::string, double> times;
    };
}

int main (int argc, char** argv)
{
    benchmark::Initialize (&argc, argv);
    if (benchmark::ReportUnrecognizedArguments (argc, argv))
        return 1;

    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks (&reporter);
    benchmark::Shutdown();

    const auto validate = reporter.times["validateLargestFile"];
    const auto hash = reporter.times["hashLargestFileOnly"];
    if (validate > 0 && hash > 0)
        std::cout << "validation / hash alone: " << validate / hash << " (goal: at most 1.5)" << std::endl;
    return 0;
}
