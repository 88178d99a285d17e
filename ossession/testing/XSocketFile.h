#pragma once

// A listening unix socket bound at a path, as an X server leaves one in its
// socket folder.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace qvossessiontest
{

// The descriptor, or -1 when the socket cannot be bound.
inline int BindSocket(const std::string& path)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(fd, 1) != 0)
    {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace qvossessiontest
