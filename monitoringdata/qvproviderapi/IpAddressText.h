#pragma once

// IP address text as monitoring data carries it: the standard forms of
// version 4 (dotted decimal) and version 6 (with an optional scope).
// Stateless, thread-safe.

#include <boost/asio/ip/address.hpp>
#include <boost/system/error_code.hpp>
#include <string>
#include <string_view>

namespace qvproviderapi::MonitoringData
{

// Parses without throwing; `ec` tells why it failed. Text holding a NUL
// character is refused rather than read up to it.
boost::asio::ip::address ParseIpAddress(std::string_view text, boost::system::error_code& ec);

// The non-failing form: text that is not an address gives 0.0.0.0.
boost::asio::ip::address ParseIpAddressOrUnspecified(std::string_view text);

// Throws boost::system::system_error for text that is not an address.
boost::asio::ip::address ParseIpAddressOrThrow(std::string_view text);

}  // namespace qvproviderapi::MonitoringData
