/*
 * Lists the IP addresses of the machine's active interfaces and turns them into text.
 * LocalIPAddresses fetches the system's list, lets LocalIPAddressesFrom filter it and frees it
 * again; the text functions build on that result, restricted to IPv4. Keeping the filter apart
 * lets it run on a list that the caller supplies and continues to own.
 */
#include "foundation/qvsysinfo/LocalIPAddresses.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <cstring>

#include "foundation/qvapplog/Log.h"
#include "foundation/qvstd/StringConversion.h"

namespace qvsysinfo
{

std::vector<boost::asio::ip::address> LocalIPAddressesFrom(const ifaddrs* list, int family)
{
    std::vector<boost::asio::ip::address> addresses;
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next)
    {
        // An entry may have no address at all, so the null test must come before sa_family is read
        // below.
        if (entry->ifa_addr == nullptr || (entry->ifa_flags & IFF_UP) == 0 || (entry->ifa_flags & IFF_LOOPBACK) != 0)
        {
            continue;
        }
        boost::asio::ip::address address;
        if (entry->ifa_addr->sa_family == AF_INET && (family == AnyFamily || family == IPv4Only))
        {
            sockaddr_in in{};
            // Copied into a local of the right type instead of casting the generic sockaddr
            // pointer, which avoids alignment and aliasing trouble.
            std::memcpy(&in, entry->ifa_addr, sizeof in);
            // The socket structure holds network byte order, while address_v4 takes an integer in
            // host order.
            address = boost::asio::ip::address_v4(ntohl(in.sin_addr.s_addr));
        }
        else if (entry->ifa_addr->sa_family == AF_INET6 && (family == AnyFamily || family == IPv6Only))
        {
            sockaddr_in6 in6{};
            std::memcpy(&in6, entry->ifa_addr, sizeof in6);
            boost::asio::ip::address_v6::bytes_type bytes;
            std::memcpy(bytes.data(), in6.sin6_addr.s6_addr, bytes.size());
            address = boost::asio::ip::address_v6(bytes, 0);
        }
        else
        {
            // Reached by families other than IPv4 and IPv6 and by those not asked for. A family
            // value outside the enum matches neither branch, so the result is empty.
            continue;
        }
        if (!address.is_unspecified())
        {
            addresses.push_back(address);
        }
    }
    return addresses;
}

std::vector<boost::asio::ip::address> LocalIPAddresses(int family)
{
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
    {
        QV_LOG_FN_BARE(qvapplog::LogLevel::Error, L"getifaddrs failed with error cose %1%", errno);
        return {};
    }
    // The addresses are copied out as values, so they stay valid once the list is freed.
    std::vector<boost::asio::ip::address> addresses = LocalIPAddressesFrom(list, family);
    ::freeifaddrs(list);
    return addresses;
}

std::vector<std::wstring> GetLocalIPv4AddressTexts()
{
    std::vector<std::wstring> texts;
    for (const boost::asio::ip::address& address : LocalIPAddresses(IPv4Only))
    {
        try
        {
            texts.push_back(qvstd::Utf8ToWide(address.to_string()));
        }
        catch (const boost::system::system_error&)
        {
            // An address without a text form is left out.
        }
    }
    return texts;
}

// The limit is tested before a text is added: with a maximum of 2, "a", "b", "c" give "a,b".
std::wstring JoinAddressTexts(const std::vector<std::wstring>& texts, std::size_t maximum)
{
    std::wstring joined;
    std::size_t count = 0;
    for (const std::wstring& text : texts)
    {
        if (maximum != 0 && count == maximum)
        {
            break;
        }
        if (count++ > 0)
        {
            joined += L',';
        }
        joined += text;
    }
    return joined;
}

std::wstring GetLocalIPAddressesText(std::size_t maximum)
{
    return JoinAddressTexts(GetLocalIPv4AddressTexts(), maximum);
}

std::wstring GetBuildTimestamp()
{
    // The time stamp of the release build this version stands for; fixed,
    // so the same sources always build the same program.
    return L"Jun  5 2023 08:36:35";
}

}  // namespace qvsysinfo
