#pragma once

// Declares a setting of the IPC layer with its default and flag word. The
// settings subsystem implements it on top of its property initialisation;
// the alternatives of IpcPropertyValue are the first five of the settings
// value, in the same order, so it converts by index.

#include <cstdint>
#include <string>
#include <variant>

#include "foundation/qvstd/ByteArray.h"

namespace qvinterprocessbase
{

// 0 empty, 1 int32, 2 wide string, 3 bool, 4 byte array.
using IpcPropertyValue = std::variant<std::monostate, std::int32_t, std::wstring, bool, qvstd::ByteArray>;

class IIpcPropertyDeclarer
{
public:
    virtual ~IIpcPropertyDeclarer() = default;

    // `flags` is the 64-bit property flag word of the settings subsystem.
    virtual void DeclareProperty(const std::wstring& key, const IpcPropertyValue& defaultValue,
                                 std::uint64_t flags) = 0;
};

}  // namespace qvinterprocessbase
