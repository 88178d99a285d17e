#include "ipc/qvbcommand/CommandNumberGenerator.h"

#include <unistd.h>

namespace qvbcommand
{

std::uint32_t CommandNumberGenerator::Next() noexcept
{
    // fetch_add hands every caller a distinct previous value; the one caller
    // that lands on 0 after the wrap simply draws again.
    std::uint32_t number = 0;
    do
    {
        number = m_counter.fetch_add(1, std::memory_order_relaxed) + 1;
    } while (number == 0);
    return number;
}

std::uint32_t CommandNumberGenerator::SeedForProcess(std::uint32_t processId) noexcept
{
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(processId) * 100000u);
}

std::uint32_t GenerateCommandNumber() noexcept
{
    // A function-local static is seeded on first use under the thread-safe
    // initialisation of statics, so no static initialiser elsewhere can see
    // an unseeded counter.
    static CommandNumberGenerator generator(
        CommandNumberGenerator::SeedForProcess(static_cast<std::uint32_t>(::getpid())));
    return generator.Next();
}

}  // namespace qvbcommand
