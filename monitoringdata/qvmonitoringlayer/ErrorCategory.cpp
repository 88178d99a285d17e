/*
 * Turns the numeric answers of the monitoring service into a Boost error category, so that they
 * travel as ordinary error codes. make_error_code pairs a number with the one object that
 * GetErrorCategory hands out, and asking such a code for its text leads back to message. Codes are
 * equal only when number and category both match, so each code has to take its category from
 * GetErrorCategory.
 */
#include "monitoringdata/qvmonitoringlayer/ErrorCategory.h"

namespace qvmonitoringlayer
{

const char* ErrorCategory::name() const noexcept
{
    // Boost prints this name before the number when a code is streamed, as in
    // "RemoteManagement:8".
    return "RemoteManagement";
}

std::string ErrorCategory::message(int value) const
{
    // The numbers are the service's own and have gaps (1, 12 to 14, 20 to 28, 31, 32 and 44 have
    // no case), so entries must not be renumbered to close them.
    switch (value)
    {
        case 0:
            return "Success";
        case 2:
            return "OS not supported";
        case 3:
            return "Invalid request";
        case 4:
            return "Invalid Check-ID";
        case 5:
            return "Invalid BrumletID";
        case 6:
            return "Master error";
        case 7:
            return "Invalid AccountID";
        case 8:
            return "Invalid payload";
        case 9:
            return "Invalid sender type";
        case 10:
            return "Database error";
        case 11:
            return "Permission denied";
        case 15:
            return "Invalid email address";
        case 16:
            return "Check not failing";
        case 17:
            return "CheckID already exists";
        case 18:
            return "Check type already exists";
        case 19:
            return "Wrong check type";
        case 29:
            return "Invalid device ID";
        case 30:
            return "Invalid OS type";
        case 33:
            return "Device name is not unique";
        case 34:
            return "Not enough company rights";
        case 35:
            return "Account is not logged in";
        case 36:
            return "No Pelmora Update Available";
        case 37:
            return "Internal Error";
        case 38:
            return "Installation In Progress";
        case 39:
            return "Platform Not Supported";
        case 40:
            return "Check result already exists";
        case 41:
            return "Check result not found";
        case 42:
            return "Check result already acknowledged";
        case 43:
            return "No policy assigned";
        case 45:
            return "Policy has no email addresses";
        case 46:
            return "Check not found in policy";
        case 47:
            return "Asset tracking entry information already exists";
        case 48:
            return "Asset tracking entry require full image";
        case 49:
            return "Policy version not found";
        case 50:
            return "Check result not found or already acknowledged";
        case 51:
            return "V1 installation for this device is not allowed";
        default:
            // The number stays in the text, so an answer without a case can still be told apart in
            // a log: 12 gives "unknown error: 12".
            return "unknown error: " + std::to_string(value);
    }
}

const boost::system::error_category& GetErrorCategory() noexcept
{
    // Deliberately leaked: error codes may be inspected during static
    // destruction.
    static const ErrorCategory* const category = new ErrorCategory();
    // The local static is built once even when several threads make the first call together.
    return *category;
}

boost::system::error_code make_error_code(int value) noexcept
{
    return boost::system::error_code(value, GetErrorCategory());
}

}  // namespace qvmonitoringlayer
