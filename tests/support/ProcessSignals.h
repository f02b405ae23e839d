#pragma once
// The signals the tool handles itself, as the tests look for them in what the kernel reports of a
// process or thread (/proc/.../status: SigBlk blocked, SigIgn ignored; bit N-1 for signal N).
// Plain C++: the simulator library, which has no JUCE, uses it too.
#include <signal.h>

#include <cstdint>
#include <fstream>
#include <optional>
#include <string>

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
}
