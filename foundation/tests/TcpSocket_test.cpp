/*
 * Runs the sockets made by TcpSocketFactory over real loopback connections, through connecting,
 * reading, writing, waiting and closing, and checks what is reported on errors. Asynchronous
 * handlers complete on the pool behind the io context, while the test thread waits for them
 * through an Outcome, which turns one completion into a future. The fixture's Connect() yields a
 * joined pair of sockets. The sockets belong to the test bodies, so they are gone before TearDown
 * stops the pool and destroys the io context.
 */
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

#include "foundation/qvasyncwrapper/BasicIOService.h"
#include "foundation/qvasyncwrapper/IOService.h"
#include "foundation/qvasyncwrapper/TcpSocketFactory.h"

namespace
{

using boost::asio::ip::tcp;
using qvasyncwrapper::ITcpSocket;

// A bound for handlers that are never called: the test then fails instead of hanging.
constexpr auto kHandlerTimeout = std::chrono::seconds(60);

// The outcome of one asynchronous operation, for the test thread to wait on.
struct Outcome
{
    // A promise can be fulfilled once, so every operation needs an Outcome of its own.
    std::promise<std::pair<boost::system::error_code, std::size_t>> promise;
    // Must be declared after promise, because members are initialised in order of declaration and
    // this one uses it.
    std::future<std::pair<boost::system::error_code, std::size_t>> future = promise.get_future();

    // The handler keeps a pointer to this object, so the Outcome must stay in place until the
    // operation has completed.
    ITcpSocket::IoHandler Io()
    {
        return [this](const boost::system::error_code& error, std::size_t bytes) { promise.set_value({error, bytes}); };
    }
    ITcpSocket::ConnectHandler Connect()
    {
        // Also fits accepting and waiting, whose handlers have no byte count either; 0 is stored
        // for it.
        return [this](const boost::system::error_code& error) { promise.set_value({error, 0}); };
    }
    // Waits for the handler; a time-out is reported as timed_out.
    std::pair<boost::system::error_code, std::size_t> Get()
    {
        if (future.wait_for(kHandlerTimeout) != std::future_status::ready)
        {
            return {boost::asio::error::timed_out, 0};
        }
        // Taking the value empties the future, so Get() can be called only once.
        return future.get();
    }
};

class TcpSocketTest : public ::testing::Test
{
protected:
    void TearDown() override
    {
        // The order counts: the acceptor uses the io context and must go before it, and the pool
        // is stopped before the context is destroyed.
        m_acceptor.reset();
        m_pool->Stop();
        m_pool->DestroyIOContext();
    }

