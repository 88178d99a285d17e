#pragma once

// Checks who listens on the other end of the IPC link before anything is
// said over it. The main daemon runs as root; a port that some other user
// managed to bind (for example after the daemon died) must not receive our
// authentication and registration.
//
// Thread safety: implementations may be called from any thread.

#include <sys/types.h>

#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <string>

namespace qvinterprocessbase
{

class IPeerValidator
{
public:
    virtual ~IPeerValidator() = default;

    // Whether the socket listening on (address, port) belongs to the trusted
    // user. Logs the reason when it does not.
    virtual bool IsTrustedPeer(const boost::asio::ip::address& address, std::uint16_t port) = 0;
};

// Reads the proc file system: the listening socket's entry in "net/tcp" or
// "net/tcp6" (owner uid and inode), then the processes that hold a
// descriptor of that inode ("<pid>/fd/*" -> "socket:[inode]") and their
// "Uid:" lines in "<pid>/status". Trusted only when at least one listener
// matches, every matching listener is owned by the trusted user, and at
// least one process holds it and every such process runs with all its ids
// as that user.
class ProcNetPeerValidator final : public IPeerValidator
{
public:
    explicit ProcNetPeerValidator(std::string procRoot = "/proc", uid_t trustedUser = 0);

    bool IsTrustedPeer(const boost::asio::ip::address& address, std::uint16_t port) override;

private:
    const std::string m_procRoot;
    const uid_t m_trustedUser;
};

// Accepts every peer; for links whose peer is checked elsewhere.
class AcceptAnyPeerValidator final : public IPeerValidator
{
public:
    bool IsTrustedPeer(const boost::asio::ip::address&, std::uint16_t) override { return true; }
};

}  // namespace qvinterprocessbase
