#pragma once

// The "RemoteManagement" error category: the result codes with which the
// main daemon and the monitoring service behind it answer monitoring
// requests. An error code in this category (compared by identity) is a
// definite answer of the monitoring service; any other failing category is a
// transport failure.

#include <boost/system/error_code.hpp>
#include <string>

namespace qvmonitoringlayer
{

class ErrorCategory final : public boost::system::error_category
{
public:
    const char* name() const noexcept override;
    std::string message(int value) const override;
};

// The process-wide instance; never destroyed before process end.
const boost::system::error_category& GetErrorCategory() noexcept;

boost::system::error_code make_error_code(int value) noexcept;

// "Invalid payload": the answer to a request that could not be read.
inline constexpr int kInvalidPayload = 8;

}  // namespace qvmonitoringlayer
