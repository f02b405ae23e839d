#pragma once
// Requests to end the tool that arrive as signals: Ctrl+C in the terminal it was started from
// (SIGINT), a termination request (SIGTERM: kill) and a hang-up (SIGHUP: that terminal was closed).
// They are handed to the message thread, where the tool treats them as close requests
// (FirmwareUpdateApplication::requestClose); so an update is never cut short by them. Writing to a
// terminal or pipe that has gone away (SIGPIPE) fails with an error instead of ending the tool.
//
// None of the tool's threads takes them in a handler: a handler interrupts whatever system call
// its thread is in, and not every caller survives that (the framework's HTTP stream, in a select
// that returns EINTR, waits for ever). So all four are blocked in every thread, from main on, and
// the message thread takes the three requests as blocked signals are taken, without a handler. A
// signalfd wakes its loop when one waits; where the kernel gives no signalfd (no descriptor left, a
// policy that refuses it), a thread of its own ("TermSignals"), blocking them like every other,
// looks for waiting ones every tenth of a second and wakes the loop. Nothing the tool waits in
// (HTTP, USB transfers, MIDI, child programs, sleeps, locks) is then ever interrupted by them.
//
// Programs the tool starts (the browser opener, the file dialog) begin with all four at their
// default handling and none blocked.
//
// What no program can refuse (SIGKILL, power loss, the X server going away, as at a logout or
// shutdown) still ends it at once.
#include <functional>

namespace Brevalt::TerminationSignals
{
    // Blocks the four in the calling thread, so in every thread it starts from then on; they wait,
    // pending, until catchOnMessageThread takes them. Call it first in main, before the framework
    // or any library starts a thread. A program forked from any of the tool's threads gets them
    // unblocked again before it runs.
    void blockInEveryThread();

    // Hands the three requests to onSignal on the message thread from now on, with each signal's
    // number as it arrives (one that arrived before this call comes at once); in place of the
    // framework's own Ctrl+C handling, which quits at once, wherever the tool is. Also safe in a
    // process that never called blockInEveryThread: a thread that does not block them (one a
    // library started before main) runs a handler that only passes them on to the message thread.
    // Should neither a signalfd nor the watching thread be had, they stay blocked, waiting, and are
    // handed on only when handlePending runs: late, but nothing is cut short.
    // Message thread; the first call alone takes effect.
    void catchOnMessageThread (std::function<void (int signal)> onSignal);

    // Hands the signals that have arrived but not been handled yet to onSignal now, on the message
    // thread: for a step that is about to start something a close request has to win over, while
    // the message loop has not run since the signal came.
    void handlePending();

    // "SIGINT", "SIGTERM" or "SIGHUP".
    const char* nameOf (int signal);
}
