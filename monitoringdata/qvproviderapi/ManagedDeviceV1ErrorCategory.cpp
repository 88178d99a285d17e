/*
 * Gives the integer result codes of managed-device operations a Boost error category, so that they
 * travel as ordinary error_code values. make_error_code pairs a number with the single category
 * instance, and Boost calls message() on that instance when the text is wanted.
 */
#include "monitoringdata/qvproviderapi/ManagedDeviceV1ErrorCategory.h"

namespace qvproviderapi::ManagedDeviceV1
{

const char* ErrorCategory::name() const noexcept
{
    return "ManagedDevice";
}

std::string ErrorCategory::message(int value) const
{
    // The numbers have gaps: 9 and 13 have no text of their own and come out as "unknown error 9"
    // and "unknown error 13".
    switch (value)
    {
        case 0:
            return "Success";
        case 1:
            return "DatabaseError";
        case 2:
            return "Request data was invalid";
        case 3:
            return "Permission denied";
        case 4:
            return "Invalid parameter";
        case 5:
            return "Request conflicted with existing data";
        case 6:
            return "custom error";
        case 7:
            return "Internal server error";
        case 8:
            return "Invalid response";
        case 10:
            return "Wrong Password";
        case 11:
            return "Already Managed Device";
        case 12:
            return "Bruteforce Protection";
        case 14:
            return "Authentication failed";
        case 15:
            return "Unhandled";
        case 16:
            return "IPC not available";
        case 17:
            return "No manager";
        case 18:
            return "Not Connected";
        case 19:
            return "Keyfold not activated";
        case 20:
            return "IoT endpoints maximum number reached";
        case 21:
            return "Administrator verification required";
        default:
            return "unknown error " + std::to_string(value);
    }
}

const boost::system::error_category& GetErrorCategory() noexcept
{
    // Deliberately leaked: the IPC layer keeps a pointer to it for the
    // lifetime of the process.
    static const ErrorCategory* const category = new ErrorCategory();
    return *category;
}

// Any int is taken without a check. 0 makes a code that tests as false, that is, success; a number
// without a text still counts as an error.
boost::system::error_code make_error_code(int value) noexcept
{
    return boost::system::error_code(value, GetErrorCategory());
}

}  // namespace qvproviderapi::ManagedDeviceV1
