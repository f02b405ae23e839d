#include "platform/system/TerminationSignals.h"

#include <juce_events/juce_events.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>
#include <utility>

namespace Brevalt::TerminationSignals
{
    namespace
    {
        // The requests to close, handed to the message thread.
        constexpr int requests[] = { SIGINT, SIGTERM, SIGHUP };

        sigset_t requestSet()
        {
            sigset_t set;
            sigemptyset (&set);
            for (const auto signal : requests)
                sigaddset (&set, signal);
            return set;
        }

        // Those and the broken pipe: blocked in every thread.
        sigset_t blockedSet()
        {
            auto set = requestSet();
            sigaddset (&set, SIGPIPE);
            return set;
        }

        // Signals taken but not handled yet, one bit each: from the signalfd (message thread) and
        // from the fallback handler (any thread). The handler may touch only this lock-free set and
        // the write end of a pipe whose read end the message loop watches.
        std::atomic<unsigned int> arrived { 0 };
        static_assert (std::atomic<unsigned int>::is_always_lock_free);
        int wakePipe[2] = { -1, -1 };
        int signalFd = -1;

        std::function<void (int)>& handler()
        {
            static std::function<void (int)> onSignal;
            return onSignal;
        }

        unsigned int bitOf (int signal) { return 1u << (unsigned int) signal; }

        // For a thread that does not block them: only passes the request on.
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

        // In the child of a fork, before it starts its program: the program begins with nothing of
        // the tool's blocked (exec puts the caught signals back at their default itself).
        extern "C" void unblockInChild()
        {
            const auto set = blockedSet();
            pthread_sigmask (SIG_UNBLOCK, &set, nullptr);
        }

        // Moves what the signalfd holds into `arrived`. Never waits.
        void takeFromSignalFd()
        {
            if (signalFd < 0)
                return;
            signalfd_siginfo info;
            while (::read (signalFd, &info, sizeof (info)) == (ssize_t) sizeof (info))
                arrived.fetch_or (bitOf ((int) info.ssi_signo));
        }

        void drain (int fd)
        {
            char drained[64];
            while (::read (fd, drained, sizeof (drained)) > 0)
            {
            }
        }

        void install (int signal, void (*function) (int))
        {
            struct sigaction action {};
            action.sa_handler = function;
            sigemptyset (&action.sa_mask);
            action.sa_flags = SA_RESTART;
            ::sigaction (signal, &action, nullptr);
        }
    }

    void blockInEveryThread()
    {
        static std::atomic<bool> done { false };
        if (done.exchange (true))
            return;

        const auto set = blockedSet();
        pthread_sigmask (SIG_BLOCK, &set, nullptr);
        // Both ways the framework starts a program (a child process, a document opener) fork.
        pthread_atfork (nullptr, nullptr, unblockInChild);
    }

    void catchOnMessageThread (std::function<void (int signal)> onSignal)
    {
        static bool caught = false;
        if (std::exchange (caught, true))
            return;

        handler() = std::move (onSignal);

        if (::pipe2 (wakePipe, O_CLOEXEC | O_NONBLOCK) == 0)
            juce::LinuxEventLoop::registerFdCallback (wakePipe[0], [] (int fd) {
                drain (fd);
                handlePending();
            });

        const auto set = requestSet();
        signalFd = ::signalfd (-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
        if (signalFd >= 0)
            juce::LinuxEventLoop::registerFdCallback (signalFd, [] (int) { handlePending(); });
        else
            // Without the signalfd nothing would ever take the requests: the message thread takes
            // them in the handler instead, at the price of cutting short what it may wait in.
            pthread_sigmask (SIG_UNBLOCK, &set, nullptr);

        // The handlers run only where the signals are not blocked. They replace the framework's
        // Ctrl+C handler, and an ignore inherited from whoever started the tool: a caught signal is
        // back at its default in the programs the tool starts, an ignored one would stay ignored in
        // them and in everything they start.
        for (const auto signal : requests)
            install (signal, noteSignal);
        install (SIGPIPE, noteBrokenPipe);
    }

    void handlePending()
    {
        takeFromSignalFd();
        const auto signals = arrived.exchange (0);
        for (const auto signal : requests)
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
