#pragma once

// The far end of a loopback connection for connector tests, driven by the
// test thread with blocking calls; every wait is bounded, so a broken
// connector fails the test instead of hanging it.

#include <poll.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdint>
#include <vector>

namespace qvipctest
{

class LoopbackPeer
{
public:
    static constexpr int kWaitMs = 10000;

    LoopbackPeer()
        : m_acceptor(m_io, boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0)), m_socket(m_io)
    {
    }

    std::uint16_t Port() const { return m_acceptor.local_endpoint().port(); }

    bool Accept()
    {
        if (!WaitReadable(m_acceptor.native_handle(), kWaitMs))
        {
            return false;
        }
        boost::system::error_code error;
        m_acceptor.accept(m_socket, error);
        return !error;
    }

    void Write(const std::vector<std::uint8_t>& bytes) { boost::asio::write(m_socket, boost::asio::buffer(bytes)); }
    // Writes without ever blocking for long: false once the other side is
    // gone or takes nothing for a while.
    bool TryWrite(const std::vector<std::uint8_t>& bytes)
    {
        boost::system::error_code error;
        m_socket.non_blocking(true, error);
        std::size_t done = 0;
        while (!error && done < bytes.size())
        {
            done += m_socket.write_some(boost::asio::buffer(bytes.data() + done, bytes.size() - done), error);
            if (error == boost::asio::error::would_block)
            {
                pollfd entry{m_socket.native_handle(), POLLOUT, 0};
                error = ::poll(&entry, 1, 2000) == 1 ? boost::system::error_code() : error;
            }
        }
        boost::system::error_code ignored;
        m_socket.non_blocking(false, ignored);
        return !error;
    }

    // Exactly `count` bytes, or fewer when the stream ends or nothing comes.
    std::vector<std::uint8_t> Read(std::size_t count, int waitMs = kWaitMs)
    {
        std::vector<std::uint8_t> bytes;
        while (bytes.size() < count && WaitReadable(m_socket.native_handle(), waitMs))
        {
            std::uint8_t buffer[4096];
            boost::system::error_code error;
            const std::size_t n =
                m_socket.read_some(boost::asio::buffer(buffer, std::min(sizeof(buffer), count - bytes.size())), error);
            if (error || n == 0)
            {
                break;
            }
            bytes.insert(bytes.end(), buffer, buffer + n);
        }
        return bytes;
    }

    // True when the other side ended the stream (EOF or reset) within the wait.
    bool SeesEnd(int waitMs = kWaitMs)
    {
        if (!WaitReadable(m_socket.native_handle(), waitMs))
        {
            return false;
        }
        std::uint8_t byte;
        boost::system::error_code error;
        const std::size_t n = m_socket.read_some(boost::asio::buffer(&byte, 1), error);
        return n == 0 && error;
    }

    void Close()
    {
        boost::system::error_code ignored;
        m_socket.shutdown(boost::asio::socket_base::shutdown_both, ignored);
        m_socket.close(ignored);
    }

    // Closes with a reset instead of an orderly end.
    void Reset()
    {
        boost::system::error_code ignored;
        m_socket.set_option(boost::asio::socket_base::linger(true, 0), ignored);
        m_socket.close(ignored);
    }

    void CloseListener()
    {
        boost::system::error_code ignored;
        m_acceptor.close(ignored);
    }

private:
    static bool WaitReadable(int fd, int waitMs)
    {
        pollfd entry{fd, POLLIN, 0};
        return ::poll(&entry, 1, waitMs) == 1;
    }

    boost::asio::io_context m_io;
    boost::asio::ip::tcp::acceptor m_acceptor;
    boost::asio::ip::tcp::socket m_socket;
};

}  // namespace qvipctest
