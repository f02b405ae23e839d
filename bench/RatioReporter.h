#pragma once
// The benchmarks each compare a piece of the tool with the bare calls it cannot avoid. This
// reporter prints the runs as usual, keeps each benchmark's real time per iteration, and runs the
// benchmarks and prints the ratio of two of them against its goal.
#include <benchmark/benchmark.h>

#include <iostream>
#include <map>
#include <string>

namespace BenchSupport
{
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

    // Runs the registered benchmarks and prints measured / baseline with the goal. Returns main's result.
    inline int runAndPrintRatio (int argc, char** argv, const std::string& measured, const std::string& baseline,
                                 const std::string& label, double goal)
    {
        benchmark::Initialize (&argc, argv);
        if (benchmark::ReportUnrecognizedArguments (argc, argv))
            return 1;

        RatioReporter reporter;
        benchmark::RunSpecifiedBenchmarks (&reporter);
        benchmark::Shutdown();

        const auto tool = reporter.times[measured];
        const auto bare = reporter.times[baseline];
        if (tool > 0 && bare > 0)
            std::cout << label << ": " << tool / bare << " (goal: at most " << goal << ")" << std::endl;
        return 0;
    }
}
