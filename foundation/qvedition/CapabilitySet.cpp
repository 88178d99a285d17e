/*
 * Keeps numbered flags in two 64-bit words and fills them for this service from a fixed list plus
 * four edition switches.
 */
#include "foundation/qvedition/CapabilitySet.h"

#include "foundation/qvedition/Edition.h"

namespace qvedition
{

void CapabilitySet::Set(std::size_t position)
{
    if (position >= kSize)
    {
        return;
    }
    // Position 64 lands in word 1, bit 0. The one must be 64 bits wide, as shifting a 32-bit int
    // by 32 or more is undefined.
    words_[position / 64] |= std::uint64_t{1} << (position % 64);
}

bool CapabilitySet::Test(std::size_t position) const
{
    if (position >= kSize)
    {
        return false;
    }
    return (words_[position / 64] >> (position % 64)) & 1u;
}

std::uint64_t CapabilitySet::Word(std::size_t index) const
{
    // An index past the second word reads as 0 instead of running off the array.
    return index < words_.size() ? words_[index] : 0;
}

CapabilitySet BuildServiceCapabilitySet()
{
    CapabilitySet set;
    // Capabilities every build of this service has.
    for (std::size_t position :
         {3, 4, 6, 7, 9, 11, 14, 17, 18, 21, 23, 24, 25, 30, 31, 34, 35, 36, 40, 42, 43, 44, 47, 53, 58, 60, 64})
    {
        set.Set(position);
    }
    // Capabilities that follow the edition's switches.
    if (CapabilityBit32())
        set.Set(32);
    if (CapabilityBit38())
        set.Set(38);
    if (CapabilityBit45())
        set.Set(45);
    if (CapabilityBit56())
        set.Set(56);
    return set;
}

}  // namespace qvedition
