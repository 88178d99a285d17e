#pragma once

// A TCP socket on an io_context: a thin layer over boost::asio::ip::tcp::socket.
//
// Synchronous operations report failures only through error codes. Every
// asynchronous handler is called exactly once (except for an invalid wait
// kind), never inside the call that started it, on a worker of the
// io_context and on no strand. Closing the socket completes pending
// operations with operation_aborted.
//
// Thread safety: none; operations of one socket come from one strand or
// thread at a time.

#include <cstddef>
#include <functional>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace qvasyncwrapper
{

class ITcpSocket
{
public:
    using IoHandler = std::function<void(const boost::system::error_code&, std::size_t)>;
    using ConnectHandler = std::function<void(const boost::system::error_code&)>;
    using WaitHandler = std::function<void(const boost::system::error_code&)>;

    enum Protocol : int
    {
        IPv4 = 0,
        IPv6 = 1
    };
    enum ShutdownKind : int
    {
        ShutdownReceive = 0,
        ShutdownSend = 1,
        ShutdownBoth = 2
    };
    enum WaitKind : int
    {
        WaitRead = 0,
        WaitWrite = 1,
        WaitError = 2
    };

    virtual ~ITcpSocket() = default;

    virtual bool IsOpen() const = 0;
    // -1 while closed.
    virtual int NativeHandle() = 0;
    // 0 IPv4, 1 IPv6; any other value does nothing and succeeds.
    virtual boost::system::error_code Open(int protocol) = 0;
    virtual boost::system::error_code Bind(const boost::asio::ip::tcp::endpoint& endpoint) = 0;
    // Opens a closed socket for the endpoint's protocol first; blocks.
    virtual boost::system::error_code Connect(const boost::asio::ip::tcp::endpoint& endpoint) = 0;
    virtual boost::system::error_code Close() = 0;
    // 0 receive, 1 send, 2 both; any other value does nothing and succeeds.
    virtual boost::system::error_code Shutdown(int what) = 0;
    // One gather send of at least one byte.
    virtual void AsyncWriteSome(const std::vector<boost::asio::const_buffer>& buffers, IoHandler handler) = 0;
    // One receive of at least one byte.
    virtual void AsyncReadSome(const boost::asio::mutable_buffer& buffer, IoHandler handler) = 0;
    // The whole buffer, then the handler once with the total.
    virtual void AsyncWrite(const boost::asio::const_buffer& buffer, IoHandler handler) = 0;
    virtual void AsyncRead(const boost::asio::mutable_buffer& buffer, IoHandler handler) = 0;
    // One scatter receive of at least one byte.
    virtual void AsyncReadSome(const std::vector<boost::asio::mutable_buffer>& buffers, IoHandler handler) = 0;
    virtual void AsyncWriteSome(const boost::asio::const_buffer& buffer, IoHandler handler) = 0;
    // Opens a closed socket first; an open failure reaches the handler.
    virtual void AsyncConnect(const boost::asio::ip::tcp::endpoint& endpoint, ConnectHandler handler) = 0;
    // 0 readable, 1 writable, 2 error condition; any other value does
    // nothing and the handler is never called.
    virtual void AsyncWait(int kind, WaitHandler handler) = 0;
    virtual boost::asio::ip::tcp::socket& GetSocket() = 0;
    virtual boost::system::error_code SetNoDelay(bool noDelay) = 0;
    // Throw std::length_error when the option does not come back as an int.
    virtual int GetReceiveBufferSize(boost::system::error_code& error) = 0;
    virtual int GetSendBufferSize(boost::system::error_code& error) = 0;
    // On failure the unspecified IPv4 endpoint with port 0.
    virtual boost::asio::ip::tcp::endpoint LocalEndpoint(boost::system::error_code& error) = 0;
    virtual boost::asio::ip::tcp::endpoint RemoteEndpoint(boost::system::error_code& error) = 0;
};

}  // namespace qvasyncwrapper
