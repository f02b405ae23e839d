#pragma once
// The framework's single-instance lock as the tool takes it at its start: a write lock (fcntl) on
// one file for the whole machine. A tool that finds it held ends at once, without a window. Held by
// a tool the user has open (scripts/run.sh, scripts/try.sh) or by one of another test run, it would
// make every test here wait for a window that never comes; so the tests look first and stop at
// once, saying what holds it.
#include <juce_core/juce_core.h>

#include <sys/types.h>

#include <optional>

namespace RunningTool
{
    // Where the framework keeps the lock for the tool's name.
    juce::File instanceLockFile();

    struct LockHolder
    {
        pid_t pid;                  // 0: a process the kernel does not show to this one
        juce::String commandLine;   // its arguments separated by spaces; empty when unknown
    };

    // The process that holds a write lock on the file now, if one does. Only looks: never waits,
    // never takes the lock, never creates the file.
    std::optional<LockHolder> lockHolder (const juce::File& lockFile);

    // Empty when the lock is free or held by a tool this process started (a child of it, as every
    // tool of the tests here is, until it is reaped); else the failure's message: the file, the
    // process that holds it and what to do.
    juce::String lockHeldElsewhere (const juce::File& lockFile = instanceLockFile());
}
