#pragma once

// Waits for another thread's work to show: true as soon as the condition
// holds, false after a generous bound (a hung worker fails the test
// instead of hanging it).

#include <chrono>
#include <functional>
#include <thread>

namespace qvossessiontest
{

inline bool WaitFor(const std::function<bool()>& condition,
                    std::chrono::milliseconds bound = std::chrono::milliseconds(20000))
{
    const auto end = std::chrono::steady_clock::now() + bound;
    while (!condition())
    {
        if (std::chrono::steady_clock::now() > end)
        {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace qvossessiontest
