#pragma once

// Reads the token that proves administrator rights from the main daemon's
// IPC authority object (over D-Bus in the product).
//
// Thread safety: implementations are const and may be called from any
// thread; the callback may run on another thread.

#include <functional>
#include <string>

#include "foundation/qvstd/ByteArray.h"

namespace qvinterprocessbase::PrivilegeHandling
{

class IAdminVerificationSecretReader
{
public:
    enum Result : int
    {
        Success = 0,
        Failure = 1,
    };

    using Callback = std::function<void(Result, qvstd::ByteArrayWrapper)>;

    virtual ~IAdminVerificationSecretReader() = default;

    // Calls `callback` exactly once with the token of the named service.
    virtual void ReadSecret(const std::string& service, Callback callback) const = 0;
};

}  // namespace qvinterprocessbase::PrivilegeHandling
