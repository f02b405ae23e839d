#pragma once
// The signals the tool handles itself, as the tests look for them in what the kernel reports of a
// process or thread (/proc/.../status: SigBlk blocked, SigIgn ignored; bit N-1 for signal N).
// Plain C++: the simulator library, which has no JUCE, uses it too.
#include <signal.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace Brevalt::Testing
{
    // The three requests to close (Ctrl+C, kill, a closed terminal) and the broken pipe.
    inline constexpr int toolSignals[] = { SIGINT, SIGTERM, SIGHUP, SIGPIPE };

    inline sigset_t toolSignalSet()
    {
        sigset_t set;
        sigemptyset (&set);
        for (const int signal : toolSignals)
            sigaddset (&set, signal);
        return set;
    }

    // Whether a set as the kernel reports it holds the signal.
    inline bool holds (std::uint64_t set, int signal)
    {
        return ((set >> (signal - 1)) & 1u) != 0;
    }

    // The set a status file reports in a field ("SigBlk"); none when the file (a thread that has
    // ended) or the field cannot be read.
    inline std::optional<std::uint64_t> signalSetIn (const std::string& statusFile, const std::string& field)
    {
        std::ifstream status (statusFile);
        std::string line;
        while (std::getline (status, line))
            if (line.rfind (field + ":", 0) == 0)
                return std::stoull (line.substr (field.size() + 1), nullptr, 16);
        return std::nullopt;
    }

    // A thread as the kernel reports it: its name and the signals it has blocked.
    struct ThreadSignals
    {
        std::string name;
        std::uint64_t blocked;
    };

    // Each thread of a process (of this one with "self"); empty once it has ended. A thread that
    // ends while they are read is left out.
    inline std::vector<ThreadSignals> threadSignalsOf (const std::string& process)
    {
        std::vector<ThreadSignals> found;
        std::error_code error;
        for (std::filesystem::directory_iterator task ("/proc/" + process + "/task", error), end;
             ! error && task != end; task.increment (error))
        {
            const auto blocked = signalSetIn ((task->path() / "status").string(), "SigBlk");
            std::string name;
            std::getline (std::ifstream (task->path() / "comm"), name);
            if (blocked)
                found.push_back ({ name, *blocked });
        }
        return found;
    }

    // The tool's signals that threads would take in a handler, one line each ("thread "NAME" would
    // take Hangup (SigBlk 1000)"); none when every thread has them blocked. A handler interrupts
    // whatever its thread waits in.
    inline std::vector<std::string> toolSignalsHandledAmong (const std::vector<ThreadSignals>& threads)
    {
        std::vector<std::string> handled;
        for (const auto& thread : threads)
            for (const int signal : toolSignals)
                if (! holds (thread.blocked, signal))
                {
                    char blocked[32];
                    std::snprintf (blocked, sizeof (blocked), "(SigBlk %llx)", (unsigned long long) thread.blocked);
                    handled.push_back ("thread \"" + thread.name + "\" would take " + ::strsignal (signal) + " " + blocked);
                }
        return handled;
    }
}
