#pragma once

// The machine's local IP addresses and the build's time stamp. Stateless;
// thread-safe.

#include <boost/asio/ip/address.hpp>
#include <cstddef>
#include <string>
#include <vector>

struct ifaddrs;

namespace qvsysinfo
{

enum AddressFamily : int
{
    AnyFamily = 0,
    IPv4Only = 1,
    IPv6Only = 2,
};

// The addresses of every interface that is up and not a loopback, in the
// operating system's list order; unspecified addresses are left out. Empty,
// after a level-300 line, when the list cannot be read.
std::vector<boost::asio::ip::address> LocalIPAddresses(int family);
// The same rule over a given interface list.
std::vector<boost::asio::ip::address> LocalIPAddressesFrom(const ifaddrs* list, int family);

// The IPv4 addresses in dotted form.
std::vector<std::wstring> GetLocalIPv4AddressTexts();
// The first `maximum` of them (all for 0) joined by ","; empty when none.
std::wstring GetLocalIPAddressesText(std::size_t maximum);
std::wstring JoinAddressTexts(const std::vector<std::wstring>& texts, std::size_t maximum);

// "Jun  5 2023 08:36:35": month, day padded to two places, year, time.
std::wstring GetBuildTimestamp();

}  // namespace qvsysinfo
