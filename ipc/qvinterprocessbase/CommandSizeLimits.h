#pragma once

// The most a received command of one kind (command class and type) may
// hold in its binary form. The frame limit bounds every command; a kind
// whose real content is small (a registration, a policy, a time of day) has
// a limit of its own far below it, so a peer cannot make its handler turn
// tens of MiB into several times that in texts, documents and stored
// values. The receive path asks this table for every command it takes off
// a link, before any handler sees it, and drops one above its kind's limit
// (the link stays). Kinds not listed have no limit of their own.
//
// Thread safety: filled before the IPC client is built, read-only after.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>

namespace qvinterprocessbase
{

class CommandSizeLimits
{
public:
    // Sets the limit of one kind, replacing an earlier one.
    void Set(std::uint8_t commandClass, std::uint8_t commandType, std::size_t maxBytes);

    // The kind's own limit, if it has one.
    std::optional<std::size_t> LimitOf(std::uint8_t commandClass, std::uint8_t commandType) const;

    bool IsEmpty() const noexcept { return m_limits.empty(); }
    // Every kind with a limit, in (class, type) order.
    const std::map<std::pair<std::uint8_t, std::uint8_t>, std::size_t>& GetLimits() const noexcept { return m_limits; }

private:
    std::map<std::pair<std::uint8_t, std::uint8_t>, std::size_t> m_limits;
};

}  // namespace qvinterprocessbase
