#pragma once

// The part of the settings object the IPC layer reads. The settings
// subsystem sits above IPC and adapts its settings object to this
// interface; IPC code never sees the settings object itself.
//
// Contract for implementers: every operation may be called from any thread
// and answers the effective value; false, 0 or an empty array when the key
// is unknown or holds another kind.

#include <cstdint>
#include <string>

#include "foundation/qvstd/ByteArray.h"

namespace qvinterprocessbase
{

class IIpcSettingsReader
{
public:
    virtual ~IIpcSettingsReader() = default;

    virtual bool GetBool(const std::wstring& key) = 0;
    virtual std::int32_t GetInt(const std::wstring& key) = 0;
    virtual qvstd::ByteArray GetByteArray(const std::wstring& key) = 0;
};

}  // namespace qvinterprocessbase
