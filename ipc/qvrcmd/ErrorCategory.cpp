/*
 * Turns the result number of an acknowledgement into a boost error_code and gives the codes their
 * texts. A result goes through the switch at the end, which picks a category code, and is then
 * paired with the one shared category object.
 */
#include "ipc/qvrcmd/ErrorCategory.h"

#include "ipc/qvrcmd/RCmdAckContent.h"

namespace qvrcmd
{

const char* ErrorCategory::name() const noexcept
{
    return "RCommand";
}

std::string ErrorCategory::message(int code) const
{
    switch (code)
    {
        case Success:
            return "Success";
        case Timeout:
            return "Timeout";
        case NoRoute:
            return "No route";
        case Cancel:
            return "Cancel";
        case NotHandledByReceiver:
            return "Command not handled by receiver";
        case UnknownError:
            return "Unknown error";
        case NoKeepalive:
            return "No Keepalive";
        default:
            return "Unknown error " + std::to_string(code);
    }
}

const ErrorCategory& GetErrorCategory() noexcept
{
    // Built once on first use, even when threads race to it; an error_code keeps only a pointer to
    // its category.
    static const ErrorCategory category;
    return category;
}

boost::system::error_code MakeErrorCode(int code)
{
    return boost::system::error_code(code, GetErrorCategory());
}

boost::system::error_code MakeErrorCodeFromAckResult(int result)
{
    // Results and codes are numbered differently, so a raw result must not go straight to
    // MakeErrorCode: result 1 is success and becomes code 0, while code 1 is a timeout. Results 5
    // and 7, like unlisted numbers, become UnknownError.
    switch (result)
    {
        case AckResult::Success:
            return MakeErrorCode(ErrorCategory::Success);
        case AckResult::Timeout:
            return MakeErrorCode(ErrorCategory::Timeout);
        case AckResult::NoRoute:
            return MakeErrorCode(ErrorCategory::NoRoute);
        case AckResult::Canceled:
            return MakeErrorCode(ErrorCategory::Cancel);
        case AckResult::NotHandled:
            return MakeErrorCode(ErrorCategory::NotHandledByReceiver);
        case AckResult::NoKeepalive:
            return MakeErrorCode(ErrorCategory::NoKeepalive);
        default:
            return MakeErrorCode(ErrorCategory::UnknownError);
    }
}

}  // namespace qvrcmd
