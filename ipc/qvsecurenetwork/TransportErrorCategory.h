/*
 * Declares the numbers and the boost category that let a transport failure travel as an ordinary
 * error_code.
 */
#pragma once

// The "SecureNetworkTransport" error category.

#include <boost/system/error_code.hpp>
#include <string>

namespace qvsecurenetwork
{

class TransportErrorCategory : public boost::system::error_category
{
public:
    // Values start at 1 because an error_code holding 0 means no error.
    enum Code : int
    {
        UnknownError = 1,
        WrongPacketType = 2,
        InvalidData = 3,
        FailedToSend = 4,
    };

    const char* name() const noexcept override;
    std::string message(int value) const override;
};

// The process-wide instance.
const TransportErrorCategory& GetTransportErrorCategory() noexcept;

}  // namespace qvsecurenetwork
