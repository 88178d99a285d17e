/*
 * Decides whether an endpoint is served by the trusted user, by following the proc file system
 * from port to socket to process. IsTrustedPeer collects the matching listeners from both TCP
 * tables, checks their owner, looks up the processes that hold their inodes and checks the ids of
 * each. The steps build on one another, and an empty result at any of them means refusal. Nothing
 * is kept between calls, so each answer reflects the tables as they are read then.
 */
#include "ipc/qvinterprocessbase/PeerValidator.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <vector>

#include "foundation/qvapplog/Log.h"
#include "foundation/qvstd/StringConversion.h"

namespace qvinterprocessbase
{

namespace
{

// Compared as text with the state column, so it has to be spelled as the kernel prints it, with
// two digits and a capital letter.
constexpr const char* kListenState = "0A";

struct Listener
{
    std::uint64_t uid = 0;
    std::uint64_t inode = 0;
};

// The whole text must be hex digits: an empty text, a trailing character or a value over 32 bits
// fails, since from_chars has to stop exactly at the end.
bool ParseHex32(std::string_view text, std::uint32_t& value)
{
    const auto result = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    return result.ec == std::errc() && result.ptr == text.data() + text.size();
}

bool ParseDecimal(std::string_view text, std::uint64_t& value)
{
    const auto result = std::from_chars(text.data(), text.data() + text.size(), value, 10);
    return result.ec == std::errc() && result.ptr == text.data() + text.size() && !text.empty();
}

// "0100007F:170B" (IPv4) or 32 hex digits and a port (IPv6): the kernel
// prints each 32-bit word of the address in host order.
bool ParseEndpoint(std::string_view text, boost::asio::ip::address& address, std::uint16_t& port)
{
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos)
    {
        return false;
    }
    const std::string_view addressText = text.substr(0, colon);
    std::uint32_t portValue = 0;
    if (!ParseHex32(text.substr(colon + 1), portValue) || portValue > 0xFFFF)
    {
        return false;
    }
    // The port is printed as a plain number and needs no byte swap, unlike the address: "170B" is
    // 5899.
    port = static_cast<std::uint16_t>(portValue);
    if (addressText.size() == 8)
    {
        std::uint32_t word = 0;
        if (!ParseHex32(addressText, word))
        {
            return false;
        }
        address = boost::asio::ip::address_v4(ntohl(word));
        return true;
    }
    if (addressText.size() == 32)
    {
        // The four words stay in their order; only the bytes within each are rearranged. For ::1
        // on a little-endian machine the last word is "01000000", which lies in memory as 00 00 00
        // 01.
        boost::asio::ip::address_v6::bytes_type bytes{};
        for (std::size_t i = 0; i < 4; ++i)
        {
            std::uint32_t word = 0;
            if (!ParseHex32(addressText.substr(i * 8, 8), word))
            {
                return false;
            }
            // The word's bytes in memory order are the address bytes.
            std::memcpy(bytes.data() + i * 4, &word, 4);
        }
        address = boost::asio::ip::address_v6(bytes);
        return true;
    }
    return false;
}

// Whether a listener bound to `bound` accepts connections to `target`.
bool Covers(const boost::asio::ip::address& bound, const boost::asio::ip::address& target)
{
    boost::asio::ip::address normalisedTarget = target;
    if (target.is_v6() && target.to_v6().is_v4_mapped())
    {
        normalisedTarget = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, target.to_v6());
    }
    if (bound.is_v4())
    {
        return bound.to_v4().is_unspecified() || (normalisedTarget.is_v4() && bound == normalisedTarget);
    }
    const boost::asio::ip::address_v6 bound6 = bound.to_v6();
    // A listener on :: may take IPv4 connections as well, so it counts for a target of either
    // family.
    if (bound6.is_unspecified())
    {
        return true;
    }
    if (bound6.is_v4_mapped())
    {
        return normalisedTarget.is_v4() &&
               boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, bound6) == normalisedTarget;
    }
    return normalisedTarget.is_v6() && bound6 == normalisedTarget.to_v6();
}

void CollectListeners(const std::string& tableFile, const boost::asio::ip::address& target, std::uint16_t port,
                      std::vector<Listener>& listeners)
{
    // Matches are appended, so the calls for the two tables add up; a table that cannot be opened
    // yields no lines and adds nothing.
    std::ifstream table(tableFile);
    std::string line;
    // The first line is the column header.
    std::getline(table, line);
    while (std::getline(table, line))
    {
        std::istringstream fields(line);
        // Split at white space, a row has the local endpoint in field 1, the state in 3, the
        // owner's uid in 7 and the inode in 9; the queue and timer pairs are joined by colons and
        // count as one field each.
        std::array<std::string, 10> field;
        bool complete = true;
        for (std::string& f : field)
        {
            if (!(fields >> f))
            {
                complete = false;
                break;
            }
        }
        if (!complete || field[3] != kListenState)
        {
            continue;
        }
        boost::asio::ip::address bound;
        std::uint16_t boundPort = 0;
        Listener listener;
        if (!ParseEndpoint(field[1], bound, boundPort) || boundPort != port || !Covers(bound, target) ||
            !ParseDecimal(field[7], listener.uid) || !ParseDecimal(field[9], listener.inode))
        {
            continue;
        }
        listeners.push_back(listener);
    }
}

