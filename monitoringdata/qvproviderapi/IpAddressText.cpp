#include "monitoringdata/qvproviderapi/IpAddressText.h"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

namespace qvproviderapi::MonitoringData
{

boost::asio::ip::address ParseIpAddress(std::string_view text, boost::system::error_code& ec)
{
    if (text.find('\0') != std::string_view::npos)
    {
        ec = boost::asio::error::invalid_argument;
        return {};
    }
    // make_address needs a NUL-terminated string, which a string_view does not promise, hence the
    // copy. The check above keeps c_str() from cutting the text short.
    const std::string copy(text);
    boost::asio::ip::address address = boost::asio::ip::make_address(copy.c_str(), ec);
    if (ec)
    {
        return {};
    }
    return address;
}

boost::asio::ip::address ParseIpAddressOrUnspecified(std::string_view text)
{
    boost::system::error_code ec;
    return ParseIpAddress(text, ec);
}

boost::asio::ip::address ParseIpAddressOrThrow(std::string_view text)
{
    boost::system::error_code ec;
    const boost::asio::ip::address address = ParseIpAddress(text, ec);
    if (ec)
    {
        throw boost::system::system_error(ec);
    }
    return address;
}

}  // namespace qvproviderapi::MonitoringData
