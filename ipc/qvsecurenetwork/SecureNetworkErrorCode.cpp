/*
 * Supplies the name, the texts and the single instance of the secure network's error category, and
 * builds error codes from plain numbers. A code made here carries its number and a reference to
 * that instance, through which its text is looked up later.
 */
#include "ipc/qvsecurenetwork/SecureNetworkErrorCode.h"

namespace qvsecurenetwork::SecureNetworkErrorCode
{

const char* ErrorCategory::name() const noexcept
{
    return "SecureNetwork";
}

std::string ErrorCategory::message(int value) const
{
    switch (value)
    {
        case Success:
            return "Success";
        case WrongData:
            return "Wrong data";
        case InvalidParameters:
            return "Invalid parameters";
        case CouldNotConnect:
            return "Could not connect";
        case InvalidResponse:
            return "Invalid response";
        case ConnectionError:
            return "Connection error";
        case ConnectionReset:
            return "Connection reset";
        case ConnectionNotFound:
            return "Connection not found";
        case Timeout:
            return "Timeout";
        case AuthenticationFailed:
            return "Authentication failed";
        case ProviderError:
            return "Provider error";
        case InternalError:
            return "Internal error";
        case Shutdown:
            return "Shutdown";
        case RevokedCertificate:
            return "Revoked certificate";
        case UnknownCertificate:
            return "Unkown certificate";
        case CertificateExpired:
            return "Certificate expired";
        case CaMismatch:
            return "CA mismatch";
        case InvalidRequest:
            return "Invalid request";
        // Keeps the number in the text, so an unlisted value such as 999 reads "unknown error
        // 999".
        default:
            return "unknown error " + std::to_string(value);
    }
}

const ErrorCategory& GetErrorCategory() noexcept
{
    // A function-local static, so it is ready even for callers that run during static
    // initialisation.
    static const ErrorCategory category;
    return category;
}

boost::system::error_code MakeErrorCode(int value)
{
    // The value is not checked against the known codes. Equality needs the same category as well
    // as the same number, so an equal number from the "RCommand" category does not match.
    return boost::system::error_code(value, GetErrorCategory());
}

}  // namespace qvsecurenetwork::SecureNetworkErrorCode
