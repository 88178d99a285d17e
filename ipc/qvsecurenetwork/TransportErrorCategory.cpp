/*
 * Turns transport error values into text and hands out the one category object that such error
 * codes refer to.
 */
#include "ipc/qvsecurenetwork/TransportErrorCategory.h"

namespace qvsecurenetwork
{

const char* TransportErrorCategory::name() const noexcept
{
    return "SecureNetworkTransport";
}

std::string TransportErrorCategory::message(int value) const
{
    switch (value)
    {
        case UnknownError:
            return "UnknownError in Transport";
        case WrongPacketType:
            return "Wrong Packet Type";
        case InvalidData:
            return "Invalid Data";
        case FailedToSend:
            return "Failed to Send";
        default:
            // A value outside the enum, 0 included, keeps its number in the text: 9 gives "unknown
            // error 9".
            return "unknown error " + std::to_string(value);
    }
}

const TransportErrorCategory& GetTransportErrorCategory() noexcept
{
    // Categories compare by address, so every caller must get this one object.
    static const TransportErrorCategory category;
    return category;
}

}  // namespace qvsecurenetwork
