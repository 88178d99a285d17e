#pragma once

// Command numbers: unique per sending process and never 0.
//
// Thread safety: Next() and GenerateCommandNumber() may be called from any
// thread; each call is one atomic add, so concurrent callers never get the
// same number. The sequence repeats only after 2^32 - 1 numbers.

#include <atomic>
#include <cstdint>

namespace qvbcommand
{

class CommandNumberGenerator
{
public:
    // The first number handed out is seed + 1 (or 1 when that wraps to 0).
    explicit CommandNumberGenerator(std::uint32_t seed) noexcept : m_counter(seed) {}
    CommandNumberGenerator(const CommandNumberGenerator&) = delete;
    CommandNumberGenerator& operator=(const CommandNumberGenerator&) = delete;

    std::uint32_t Next() noexcept;

    // The process's seed: its id times 100000, modulo 2^32. Spreads the
    // numbers of processes that start one after another apart.
    static std::uint32_t SeedForProcess(std::uint32_t processId) noexcept;

private:
    std::atomic<std::uint32_t> m_counter;
};

// The process-wide counter, seeded from the process id.
std::uint32_t GenerateCommandNumber() noexcept;

}  // namespace qvbcommand
