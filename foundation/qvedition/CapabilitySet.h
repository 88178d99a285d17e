#pragma once

// The 66-bit capability set the service reports to its update check.
// Positions 0 to 63 are the first word, 64 and 65 the second; positions
// above 65 are ignored. A value type.

#include <array>
#include <cstddef>
#include <cstdint>

namespace qvedition
{

class CapabilitySet
{
public:
    static constexpr std::size_t kSize = 66;

    void Set(std::size_t position);
    bool Test(std::size_t position) const;
    // Word 0 holds positions 0..63, word 1 positions 64 and 65.
    std::uint64_t Word(std::size_t index) const;

    friend bool operator==(const CapabilitySet&, const CapabilitySet&) = default;

private:
    std::array<std::uint64_t, 2> words_{};
};

// The capability set of this service.
CapabilitySet BuildServiceCapabilitySet();

}  // namespace qvedition
