#pragma once

// The "SecureNetwork" error category: results of the secure-network relay
// and of the command sender. A value counts as a failure when it is not 0.

#include <boost/system/error_code.hpp>
#include <string>

namespace qvsecurenetwork::SecureNetworkErrorCode
{

enum Code : int
{
    Success = 0,
    WrongData = 1,
    InvalidParameters = 2,
    CouldNotConnect = 3,
    InvalidResponse = 4,
    ConnectionError = 5,
    ConnectionReset = 6,
    ConnectionNotFound = 7,
    Timeout = 8,
    AuthenticationFailed = 9,
    ProviderError = 11,
    InternalError = 12,
    Shutdown = 13,
    RevokedCertificate = 14,
    UnknownCertificate = 15,
    CertificateExpired = 16,
    CaMismatch = 17,
    InvalidRequest = 18,
};

class ErrorCategory : public boost::system::error_category
{
public:
    const char* name() const noexcept override;
    std::string message(int value) const override;
};

// The process-wide instance.
const ErrorCategory& GetErrorCategory() noexcept;

boost::system::error_code MakeErrorCode(int value);

}  // namespace qvsecurenetwork::SecureNetworkErrorCode
