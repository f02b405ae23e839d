// The tool's termination signals as its own process meets them, the way its main sets them up:
// blocked in every thread from main on, they reach the message thread and nothing else, so that
// no other thread's wait is ever cut short by them; those that came before the message thread took
// them reach it too; a thread some library runs with them unblocked still hands them on; and a
// program started from any thread begins with none of them ignored or blocked.
//
// Run with --without-signalfd, the process first puts in place a kernel policy that refuses it
// signalfd (as when no descriptor is left), and every case holds all the same.
#include "platform/system/TerminationSignals.h"
#include "tests/support/ApplicationHost.h"
#include "tests/support/Eventually.h"
#include "tests/support/ProcessSignals.h"
#include "tests/support/RefusedSignalfd.h"

#include <gtest/gtest.h>
#include <juce_events/juce_events.h>

#include <pthread.h>
#include <signal.h>
#include <sys/select.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <mutex>
#include <thread>
#include <vector>

using namespace Brevalt;

namespace
{
    // What reached the message thread, in order; and whether each came on it.
    class Received
    {
    public:
        void add (int signal)
        {
            const bool onMessageThread = juce::MessageManager::getInstance()->isThisTheMessageThread();
            std::lock_guard<std::mutex> g (lock);
            signals.push_back (signal);
            allOnMessageThread = allOnMessageThread && onMessageThread;
        }

        bool has (int signal) const { return count (signal) > 0; }

        long count (int signal) const
        {
            std::lock_guard<std::mutex> g (lock);
            return std::count (signals.begin(), signals.end(), signal);
        }

        bool allOnTheMessageThread() const
        {
            std::lock_guard<std::mutex> g (lock);
            return allOnMessageThread;
        }

        void clear()
        {
            std::lock_guard<std::mutex> g (lock);
            signals.clear();
            allOnMessageThread = true;
        }

    private:
        mutable std::mutex lock;
        std::vector<int> signals;
        bool allOnMessageThread = true;
    };

    // The requests main sends the process before the message thread takes them, and what reached
    // it of them; then what reached it while the tests ran.
    constexpr int requestsBeforeTheCatch[] = { SIGINT, SIGTERM, SIGHUP };
    Received fromBeforeTheCatch, received;
    std::atomic<bool> testsRun { false };

    // No thread of this process would take the tool's signals in a handler.
    void expectEveryThreadToBlockTheToolsSignals()
    {
        const auto threads = Testing::threadSignalsOf ("self");
        ASSERT_FALSE (threads.empty()) << "the threads could not be read";
        for (const auto& handled : Testing::toolSignalsHandledAmong (threads))
            ADD_FAILURE() << handled;
    }

    // A thread started by one of the tool's, waiting in select for a pipe as the framework's HTTP
    // stream waits for its socket: its signal mask, and the result and errno of that one wait.
    // One that takes hang-ups waits with SIGHUP unblocked (pselect), as a thread a library runs
    // with it unblocked would.
    class WaitingThread
    {
    public:
        explicit WaitingThread (bool takesHangUps)
        {
            EXPECT_EQ (::pipe (wake), 0);
            thread = std::thread ([this, takesHangUps] {
                sigset_t mask;
                pthread_sigmask (SIG_BLOCK, nullptr, &mask);
                blocksTheToolsSignals = true;
                for (const int signal : Testing::toolSignals)
                    blocksTheToolsSignals = blocksTheToolsSignals && sigismember (&mask, signal) == 1;
                if (takesHangUps)
                    sigdelset (&mask, SIGHUP);

                fd_set readable;
                FD_ZERO (&readable);
                FD_SET (wake[0], &readable);
                const timespec patience { 60, 0 };
                waiting = true;
                result = ::pselect (wake[0] + 1, &readable, nullptr, nullptr, &patience, &mask);
                error = errno;
                done = true;
            });
            EXPECT_TRUE (Testing::eventually ([this] { return waiting.load(); }));
        }

        ~WaitingThread()
        {
            letGo();
            thread.join();
            ::close (wake[0]);
            ::close (wake[1]);
        }

        void letGo() { [[maybe_unused]] const auto written = ::write (wake[1], "x", 1); }

        // A signal for this thread alone.
        bool send (int signal) { return pthread_kill (thread.native_handle(), signal) == 0; }

        std::atomic<bool> waiting { false }, done { false };
        // Written before `waiting`, the rest before `done`.
        bool blocksTheToolsSignals = false;
        int result = 0, error = 0;

    private:
        int wake[2] = { -1, -1 };
        std::thread thread;
    };
}

