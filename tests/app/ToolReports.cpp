// What the test run says of the tools it starts: before any test, whether another process holds the
// tool's single-instance lock (then nothing runs: every tool would end at once without a window),
// and at a test's failure, what each of its tools was doing.
#include "tests/app/InstanceLock.h"
#include "tests/app/RunningTool.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace RunningTool
{
    namespace
    {
        // Long enough for gdb to read the tool's symbols on a loaded machine; a gdb that hangs
        // cannot hold the test up for longer.
        const juce::String gdbLimitSeconds = "90";
    }

    juce::String Tool::backtraces() const
    {
        juce::ChildProcess gdb;
        if (! gdb.start (juce::StringArray { "timeout", "-k", "5", gdbLimitSeconds, "gdb", "-p", juce::String (pid), "-batch", "-nx",
                                             "-iex", "set debuginfod enabled off",
                                             "-ex", "set pagination off", "-ex", "set print frame-arguments none",
                                             "-ex", "thread apply all bt" }))
            return "gdb could not be started (scripts/install-deps.sh test installs it)";
        const auto output = gdb.readAllProcessOutput();
        // The threads and their frames, without gdb's notes on loading what it reads.
        juce::StringArray kept;
        for (const auto& line : juce::StringArray::fromLines (output))
            if (line.startsWith ("Thread ") || line.startsWith ("#") || (line.isEmpty() && ! kept.isEmpty()))
                kept.add (line);
        return kept.isEmpty() ? "gdb found no threads:\n" + output : kept.joinIntoString ("\n").trimEnd();
    }

    juce::String Tool::failureReport()
    {
        const bool running = isRunning();
        auto report = "What the tool (pid " + juce::String (pid) + ") was doing at this failure: " + endReport() + "\n"
                      + standardErrorReport();
        if (running)
            report << "\nwhere each of its threads waits (gdb):\n" << backtraces();
        return report;
    }

    void Tool::reportAtFailure()
    {
        for (auto* tool : tools)
            if (! tool->reported && tool->pid > 0)
            {
                tool->reported = true;
                std::printf ("%s\n", tool->failureReport().toRawUTF8());
                std::fflush (stdout);
            }
    }

    namespace
    {
        class LockCheck : public testing::Environment
        {
        public:
            void SetUp() override
            {
                // A fatal failure here runs no test: each would wait for a window in vain.
                if (const auto held = lockHeldElsewhere(); held.isNotEmpty())
                    FAIL() << held;
            }
        };

        class FailureReports : public testing::EmptyTestEventListener
        {
        public:
            void OnTestPartResult (const testing::TestPartResult& result) override
            {
                if (result.failed())
                    Tool::reportAtFailure();
            }
        };

        // Before main: gtest takes environments and listeners from the start.
        [[maybe_unused]] const bool registered = [] {
            testing::AddGlobalTestEnvironment (new LockCheck());
            testing::UnitTest::GetInstance()->listeners().Append (new FailureReports());
            return true;
        }();
    }
}
