#pragma once

// The "ManagedDevice" error category: result codes of the control-center
// (managed-device version 1) operations. The IPC layer learns of it through
// RemoteManagementHelper::RegisterIpcHooks.

#include <boost/system/error_code.hpp>
#include <string>

namespace qvproviderapi::ManagedDeviceV1
{

enum ErrorCode : int
{
    Success = 0,
    InvalidResponse = 8,
    IpcNotAvailable = 16,
};

class ErrorCategory final : public boost::system::error_category
{
public:
    const char* name() const noexcept override;
    std::string message(int value) const override;
};

// The process-wide instance; never destroyed before process end.
const boost::system::error_category& GetErrorCategory() noexcept;

boost::system::error_code make_error_code(int value) noexcept;

}  // namespace qvproviderapi::ManagedDeviceV1
