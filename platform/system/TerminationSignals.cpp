#include "platform/system/TerminationSignals.h"

#include <juce_events/juce_events.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace Brevalt::TerminationSignals
{
    namespace
    {
        constexpr int caught[] = { SIGINT, SIGTERM, SIGHUP };

        // What the handler may touch: a lock-free set of arrived signals and the write end of a pipe
        // whose read end the message loop watches.
        std::atomic<unsigned int> arrived { 0 };
        static_assert (std::atomic<unsigned int>::is_always_lock_free);
        int wakePipe[2] = { -1, -1 };

        std::function<void (int)>& handler()
        {
            static std::function<void (int)> onSignal;
            return onSignal;
        }

        unsigned int bitOf (int signal) { return 1u << (unsigned int) signal; }

        extern "C" void noteSignal (int signal)
        {
            const auto savedErrno = errno;
            arrived.fetch_or (bitOf (signal));
            const char wake = 1;
            [[maybe_unused]] const auto written = ::write (wakePipe[1], &wake, 1);
            errno = savedErrno;
        }

        extern "C" void noteBrokenPipe (int)
        {
            // Nothing to do: the write that raised it fails with EPIPE.
        }
    }

    void catchOnMessageThread (std::function<void (int signal)> onSignal)
    {
        if (wakePipe[0] >= 0 || ::pipe2 (wakePipe, O_CLOEXEC | O_NONBLOCK) != 0)
            return;

        handler() = std::move (onSignal);
        juce::LinuxEventLoop::registerFdCallback (wakePipe[0], [] (int fd) {
            char drained[64];
            while (::read (fd, drained, sizeof (drained)) > 0)
            {
            }
            handlePending();
        });

        struct sigaction action {};
        action.sa_handler = noteSignal;
        sigemptyset (&action.sa_mask);
        // Other threads (USB transfers, downloads) go on with what the signal interrupted.
        action.sa_flags = SA_RESTART;
        for (const auto signal : caught)
            ::sigaction (signal, &action, nullptr);

        // A write to a pipe or socket whose reader has gone fails with EPIPE instead of ending the
        // tool. Caught rather than ignored: a caught signal is back at its default in the programs
        // the tool starts (the browser opener, the file dialog), an ignored one would stay ignored
        // in them and in everything they start. This also replaces an ignore inherited from
        // whoever started the tool.
        struct sigaction brokenPipe {};
        brokenPipe.sa_handler = noteBrokenPipe;
        sigemptyset (&brokenPipe.sa_mask);
        brokenPipe.sa_flags = SA_RESTART;
        ::sigaction (SIGPIPE, &brokenPipe, nullptr);
    }

    void handlePending()
    {
        const auto signals = arrived.exchange (0);
        for (const auto signal : caught)
            if ((signals & bitOf (signal)) != 0 && handler())
                handler() (signal);
    }

    const char* nameOf (int signal)
    {
        switch (signal)
        {
            case SIGINT:  return "SIGINT";
            case SIGTERM: return "SIGTERM";
            case SIGHUP:  return "SIGHUP";
            default:      return "signal";
        }
    }
}
