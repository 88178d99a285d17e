// Sending, queueing, receiving and dispatch of InterProcessBase.

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include <boost/asio/ip/address_v4.hpp>

#include "foundation/qvapplog/Log.h"
#include "foundation/qvasyncwrapper/IOService.h"
#include "foundation/qvstd/CException.h"
#include "foundation/qvstd/StringConversion.h"
#include "ipc/qvbcommand/CommandNumberGenerator.h"
#include "ipc/qvbcommand/IPCParameterImpl.h"
#include "ipc/qvhelper/RoutingBlob.h"
#include "ipc/qvinterprocessbase/InterProcessBase.h"
#include "ipc/qvinterprocessbase/IpcAuthentication.h"
#include "ipc/qvinterprocessbase/IpcControlProtocol.h"
#include "ipc/qvinterprocessbase/IpcRouterClock.h"

namespace qvinterprocessbase
{

namespace
{

using KeySpace = qvclientbase::TimedBCommandCallbackContainer::KeySpace;
using CallbackResult = qvclientbase::BCommandCallback::CallbackResult;

// Plain scan over short literal lists of command types; an empty list gives false.
bool IsOneOf(std::uint8_t value, std::initializer_list<std::uint8_t> values)
{
    for (const std::uint8_t v : values)
    {
        if (v == value)
        {
            return true;
        }
    }
    return false;
}

// Class-4 types that run on the second strand.
bool RunsOnSecondStrand(const qvbcommand::BCommand& command)
{
    // The class is tested along with the type because type numbers repeat between classes: 45 is
    // in this list as a class-4 type and in MayProcessEarly as a type of
    // ipc_control::kCommandClass.
    return command.GetCommandClass() == ipc_control::ToByte(ipc_control::CommandClass::kClass4) &&
           IsOneOf(command.GetCommandType(), {41, 42, 43, 44, 45, 50, 54, 73, 74, 84, 85, 86, 87, 113});
}

// Turns the outcome of an administrator proof into what a waiting send callback gets: a refused,
// unreadable or failed secret becomes AccessDenied, any outcome not listed becomes Canceled.
// OnAdminVerificationResult splits the same enum by its order instead, so a new enumerator has to
// be placed with both in mind.
CallbackResult ProofResultToCallbackResult(PrivilegeHandling::AdminVerificationResult result)
{
    switch (result)
    {
        case PrivilegeHandling::Verified:
        case PrivilegeHandling::VerificationNotNeeded:
            return qvclientbase::BCommandCallback::OK;
        case PrivilegeHandling::SecretTransferDenied:
        case PrivilegeHandling::SecretReadFailed:
        case PrivilegeHandling::VerificationFailed:
            return qvclientbase::BCommandCallback::AccessDenied;
        default:
            return qvclientbase::BCommandCallback::Canceled;
    }
}

// The received command this thread runs, so that its handler can tell the
// link it came over from the current one.
struct ReceivedOn
{
    // Compared with "this" for identity only and not dereferenced here; null while the thread runs
    // no received command.
    const InterProcessBase* client = nullptr;
    // Empty while a command is delivered locally: the thread is inside a handler, but there is no
    // link its sends could belong to.
    std::optional<std::uint64_t> link;
};
// Thread-local, so it needs no lock. The reverse holds too: a handler that passes work to another
// thread does not pass this binding along with it.
thread_local ReceivedOn t_receivedOn;

// Scopes nest. When the handler of a command from link 7 sends one to its own process, the inner
// scope sets an empty link for the local delivery, and its end brings back 7 for the rest of the
// outer handler.
class ReceivedOnLinkScope
{
public:
    // The initialiser copies the outer value before the body overwrites it; the destructor depends
    // on that order.
    ReceivedOnLinkScope(const InterProcessBase* client, std::optional<std::uint64_t> link) : m_saved(t_receivedOn)
    {
        t_receivedOn = ReceivedOn{client, link};
    }
    ~ReceivedOnLinkScope() { t_receivedOn = m_saved; }
    ReceivedOnLinkScope(const ReceivedOnLinkScope&) = delete;
    ReceivedOnLinkScope& operator=(const ReceivedOnLinkScope&) = delete;

private:
    const ReceivedOn m_saved;
};

// The link the sends of this thread belong to (see LinkSendScope).
struct SendsBound
{
    // Null when no LinkSendScope is open on this thread; the link number below means nothing then.
    const InterProcessBase* client = nullptr;
    std::uint64_t link = 0;
};
// Kept apart from t_receivedOn because both can be set at once; SendCommand looks at this one
// first.
thread_local SendsBound t_sendsBound;

}  // namespace

// Gives a link only to the client whose command is being handled. A handler of one client that
// sends through a second one gets nothing here, since a link number of the first says nothing
// about the links of the second.
std::optional<std::uint64_t> InterProcessBase::ReceivedOnLink() const
{
    if (t_receivedOn.client != this)
    {
        return std::nullopt;
    }
    return t_receivedOn.link;
}

// While the scope lives, sends of this thread through the given client are tied to the link and
// may not wait for a better moment. The previous binding is read in the initialisers, before it is
// replaced, so scopes can be nested.
InterProcessBase::LinkSendScope::LinkSendScope(const InterProcessBase* client, std::uint64_t link)
    : m_savedClient(t_sendsBound.client), m_savedLink(t_sendsBound.link)
{
    t_sendsBound = SendsBound{client, link};
}

InterProcessBase::LinkSendScope::~LinkSendScope()
{
    t_sendsBound = SendsBound{m_savedClient, m_savedLink};
}

// Same identity test as in ReceivedOnLink: a scope opened for another client leaves the sends of
// this one unbound.
std::optional<std::uint64_t> InterProcessBase::SendsBoundToLink() const
{
    if (t_sendsBound.client != this)
    {
        return std::nullopt;
    }
    return t_sendsBound.link;
}

// ---- sending -------------------------------------------------------------------

std::uint32_t InterProcessBase::SendCommandNoCallback(qvbcommand::BCommand& command, std::uint32_t destinationMask,
                                                      std::int32_t routingValue)
{
    // -1 stands for "no routing value": the command then keeps whatever it already carries.
    if (routingValue != -1)
    {
        qvbcommand::SetIPCValue5(command, routingValue);
    }
    return SendCommand(command, destinationMask, {}, 0, false, AdminVerification_None);
}

// Works out which link the send belongs to and leaves the rest to SendCommandInternal. The command
// is changed on the way (number, sender, destination mask). The result is its number, which can be
// used with IsCommandQueued and WithdrawQueuedCommand, or 0 if onlyIfConnected held it back.
std::uint32_t InterProcessBase::SendCommand(qvbcommand::BCommand& command, std::uint32_t destinationMask,
                                            AnswerCallback callback, std::uint32_t timeoutSeconds, bool onlyIfConnected,
                                            AdminVerification adminVerification)
{
    // Every send passes here: one made while a received command is
    // handled is that command's answer, or follows from it, and belongs to
    // the link it came over.
    std::optional<LinkBinding> binding;
    // An open LinkSendScope wins over the link of the command being handled. The flag beside the
    // link is mayWait: false means the command is dropped if that link cannot take it at once.
    if (const auto bound = SendsBoundToLink())
    {
        binding = LinkBinding{*bound, false};
    }
    else if (const auto received = ReceivedOnLink())
    {
        // An answer may wait in the queue, for example while the link is still being set up, but
        // only as long as the same link is the current one.
        binding = LinkBinding{*received, true};
    }
    return SendCommandInternal(command, destinationMask, std::move(callback), timeoutSeconds, onlyIfConnected,
                               adminVerification, binding);
}

// Names the link outright, so neither a LinkSendScope nor a command being handled on this thread
// has a say. With mayWait false the command goes out on that link now or is dropped.
void InterProcessBase::SendOnLink(qvbcommand::BCommand& command, std::uint32_t destinationMask, std::uint64_t link)
{
    SendCommandInternal(command, destinationMask, {}, 0, false, AdminVerification_None, LinkBinding{link, false});
}

std::uint32_t InterProcessBase::SendCommandInternal(qvbcommand::BCommand& command, std::uint32_t destinationMask,
                                                    AnswerCallback callback, std::uint32_t timeoutSeconds,
                                                    bool onlyIfConnected, AdminVerification adminVerification,
                                                    std::optional<LinkBinding> link)
{
    // Comes before the command is given a number, so a send stopped here leaves the command
    // untouched. The callback runs inside this call, with an empty command.
    if (onlyIfConnected && !IsProcessConnected(destinationMask))
    {
        if (callback)
        {
            callback(qvbcommand::BCommand(), qvclientbase::BCommandCallback::Canceled);
        }
        return 0;
    }

    std::uint32_t number = 0;
    const auto [numberSize, given] = command.GetParamUInt32(qvbcommand::ParamId::CommandNumber);
    // A number the caller has set is kept, provided it is stored as four bytes and is not 0. The
    // repeated send after an administrator proof relies on this: its copy goes out under the
    // number already returned to the caller.
    if (numberSize == 4 && given != 0)
    {
        number = given;
    }
    else
    {
        number = qvbcommand::GenerateCommandNumber();
        command.SetParamUInt32(qvbcommand::ParamId::CommandNumber, number);
    }

    // The command waits for the proof as a copy, because the caller's object may be gone by then.
    // Its callback is not yet registered in m_callbacks, so the time-out starts only with the
    // repeated send and does not count the time the proof takes.
    if (adminVerification == AdminVerification_Required && !IsAdminVerified())
    {
        // A weak pointer, so a proof that is still pending does not keep this object alive.
        const std::weak_ptr<InterProcessBase> weakSelf = weak_from_this();
        auto copy = std::make_shared<qvbcommand::BCommand>(command);
        DoAdminVerification(
            [weakSelf, copy, destinationMask, callback, timeoutSeconds, onlyIfConnected](CallbackResult result) {
                const auto self = weakSelf.lock();
                if (result == qvclientbase::BCommandCallback::OK && self)
                {
                    self->SendCommand(*copy, destinationMask, callback, timeoutSeconds, onlyIfConnected,
                                      AdminVerification_Required);
                }
                else if (callback)
                {
                    callback(qvbcommand::BCommand(), result);
                }
            });
        return number;
    }

    // Written on each send that gets this far, replacing a sender type the command may bring along
    // from elsewhere.
    command.SetParamUInt32(qvbcommand::ParamId::SenderProcessType, m_ownProcessType);
    // Registered before anything is delivered: a local handler can answer within this call, and a
    // peer's answer can arrive on another thread before the send returns. Registered later, such
    // an answer would find no callback.
    if (callback)
    {
        m_callbacks.AddCallback(KeySpace::IpcClient, number,
                                std::make_shared<qvclientbase::BCommandCallback>(std::move(callback), destinationMask),
                                timeoutSeconds);
    }

    // The mask has one bit per process type, and a command can be meant for this process and
    // others at once. With mask 5 and own type 1, it is delivered here first, the own bit is
    // cleared, and 4 remains for the link.
    if ((destinationMask & m_ownProcessType) != 0)
    {
        // Delivered here, not received over a link, even when sent from the
        // handler of a received command.
        const ReceivedOnLinkScope local(this, std::nullopt);
        // Runs on the calling thread, within the send, past the strands, the in-flight counts and
        // the authorisation gate. A caller that holds a lock its own handlers need would block
        // here. An exception of the handler ends in the guard and does not stop the remote part of
        // the send.
        ProcessCommandGuarded(std::make_shared<qvbcommand::BCommand>(command));
        destinationMask &= ~m_ownProcessType;
    }

    // Nothing is left to send if this process was the only destination.
    if (destinationMask != 0)
    {
        // If the routing data cannot be written the command is not sent. The callback is taken out
        // and cancelled at once, so the caller need not wait for the time-out; the number is
        // returned all the same.
        try
        {
            qvhelper::WriteRoutingBlob(command);
        }
        catch (const std::exception& e)
        {
            QV_LOG_EXCEPTION(L"InterProcessBase::SendCommand", e);
            if (const auto pending = m_callbacks.TakeCallback(KeySpace::IpcClient, number))
            {
                pending->OnCancel();
            }
            return number;
        }
        // Written after the own bit has been removed, so the link carries only the destinations
        // still to be reached.
        command.SetParamUInt32(qvbcommand::ParamId::DestinationMask, destinationMask);
        SendDirectOrQueue(command, number, link);
    }
    return number;
}

bool InterProcessBase::AllowedDuringHandshake(const qvbcommand::BCommand& command) const
{
    // The outgoing side of the handshake: what may pass while the link is still authenticating.
    // Everything else waits in the queue until the link is ready.
    if (command.GetCommandClass() != ipc_control::kCommandClass)
    {
        return false;
    }
    const std::uint8_t type = command.GetCommandType();
    // 142 and 144 pass only if the administrator check is part of connecting; MayProcessEarly
    // admits 143 and 145 on the receiving side under the same condition.
    return IsOneOf(type, {1, 97, 108}) || (m_verifyAdminAtConnect && IsOneOf(type, {142, 144}));
}

// Decides under the queue lock what becomes of the command: sent now, dropped because its link is
// gone, refused by the link, too large for the queue, or queued. The decision is carried out of
// the lock in flags, because logging and above all the callbacks come afterwards: a cancelled
// callback may send again and so come back to this function.
void InterProcessBase::SendDirectOrQueue(const qvbcommand::BCommand& command, std::uint32_t number,
                                         std::optional<LinkBinding> onLink)
{
    std::vector<std::shared_ptr<qvclientbase::IBCommandCallback>> dropped;
    std::size_t droppedCount = 0;
    bool refused = false;
    bool linkGone = false;
    bool tooLarge = false;
    {
        // Direct sends and the flush of FinalizeConnection share this lock, so
        // a command never overtakes one that waits in the queue.
        const qvstd::MutexLock lock(m_sendQueueMutex);
        // One snapshot for connector, state and generation. Read one by one, they could belong to
        // two different links.
        const IpcConnectionStateMachine::Link link = m_connection.GetLink();
        const auto& connector = link.connector;
        const State state = link.state;
        // A ready link alone is not enough: while older commands wait, a new one has to line up
        // behind them. The few handshake types skip that test, as the queue moves only after the
        // handshake they are part of.
        const bool direct = connector && ((state == StateReady && m_sendQueue.empty()) ||
                                          (state == StateAuthenticating && AllowedDuringHandshake(command)));
        // A bound command does not move to a later link: bound to link 7 while 8 is current, it is
        // dropped even if 8 is ready. On its own link it is still dropped if it cannot go directly
        // and may not wait.
        if (onLink && (link.generation != onLink->link || (!direct && !onLink->mayWait)))
        {
            linkGone = true;
        }
        else if (direct && connector->SendCommand(command))
        {
            // Only a successful hand-over ends here. If the connector returns false and is not
            // authorised, the command goes on to the size check and the queue.
            return;
        }
        else if (direct && connector->GetIPCAuthStatus() == qvprocessconnector::IProcessConnector::Authorized)
        {
            // An authorised link that refuses the command (it cannot be
            // framed) would refuse it on any later link as well; queued, it
            // would hold back everything sent after it.
            refused = true;
        }
        else if (const std::size_t bytes = command.GetSerializedSize();
                 m_options.maxQueuedBytes != 0 && bytes > m_options.maxQueuedBytes)
        {
            // It would never fit: emptying the queue for it would drop every
            // command that waits, and it still would not fit.
            tooLarge = true;
        }
        else
        {
            // Makes room by dropping from the front, oldest first, until both bounds hold; a bound
            // of 0 is switched off. With 1000 bytes allowed, 900 waiting and 250 to add, dropping
            // an oldest command of 300 leaves 600, and 850 fits. The loop succeeds at the latest
            // with an empty queue, because a command larger than the whole byte bound was sorted
            // out above.
            while (!m_sendQueue.empty() &&
                   ((m_options.maxQueuedCommands != 0 && m_sendQueue.size() >= m_options.maxQueuedCommands) ||
                    (m_options.maxQueuedBytes != 0 && m_sendQueueBytes + bytes > m_options.maxQueuedBytes)))
            {
                const std::uint32_t oldest = m_sendQueue.front().number;
                m_sendQueueBytes -= m_sendQueue.front().bytes;
                m_sendQueue.pop_front();
                // The same number can be in the queue more than once, so the map counts. The entry
                // goes when its count reaches 0, because IsCommandQueued asks only whether an
                // entry exists.
                const auto counted = m_queuedNumbers.find(oldest);
                if (counted != m_queuedNumbers.end() && --counted->second == 0)
                {
                    m_queuedNumbers.erase(counted);
                }
                // Taken out now, called after the lock is released. The pointer is null for a
                // command sent without a callback, which is why the commands are counted
                // separately.
                dropped.push_back(m_callbacks.TakeCallback(KeySpace::IpcClient, oldest));
                ++droppedCount;
            }
            m_sendQueue.push_back(QueuedCommand{command, number, bytes,
                                                onLink ? std::optional<std::uint64_t>(onLink->link) : std::nullopt});
            // The byte sum and the number map have to change with each push and pop under this
            // lock; the eviction above, WithdrawQueuedCommand and IsCommandQueued work from them
            // without recounting the queue.
            m_sendQueueBytes += bytes;
            ++m_queuedNumbers[number];
        }
    }
    if (refused)
    {
        QV_LOG(qvapplog::LogLevel::Error,
               L"InterProcessBase::SendCommand(): the link refused command %1% (CC=%2% CT=%3%), dropped", number,
               static_cast<int>(command.GetCommandClass()), static_cast<int>(command.GetCommandType()));
        // The sender learns of the drop through its callback at once instead of waiting for its
        // time-out. The same goes for the two cases below.
        CancelCallbacks({number});
    }
    if (linkGone)
    {
        QV_LOG(qvapplog::LogLevel::Info,
               L"InterProcessBase::SendCommand(): the link of command %1% (CC=%2% CT=%3%) is gone, dropped", number,
               static_cast<int>(command.GetCommandClass()), static_cast<int>(command.GetCommandType()));
        CancelCallbacks({number});
    }
    if (tooLarge)
    {
        QV_LOG(qvapplog::LogLevel::Error,
               L"InterProcessBase::SendCommand(): command %1% (CC=%2% CT=%3%) is larger than the whole send queue, "
               L"dropped",
               number, static_cast<int>(command.GetCommandClass()), static_cast<int>(command.GetCommandType()));
        CancelCallbacks({number});
    }
    if (droppedCount != 0)
    {
        QV_LOG(qvapplog::LogLevel::Error,
               L"InterProcessBase::SendCommand(): send queue full, dropped %1% oldest command(s)", droppedCount);
    }
    // These callbacks belong to earlier sends, possibly of other threads, yet they run on the
    // thread whose command needed the room.
    for (const auto& callback : dropped)
    {
        if (callback)
        {
            callback->OnCancel();
        }
    }
}

// TakeCallback removes the entry, so a callback is told only once, even if an answer arrives at
// the same time: whoever takes it calls it. Numbers without a callback are passed over. Not to be
// called with the queue lock held, since a callback may send.
void InterProcessBase::CancelCallbacks(const std::vector<std::uint32_t>& numbers)
{
    for (const std::uint32_t number : numbers)
    {
        if (const auto callback = m_callbacks.TakeCallback(KeySpace::IpcClient, number))
        {
            callback->OnCancel();
        }
    }
}

// Asks the number map, so the queue need not be searched. False means that the command has been
// sent, dropped or withdrawn, or that the number is unknown.
bool InterProcessBase::IsCommandQueued(std::uint32_t commandNumber)
{
    const qvstd::MutexLock lock(m_sendQueueMutex);
    return m_queuedNumbers.count(commandNumber) != 0;
}

// Removes each queued command of this number and cancels its callback. If none is queued it
// returns false and leaves the callback alone: the command may be under way already, and its
// answer is still awaited.
bool InterProcessBase::WithdrawQueuedCommand(std::uint32_t commandNumber)
{
    {
        const qvstd::MutexLock lock(m_sendQueueMutex);
        const auto counted = m_queuedNumbers.find(commandNumber);
        if (counted == m_queuedNumbers.end())
        {
            return false;
        }
        m_queuedNumbers.erase(counted);
        // Summed up before the removal: remove_if moves elements about, and what it leaves behind
        // at the end can no longer be relied on for a size.
        for (const QueuedCommand& queued : m_sendQueue)
        {
            if (queued.number == commandNumber)
            {
                m_sendQueueBytes -= queued.bytes;
            }
        }
        m_sendQueue.erase(
            std::remove_if(m_sendQueue.begin(), m_sendQueue.end(),
                           [commandNumber](const QueuedCommand& queued) { return queued.number == commandNumber; }),
            m_sendQueue.end());
    }
    // After the lock has been released, for the callback may send another command.
    CancelCallbacks({commandNumber});
    return true;
}

// A momentary value: other threads may send or flush as soon as the lock is released. It counts
// outgoing commands only; held and in-flight ones are received commands.
std::size_t InterProcessBase::GetQueuedCommandCount() const
{
    const qvstd::MutexLock lock(m_sendQueueMutex);
    return m_sendQueue.size();
}

// Received commands that wait for the owner to become ready. Those already posted to a strand
// count as in flight instead.
std::size_t InterProcessBase::GetHeldCommandCount() const
{
    const qvstd::MutexLock lock(m_receiveMutex);
    return m_held.size();
}

// Counts memory footprint plus the bookkeeping of each entry, not the serialised size that the
// send queue is measured by.
std::size_t InterProcessBase::GetHeldCommandBytes() const
{
    const qvstd::MutexLock lock(m_receiveMutex);
    return m_heldBytes;
}

// Covers commands posted to either strand, including those whose handler is running: the bytes are
// given back only when the handler has ended.
std::size_t InterProcessBase::GetBytesInFlight() const
{
    const qvstd::MutexLock lock(m_receiveMutex);
    return m_bytesInFlight;
}

// True once a receive pass has stopped at one of the bounds, until ProcessQueuedCommands or
// CommandLeftStrand takes reading up again.
bool InterProcessBase::IsReceivingPaused() const
{
    const qvstd::MutexLock lock(m_receiveMutex);
    return m_receivePaused;
}

// Runs one proof at a time, however many sends ask for it. Once proven, the function is called at
// once on this thread; while a proof runs, it joins the waiting ones and shares their result.
// After a failed proof the next request starts a new one.
void InterProcessBase::DoAdminVerification(std::function<void(CallbackResult)> function)
{
    {
        bool proven = false;
        {
            const qvstd::MutexLock lock(m_adminMutex);
            proven = m_adminState == AdminProven;
            if (!proven)
            {
                // Added before the state is looked at, under the lock that
                // OnAdminVerificationResult takes to collect the list. A result arriving just now
                // therefore either finds this function or has already set the state seen here.
                m_pendingProof.push_back(std::move(function));
                if (m_adminState == AdminProofRunning)
                {
                    return;
                }
                // Set under the same lock, so of several callers only one goes on to
                // PerformVerification.
                m_adminState = AdminProofRunning;
            }
        }
        if (proven)
        {
            // Called without the lock, since the function usually sends and may ask for the
            // administrator state again.
            function(qvclientbase::BCommandCallback::OK);
            return;
        }
    }
    const std::weak_ptr<InterProcessBase> weakSelf = weak_from_this();
    m_adminVerifier->PerformVerification(
        shared_from_this(), kPeerProcessType,
        [weakSelf](std::uint32_t processType, PrivilegeHandling::AdminVerificationResult result) {
            if (const auto self = weakSelf.lock())
            {
                self->OnAdminVerificationResult(processType, result);
            }
        });
}

void InterProcessBase::OnAdminVerificationResult(std::uint32_t processType,
                                                 PrivilegeHandling::AdminVerificationResult result)
{
    std::vector<std::function<void(CallbackResult)>> waiting;
    {
        const qvstd::MutexLock lock(m_adminMutex);
        // Relies on the order of the enum: everything up to VerificationNotNeeded counts as
        // proven, everything after it as failed.
        if (result > PrivilegeHandling::VerificationNotNeeded)
        {
            QV_LOG(qvapplog::LogLevel::Error, L"Failed to prove administrator rights to process: %1%.", processType);
            m_adminState = AdminNotProven;
        }
        else
        {
            m_adminState = AdminProven;
        }
        // State and list change in one step. A request that comes later sees the new state and is
        // not added to a list that nobody would collect.
        waiting.swap(m_pendingProof);
    }
    const CallbackResult mapped = ProofResultToCallbackResult(result);
    // Outside the lock: on OK these functions send their command again, which goes through the
    // administrator check once more.
    for (const auto& function : waiting)
    {
        function(mapped);
    }
}

// ---- receiving --------------------------------------------------------------------

bool InterProcessBase::MayProcessEarly(const qvbcommand::BCommand& command, bool verifyAdminAtConnect)
{
    // Names the received commands that need not wait until the owner is ready. It is asked only
    // for commands of an authorised link; the others have gone to the authentication gate before.
    if (command.GetCommandClass() != ipc_control::kCommandClass)
    {
        return false;
    }
    const std::uint8_t type = command.GetCommandType();
    return IsOneOf(type, {1, 2, 3, 12, 22, 45, 83, 96, 97, 103, 108}) ||
           (verifyAdminAtConnect && IsOneOf(type, {143, 145}));
}

void InterProcessBase::ReceiveCommands()
{
    // Null stands for whatever link is current, in each round anew.
    ReceiveCommandsOf(nullptr);
}

// Takes commands from the link one by one until it is empty, gone, at a bound or waiting for the
// authentication gate. Each goes to a strand or is held for the owner. Given a connector, the pass
// ends as soon as another one is current, so a pass started for an old link does not read from its
// successor. Runs on the connector's strand, which keeps two passes from mixing up the order.
void InterProcessBase::ReceiveCommandsOf(const qvprocessconnector::ProcessConnector* only)
{
    for (;;)
    {
        // Read again in each round, because taking the previous command may have closed or
        // replaced the link.
        const IpcConnectionStateMachine::Link link = m_connection.GetLink();
        if (!link.connector || (only != nullptr && link.connector.get() != only))
        {
            return;
        }
        bool heldAtBound = false;
        std::size_t heldCount = 0;
        std::size_t heldBytes = 0;
        {
            const qvstd::MutexLock lock(m_receiveMutex);
            if (m_judgingLink == link.generation)
            {
                // Taken up again once that command has been judged.
                return;
            }
            if (InFlightAtBound())
            {
                // Taken up again once the handlers have caught up; what the
                // peer sends meanwhile waits in the link.
                m_receivePaused = true;
                return;
            }
            if (HeldAtBound())
            {
                // Taken up again once the owner takes them, or dropped with
                // the link. The next command might be one to process at once
                // (the registration's answer among them), but it cannot be
                // told without taking it: a peer that sends this much before
                // the link is ready waits, or meets the init time-out.
                heldAtBound = true;
                // Only the pass that begins the pause fills in the numbers. Later passes that find
                // the same bound leave heldCount at 0 and so do not repeat the warning.
                if (!m_receivePaused)
                {
                    m_receivePaused = true;
                    heldCount = m_held.size();
                    heldBytes = m_heldBytes;
                }
            }
        }
        if (heldAtBound)
        {
            if (heldCount != 0)
            {
                QV_LOG_FN(qvapplog::LogLevel::Warning,
                          L"%1% received commands holding %2% bytes wait until the link is ready; the "
                          L"link is read no further until they are taken",
                          heldCount, heldBytes);
            }
            return;
        }
        // Without the receive lock: taking a command may close the link, and
        // the close reports its event inline.
        const qvbcommand::BCommandPtr command = link.connector->GetNextCommand();
        if (!command)
        {
            return;
        }
        // Checked before the authorisation, so an oversized command of an unproven peer is logged
        // too, although nothing else comes of it.
        const bool aboveLimit = AboveItsKindsLimit(*command);
        // Stays with the command: by the time it runs, an answer further on
        // in the stream may have authorised the link.
        const bool authorised = link.connector->GetIPCAuthStatus() == qvprocessconnector::IProcessConnector::Authorized;
        if (aboveLimit && !authorised)
        {
            // Nothing of a peer that has not proven itself is answered.
            continue;
        }
        // One above its limit reaches no handler; it takes its turn among
        // the others only to be refused (OnCommandAboveItsLimit).
        const ReceivedCommand received{command,
                                       link.connector,
                                       link.generation,
                                       authorised,
                                       command->GetMemoryFootprint() + sizeof(ReceivedCommand),
                                       aboveLimit};
        {
            const qvstd::MutexLock lock(m_receiveMutex);
            if (!authorised)
            {
                // Before the link is authorised everything goes to its
                // authentication gate, which refuses all but
                // "Control_IPCAuth"; nothing of an unauthenticated peer is
                // kept. One at a time: what the peer wrote after it is taken
                // only once the gate has decided, so a command is never
                // judged by a state the link reached after it was sent.
                m_judgingLink = link.generation;
                // The mark is set before the post and under the lock that JudgeBeforeAuthorisation
                // needs to clear it. Set afterwards, it could come after the clearing, and the
                // link would not be read again.
                PostToStrand(received);
                return;
            }
            // Both sides have to be ready: the owner (m_ready) and the connection (StateReady).
            // Until then type 45 of the control class runs at once while type 46 is held, so an
            // early command can overtake held ones that arrived before it.
            const bool now = (m_ready && GetState() == StateReady) || MayProcessEarly(*command, m_verifyAdminAtConnect);
            if (now)
            {
                // Posted under the lock: once "not ready" has been asked for,
                // no command decided on earlier is still to be posted.
                PostToStrand(received);
                continue;
            }
            if (m_connection.GetLink().generation != link.generation)
            {
                // Dropped meanwhile, its held commands with it: nothing it
                // delivered will run.
                return;
            }
            // Appended in order of arrival; ProcessQueuedCommands posts them in the same order.
            m_held.push_back(received);
            m_heldBytes += received.bytes;
        }
    }
}

bool InterProcessBase::AboveItsKindsLimit(const qvbcommand::BCommand& command) const
{
    // Spares the lookup and the size calculation when no limits are set.
    if (m_options.receivedLimits.IsEmpty())
    {
        return false;
    }
    const std::uint8_t commandClass = command.GetCommandClass();
    const std::uint8_t commandType = command.GetCommandType();
    const std::optional<std::size_t> limit = m_options.receivedLimits.LimitOf(commandClass, commandType);
    // A kind without an entry has no limit of its own.
    if (!limit)
    {
        return false;
    }
    const std::size_t size = command.GetSerializedSize();
    // The limit itself is still allowed: with 1000, a command of 1000 bytes passes and one of 1001
    // is refused.
    if (size <= *limit)
    {
        return false;
    }
    // As often as the peer sends such commands.
    QV_LOG(qvapplog::LogLevel::Error,
           L"InterProcessBase: dropped CC=%1% CT=%2% of %3% bytes, above the %4% bytes a command of its "
           L"kind may hold",
           static_cast<int>(commandClass), static_cast<int>(commandType), size, *limit);
    return true;
}

bool InterProcessBase::HeldAtBound() const
{
    // Needs m_receiveMutex held by the caller. A bound of 0 is switched off. It is tested before a
    // command is taken, so the last one may go beyond it: with 1000 bytes allowed and 990 held,
    // one of 200 is still taken, and reading stops at 1190.
    return (m_options.maxHeldCommands != 0 && m_held.size() >= m_options.maxHeldCommands) ||
           (m_options.maxHeldBytes != 0 && m_heldBytes >= m_options.maxHeldBytes);
}

bool InterProcessBase::InFlightAtBound() const
{
    // Same terms as HeldAtBound: caller holds m_receiveMutex, 0 means no bound, and the command
    // taken last may exceed the byte bound.
    return (m_options.maxCommandsInFlight != 0 && m_commandsInFlight >= m_options.maxCommandsInFlight) ||
           (m_options.maxBytesInFlight != 0 && m_bytesInFlight >= m_options.maxBytesInFlight);
}

void InterProcessBase::ResumeReceiving()
{
    // Posted to the connector's strand instead of being called here, because the callers are on
    // handler strands or other threads, and receive passes must not run side by side. Without a
    // link there is nothing to take up again.
    if (const auto connector = GetNetworkConnector())
    {
        const auto self = shared_from_this();
        connector->GetStrand()->Post([self] { self->ReceiveCommands(); });
    }
}

// Returns true only if no handler that began before the call is still running. False means that
// the wait ran out, or that the call came from a handler; the stop itself is in force in both
// cases.
bool InterProcessBase::StopTakingCommands(std::chrono::milliseconds bound)
{
    // Set before the marks are posted: whatever runs behind a mark then finds the flag down and
    // gets no further than DeliverAnswerOnly.
    m_takingCommands = false;
    QV_LOG(qvapplog::LogLevel::Info, L"InterProcessBase: received commands are no longer taken");
    // On one of the two strands the mark would sit behind the very handler that waits for it, and
    // the wait could only time out.
    if (m_mainStrand->RunningInThisThread() || m_secondStrand->RunningInThisThread())
    {
        return false;
    }
    // A handler posts nothing ahead of what runs on its strand: once a mark
    // posted now has run on both, every handler that began before is over.
    struct Marks
    {
        std::mutex mutex;
        std::condition_variable passed;
        int count = 0;
    };
    // Shared with the posted functions: after a time-out this call returns while a mark may still
    // be waiting on its strand, and that mark needs the mutex and counter later.
    const auto marks = std::make_shared<Marks>();
    const auto mark = [marks] {
        {
            const std::lock_guard<std::mutex> lock(marks->mutex);
            ++marks->count;
        }
        marks->passed.notify_all();
    };
    m_mainStrand->Post(mark);
    m_secondStrand->Post(mark);
    std::unique_lock<std::mutex> lock(marks->mutex);
    // Two marks, one for each strand. The predicate is tested before waiting, so marks that have
    // already passed are not missed. If the main strand is through but the second is busy beyond
    // the bound, the count stays at 1 and the result is false.
    if (!marks->passed.wait_for(lock, bound, [&] { return marks->count == 2; }))
    {
        QV_LOG(qvapplog::LogLevel::Warning,
               L"InterProcessBase: a handler of a received command still runs; the stop goes on without it");
        return false;
    }
    return true;
}

// Two flags work together: m_readyWanted is what was last asked for, m_ready is the gate that
// receive passes look at. Asking for ready sets only the first; ProcessQueuedCommands opens the
// gate once the held commands have been posted.
void InterProcessBase::SetReadyToProcessCommands(bool ready)
{
    QV_LOG(qvapplog::LogLevel::Info, L"InterProcessBase::SetReadyToProcessCommands(%1%)", ready);
    if (ready)
    {
        {
            const qvstd::MutexLock lock(m_receiveMutex);
            m_readyWanted = true;
        }
        const auto self = shared_from_this();
        if (const auto connector = GetNetworkConnector())
        {
            // On the connector's strand the drain cannot fall into the middle of a receive pass.
            connector->GetStrand()->Dispatch([self] { self->ProcessQueuedCommands(); });
        }
        else
        {
            // No link (not yet, or lost as it became ready): no receive pass
            // runs that the drain could overtake, and what a dropped link
            // held went with it; the drain only opens the gate, under the
            // receive lock, for the link that comes next.
            ProcessQueuedCommands();
        }
        return;
    }
    // No handler runs under this lock, so waiting for it is safe from any
    // thread, a handler included.
    const qvstd::MutexLock lock(m_receiveMutex);
    // The first line stops a drain that is scheduled but has not run, the second closes the gate
    // for commands taken from now on. Commands already posted to a strand still run.
    m_readyWanted = false;
    m_ready = false;
}

// Works on received commands that were held, not on the send queue. Posting the held ones,
// emptying the list and opening the gate happen under one lock, so a receive pass sees either all
// of it or nothing.
void InterProcessBase::ProcessQueuedCommands()
{
    std::size_t count = 0;
    bool resume = false;
    {
        const qvstd::MutexLock lock(m_receiveMutex);
        if (!m_readyWanted)
        {
            // "Not ready" came after the request that scheduled this drain.
            return;
        }
        count = m_held.size();
        // Under the lock, so a command received meanwhile cannot overtake
        // the held ones.
        for (const ReceivedCommand& held : m_held)
        {
            PostToStrand(held);
        }
        // Swapping with an empty deque gives its memory back, which clear() need not do; the held
        // list may have grown large before the owner was ready.
        std::deque<ReceivedCommand>().swap(m_held);
        m_heldBytes = 0;
        m_ready = true;
        // Stopped at the held bound: taken up again, unless the handlers
        // now have their fill (then they take it up as they catch up).
        resume = m_receivePaused && !InFlightAtBound();
        // Judged after the held commands have been posted and counted as in flight. With 8 allowed
        // and 10 just posted, reading stays paused, and CommandLeftStrand resumes it when 4 are
        // left.
        if (resume)
        {
            m_receivePaused = false;
        }
    }
    if (count != 0)
    {
        QV_LOG(qvapplog::LogLevel::Verbose, L"InterProcessBase: Processing %1% commands", count);
    }
    if (resume)
    {
        ResumeReceiving();
    }
}

// Needs m_receiveMutex held, which guards both counters and keeps the order of posting. Order is
// kept within a strand only: a command on the second strand can run at the same time as one on the
// main strand that was received before it.
void InterProcessBase::PostToStrand(const ReceivedCommand& received)
{
    const auto self = shared_from_this();
    qvasyncwrapper::IStrand& strand = RunsOnSecondStrand(*received.command) ? *m_secondStrand : *m_mainStrand;
    // Counted before the post, so that the command cannot leave the strand before it has been
    // counted.
    ++m_commandsInFlight;
    m_bytesInFlight += received.bytes;
    // The function holds a shared pointer to this object, which therefore lives until the last
    // posted command has run.
    strand.Post([self, received] {
        // Gives the command's share back on each way out of the function, the early returns and
        // exceptions included. A way out that skipped it would leave the counters too high, and
        // reading could stay paused for good.
        struct Leaving
        {
            InterProcessBase* base;
            std::size_t bytes;
            ~Leaving() { base->CommandLeftStrand(bytes); }
        } leaving{self.get(), received.bytes};
        // Comes first and uses the status from the time of receipt. The gate checks the link
        // itself, and a handshake is still judged after StopTakingCommands.
        if (!received.authorised)
        {
            self->JudgeBeforeAuthorisation(received);
            return;
        }
        // A command of a link that has been replaced or aborted meanwhile
        // belongs to a peer session that is over; run against the new link
        // it could end that link's handshake.
        if (self->m_connection.GetLink().generation != received.link)
        {
            QV_LOG(qvapplog::LogLevel::Verbose,
                   L"InterProcessBase: dropping CC=%1% CT=%2% received over an earlier link",
                   static_cast<int>(received.command->GetCommandClass()),
                   static_cast<int>(received.command->GetCommandType()));
            return;
        }
        // From here on, what the handler sends through this client on this thread is bound to the
        // link the command came over.
        const ReceivedOnLinkScope scope(self.get(), received.link);
        if (!self->m_takingCommands.load())
        {
            // After the stop, answers that a callback waits for still get through, so a send made
            // during the shutdown can complete. One above its size limit is not delivered even
            // then.
            if (!received.aboveLimit && self->DeliverAnswerOnly(received.command))
            {
                return;
            }
            QV_LOG(qvapplog::LogLevel::Info, L"InterProcessBase: dropping CC=%1% CT=%2%, received after the stop began",
                   static_cast<int>(received.command->GetCommandClass()),
                   static_cast<int>(received.command->GetCommandType()));
            return;
        }
        if (received.aboveLimit)
        {
            try
            {
                self->OnCommandAboveItsLimit(received.command);
            }
            catch (const std::exception& e)
            {
                QV_LOG_EXCEPTION(L"InterProcessBase: refusing a command above its limit", e);
            }
            return;
        }
        self->ProcessCommandGuarded(received.command);
    });
}

// Called when a posted command is done with, whatever became of it. Reading resumes only at half
// of each bound, not just below it: paused at 10 commands, it goes on at 5. That keeps it from
// stopping and starting with every single command.
void InterProcessBase::CommandLeftStrand(std::size_t bytes)
{
    bool resume = false;
    {
        const qvstd::MutexLock lock(m_receiveMutex);
        if (m_commandsInFlight != 0)
        {
            --m_commandsInFlight;
        }
        // The counters are unsigned; taking off at most what is there keeps them from wrapping
        // round to a huge value that would look like a full bound.
        m_bytesInFlight -= std::min(bytes, m_bytesInFlight);
        // Held commands at their bound wait for the owner, not for the
        // handlers.
        const bool countLow =
            m_options.maxCommandsInFlight == 0 || m_commandsInFlight <= m_options.maxCommandsInFlight / 2;
        const bool bytesLow = m_options.maxBytesInFlight == 0 || m_bytesInFlight <= m_options.maxBytesInFlight / 2;
        // The flag is cleared under the lock, so of two commands finishing together on the two
        // strands only one resumes the reading.
        if (m_receivePaused && countLow && bytesLow && !HeldAtBound())
        {
            m_receivePaused = false;
            resume = true;
        }
    }
    if (resume)
    {
        ResumeReceiving();
    }
}

// Runs on a strand for a command that arrived before its link was authorised. Only an
// authentication command is passed on; anything else, or an exception on the way, ends the link.
// Afterwards it starts the receive pass that stopped to wait for this decision.
void InterProcessBase::JudgeBeforeAuthorisation(const ReceivedCommand& received)
{
    const qvbcommand::BCommand& command = *received.command;
    const auto connector = received.connector.lock();
    const IpcConnectionStateMachine::Link link = m_connection.GetLink();
    // The connector must still exist and be the current one, and the generation must be the one
    // the command was received under. Otherwise an old peer's command could decide the handshake
    // of a new link.
    if (!connector || link.connector != connector || link.generation != received.link)
    {
        // Its link is gone: there is no handshake left for it to take part in.
        QV_LOG(qvapplog::LogLevel::Verbose,
               L"InterProcessBase: dropping CC=%1% CT=%2% of a peer that had not authenticated, its link is gone",
               static_cast<int>(command.GetCommandClass()), static_cast<int>(command.GetCommandType()));
        return;
    }
    try
    {
        if (IpcAuthentication::IsAuthCommand(command))
        {
            m_connection.Received_IPCAuth(received.command, connector, received.link);
        }
        else
        {
            QV_LOG(qvapplog::LogLevel::Error,
                   L"InterProcessBase::ProcessCommand expected Control_IPCAuth, received CC=%1% CT=%2%, "
                   L"state=%3%",
                   static_cast<int>(command.GetCommandClass()), static_cast<int>(command.GetCommandType()),
                   connector->GetIPCAuthStatus());
            m_connection.AbortIfCurrent(connector);
        }
    }
    catch (const std::exception& e)
    {
        QV_LOG(qvapplog::LogLevel::Critical, L"InterProcessBase: processing %1% failed: %2%", command.ToString(),
               qvstd::Utf8ToWide(e.what()));
        // A handshake step that throws counts as failed. Without the abort the link would stay
        // half authenticated.
        m_connection.AbortIfCurrent(connector);
    }
    {
        const qvstd::MutexLock lock(m_receiveMutex);
        // Cleared only if the mark is still that of this link: a newer link may have a command of
        // its own at the gate by now. It has to happen before the post below, or the new pass
        // would find the mark and return at once.
        if (m_judgingLink == received.link)
        {
            m_judgingLink = 0;
        }
    }
    // The gate has aborted or replaced the link, so nothing more is to be read from it.
    if (m_connection.GetNetworkConnector() != connector)
    {
        return;
    }
    // What the peer wrote after it waits in the connector; it is taken on
    // the connector's strand, as every receive is.
    const auto self = shared_from_this();
    // Weak, so the posted function does not keep a closed link alive; passing the connector on
    // makes the pass end if another link has become current.
    const std::weak_ptr<qvprocessconnector::ProcessConnector> weakLink = connector;
    connector->GetStrand()->Post([self, weakLink] {
        if (const auto live = weakLink.lock())
        {
            self->ReceiveCommandsOf(live.get());
        }
    });
}

// Used for commands from the strands and for local delivery, so an exception of a handler does not
// reach the code that made a local send either.
void InterProcessBase::ProcessCommandGuarded(const qvbcommand::BCommandPtr& command)
{
    // A handler's exception must not end the worker: the command is dropped.
    try
    {
        ProcessCommand(command);
    }
    catch (const std::exception& e)
    {
        QV_LOG(qvapplog::LogLevel::Critical, L"InterProcessBase: processing %1% failed: %2%", command->ToString(),
               qvstd::Utf8ToWide(e.what()));
    }
    catch (...)
    {
        QV_LOG(qvapplog::LogLevel::Critical, L"InterProcessBase: processing %1% failed", command->ToString());
    }
}

// Finds the number of the command that this one answers. An explicit AnsweredCommandNumber comes
// first; without it a class-3 command answers under its own number. With CommandNumber 17 and
// nothing else, a class-3 command answers 17, while one of class 4 counts as no answer.
std::optional<std::uint32_t> InterProcessBase::AnsweredNumber(const qvbcommand::BCommand& command)
{
    const auto [answerSize, answerNumber] = command.GetParamUInt32(qvbcommand::ParamId::AnsweredCommandNumber);
    if (answerSize == 4)
    {
        return answerNumber;
    }
    if (command.GetCommandClass() == ipc_control::ToByte(ipc_control::CommandClass::kClass3))
    {
        const auto [numberSize, number] = command.GetParamUInt32(qvbcommand::ParamId::CommandNumber);
        if (numberSize == 4)
        {
            return number;
        }
    }
    return std::nullopt;
}

// The reduced path used once commands are no longer taken: only a waiting callback is served, and
// no class handler runs, whatever DeliverAsCommand says. False means that nobody was waiting and
// the caller drops the command.
bool InterProcessBase::DeliverAnswerOnly(const qvbcommand::BCommandPtr& command)
{
    if (!command || IpcAuthentication::IsAuthCommand(*command))
    {
        return false;
    }
    try
    {
        // Read before the number is looked up, in the same order as in ProcessCommand.
        qvhelper::ReadRoutingBlob(*command);
        const std::optional<std::uint32_t> answered = AnsweredNumber(*command);
        if (!answered)
        {
            return false;
        }
        // Taken out of the container, so a second answer with the same number finds nothing and is
        // dropped.
        const auto callback = m_callbacks.TakeCallback(KeySpace::IpcClient, *answered);
        if (!callback)
        {
            return false;
        }
        callback->OnAnswer(*command);
    }
    catch (const std::exception& e)
    {
        QV_LOG(qvapplog::LogLevel::Critical, L"InterProcessBase: processing the answer %1% failed: %2%",
               command->ToString(), qvstd::Utf8ToWide(e.what()));
    }
    // Also reached after an exception: the failure has been logged, and the caller is not to
    // report the command as dropped on top of it.
    return true;
}

// The route of a command that has passed the link checks or is delivered locally: routing data
// first, then a callback waiting for it as an answer, then the handler of its class. Exceptions
// are left to ProcessCommandGuarded.
void InterProcessBase::ProcessCommand(const qvbcommand::BCommandPtr& command)
{
    if (!command)
    {
        return;
    }
    if (IpcAuthentication::IsAuthCommand(*command))
    {
        // The authentication gate of the link a command arrived on judges
        // it (JudgeBeforeAuthorisation); one delivered here, or arriving on
        // an authorised link, authenticates nothing, least of all the link
        // that happens to be current.
        QV_LOG(qvapplog::LogLevel::Warning, L"InterProcessBase: Control_IPCAuth outside a handshake, dropped");
        return;
    }

    qvhelper::ReadRoutingBlob(*command);

    const std::optional<std::uint32_t> answered = AnsweredNumber(*command);
    if (answered)
    {
        // An answer nobody waits for, because the callback timed out, was cancelled or was not
        // given, is not lost: it goes on to the handler of its class like any other command.
        if (const auto callback = m_callbacks.TakeCallback(KeySpace::IpcClient, *answered))
        {
            callback->OnAnswer(*command);
            const auto [deliverSize, deliver] = command->GetParamBool(qvbcommand::ParamId::DeliverAsCommand);
            // An answer that found its callback ends here unless it carries DeliverAsCommand set
            // to true; then the class handler sees it as well, after the callback.
            if (deliverSize == 0 || !deliver)
            {
                return;
            }
        }
    }

    // A class without a case is ignored without a log entry, unlike an unknown control type, which
    // is logged as an error.
    switch (static_cast<ipc_control::CommandClass>(command->GetCommandClass()))
    {
        case ipc_control::CommandClass::kControl:
            ProcessControlCommand(command);
            break;
        case ipc_control::CommandClass::kClass2:
            ProcessClass2Command(command);
            break;
        case ipc_control::CommandClass::kClass3:
            ProcessClass3Command(command);
            break;
        case ipc_control::CommandClass::kClass4:
            ProcessClass4Command(command);
            break;
        case ipc_control::CommandClass::kClass6:
            ProcessClass6Command(command);
            break;
        case ipc_control::CommandClass::kClass12:
            ProcessClass12Command(command);
            break;
        case ipc_control::CommandClass::kClass13:
            ProcessClass13Command(command);
            break;
        case ipc_control::CommandClass::kClass26:
            ProcessClass26Command(command);
            break;
        case ipc_control::CommandClass::kClass119:
            ProcessClass119Command(command);
            break;
        case ipc_control::CommandClass::kClass128:
            ProcessClass128Command(command);
            break;
        default:
            break;
    }
}

void InterProcessBase::ProcessControlCommand(const qvbcommand::BCommandPtr& command)
{
    switch (static_cast<ipc_control::ControlType>(command->GetCommandType()))
    {
        case ipc_control::ControlType::kInitIpc:
            ReceivedInitIpc(command);
            break;
        case ipc_control::ControlType::kInitIpcResponse:
            QV_LOG(qvapplog::LogLevel::Error,
                   L"InterProcessBase::ProcessControlCommand(): InitIPC_Response must be handled by "
                   L"child classes");
            break;
        case ipc_control::ControlType::kTerminateProcess:
            ReceivedTerminateProcess(command);
            break;
        case ipc_control::ControlType::kDisconnectIpc:
            ReceivedDisconnectIpc(command);
            break;
        // Accepted and ignored; without this case it would be logged as not handled.
        case ipc_control::ControlType::kUnknown53:
            break;
        case ipc_control::ControlType::kControlCenter:
            m_controlCenter.HandleIpcCommand(command);
            break;
        case ipc_control::ControlType::kRouterTime:
            Receive_RouterTime(command);
            break;
        case ipc_control::ControlType::kConfigurationHub:
            // There may be no hub; the pointer taken here is used for the call, so test and use
            // concern the same one.
            if (const auto hub = GetConfigurationHub())
            {
                hub->HandleIPCResponse(command);
            }
            else
            {
                QV_LOG(qvapplog::LogLevel::Warning,
                       L"InterProcessBase::ProcessControlCommand(): no configuration hub for command 110");
            }
            break;
        case ipc_control::ControlType::kAccessDenied:
            m_accessDeniedHandler->HandleIpcCommand(command);
            break;
        default:
            QV_LOG(qvapplog::LogLevel::Error, L"InterProcessBase::ProcessControlCommand Command %1% not handled",
                   static_cast<int>(command->GetCommandType()));
            break;
    }
}

// The clock is held weakly, so this object does not keep it alive. It is turned into a shared
// pointer under the lock and used after it: it cannot vanish during the call, and the call does
// not block those who need the subscription lock.
void InterProcessBase::Receive_RouterTime(const qvbcommand::BCommandPtr& command)
{
    std::shared_ptr<IpcRouterClock> clock;
    {
        const qvstd::MutexLock lock(m_subscriptionMutex);
        clock = m_routerClock.lock();
    }
    if (!clock)
    {
        QV_LOG(qvapplog::LogLevel::Warning, L"InterProcessBase::Receive_RouterTime() No clock.");
        return;
    }
    clock->ReceviedRouterTime(*command);
}

// ---- dispatch ----------------------------------------------------------------------

std::shared_ptr<IpcCommandDispatcher> InterProcessBase::CreateDispatcher(std::uint8_t commandClass)
{
    // Gives the dispatcher of the class, creating it on first use; later calls for the class get
    // the same one. It has to come before RegisterHandlerForCommand and SetDefaultHandler, which
    // do nothing for a class without a dispatcher.
    const qvstd::MutexLock lock(m_dispatcherMutex);
    // The index operator inserts a null entry for a new class, which is filled below under the
    // same lock, so no one else gets to see it empty.
    auto& dispatcher = m_dispatchers[commandClass];
    if (!dispatcher)
    {
        dispatcher = std::make_shared<IpcCommandDispatcher>();
    }
    return dispatcher;
}

// False if the class has no dispatcher, otherwise what the dispatcher returns. The lock covers
// only the lookup: handlers run without it and may register handlers or create dispatchers
// themselves. The shared pointer keeps the dispatcher alive meanwhile.
bool InterProcessBase::DispatchToCommandClassHandlers(const qvbcommand::BCommandPtr& command)
{
    std::shared_ptr<IpcCommandDispatcher> dispatcher;
    {
        const qvstd::MutexLock lock(m_dispatcherMutex);
        const auto entry = m_dispatchers.find(command->GetCommandClass());
        if (entry == m_dispatchers.end())
        {
            return false;
        }
        dispatcher = entry->second;
    }
    return dispatcher->Dispatch(command);
}

void InterProcessBase::RegisterHandlerForCommand(std::uint8_t commandClass, const std::set<std::uint8_t>& commandTypes,
                                                 const IpcPrioritizedHandler& handler)
{
    std::shared_ptr<IpcCommandDispatcher> dispatcher;
    {
        const qvstd::MutexLock lock(m_dispatcherMutex);
        const auto entry = m_dispatchers.find(commandClass);
        if (entry == m_dispatchers.end())
        {
            // Returns without a word to the caller: the handler is not registered, and a
            // dispatcher created later for the class will not know it.
            return;
        }
        dispatcher = entry->second;
    }
    dispatcher->RegisterHandlerForCommand(commandTypes, handler);
}

// Looks up the dispatcher in the same way as RegisterHandlerForCommand, with the same silent
// return for a class that has none, and sets the handler after releasing the map lock.
void InterProcessBase::SetDefaultHandler(std::uint8_t commandClass, const IpcPrioritizedHandler& handler)
{
    std::shared_ptr<IpcCommandDispatcher> dispatcher;
    {
        const qvstd::MutexLock lock(m_dispatcherMutex);
        const auto entry = m_dispatchers.find(commandClass);
        if (entry == m_dispatchers.end())
        {
            return;
        }
        dispatcher = entry->second;
    }
    dispatcher->SetDefaultHandler(handler);
}

}  // namespace qvinterprocessbase
