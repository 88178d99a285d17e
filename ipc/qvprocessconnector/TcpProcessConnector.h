#pragma once

// The TCP link to the main daemon: connects, frames every outgoing command,
// writes frames one at a time in the order they were posted, reads whatever
// arrives into a bounded receive stream and cuts it into commands for its
// owner, and reports connection events through the event function.
//
// Memory a received frame of N payload bytes holds on the link: the read
// staging (kReadChunk), the receive stream (N and one read, set aside once
// the header is known, given back once the frame has been taken) and the
// command built from it, its one copy; before the owner has authorised the
// link, N is at most kMaxUnauthenticatedPayloadLength and a payload that is
// not a command closes it. While the owner holds back, the stream holds at
// most what the reading pauses at (kReadPauseBytes) and one read.
//
// A connector is never reconnected; the owner makes a new one for each
// attempt. Pending reads and writes hold strong references, so the object
// outlives its owner until they complete.
//
// Thread safety: see IProcessConnector. Read, write and connect completions,
// closes, Stop and all events run on the connector's strand, one at a time.
// A send writes on the caller's thread when no write is in flight, as much
// as the socket takes without waiting, so a command on a ready link leaves
// without waiting for the strand or a completion; the rest goes out
// asynchronously. The socket lock makes every use of the socket one at a
// time and keeps the frames in the order they were sent.

#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "foundation/qvasyncwrapper/IDeadlineTimerFactory.h"
#include "foundation/qvasyncwrapper/IIOServiceImpl.h"
#include "foundation/qvasyncwrapper/ITcpSocket.h"
#include "foundation/qvdatacompression/StreamDataBase.h"
#include "foundation/qvstd/ThreadAnnotations.h"
#include "ipc/qvprocessconnector/IpcStructParser.h"
#include "ipc/qvprocessconnector/ProcessConnector.h"

namespace qvprocessconnector
{

// Limits of one link; defaults as the product ships them.
struct ConnectorSettings
{
    // Frames announcing a longer payload close the link; also the limit of
    // what is sent.
    std::uint32_t maxPayloadLength = kDefaultMaxPayloadLength;
    // Memory the frames waiting to be written may hold (their bytes, the
    // allocator's share and the queue's own, see QueuedFrameCost), beyond
    // which the link is closed: a peer that stops reading must not make us
    // hold everything we send. Always room for one frame of the maximum
    // size.
    std::size_t maxQueuedBytes = 32u * 1024u * 1024u;
    // A frame that cannot be written within this time closes the link.
    std::chrono::seconds writeDeadline{120};
    // Null: timers on the connector's I/O service.
    std::shared_ptr<qvasyncwrapper::IDeadlineTimerFactory> timerFactory;
};

class TcpProcessConnector final : public ProcessConnector
{
public:
    // Bytes asked for per read.
    static constexpr std::size_t kReadChunk = 65536;
    // Received bytes the owner has not taken yet beyond which the socket is
    // read no further until it takes all it can: the peer's sends wait in
    // its own buffers instead of ours.
    static constexpr std::size_t kReadPauseBytes = 1024 * 1024;

    // The socket must come from the same I/O service.
    static std::shared_ptr<TcpProcessConnector> Create(EventFunction eventFunction,
                                                       std::unique_ptr<qvasyncwrapper::ITcpSocket> socket,
                                                       qvasyncwrapper::IIOServiceImpl& ioService,
                                                       ConnectorSettings settings = {});

    TcpProcessConnector(EventFunction eventFunction, std::unique_ptr<qvasyncwrapper::ITcpSocket> socket,
                        qvasyncwrapper::IIOServiceImpl& ioService, ConnectorSettings settings);
    ~TcpProcessConnector() override;
    TcpProcessConnector(const TcpProcessConnector&) = delete;
    TcpProcessConnector& operator=(const TcpProcessConnector&) = delete;

    // Starts the asynchronous connect; false when it could not be started.
    // While serviceReachable is set, a refused connection counts as a broken
    // link.
    bool StartClient(std::uint16_t port, bool serviceReachable,
                     const boost::asio::ip::address& address = boost::asio::ip::address_v4::loopback());

    qvbcommand::BCommandPtr GetNextCommand() override;
    bool SendCommand(const qvbcommand::BCommand& command) override;
    bool SendAuthCommand(const qvbcommand::BCommand& command) override;
    void Stop() override;
    void CloseConnection(EventFuncError reason) override;
    int GetConnectorKind() const override { return ConnectorKind_Tcp; }
    std::shared_ptr<qvasyncwrapper::IStrand> GetStrand() const override { return m_strand; }
    bool IsBrokenLinkError(const boost::system::error_code& error) const override;

