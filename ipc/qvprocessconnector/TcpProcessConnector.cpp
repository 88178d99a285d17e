/*
 * Runs one TCP link that carries framed commands both ways. Received bytes go from a staging
 * buffer into the receive stream, the owner is told by an event, and it pulls commands out until
 * none is left; reading pauses when it falls behind. Frames to send are first offered to the
 * socket on the calling thread, and what remains is written asynchronously, one frame at a time
 * under a deadline. Completions run on the strand. The socket lock guards the socket, the send
 * queue and the closed flag, the parser lock guards the parsing state, and events are raised with
 * neither held.
 */
#include "ipc/qvprocessconnector/TcpProcessConnector.h"

#include <sys/socket.h>
#include <sys/types.h>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <cerrno>

#include "foundation/qvapplog/Log.h"
#include "foundation/qvasyncwrapper/AsioDeadlineTimerFactory.h"
#include "foundation/qvasyncwrapper/AsioStrand.h"
#include "foundation/qvasyncwrapper/DispatchWrapper.h"
#include "foundation/qvstd/CException.h"
#include "foundation/qvstd/HeapCost.h"
#include "foundation/qvstd/StringConversion.h"

namespace qvprocessconnector
{

namespace
{

// Received bytes past which a link whose owner holds back is read no
// further: under a small frame limit, a few frames' worth.
std::size_t ReadPauseBytes(std::uint32_t maxPayloadLength)
{
    // The header is added so that a frame of the maximum size fits below the bound, one read chunk
    // is the least, and kReadPauseBytes caps the result even when a single frame may be larger;
    // HandleRead allows for that case.
    return std::min(
        TcpProcessConnector::kReadPauseBytes,
        std::max(TcpProcessConnector::kReadChunk, static_cast<std::size_t>(maxPayloadLength) + kFrameHeaderSize));
}

// What the receive stream may take: a frame of the maximum size with the
// read that completes it (the parser sets that much aside once it knows the
// frame's length, see IpcStructParser), or, while the owner holds back, the
// bytes the reading pauses at with one more read, grown by half again.
std::size_t ReceiveStreamLimit(std::uint32_t maxPayloadLength)
{
    // Halving and then tripling gives one and a half times the sum: a pause bound of 4 units and a
    // chunk of 1 make (4 + 2) / 2 * 3 = 9 units.
    const std::size_t heldBack = (ReadPauseBytes(maxPayloadLength) + 2 * TcpProcessConnector::kReadChunk) / 2 * 3;
    return std::max(static_cast<std::size_t>(maxPayloadLength) + kFrameHeaderSize + TcpProcessConnector::kReadChunk,
                    heldBack);
}

// An error number means something only within its category, so a number from another category that
// happens to equal an errno value must not match.
bool IsSystemError(const boost::system::error_code& error, int value)
{
    return error.value() == value && error.category() == boost::system::system_category();
}

// Write errors that only mean the other side is already gone; the read side
// reports the end of the link.
bool IsQuietWriteError(const boost::system::error_code& error)
{
    return IsSystemError(error, EPIPE) || IsSystemError(error, ENOTCONN) || IsSystemError(error, ESHUTDOWN);
}

std::wstring ErrorText(const boost::system::error_code& error)
{
    return qvstd::Utf8ToWide(error.message());
}

// A factory given in the settings wins; otherwise the timers run on the I/O context of the
// service, which then has to be there.
std::shared_ptr<qvasyncwrapper::IDeadlineTimerFactory> TimerFactoryOf(const ConnectorSettings& settings,
                                                                      qvasyncwrapper::IIOServiceImpl& ioService)
{
    if (settings.timerFactory)
    {
        return settings.timerFactory;
    }
    return std::make_shared<qvasyncwrapper::AsioDeadlineTimerFactory>(*ioService.GetIOContext());
}

}  // namespace

// The object has to be owned by a shared_ptr from the start, because Self() and with it every
// asynchronous operation depends on shared_from_this().
std::shared_ptr<TcpProcessConnector> TcpProcessConnector::Create(EventFunction eventFunction,
                                                                 std::unique_ptr<qvasyncwrapper::ITcpSocket> socket,
                                                                 qvasyncwrapper::IIOServiceImpl& ioService,
                                                                 ConnectorSettings settings)
{
    return std::make_shared<TcpProcessConnector>(std::move(eventFunction), std::move(socket), ioService, settings);
}

// The write timer is made by m_timerFactory, so the class must declare the factory before the
// timer. The parser gets the same read chunk that sized the receive stream, which keeps the room
// it reserves for a frame within the stream's limit.
TcpProcessConnector::TcpProcessConnector(EventFunction eventFunction,
                                         std::unique_ptr<qvasyncwrapper::ITcpSocket> socket,
                                         qvasyncwrapper::IIOServiceImpl& ioService, ConnectorSettings settings)
    : ProcessConnector(std::move(eventFunction)),
      m_settings(settings),
      m_strand(std::make_shared<qvasyncwrapper::AsioStrand>(ioService)),
      m_socket(std::move(socket)),
      m_timerFactory(TimerFactoryOf(settings, ioService)),
      m_writeTimer(m_timerFactory->CreateSharedTimer()),
      m_receiveStream(true, ReceiveStreamLimit(settings.maxPayloadLength)),
      m_parser(settings.maxPayloadLength, kReadChunk)
{
}

// A close that only shut the socket down leaves the descriptor open until here. No lock is needed:
// pending reads and writes hold a shared_ptr, so none can be outstanding when the destructor runs.
TcpProcessConnector::~TcpProcessConnector()
{
    if (m_socket && m_socket->IsOpen())
    {
        const boost::system::error_code error = m_socket->Close();
        if (error)
        {
            QV_LOG(qvapplog::LogLevel::Error,
                   L"TcpProcessConnector::TcpProcessConnector() close socket to process %1% returned error %2%: %3%",
                   GetPeerProcessId(), error.value(), ErrorText(error));
        }
    }
}

// Handlers capture this pointer to keep the connector alive until they have run. It cannot be used
// in the constructor or destructor, where no shared_ptr owns the object and shared_from_this()
// throws.
std::shared_ptr<TcpProcessConnector> TcpProcessConnector::Self()
{
    return std::static_pointer_cast<TcpProcessConnector>(shared_from_this());
}

bool TcpProcessConnector::StartClient(std::uint16_t port, bool serviceReachable,
                                      const boost::asio::ip::address& address)
{
    // Stored before the connect starts, since HandleConnect consults it through IsBrokenLink to
    // decide whether a refused connection is worth a retry.
    m_serviceReachable.store(serviceReachable);
    QV_LOG(qvapplog::LogLevel::Info, L"Opening local TCP connection to %1%:%2%%3%",
           qvstd::Utf8ToWide(address.to_string()), port, serviceReachable ? L"" : L", tcp?");
    try
    {
        auto self = Self();
        const qvstd::MutexLock lock(m_socketMutex);
        m_socket->AsyncConnect(boost::asio::ip::tcp::endpoint(address, port),
                               [self](const boost::system::error_code& error) {
                                   self->m_strand->Dispatch([self, error] { self->HandleConnect(error); });
                               });
    }
    catch (const boost::system::system_error& e)
    {
        QV_LOG(qvapplog::LogLevel::Error,
               L"TcpProcessConnector.StartClient: async_connect failed with system error %1%. Exception text: %2%",
               e.code().value(), qvstd::Utf8ToWide(e.what()));
        // The attempt never started, so no event follows; the return value is the only report the
        // caller gets.
        return false;
    }
    return true;
}

// The answer can be out of date as soon as the lock is released. It serves for an early return;
// code that must not act on a closed link checks m_closed again while it holds the lock, as
// ReadMore does.
bool TcpProcessConnector::IsClosed() const
{
    const qvstd::MutexLock lock(m_socketMutex);
    return m_closed;
}

void TcpProcessConnector::HandleConnect(const boost::system::error_code& error)
{
    if (IsClosed())
    {
        return;
    }
    if (!error)
    {
        QV_LOG(qvapplog::LogLevel::Info, L"Local TCP connection established");
        {
            // Frames are small and answered one by one; do not hold them back.
            const qvstd::MutexLock lock(m_socketMutex);
            m_socket->SetNoDelay(true);
        }
        // The owner hears of the connection before the first read is started, so this event always
        // comes ahead of one for received data.
        CallEventFunction(EventFuncError_NoError);
        ReadMore();
        return;
    }
    const bool brokenLink = IsBrokenLink(error);
    QV_LOG(qvapplog::LogLevel::Error, L"Local TCP connection failed with error %1%", error.value());
    boost::system::error_code closeError;
    {
        const qvstd::MutexLock lock(m_socketMutex);
        closeError = m_socket->Close();
    }
    if (closeError)
    {
        QV_LOG_FN(qvapplog::LogLevel::Warning, L"closing socket failed: %1%", closeError.value());
    }
    if (HasEventFunction())
    {
        auto self = Self();
        // Retry tells the owner that the failure counts as a broken link: a refused connection
        // gives Retry when the service was said to be reachable and retrying is on, and
        // ConnectFailed otherwise.
        const EventFuncError event = brokenLink ? EventFuncError_Retry : EventFuncError_ConnectFailed;
        m_strand->Post([self, event] { self->CallEventFunction(event); });
    }
}

// Only one read may be under way, because each one fills the same staging buffer. The next starts
// after HandleRead has copied the bytes out, or after GetNextCommand has ended a pause.
void TcpProcessConnector::ReadMore()
{
    const qvstd::MutexLock lock(m_socketMutex);
    if (m_closed)
    {
        return;
    }
    m_staging.resize(kReadChunk);
    auto self = Self();
    try
    {
        m_socket->AsyncReadSome(boost::asio::buffer(m_staging),
                                qvasyncwrapper::detail::MakeDispatchWrapper(
                                    m_strand, [self](const boost::system::error_code& error, std::size_t bytes) {
                                        self->HandleRead(error, bytes);
                                    }));
    }
    catch (const boost::system::system_error& e)
    {
        const boost::system::error_code error = e.code();
        // Posted rather than called: HandleRead takes the socket lock, which is still held here.
        m_strand->Post([self, error] { self->HandleRead(error, 0); });
    }
}

void TcpProcessConnector::HandleRead(const boost::system::error_code& error, std::size_t bytes)
{
    if (IsClosed())
    {
        return;
    }
    if (!error)
    {
        m_bytesReceived += bytes;
        try
        {
            m_receiveStream.Write(m_staging.data(), bytes);
        }
        catch (const std::exception& e)
        {
            QV_LOG_FN(qvapplog::LogLevel::Error, L"receive buffer full, closing the link to process %1%: %2%",
                      GetPeerProcessId(), qvstd::Utf8ToWide(e.what()));
            // The stream could not take the bytes. Going on without them would lose the frame
            // boundaries, so the link ends here.
            CloseConnectionInternal(EventFuncError_ReadFailed);
            return;
        }
        {
            std::lock_guard<std::mutex> lock(m_parserMutex);
            // Cleared before the event, so that only a drain which has seen these new bytes can
            // set it again.
            m_drainedToEnd = false;
        }
        // Raised without the parser lock, because the owner is expected to call GetNextCommand
        // from here, and that takes it.
        CallEventFunction(EventFuncError_NoError);
        {
            // An owner that holds back (its handlers are behind) leaves the
            // commands here; past the bound they stay in the socket.
            std::lock_guard<std::mutex> lock(m_parserMutex);
            // The amount alone must not pause the link. A single frame may be larger than the
            // bound; the owner then finds no whole command, which sets m_drainedToEnd, and reading
            // has to go on or the rest of that frame would never arrive.
            if (!m_drainedToEnd && m_receiveStream.GetAvailable() >= ReadPauseBytes(m_settings.maxPayloadLength))
            {
                m_readPaused = true;
                return;
            }
        }
        ReadMore();
        return;
    }
    // The pending read was cancelled, as happens when the socket is closed on this side; that is
    // not a failure of the link, so no event is raised for it.
    if (error == boost::asio::error::operation_aborted)
    {
        return;
    }
    if (IsBrokenLink(error))
    {
        QV_LOG_FN(qvapplog::LogLevel::Info, L"Connection broken (PID=%1%, Error=%2%)", GetPeerProcessId(),
                  error.value());
        CloseConnectionInternal(EventFuncError_Retry);
        return;
    }
    if (error == boost::asio::error::eof)
    {
        QV_LOG_FN(qvapplog::LogLevel::Info, L"Socket gracefully closed (PID=%1%)", GetPeerProcessId());
        if (!HasEventFunction())
        {
            QV_LOG_FN(qvapplog::LogLevel::Error, L"m_EventFunction is null");
        }
        CloseConnectionInternal(EventFuncError_Closed);
        return;
    }
    // Every other error ends the link; none of them is worth reading again.
    QV_LOG(qvapplog::LogLevel::Error, L"TcpProcessConnector::HandleRead error %1% reading from process %2%: %3%",
           error.value(), GetPeerProcessId(), ErrorText(error));
    CloseConnectionInternal(EventFuncError_ReadFailed);
}

// Returns one command per call and null when there is none. The owner should call it until it gets
// null: only running out of whole frames marks the stream as drained and restarts a paused read.
qvbcommand::BCommandPtr TcpProcessConnector::GetNextCommand()
{
    std::lock_guard<std::mutex> lock(m_parserMutex);
    for (;;)
    {
        // Asked for each frame: the owner authorises the link while frames
        // are being taken.
        const IpcStructParser::Peer peer = GetIPCAuthStatus() == Authorized ? IpcStructParser::Peer::Authenticated
                                                                            : IpcStructParser::Peer::NotAuthenticated;
        switch (m_parser.ParseIpcStruct(m_receiveStream, peer))
        {
            case IpcStructParser::CommandReady:
                return m_parser.TakeCommand();
            case IpcStructParser::NeedMoreData:
                m_drainedToEnd = true;
                if (m_readPaused)
                {
                    // Cleared under the same lock that set it, so one pause leads to exactly one
                    // new read. ReadMore is posted and thus takes the socket lock without the
                    // parser lock held.
                    m_readPaused = false;
                    auto self = Self();
                    m_strand->Post([self] { self->ReadMore(); });
                }
                return nullptr;
            case IpcStructParser::PayloadDropped:
                // A dropped payload has left the stream already, so the loop goes straight on to
                // the next frame and the owner never sees the gap.
                continue;
            case IpcStructParser::Refused:
            default:
            {
                // Reported after the owner's receive pass has ended, not
                // from inside it.
                auto self = Self();
                // The parser stays refused, so each further call ends up here again; the repeated
                // posts do no more, as CloseConnectionInternal acts once.
                m_strand->Post([self] { self->CloseConnectionInternal(EventFuncError_ReadFailed); });
                return nullptr;
            }
        }
    }
}

bool TcpProcessConnector::SendCommand(const qvbcommand::BCommand& command)
{
    if (!CheckIPCStatusForNonAuthCommand(command))
    {
        return false;
    }
    return SendCommandInternal(command);
}

bool TcpProcessConnector::SendAuthCommand(const qvbcommand::BCommand& command)
{
    if (!CheckIPCStatusForAuthCommand(command))
    {
        return false;
    }
    return SendCommandInternal(command);
}

// Depends on the frame's size alone, so PopFrontFrame takes off exactly what SendCommandInternal
// added. A frame must therefore not change size while it is queued.
std::size_t TcpProcessConnector::QueuedFrameCost(std::size_t frameBytes)
{
    return qvstd::SharedBlockBytes(frameBytes) + sizeof(qvstd::ByteArray);
}

// May be called from any thread. False means that the frame could not be built; true does not mean
// that it was sent, since frames for a closed or overflowing link are dropped and still answered
// with true.
bool TcpProcessConnector::SendCommandInternal(const qvbcommand::BCommand& command)
{
    qvstd::ByteArray frame;
    try
    {
        frame = BuildFrame(command, m_settings.maxPayloadLength);
    }
    catch (const std::exception& e)
    {
        QV_LOG_FN(qvapplog::LogLevel::Error, L"cannot send %1%: %2%", command.ToString(), qvstd::Utf8ToWide(e.what()));
        return false;
    }
    // The write starts here rather than on the strand: a round trip on a
    // ready link would otherwise wait for a worker to pick the frame up.
    const qvstd::MutexLock lock(m_socketMutex);
    if (m_closed || m_queueOverflow)
    {
        // Lost, as a frame whose write fails.
        return true;
    }
    const bool idle = m_sendQueue.empty();
    // Counted with what it holds besides its bytes: a flood of small frames
    // (answers to a flood of requests) costs several times its bytes.
    const std::size_t cost = QueuedFrameCost(frame.size());
    // With a bound of 1000 and 900 already held, a frame costing 200 gives 1100 and overflows,
    // while one costing 100 just fits. An empty queue takes a frame of any cost, so a single large
    // frame can always go out.
    if (!idle && m_queuedMemory + cost > m_settings.maxQueuedBytes)
    {
        // The peer takes nothing: closing the link makes the senders keep
        // what was not acknowledged for the next one instead of piling it
        // up here.
        m_queueOverflow = true;
        QV_LOG_FN_UNLIMITED(qvapplog::LogLevel::Error,
                            L"%1% bytes are waiting to be sent to process %2%, which is not reading; closing the link "
                            L"(%3% frames holding %4% bytes)",
                            m_queuedBytes, GetPeerProcessId(), m_sendQueue.size(), m_queuedMemory);
        DropQueuedFrames();
        auto self = Self();
        // Closing raises an event and takes the socket lock, so it cannot happen on this thread
        // while the lock is held.
        m_strand->Post([self] { self->CloseStalledLink(); });
        return true;
    }
    m_queuedBytes += frame.size();
    m_queuedMemory += cost;
    m_sendQueue.push_back(std::move(frame));
    if (idle)
    {
        // If the socket takes 600 bytes of a 1000 byte frame, m_frontWritten becomes 600 and
        // m_queuedBytes drops to 400; StartWrite sends those 400, and HandleWrite takes them off
        // when they are gone. Only an empty queue may try this: a frame sent past waiting ones
        // would land in the middle of another.
        m_frontWritten = TryWriteNow(m_sendQueue.front());
        m_queuedBytes -= m_frontWritten;
        if (m_frontWritten == m_sendQueue.front().size())
        {
            PopFrontFrame();
            return true;
        }
        StartWrite();
    }
    return true;
}

// Leaves m_queuedBytes alone: the callers have already taken off the front frame's bytes. Needs
// the socket lock and a queue that is not empty.
void TcpProcessConnector::PopFrontFrame()
{
    m_queuedMemory -= QueuedFrameCost(m_sendQueue.front().size());
    m_sendQueue.pop_front();
    m_frontWritten = 0;
}

std::size_t TcpProcessConnector::TryWriteNow(const qvstd::ByteArray& frame)
{
    // Without waiting: what the socket cannot take at once, and any error,
    // is left to the asynchronous write, which reports it the usual way.
    // The socket lock keeps the descriptor from being closed meanwhile.
    const int descriptor = m_socket->IsOpen() ? m_socket->NativeHandle() : -1;
    if (descriptor < 0)
    {
        return 0;
    }
    // MSG_DONTWAIT keeps the sender from blocking under the lock, and MSG_NOSIGNAL turns a write
    // to a vanished peer into an error instead of a SIGPIPE that would end the process.
    const ssize_t written = ::send(descriptor, frame.Data(), frame.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (written <= 0)
    {
        return 0;
    }
    m_bytesSent += static_cast<std::uint64_t>(written);
    return static_cast<std::size_t>(written);
}

// Called with the socket lock held, a frame at the front and no write under way. One write at a
// time keeps the bytes of two frames from mixing.
void TcpProcessConnector::StartWrite()
{
    // A reference into the queue stays valid while frames are added at the
    // back; the front one leaves only once its write has completed.
    const qvstd::ByteArray& frame = m_sendQueue.front();
    auto self = Self();
    m_writing = true;
    // Numbers this write, so that a deadline handler already on its way for an earlier one can be
    // told apart.
    const std::uint64_t generation = ++m_writeGeneration;
    try
    {
        // Each frame gets the whole deadline; a peer that reads a little
        // now and then does not move it.
        m_writeTimer->ExpiresFromNow(boost::posix_time::seconds(m_settings.writeDeadline.count()));
        // The timer holds only a weak reference, so a long deadline does not keep a connector
        // alive that everyone else has let go.
        const std::weak_ptr<TcpProcessConnector> weak = self;
        m_writeTimer->AsyncWait([weak, generation](const boost::system::error_code& error) {
            if (error)
            {
                return;
            }
            if (auto connector = weak.lock())
            {
                connector->m_strand->Dispatch([connector, generation] { connector->HandleWriteDeadline(generation); });
            }
        });
    }
    catch (const boost::system::system_error& e)
    {
        QV_LOG_FN(qvapplog::LogLevel::Error, L"cannot start the write deadline: %1%", qvstd::Utf8ToWide(e.what()));
    }
    try
    {
        m_socket->AsyncWrite(boost::asio::buffer(frame.Data() + m_frontWritten, frame.size() - m_frontWritten),
                             qvasyncwrapper::detail::MakeDispatchWrapper(
                                 m_strand, [self](const boost::system::error_code& error, std::size_t bytes) {
                                     self->HandleWrite(error, bytes);
                                 }));
    }
    catch (const boost::system::system_error& e)
    {
        const boost::system::error_code error = e.code();
        // Posted because HandleWrite takes the socket lock, which the caller of StartWrite still
        // holds.
        m_strand->Post([self, error] { self->HandleWrite(error, 0); });
    }
}

void TcpProcessConnector::HandleWriteDeadline(std::uint64_t generation)
{
    std::size_t waiting = 0;
    {
        const qvstd::MutexLock lock(m_socketMutex);
        // The timer may fire just as its write completes. If write 7 has finished and write 8 is
        // running, the late handler brings 7, finds 8 and leaves the new write its full deadline.
        if (m_closed || !m_writing || generation != m_writeGeneration)
        {
            return;
        }
        waiting = m_queuedBytes;
    }
    QV_LOG_FN_UNLIMITED(qvapplog::LogLevel::Error,
                        L"process %1% has taken no frame for %2% s, %3% bytes are waiting to be sent; closing the link",
                        GetPeerProcessId(), m_settings.writeDeadline.count(), waiting);
    CloseStalledLink();
}

void TcpProcessConnector::CloseStalledLink()
{
    // Comes first so that the owner gets its event and the link is marked closed before the socket
    // goes away.
    CloseConnectionInternal(EventFuncError_ReadFailed);
    {
        // The peer may never read the rest; closing ends the pending write,
        // and with it the last frame held.
        const qvstd::MutexLock lock(m_socketMutex);
        if (m_socket->IsOpen())
        {
            m_socket->Close();
        }
    }
    // The queue held up to its bound, mostly in small frames.
    qvstd::ReleaseFreedHeap();
}

// Needs the socket lock. Frames are taken from the back, so the reference the pending write holds
// to the front one stays valid.
void TcpProcessConnector::DropQueuedFrames()
{
    // The frame being written stays until its write completes: the write
    // still reads from it.
    const std::size_t keep = m_writing ? 1 : 0;
    while (m_sendQueue.size() > keep)
    {
        m_sendQueue.pop_back();
    }
    // Cleared, not shrunk: what the queue allocated for a flood goes too.
    if (keep == 0)
    {
        std::deque<qvstd::ByteArray>().swap(m_sendQueue);
    }
    // Both counters are set afresh from what is kept: a front frame of 1000 bytes with 600 already
    // written leaves 400 queued bytes, but the memory cost of the whole frame.
    m_queuedBytes = keep != 0 ? m_sendQueue.front().size() - m_frontWritten : 0;
    m_queuedMemory = keep != 0 ? QueuedFrameCost(m_sendQueue.front().size()) : 0;
    if (keep == 0)
    {
        m_frontWritten = 0;
    }
}

// Bytes the socket took at once in TryWriteNow are left out; those handed to an asynchronous write
// count until the whole write completes.
std::size_t TcpProcessConnector::GetQueuedBytes() const
{
    const qvstd::MutexLock lock(m_socketMutex);
    return m_queuedBytes;
}

// This is the figure held against maxQueuedBytes. A frame counts with its full cost until it
// leaves the queue, even when part of it is written.
std::size_t TcpProcessConnector::GetQueuedMemory() const
{
    const qvstd::MutexLock lock(m_socketMutex);
    return m_queuedMemory;
}

bool TcpProcessConnector::IsReadPaused() const
{
    std::lock_guard<std::mutex> lock(m_parserMutex);
    return m_readPaused;
}

void TcpProcessConnector::HandleWrite(const boost::system::error_code& error, std::size_t bytes)
{
    if (!error)
    {
        m_bytesSent += bytes;
        const qvstd::MutexLock lock(m_socketMutex);
        m_writing = false;
        if (!m_sendQueue.empty())
        {
            // Takes off only the part this write carried; what TryWriteNow sent was subtracted at
            // that time.
            m_queuedBytes -= m_sendQueue.front().size() - m_frontWritten;
            PopFrontFrame();
        }
        m_frontWritten = 0;
        if (m_closed)
        {
            // The link closed while this write was running. DropQueuedFrames had to keep one frame
            // then; with m_writing now false it clears everything, and no further write starts.
            DropQueuedFrames();
        }
        if (!m_sendQueue.empty())
        {
            StartWrite();
        }
        else
        {
            boost::system::error_code ignored;
            m_writeTimer->Cancel(ignored);
        }
        return;
    }
    if (error != boost::asio::error::operation_aborted)
    {
        const bool quiet = IsQuietWriteError(error);
        QV_LOG(quiet ? qvapplog::LogLevel::Info : qvapplog::LogLevel::Error,
               L"TcpProcessConnector::HandleWrite error sending to process %1%: %2%", GetPeerProcessId(),
               error.value());
        // A quiet error does not close the link here: the pending read meets the same end and
        // reports it with a more telling reason.
        if (!quiet)
        {
            if (IsBrokenLink(error))
            {
                QV_LOG_FN(qvapplog::LogLevel::Info, L"Connection broken (PID=%1%, Error=%2%)", GetPeerProcessId(),
                          error.value());
                CloseConnectionInternal(EventFuncError_Retry);
            }
            else
            {
                CloseConnectionInternal(EventFuncError_ReadFailed);
            }
        }
    }
    const qvstd::MutexLock lock(m_socketMutex);
    // The failed write no longer reads from the front frame, so clearing the flag first lets
    // DropQueuedFrames release that one too. A cancelled write comes straight here.
    m_writing = false;
    DropQueuedFrames();
    boost::system::error_code ignored;
    m_writeTimer->Cancel(ignored);
}

void TcpProcessConnector::CloseConnection(EventFuncError reason)
{
    auto self = Self();
    // Moved to the strand so that closing does not run alongside the read and write handlers.
    m_strand->Dispatch([self, reason] { self->CloseConnectionInternal(reason); });
}

void TcpProcessConnector::CloseConnectionInternal(EventFuncError reason)
{
    {
        const qvstd::MutexLock lock(m_socketMutex);
        // Only the first close gets past this check, and its reason is the one the owner hears;
        // later ones, such as a read error after a failed write, do nothing.
        if (m_closed)
        {
            return;
        }
        m_closed = true;
        // Nothing more leaves; what waits is lost as at any link loss.
        DropQueuedFrames();
        boost::system::error_code ignored;
        m_writeTimer->Cancel(ignored);
    }
    QV_LOG(qvapplog::LogLevel::Info, L"TcpProcessConnector::CloseConnection(): PID=%1%", GetPeerProcessId());
    // Taken out even when the reason is NoError, which closes the link without telling the owner.
    // It is called with no lock held, so the owner may call back into the connector.
    if (EventFunction function = TakeEventFunction())
    {
        if (reason != EventFuncError_NoError)
        {
            function(weak_from_this(), reason);
        }
    }
    const qvstd::MutexLock lock(m_socketMutex);
    // A failed connect has closed the socket already.
    if (!m_socket->IsOpen())
    {
        return;
    }
    // Ends the pending read and write while the descriptor stays open; their handlers then find
    // m_closed set and start nothing new.
    const boost::system::error_code error = m_socket->Shutdown(qvasyncwrapper::ITcpSocket::ShutdownBoth);
    if (error)
    {
        QV_LOG(IsQuietWriteError(error) ? qvapplog::LogLevel::Info : qvapplog::LogLevel::Error,
               L"TcpProcessConnector::CloseConnection(): Shutdown socket returned error %1%: %2%", error.value(),
               ErrorText(error));
        if (m_socket->IsOpen())
        {
            m_socket->Close();
        }
    }
}

void TcpProcessConnector::Stop()
{
    // Set on the calling thread, so IsStopped() is true as soon as Stop returns, even if the
    // shutdown still waits for the strand.
    m_stopped.store(true);
    auto self = Self();
    m_strand->Dispatch([self] { self->StopInternal(); });
}

void TcpProcessConnector::StopInternal()
{
    const qvstd::MutexLock lock(m_socketMutex);
    // Only the sending side ends. Reading goes on, so the peer's remaining bytes are still
    // delivered, and its own close reaches HandleRead as end of file.
    const boost::system::error_code error = m_socket->Shutdown(qvasyncwrapper::ITcpSocket::ShutdownSend);
    if (!error)
    {
        return;
    }
    QV_LOG(qvapplog::LogLevel::Error,
           L"TcpProcessConnector::Stop() Shutdown socket to process %1% returned error %2%: %3%", GetPeerProcessId(),
           error.value(), ErrorText(error));
    const boost::system::error_code closeError = m_socket->Close();
    if (closeError)
    {
        QV_LOG(qvapplog::LogLevel::Warning, L"TcpProcessConnector::Stop(): closing socket failed: %1%",
               closeError.value());
    }
}

bool TcpProcessConnector::IsBrokenLinkError(const boost::system::error_code& error) const
{
    // A refused connection counts only when StartClient was told that the service is reachable;
    // then the refusal is taken as a passing state rather than as nobody listening.
    return IsSystemError(error, ECONNABORTED) || IsSystemError(error, ECONNRESET) || IsSystemError(error, ESHUTDOWN) ||
           (m_serviceReachable.load() && IsSystemError(error, ECONNREFUSED));
}

// With retrying switched off no error counts as a broken link, so a reset connection is reported
// as ReadFailed by the read and write handlers and as ConnectFailed by HandleConnect.
bool TcpProcessConnector::IsBrokenLink(const boost::system::error_code& error) const
{
    return GetBrokenLinkRetry() && IsBrokenLinkError(error);
}

}  // namespace qvprocessconnector
