#pragma once
// Waiting, bounded, for what other threads bring about.
#include <chrono>
#include <functional>
#include <thread>

namespace Brevalt::Testing
{
    // Polls the condition every 5 ms until it holds or the time is up. The time is generous: what
    // the condition waits for passes through several threads, which on a loaded machine may wait
    // long for their turn; waiting costs nothing when the condition comes.
    inline bool eventually (const std::function<bool()>& condition,
                            std::chrono::milliseconds timeout = std::chrono::seconds (30))
    {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (! condition())
        {
            if (std::chrono::steady_clock::now() >= end)
                return false;
            std::this_thread::sleep_for (std::chrono::milliseconds (5));
        }
        return true;
    }
}
