/*
 * Forwards each socket operation to one Boost.Asio TCP socket, using the overloads that return an
 * error code instead of throwing. Asynchronous calls first replace an empty handler with one that
 * does nothing, then pass it to Asio, which later runs it on a thread of the io_context. Connect
 * and AsyncConnect open a closed socket themselves, while Bind, the options and the transfers need
 * one that is already open. No lock is taken, so callers have to serialise their calls.
 */
#include "foundation/qvasyncwrapper/TcpSocket.h"

#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

namespace qvasyncwrapper
{

namespace
{

// An empty handler would raise bad_function_call on a worker; the operation
// still runs, there is just nobody to tell.
ITcpSocket::IoHandler OrNothing(ITcpSocket::IoHandler handler)
{
    if (!handler)
    {
        handler = [](const boost::system::error_code&, std::size_t) {};
    }
    return handler;
}

ITcpSocket::ConnectHandler OrNothing(ITcpSocket::ConnectHandler handler)
{
    if (!handler)
    {
        handler = [](const boost::system::error_code&) {};
    }
    return handler;
}

}  // namespace

bool TcpSocket::IsOpen() const
{
    return m_socket.is_open();
}

int TcpSocket::NativeHandle()
{
    return m_socket.is_open() ? m_socket.native_handle() : -1;
}

boost::system::error_code TcpSocket::Open(int protocol)
{
    boost::system::error_code error;
    if (protocol == IPv4)
    {
        m_socket.open(boost::asio::ip::tcp::v4(), error);
    }
    else if (protocol == IPv6)
    {
        m_socket.open(boost::asio::ip::tcp::v6(), error);
    }
    return error;
}

boost::system::error_code TcpSocket::Bind(const boost::asio::ip::tcp::endpoint& endpoint)
{
    boost::system::error_code error;
    // Unlike Connect, this does not open the socket: without an earlier Open for the endpoint's
    // protocol, an error comes back.
    m_socket.bind(endpoint, error);
    return error;
}

boost::system::error_code TcpSocket::Connect(const boost::asio::ip::tcp::endpoint& endpoint)
{
    boost::system::error_code error;
    // A socket that is already open is used as it is, so a local address set by Bind is kept.
    if (!m_socket.is_open())
    {
        m_socket.open(endpoint.protocol(), error);
        if (error)
        {
            return error;
        }
    }
    // A failed connect does not close the socket: IsOpen stays true until Close is called.
    m_socket.connect(endpoint, error);
    return error;
}

boost::system::error_code TcpSocket::Close()
{
    boost::system::error_code error;
    m_socket.close(error);
    return error;
}

boost::system::error_code TcpSocket::Shutdown(int what)
{
    boost::system::error_code error;
    switch (what)
    {
        case ShutdownReceive:
            m_socket.shutdown(boost::asio::socket_base::shutdown_receive, error);
            break;
        case ShutdownSend:
            m_socket.shutdown(boost::asio::socket_base::shutdown_send, error);
            break;
        case ShutdownBoth:
            m_socket.shutdown(boost::asio::socket_base::shutdown_both, error);
            break;
        default:
            break;
    }
    return error;
}

void TcpSocket::AsyncWriteSome(const std::vector<boost::asio::const_buffer>& buffers, IoHandler handler)
{
    // Asio copies the buffer descriptions, not the bytes, so the memory has to stay valid until
    // the handler runs. Fewer bytes than offered may be sent.
    m_socket.async_write_some(buffers, OrNothing(std::move(handler)));
}

void TcpSocket::AsyncReadSome(const boost::asio::mutable_buffer& buffer, IoHandler handler)
{
    m_socket.async_read_some(buffer, OrNothing(std::move(handler)));
}

void TcpSocket::AsyncWrite(const boost::asio::const_buffer& buffer, IoHandler handler)
{
    // Repeats partial sends until the buffer is done: if 4 of 10 bytes go out first, the other 6
    // follow and the handler gets 10. No other write may start before then, or the bytes could
    // interleave.
    boost::asio::async_write(m_socket, buffer, OrNothing(std::move(handler)));
}

void TcpSocket::AsyncRead(const boost::asio::mutable_buffer& buffer, IoHandler handler)
{
    // When the peer closes early, the handler gets the end-of-file error with the count so far,
    // for example 4 of 10 bytes.
    boost::asio::async_read(m_socket, buffer, OrNothing(std::move(handler)));
}

void TcpSocket::AsyncReadSome(const std::vector<boost::asio::mutable_buffer>& buffers, IoHandler handler)
{
    m_socket.async_read_some(buffers, OrNothing(std::move(handler)));
}

void TcpSocket::AsyncWriteSome(const boost::asio::const_buffer& buffer, IoHandler handler)
{
    m_socket.async_write_some(buffer, OrNothing(std::move(handler)));
}

void TcpSocket::AsyncConnect(const boost::asio::ip::tcp::endpoint& endpoint, ConnectHandler handler)
{
    // Done before the branch, because both the failure path and the real connect call the handler.
    handler = OrNothing(std::move(handler));
    if (!m_socket.is_open())
    {
        boost::system::error_code error;
        m_socket.open(endpoint.protocol(), error);
        if (error)
        {
            // Posted rather than called, so that the handler never runs inside AsyncConnect, even
            // when the failure is known at once. The error is captured by value because the local
            // is gone by then.
            boost::asio::post(m_socket.get_executor(), [handler = std::move(handler), error] { handler(error); });
            return;
        }
    }
    m_socket.async_connect(endpoint, std::move(handler));
}

void TcpSocket::AsyncWait(int kind, WaitHandler handler)
{
    // WaitHandler and ConnectHandler are the same type, so the second OrNothing overload serves
    // both.
    handler = OrNothing(std::move(handler));
    switch (kind)
    {
        case WaitRead:
            m_socket.async_wait(boost::asio::socket_base::wait_read, std::move(handler));
            break;
        case WaitWrite:
            m_socket.async_wait(boost::asio::socket_base::wait_write, std::move(handler));
            break;
        case WaitError:
            m_socket.async_wait(boost::asio::socket_base::wait_error, std::move(handler));
            break;
        default:
            break;
    }
}

boost::asio::ip::tcp::socket& TcpSocket::GetSocket()
{
    return m_socket;
}

boost::system::error_code TcpSocket::SetNoDelay(bool noDelay)
{
    boost::system::error_code error;
    // A closed socket gives an error, so this has to follow Open, Connect or the start of
    // AsyncConnect.
    m_socket.set_option(boost::asio::ip::tcp::no_delay(noDelay), error);
    return error;
}

int TcpSocket::GetReceiveBufferSize(boost::system::error_code& error)
{
    boost::asio::socket_base::receive_buffer_size option;
    // On failure the option keeps its initial value, so the caller gets 0 and has to check the
    // error to tell.
    m_socket.get_option(option, error);
    return option.value();
}

int TcpSocket::GetSendBufferSize(boost::system::error_code& error)
{
    boost::asio::socket_base::send_buffer_size option;
    m_socket.get_option(option, error);
    return option.value();
}

boost::asio::ip::tcp::endpoint TcpSocket::LocalEndpoint(boost::system::error_code& error)
{
    return m_socket.local_endpoint(error);
}

boost::asio::ip::tcp::endpoint TcpSocket::RemoteEndpoint(boost::system::error_code& error)
{
    // Gives an error while the socket is not connected, even if it is open or bound.
    return m_socket.remote_endpoint(error);
}

}  // namespace qvasyncwrapper