// The three requests, sent to the process after main blocked them and before the message thread
// took them: each reaches the message thread, once; none ended the process or went to the
// framework's own Ctrl+C handling (which would end it at its next turn, whatever it is doing).
TEST (TerminationSignals, RequestsFromBeforeTheCatchReachTheMessageThreadOnce)
{
    for (const int signal : requestsBeforeTheCatch)
        EXPECT_EQ (fromBeforeTheCatch.count (signal), 1) << ::strsignal (signal);
    EXPECT_TRUE (fromBeforeTheCatch.allOnTheMessageThread());
}

// Bursts of every signal the tool handles, SIGPIPE too, sent to the process while another thread
// waits: that thread has them blocked (it inherited the block), as has every other thread, the
// message thread and whatever takes the signals for it included; its wait goes on until what it
// waits for comes, and each request reaches the message thread.
TEST (TerminationSignals, BurstsReachTheMessageThreadAndCutNoOtherWaitShort)
{
    received.clear();
    WaitingThread waiter (false);
    EXPECT_TRUE (waiter.blocksTheToolsSignals) << "a thread started after main takes the tool's signals";
    expectEveryThreadToBlockTheToolsSignals();
    for (int burst = 0; burst < 10; ++burst)
        for (const int signal : { SIGTERM, SIGHUP, SIGINT, SIGPIPE })
            ASSERT_EQ (::kill (::getpid(), signal), 0);

    EXPECT_TRUE (Testing::eventually ([] { return received.has (SIGTERM) && received.has (SIGHUP) && received.has (SIGINT); }))
        << "not every request reached the message thread";
    EXPECT_TRUE (received.allOnTheMessageThread());

    waiter.letGo();
    ASSERT_TRUE (Testing::eventually ([&] { return waiter.done.load(); }));
    EXPECT_EQ (waiter.result, 1) << "the wait was cut short (errno " << waiter.error << ")";
}

// A thread that runs with a signal unblocked (as one a library started before main could) takes it
// in a handler, which only hands it on: it reaches the message thread all the same.
TEST (TerminationSignals, ThreadWithASignalUnblockedHandsItOn)
{
    received.clear();
    WaitingThread taker (true);
    ASSERT_TRUE (taker.send (SIGHUP));

    // It took it in its wait, the one place it is unblocked.
    ASSERT_TRUE (Testing::eventually ([&] { return taker.done.load(); }));
    EXPECT_EQ (taker.result, -1);
    EXPECT_EQ (taker.error, EINTR);
    EXPECT_TRUE (Testing::eventually ([] { return received.has (SIGHUP); })) << "SIGHUP did not reach the message thread";
    EXPECT_TRUE (received.allOnTheMessageThread());
}

// A program started from one of the tool's threads, as the framework starts them (fork, then exec),
// reports its own signal handling: none of the four ignored or blocked.
TEST (TerminationSignals, ProgramStartedFromAnyThreadHasNoneOfThemIgnoredOrBlocked)
{
    juce::ChildProcess program;
    ASSERT_TRUE (program.start (juce::StringArray { "grep", "-E", "^Sig(Ign|Blk):", "/proc/self/status" }));
    const auto output = program.readAllProcessOutput();
    ASSERT_TRUE (program.waitForProcessToFinish (30000));

    int reported = 0;
    for (const auto& line : juce::StringArray::fromLines (output))
    {
        if (! line.startsWith ("Sig"))
            continue;
        ++reported;
        const auto set = (std::uint64_t) line.fromFirstOccurrenceOf (":", false, false).trim().getHexValue64();
        for (const int signal : Testing::toolSignals)
            EXPECT_FALSE (Testing::holds (set, signal)) << ::strsignal (signal) << " in the program's " << line;
    }
    EXPECT_EQ (reported, 2) << output;
}

int main (int argc, char* argv[])
{
    testing::InitGoogleTest (&argc, argv);
    if (argc > 1 && std::strcmp (argv[1], "--without-signalfd") == 0 && ! Testing::refuseSignalfd())
    {
        std::cerr << "the kernel did not take the policy that refuses signalfd" << std::endl;
        return 1;
    }

    // As the tool's main does, before any thread starts.
    TerminationSignals::blockInEveryThread();
    for (const int signal : requestsBeforeTheCatch)
        ::kill (::getpid(), signal);

    return GuiTest::runInsideApplication (argc, (const char**) argv, [] {
        // Those sent before the catch are in before the tests send their own.
        Testing::eventually ([] {
            return std::all_of (std::begin (requestsBeforeTheCatch), std::end (requestsBeforeTheCatch),
                                [] (int signal) { return fromBeforeTheCatch.has (signal); });
        });
        testsRun = true;
        return RUN_ALL_TESTS();
    }, [] {
        TerminationSignals::catchOnMessageThread ([] (int signal) { (testsRun ? received : fromBeforeTheCatch).add (signal); });
    });
}