bool IsProcessId(const char* name)
{
    // An empty name would pass the loop below without a single digit being seen.
    if (*name == '\0')
    {
        return false;
    }
    for (const char* p = name; *p != '\0'; ++p)
    {
        if (*p < '0' || *p > '9')
        {
            return false;
        }
    }
    return true;
}

// Finds the holders by comparing link texts: inode 1234 becomes "socket:[1234]", which is what a
// descriptor's link in the process's fd folder reads.
std::vector<std::string> ProcessesHoldingSocket(const std::string& procRoot, const std::set<std::uint64_t>& inodes)
{
    std::set<std::string> links;
    for (const std::uint64_t inode : inodes)
    {
        links.insert("socket:[" + std::to_string(inode) + "]");
    }
    std::vector<std::string> holders;
    DIR* processes = opendir(procRoot.c_str());
    if (processes == nullptr)
    {
        return holders;
    }
    while (const dirent* process = readdir(processes))
    {
        if (!IsProcessId(process->d_name))
        {
            continue;
        }
        const std::string fdFolder = procRoot + "/" + process->d_name + "/fd";
        DIR* descriptors = opendir(fdFolder.c_str());
        // The process may have ended since its folder was listed; it is passed over.
        if (descriptors == nullptr)
        {
            continue;
        }
        bool holds = false;
        while (const dirent* descriptor = readdir(descriptors))
        {
            if (descriptor->d_name[0] == '.')
            {
                continue;
            }
            // The longest text searched for has 29 characters ("socket:[", 20 digits, "]"), so a
            // link cut off at 63 cannot match by accident.
            std::array<char, 64> target{};
            const std::string link = fdFolder + "/" + descriptor->d_name;
            const ssize_t length = readlink(link.c_str(), target.data(), target.size() - 1);
            // readlink returns -1 on failure and writes no terminator: the length is tested before
            // the cast and then bounds the string.
            if (length > 0 && links.count(std::string(target.data(), static_cast<std::size_t>(length))) != 0)
            {
                holds = true;
                // One matching descriptor is enough, and leaving here lists each process once per
                // folder scan.
                break;
            }
        }
        closedir(descriptors);
        if (holds)
        {
            holders.emplace_back(process->d_name);
        }
    }
    closedir(processes);
    return holders;
}

// All four ids of the "Uid:" line equal `user`.
bool RunsAs(const std::string& procRoot, const std::string& pid, uid_t user)
{
    std::ifstream status(procRoot + "/" + pid + "/status");
    std::string line;
    while (std::getline(status, line))
    {
        if (line.rfind("Uid:", 0) != 0)
        {
            continue;
        }
        std::istringstream ids(line.substr(4));
        std::string id;
        int count = 0;
        while (ids >> id)
        {
            std::uint64_t value = 0;
            // The first differing id decides: with user 0, "0 1000 0 0" fails at the second.
            if (!ParseDecimal(id, value) || value != user)
            {
                return false;
            }
            ++count;
        }
        // The count keeps a line with no ids, or too few, from passing just because none differed.
        return count == 4;
    }
    // Reached when the status file cannot be read or has no such line, as for a process that has
    // ended; that counts as a mismatch.
    return false;
}

}  // namespace

ProcNetPeerValidator::ProcNetPeerValidator(std::string procRoot, uid_t trustedUser)
    : m_procRoot(std::move(procRoot)), m_trustedUser(trustedUser)
{
}

bool ProcNetPeerValidator::IsTrustedPeer(const boost::asio::ip::address& address, std::uint16_t port)
{
    std::vector<Listener> listeners;
    CollectListeners(m_procRoot + "/net/tcp", address, port, listeners);
    // Needed for IPv4 targets too, as an IPv6 socket can accept their connections.
    CollectListeners(m_procRoot + "/net/tcp6", address, port, listeners);
    if (listeners.empty())
    {
        QV_LOG(qvapplog::LogLevel::Error, L"ProcNetPeerValidator: no listening socket found for port %1%", port);
        return false;
    }
    std::set<std::uint64_t> inodes;
    for (const Listener& listener : listeners)
    {
        // Several sockets can share a port, so one foreign owner among them refuses the peer.
        // Inode 0 leads to no holder and is refused here as well.
        if (listener.uid != m_trustedUser || listener.inode == 0)
        {
            QV_LOG(qvapplog::LogLevel::Error,
                   L"ProcNetPeerValidator: the socket listening on port %1% belongs to uid %2%, refusing it", port,
                   listener.uid);
            return false;
        }
        inodes.insert(listener.inode);
    }
    const std::vector<std::string> holders = ProcessesHoldingSocket(m_procRoot, inodes);
    if (holders.empty())
    {
        QV_LOG(qvapplog::LogLevel::Error,
               L"ProcNetPeerValidator: no process found that holds the socket listening on port %1%", port);
        return false;
    }
    // The socket's uid does not tell who holds it now, since descriptors are inherited by child
    // processes and can be passed on; hence each holder is checked.
    for (const std::string& pid : holders)
    {
        if (!RunsAs(m_procRoot, pid, m_trustedUser))
        {
            QV_LOG(qvapplog::LogLevel::Error,
                   L"ProcNetPeerValidator: process %1% holding the socket listening on port %2% does not "
                   L"run as uid %3%, refusing it",
                   qvstd::Utf8ToWide(pid), port, m_trustedUser);
            return false;
        }
    }
    return true;
}

}  // namespace qvinterprocessbase
