#pragma once

// Distinct UUIDs for test fixtures.

#include <boost/uuid/uuid.hpp>
#include <cstddef>

namespace qvtesting
{

// Bytes seed, seed + 1, ... seed + 15: easy to spot in a hex dump.
inline boost::uuids::uuid SeededUuid(unsigned char seed)
{
    boost::uuids::uuid id{};
    for (std::size_t i = 0; i < id.size(); ++i)
    {
        id.data[i] = static_cast<unsigned char>(seed + i);
    }
    return id;
}

}  // namespace qvtesting
