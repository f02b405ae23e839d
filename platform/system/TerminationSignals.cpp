#include "platform/system/TerminationSignals.h"

#include <juce_events/juce_events.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <ctime>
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

        // Signals taken but not handled yet, one bit each: by the message thread, and by the fallback
        // handler, which may run in any thread and may touch only this lock-free set and the write
        // end of a pipe whose read end the message loop watches.
        std::atomic<unsigned int> arrived { 0 };
        static_assert (std::atomic<unsigned int>::is_always_lock_free);
        std::atomic<int> wakeEnd { -1 };
        static_assert (std::atomic<int>::is_always_lock_free);

        std::function<void (int)>& handler()
        {
            static std::function<void (int)> onSignal;
            return onSignal;
        }

        unsigned int bitOf (int signal) { return 1u << (unsigned int) signal; }

        // Async-signal-safe.
        void wakeMessageLoop()
        {
            const char wake = 1;
            [[maybe_unused]] const auto written = ::write (wakeEnd.load(), &wake, 1);
        }

        // For a thread that does not block them: only passes the request on.
        extern "C" void noteSignal (int signal)
        {
            const auto savedErrno = errno;
            arrived.fetch_or (bitOf (signal));
            wakeMessageLoop();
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

        // Moves the requests waiting for the process or the message thread into `arrived`. Never
        // waits, and runs no handler: they are blocked.
        void takeWaiting()
        {
            const auto set = requestSet();
            const timespec now { 0, 0 };
            for (;;)
            {
                const int signal = ::sigtimedwait (&set, nullptr, &now);
                if (signal > 0)
                    arrived.fetch_or (bitOf (signal));
                else if (errno != EINTR)
                    return;
            }
        }

        bool requestWaits()
        {
            sigset_t pending;
            sigpending (&pending);
            for (const auto signal : requests)
                if (sigismember (&pending, signal) == 1)
                    return true;
            return false;
        }

        // Where the kernel gives no signalfd, a thread of its own looks every tenth of a second
        // whether a request waits, and wakes the message loop while one does. It never takes one
        // itself: a signal taken from the kernel off the message thread (as sigwaitinfo would) is
        // neither waiting nor noted until that thread runs again, and a check the message thread
        // makes meanwhile misses it; on a loaded machine long enough for a service's answer to win
        // over a request that came before it. Like every other thread it has the four blocked, so
        // nothing cuts its sleep short. Nothing ever ends it either: it touches only the pipe, so
        // the process can end around it at any moment.
        extern "C" void* watchForRequests (void*)
        {
            pthread_setname_np (pthread_self(), "TermSignals");
            const timespec interval { 0, 100'000'000 };
            for (;;)
            {
                if (requestWaits())
                    wakeMessageLoop();
                clock_nanosleep (CLOCK_MONOTONIC, 0, &interval, nullptr);
            }
            return nullptr;
        }

        bool startWatchingThread()
        {
            // It starts with the four blocked, whatever the calling thread has (a process whose main
            // did not block them).
            const auto blocked = blockedSet();
            sigset_t before;
            pthread_sigmask (SIG_BLOCK, &blocked, &before);
            pthread_attr_t attributes;
            pthread_attr_init (&attributes);
            pthread_attr_setdetachstate (&attributes, PTHREAD_CREATE_DETACHED);
            pthread_t thread;
            const bool started = pthread_create (&thread, &attributes, watchForRequests, nullptr) == 0;
            pthread_attr_destroy (&attributes);
            pthread_sigmask (SIG_SETMASK, &before, nullptr);
            return started;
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

        if (int ends[2]; ::pipe2 (ends, O_CLOEXEC | O_NONBLOCK) == 0)
        {
            wakeEnd = ends[1];
            juce::LinuxEventLoop::registerFdCallback (ends[0], [] (int fd) {
                drain (fd);
                handlePending();
            });
        }

        // The handlers run only where the signals are not blocked. They replace the framework's
        // Ctrl+C handler, and an ignore inherited from whoever started the tool: a caught signal is
        // back at its default in the programs the tool starts, an ignored one would stay ignored in
        // them and in everything they start.
        for (const auto signal : requests)
            install (signal, noteSignal);
        install (SIGPIPE, noteBrokenPipe);

        // The message thread alone takes the requests (handlePending), so that one is either still
        // waiting in the kernel or already noted whenever it looks. What wakes its loop while one
        // waits: the signalfd, readable then; where the kernel gives none, the watching thread.
        // Should not even that thread be had, the requests stay blocked and waiting and are taken
        // whenever handlePending runs: a late close is better than a handler on the message
        // thread, which would cut short what it waits in.
        const auto set = requestSet();
        if (const int signalFd = ::signalfd (-1, &set, SFD_CLOEXEC | SFD_NONBLOCK); signalFd >= 0)
            juce::LinuxEventLoop::registerFdCallback (signalFd, [] (int) { handlePending(); });
        else
            startWatchingThread();
    }

    void handlePending()
    {
        takeWaiting();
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
