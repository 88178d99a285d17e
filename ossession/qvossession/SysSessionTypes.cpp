/*
 * Converts session types, session states and provider numbers to short texts, and type letters
 * back to types.
 */
#include "ossession/qvossession/SysSessionTypes.h"

namespace qvossession
{

std::string SessionTypeToLetter(SysSessionType type)
{
    switch (type)
    {
        case kSessionTypeX11:
            return "X";
        case kSessionTypeFramebuffer:
            return "F";
        case kSessionTypeWayland:
            return "W";
        case kSessionTypeTerminal:
            return "T";
        // The way back is lossy: kSessionTypeNone and an unlisted 7 both give "U", which
        // SessionTypeFromLetter turns into -1.
        default:
            return "U";
    }
}

SysSessionType SessionTypeFromLetter(const std::string& letter)
{
    if (letter == "X")
    {
        return kSessionTypeX11;
    }
    if (letter == "F")
    {
        return kSessionTypeFramebuffer;
    }
    if (letter == "W")
    {
        return kSessionTypeWayland;
    }
    if (letter == "T")
    {
        return kSessionTypeTerminal;
    }
    // The comparison is exact, so "x", "X11" and an empty string end here as well.
    return kSessionTypeNone;
}

std::string SessionStateToString(SysSessionState state)
{
    switch (state)
    {
        // Undef (-1) and unknown (0) are different states and keep different texts.
        case kSessionStateUndef:
            return "undef";
        case kSessionStateUnknown:
            return "unknown";
        case kSessionStateUser:
            return "user";
        case kSessionStateGreeter:
            return "greeter";
        case kSessionStateLock:
            return "lock";
        case kSessionStateBackground:
            return "background";
        default:
            return "";
    }
}

std::string ProviderTypeToString(SessionInfoProviderType type)
{
    switch (type)
    {
        case kProviderLogind:
            return "logind";
        case kProviderConsoleKit:
            return "ConsoleKit";
        case kProviderVT:
            return "VT";
        // kProviderNone (-1) is a regular value with its own text; a number outside the list, such
        // as 3, gives an empty string instead.
        case kProviderNone:
            return "None";
        default:
            return "";
    }
}

}  // namespace qvossession
