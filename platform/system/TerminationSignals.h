#pragma once
// Requests to end the tool that arrive as signals: Ctrl+C in the terminal it was started from
// (SIGINT), a termination request (SIGTERM: kill) and a hang-up (SIGHUP: that terminal was closed).
// They are caught and handed to the message thread, where the tool treats them as close requests
// (FirmwareUpdateApplication::requestClose); so an update is never cut short by them. Writing to a
// terminal or pipe that has gone away (SIGPIPE) no longer ends the tool either. Every one of them
// is caught, not ignored, so programs the tool starts begin with the default handling.
//
// What no program can refuse (SIGKILL, power loss, the X server going away, as at a logout or
// shutdown) still ends it at once.
#include <functional>

namespace Brevalt::TerminationSignals
{
    // Catches the three from now on, in place of the framework's own Ctrl+C handling (which quits
    // at once, wherever the tool is), and calls onSignal on the message thread with each signal's
    // number as it arrives. Message thread; the first call alone takes effect.
    void catchOnMessageThread (std::function<void (int signal)> onSignal);

    // Hands the signals that have arrived but not been handled yet to onSignal now, on the message
    // thread: for a step that is about to start something a close request has to win over, while
    // the message loop has not run since the signal came.
    void handlePending();

    // "SIGINT", "SIGTERM" or "SIGHUP".
    const char* nameOf (int signal);
}