    // Bytes queued and not yet written.
    std::size_t GetQueuedBytes() const QV_EXCLUDES(m_socketMutex);
    // What the queued frames hold in memory, measured against the bound.
    std::size_t GetQueuedMemory() const QV_EXCLUDES(m_socketMutex);
    // The socket is not being read until the owner takes the commands it
    // has (see kReadPauseBytes).
    bool IsReadPaused() const;

    // What one queued frame of `frameBytes` bytes holds: its block with the
    // block's reference count, and its slot in the queue.
    static std::size_t QueuedFrameCost(std::size_t frameBytes);

private:
    std::shared_ptr<TcpProcessConnector> Self();
    bool SendCommandInternal(const qvbcommand::BCommand& command);

    // Writes what the socket takes at once; the number of bytes.
    std::size_t TryWriteNow(const qvstd::ByteArray& frame) QV_REQUIRES(m_socketMutex);
    void PopFrontFrame() QV_REQUIRES(m_socketMutex);
    // Starts writing the rest of the front frame, and the deadline for it.
    void StartWrite() QV_REQUIRES(m_socketMutex);
    void HandleWriteDeadline(std::uint64_t generation);
    // Closes a link whose peer stopped reading, and the socket with it.
    void CloseStalledLink();
    // Drops every queued frame that is not being written.
    void DropQueuedFrames() QV_REQUIRES(m_socketMutex);
    bool IsClosed() const QV_EXCLUDES(m_socketMutex);

    // On the strand.
    void HandleConnect(const boost::system::error_code& error);
    void ReadMore();
    void HandleRead(const boost::system::error_code& error, std::size_t bytes);
    void HandleWrite(const boost::system::error_code& error, std::size_t bytes);
    void CloseConnectionInternal(EventFuncError reason);
    void StopInternal();
    bool IsBrokenLink(const boost::system::error_code& error) const;

    const ConnectorSettings m_settings;
    const std::shared_ptr<qvasyncwrapper::IStrand> m_strand;
    std::atomic<bool> m_serviceReachable{false};

    // Never held while the event function runs.
    mutable qvstd::Mutex m_socketMutex;
    const std::unique_ptr<qvasyncwrapper::ITcpSocket> m_socket QV_PT_GUARDED_BY(m_socketMutex);
    bool m_closed QV_GUARDED_BY(m_socketMutex) = false;
    // The front frame is being written; at most one write is in flight.
    // Frames by value: a frame is its block and nothing else on the heap.
    std::deque<qvstd::ByteArray> m_sendQueue QV_GUARDED_BY(m_socketMutex);
    // Bytes of the front frame already written.
    std::size_t m_frontWritten QV_GUARDED_BY(m_socketMutex) = 0;
    // Bytes in the queue, the front frame's written part not counted.
    std::size_t m_queuedBytes QV_GUARDED_BY(m_socketMutex) = 0;
    // QueuedFrameCost of every queued frame, the front one whole.
    std::size_t m_queuedMemory QV_GUARDED_BY(m_socketMutex) = 0;
    // The queue bound was passed: the link is being closed.
    bool m_queueOverflow QV_GUARDED_BY(m_socketMutex) = false;
    // An asynchronous write is pending on the front frame.
    bool m_writing QV_GUARDED_BY(m_socketMutex) = false;
    // Counts started writes; a deadline is for the write it was armed with.
    std::uint64_t m_writeGeneration QV_GUARDED_BY(m_socketMutex) = 0;
    const std::shared_ptr<qvasyncwrapper::IDeadlineTimerFactory> m_timerFactory;
    // Armed and cancelled under m_socketMutex (the analysis cannot follow a
    // shared pointer's pointee).
    const std::shared_ptr<qvasyncwrapper::IDeadlineTimer> m_writeTimer;

    // Strand state.
    std::vector<std::uint8_t> m_staging;

    // The receive stream has a lock of its own; the parser is the owner's,
    // guarded in case GetNextCommand is called off the strand.
    qvdatacompression::StreamDataBase m_receiveStream;
    mutable std::mutex m_parserMutex;
    IpcStructParser m_parser;
    // Under m_parserMutex: the owner took every whole command since the
    // last read; the socket is not being read until it does.
    bool m_drainedToEnd = true;
    bool m_readPaused = false;
};

}  // namespace qvprocessconnector