    // A listening endpoint on the loopback address, port chosen by the system.
    tcp::endpoint Listen()
    {
        // Port 0 asks for a free port, so the endpoint to connect to has to be read back from the
        // acceptor.
        m_acceptor = std::make_unique<tcp::acceptor>(*m_pool->GetIOContext(),
                                                     tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
        return m_acceptor->local_endpoint();
    }

    // Accepts one connection into `server` while `client` connects to it.
    void Connect(ITcpSocket& server, ITcpSocket& client)
    {
        // A failed ASSERT in here only leaves this helper, which is why callers wrap it in
        // ASSERT_NO_FATAL_FAILURE.
        const tcp::endpoint endpoint = Listen();
        Outcome accepted;
        // Accepting starts before connecting, and both are waited for, so neither handler can
        // outlive its Outcome.
        m_acceptor->async_accept(server.GetSocket(), accepted.Connect());
        Outcome connected;
        client.AsyncConnect(endpoint, connected.Connect());
        ASSERT_FALSE(connected.Get().first);
        ASSERT_FALSE(accepted.Get().first);
    }

    // A loopback port that nothing listens on.
    tcp::endpoint ClosedPort(const boost::asio::ip::address& address)
    {
        // Binds to port 0 to get a port number and closes the socket again without listening, so a
        // connection to that endpoint is refused.
        auto probe = m_factory.CreateSocket();
        EXPECT_FALSE(probe->Open(address.is_v6() ? ITcpSocket::IPv6 : ITcpSocket::IPv4));
        EXPECT_FALSE(probe->Bind(tcp::endpoint(address, 0)));
        boost::system::error_code error;
        const tcp::endpoint endpoint = probe->LocalEndpoint(error);
        EXPECT_FALSE(error);
        probe->Close();
        return endpoint;
    }

    // Must be declared before m_factory, whose initialiser already takes the io context from it.
    std::unique_ptr<qvasyncwrapper::BasicIOService> m_pool = qvasyncwrapper::CreateIOService(2, {});
    qvasyncwrapper::TcpSocketFactory m_factory{*m_pool->GetIOContext()};
    std::unique_ptr<tcp::acceptor> m_acceptor;
};

TEST_F(TcpSocketTest, LoopbackEchoThroughTheFactory)
{
    auto server = m_factory.CreateSocket();
    auto client = m_factory.CreateSocket();
    // The factory hands out sockets that are not open yet; connecting or accepting opens them.
    EXPECT_FALSE(client->IsOpen());
    EXPECT_EQ(client->NativeHandle(), -1);
    ASSERT_NO_FATAL_FAILURE(Connect(*server, *client));
    EXPECT_TRUE(client->IsOpen());
    EXPECT_GE(client->NativeHandle(), 0);
    EXPECT_FALSE(client->SetNoDelay(true));
    EXPECT_TRUE(client->GetSocket().is_open());

    boost::system::error_code error;
    // What one side calls remote is the local endpoint of the other.
    EXPECT_EQ(client->RemoteEndpoint(error), server->LocalEndpoint(error));
    EXPECT_FALSE(error);
    EXPECT_GT(client->GetReceiveBufferSize(error), 0);
    EXPECT_FALSE(error);
    EXPECT_GT(client->GetSendBufferSize(error), 0);
    EXPECT_FALSE(error);

    // Client sends two buffers in one gather write; a short write is finished
    // with AsyncWrite.
    const std::string head = "hello ";
    const std::string tail = "through the loopback";
    const std::string message = head + tail;
    Outcome gathered;
    // May send fewer bytes than given. The strings are not copied into the buffers, so they must
    // live until the handler has run.
    client->AsyncWriteSome({boost::asio::buffer(head), boost::asio::buffer(tail)}, gathered.Io());
    auto [writeError, written] = gathered.Get();
    ASSERT_FALSE(writeError) << writeError.message();
    ASSERT_GE(written, 1u);
    // The message has 6 + 20 = 26 bytes. If only 10 went out, the remaining 16 are sent from
    // offset 10.
    if (written < message.size())
    {
        Outcome rest;
        client->AsyncWrite(boost::asio::buffer(message.data() + written, message.size() - written), rest.Io());
        ASSERT_FALSE(rest.Get().first);
    }

    // Server reads the whole message and echoes it.
    std::string received(message.size(), '\0');
    Outcome serverRead;
    // Unlike AsyncReadSome this completes only when the buffer is full or an error occurs, so all
    // 26 bytes must have arrived.
    server->AsyncRead(boost::asio::buffer(received), serverRead.Io());
    auto [readError, readBytes] = serverRead.Get();
    ASSERT_FALSE(readError) << readError.message();
    EXPECT_EQ(readBytes, message.size());
    EXPECT_EQ(received, message);
    Outcome echoed;
    // This may be a short write as well, so the client side goes by echoBytes and not by the
    // message size.
    server->AsyncWriteSome(boost::asio::buffer(received), echoed.Io());
    auto [echoError, echoBytes] = echoed.Get();
    ASSERT_FALSE(echoError);

    // Client reads the echo: a scatter read first, then the rest.
    std::string first(4, '\0');
    // Together with the 4 bytes of first this has room for the whole message. A scatter read fills
    // first before it touches second.
    std::string second(message.size() - 4, '\0');
    Outcome scattered;
    client->AsyncReadSome(
        std::vector<boost::asio::mutable_buffer>{boost::asio::buffer(first), boost::asio::buffer(second)},
        scattered.Io());
    auto [scatterError, scatterBytes] = scattered.Get();
    ASSERT_FALSE(scatterError);
    ASSERT_GE(scatterBytes, 1u);
    // Cuts off the unused zeros: if 10 bytes arrived, 4 are from first and 6 from second.
    std::string echo = (first + second).substr(0, scatterBytes);
    // Asks for no more than is still missing, so it never waits for bytes that the server did not
    // send.
    while (echo.size() < echoBytes)
    {
        std::string piece(echoBytes - echo.size(), '\0');
        Outcome some;
        client->AsyncReadSome(boost::asio::buffer(piece), some.Io());
        auto [someError, someBytes] = some.Get();
        ASSERT_FALSE(someError);
        echo += piece.substr(0, someBytes);
    }
    EXPECT_EQ(echo, message.substr(0, echoBytes));

    EXPECT_FALSE(client->Shutdown(ITcpSocket::ShutdownBoth));
    EXPECT_FALSE(client->Close());
    EXPECT_FALSE(client->IsOpen());
}

TEST_F(TcpSocketTest, ConnectToAClosedPortReportsConnectionRefused)
{
    const tcp::endpoint closed = ClosedPort(boost::asio::ip::address_v4::loopback());
    {
        SCOPED_TRACE("AsyncConnect");
        auto socket = m_factory.CreateSocket();
        Outcome connected;
        socket->AsyncConnect(closed, connected.Connect());
        EXPECT_EQ(connected.Get().first, boost::asio::error::connection_refused);
    }
    {
        SCOPED_TRACE("Connect");
        auto socket = m_factory.CreateSocket();
        EXPECT_EQ(socket->Connect(closed), boost::asio::error::connection_refused);
        // The failed attempt had opened the socket and leaves it open; closing is up to the
        // caller.
        EXPECT_TRUE(socket->IsOpen());
    }
}

TEST_F(TcpSocketTest, ConnectOnAClosedSocketOpensItForTheEndpointsProtocol)
{
    auto probe = m_factory.CreateSocket();
    // Open returns an error code, so true means that an IPv6 socket could not be opened.
    if (probe->Open(ITcpSocket::IPv6))
    {
        GTEST_SKIP() << "no IPv6 on this machine";
    }
    probe->Close();
    const tcp::endpoint closed = ClosedPort(boost::asio::ip::address_v6::loopback());
    auto socket = m_factory.CreateSocket();
    // Nothing listens there, so an error is expected; which one does not matter here.
    EXPECT_TRUE(socket->Connect(closed));
    EXPECT_TRUE(socket->IsOpen());
    boost::system::error_code error;
    // The family must have come from the endpoint, since the socket was never opened explicitly.
    EXPECT_TRUE(socket->LocalEndpoint(error).address().is_v6());
}

TEST_F(TcpSocketTest, PeerCloseEndsAReadWithEndOfFileAndTheBytesSoFar)
{
    auto server = m_factory.CreateSocket();
    auto client = m_factory.CreateSocket();
    ASSERT_NO_FATAL_FAILURE(Connect(*server, *client));

    Outcome wrote;
    // The length of 3 leaves out the zero that ends the literal.
    server->AsyncWrite(boost::asio::buffer("abc", 3), wrote.Io());
    ASSERT_FALSE(wrote.Get().first);
    // Closing only after the write has completed matters: the three bytes are still delivered, and
    // the end of the stream follows them.
    EXPECT_FALSE(server->Close());

    // Larger than the 3 bytes sent, so the read cannot be satisfied by data and ends only when the
    // peer has closed.
    char buffer[10] = {};
    Outcome read;
    client->AsyncRead(boost::asio::buffer(buffer), read.Io());
    auto [error, bytes] = read.Get();
    EXPECT_EQ(error, boost::asio::error::eof);
    EXPECT_EQ(bytes, 3u);
    EXPECT_EQ(std::string(buffer, bytes), "abc");
}

TEST_F(TcpSocketTest, ClosingCompletesAPendingReadWithOperationAborted)
{
    auto server = m_factory.CreateSocket();
    auto client = m_factory.CreateSocket();
    ASSERT_NO_FATAL_FAILURE(Connect(*server, *client));
    char buffer[4];
    Outcome read;
    // The server sends nothing in this test, so the read stays pending until the socket is closed.
    client->AsyncReadSome(boost::asio::buffer(buffer), read.Io());
    Outcome closed;
    // Close on a worker, as the socket's own strand would.
    boost::asio::post(*m_pool->GetIOContext(), [&] { closed.promise.set_value({client->Close(), 0}); });
    // Waits for the close first. The posted function refers to local variables, so the test must
    // not end before it has run.
    EXPECT_FALSE(closed.Get().first);
    EXPECT_EQ(read.Get().first, boost::asio::error::operation_aborted);
}

TEST_F(TcpSocketTest, AsyncWaitReportsReadability)
{
    auto server = m_factory.CreateSocket();
    auto client = m_factory.CreateSocket();
    ASSERT_NO_FATAL_FAILURE(Connect(*server, *client));
    Outcome writable;
    // A new connection has room in its send buffer, so it is writable at once.
    client->AsyncWait(ITcpSocket::WaitWrite, writable.Connect());
    EXPECT_FALSE(writable.Get().first);

    Outcome readable;
    // Started while there is nothing to read, so the byte sent next is what completes it.
    client->AsyncWait(ITcpSocket::WaitRead, readable.Connect());
    Outcome wrote;
    server->AsyncWrite(boost::asio::buffer("x", 1), wrote.Io());
    ASSERT_FALSE(wrote.Get().first);
    EXPECT_FALSE(readable.Get().first);
}

TEST_F(TcpSocketTest, OutOfRangeKindsDoNothingAndSucceed)
{
    auto socket = m_factory.CreateSocket();
    // 2 is neither of the two kinds. No error is returned although nothing was opened, so success
    // alone does not mean that the socket is open.
    EXPECT_FALSE(socket->Open(2));
    EXPECT_FALSE(socket->IsOpen());
    EXPECT_FALSE(socket->Open(ITcpSocket::IPv4));
    // The socket is not connected, so a real shutdown would report an error. Success shows that
    // the unknown kind was passed over.
    EXPECT_FALSE(socket->Shutdown(7));
    EXPECT_TRUE(socket->IsOpen());
}

TEST_F(TcpSocketTest, EndpointsOfAClosedSocketAreUnspecifiedWithAnError)
{
    auto socket = m_factory.CreateSocket();
    boost::system::error_code error;
    const tcp::endpoint local = socket->LocalEndpoint(error);
    EXPECT_TRUE(error);
    EXPECT_TRUE(local.address().is_v4());
    EXPECT_TRUE(local.address().is_unspecified());
    EXPECT_EQ(local.port(), 0);
    // Cleared before each further call, so that an error left over from the last one cannot
    // satisfy the check.
    error.clear();
    socket->RemoteEndpoint(error);
    EXPECT_TRUE(error);
    error.clear();
    socket->GetReceiveBufferSize(error);
    EXPECT_TRUE(error);
}

}  // namespace
