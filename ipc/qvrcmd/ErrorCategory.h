#pragma once

// The "RCommand" error category: acknowledgement outcomes as
// boost::system::error_code. A code counts as failed when it is not 0.

#include <boost/system/error_code.hpp>
#include <string>

namespace qvrcmd
{

class ErrorCategory : public boost::system::error_category
{
public:
    enum Code : int
    {
        Success = 0,
        Timeout = 1,
        NoRoute = 2,
        Cancel = 3,
        NotHandledByReceiver = 4,
        UnknownError = 5,
        NoKeepalive = 6,
    };

    const char* name() const noexcept override;
    std::string message(int code) const override;
};

// The process-wide instance.
const ErrorCategory& GetErrorCategory() noexcept;

boost::system::error_code MakeErrorCode(int code);
// Maps an acknowledgement result (RCmdAckContent::result) to its code.
boost::system::error_code MakeErrorCodeFromAckResult(int result);

}  // namespace qvrcmd
