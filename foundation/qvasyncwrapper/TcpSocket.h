/*
 * Declares the Asio-backed TCP socket, which owns a single socket object and adds no other state.
 * It starts closed, is opened explicitly or by connecting, and can be opened again after Close.
 * Pending operations refer to the caller's buffers, which therefore have to outlive them.
 */
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "foundation/qvasyncwrapper/ITcpSocket.h"

namespace qvasyncwrapper
{

// ITcpSocket over one boost::asio::ip::tcp::socket. The io_context must
// outlive the socket.
class TcpSocket : public ITcpSocket
{
public:
    // Only ties the socket to the io_context; no descriptor exists until it is opened.
    explicit TcpSocket(boost::asio::io_context& ioContext) : m_socket(ioContext) {}

    bool IsOpen() const override;
    int NativeHandle() override;
    boost::system::error_code Open(int protocol) override;
    boost::system::error_code Bind(const boost::asio::ip::tcp::endpoint& endpoint) override;
    boost::system::error_code Connect(const boost::asio::ip::tcp::endpoint& endpoint) override;
    boost::system::error_code Close() override;
    boost::system::error_code Shutdown(int what) override;
    void AsyncWriteSome(const std::vector<boost::asio::const_buffer>& buffers, IoHandler handler) override;
    void AsyncReadSome(const boost::asio::mutable_buffer& buffer, IoHandler handler) override;
    void AsyncWrite(const boost::asio::const_buffer& buffer, IoHandler handler) override;
    void AsyncRead(const boost::asio::mutable_buffer& buffer, IoHandler handler) override;
    void AsyncReadSome(const std::vector<boost::asio::mutable_buffer>& buffers, IoHandler handler) override;
    void AsyncWriteSome(const boost::asio::const_buffer& buffer, IoHandler handler) override;
    void AsyncConnect(const boost::asio::ip::tcp::endpoint& endpoint, ConnectHandler handler) override;
    void AsyncWait(int kind, WaitHandler handler) override;
    // The reference is valid only as long as this object, and changes made through it, such as
    // closing, show in IsOpen.
    boost::asio::ip::tcp::socket& GetSocket() override;
    boost::system::error_code SetNoDelay(bool noDelay) override;
    int GetReceiveBufferSize(boost::system::error_code& error) override;
    int GetSendBufferSize(boost::system::error_code& error) override;
    boost::asio::ip::tcp::endpoint LocalEndpoint(boost::system::error_code& error) override;
    boost::asio::ip::tcp::endpoint RemoteEndpoint(boost::system::error_code& error) override;

private:
    // Destroying it closes the descriptor and cancels pending operations. Their handlers still run
    // afterwards, with operation_aborted, so they must not assume that this object is alive.
    boost::asio::ip::tcp::socket m_socket;
};

}  // namespace qvasyncwrapper
