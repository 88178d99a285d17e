/*
 * Carries requests and packets between this process and the main daemon as commands of one type
 * and class, told apart by a function number. A request enters a table under a random id, leaves
 * with a watcher, and is ended by whoever takes the entry out first: its answer, a failure, a
 * time-out or EndWaitingRequests. Incoming commands enter at HandleIpcCommand, which passes
 * answers to waiting callbacks and packets to registered signals. Request tables and signal maps
 * have locks of their own, released before callbacks run. The object must live in a shared_ptr,
 * since its closures hold weak references to it.
 */
#include "devicemanagement/qvinterprocessbase/DeviceManagement/ControlCenterIPCImplementation.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <exception>

#include "devicemanagement/qvinterprocessbase/ControlCenterCallbackHandle.h"
#include "devicemanagement/qvinterprocessbase/DeviceManagement/ControlCenterProtocol.h"
#include "foundation/qvapplog/Log.h"
#include "foundation/qvasyncwrapper/AsioDeadlineTimerFactory.h"
#include "foundation/qvasyncwrapper/IOService.h"
#include "foundation/qvencrypt/CipherAESGCM.h"
#include "foundation/qvencrypt/CipherRSA.h"
#include "foundation/qvencrypt/CryptoKeyAES.h"
#include "foundation/qvencrypt/CryptoKeyRSA.h"
#include "foundation/qvencrypt/EncryptionError.h"
#include "foundation/qvencrypt/RandomSource.h"
#include "foundation/qvstd/CException.h"
#include "foundation/qvstd/StringConversion.h"
#include "ipc/qvbcommand/CommandNumberGenerator.h"
#include "ipc/qvbcommand/IntegerParam.h"
#include "ipc/qvrcmd/ErrorCategory.h"
#include "ipc/qvrcmd/RCmdAck.h"
#include "monitoringdata/qvproviderapi/ManagedDeviceV1ErrorCategory.h"

namespace qvinterprocessbase::DeviceManagement
{

namespace
{

// These numbers reach callers in two forms: send callbacks get them wrapped in the managed-device
// error category, result callbacks get them as plain error codes.
constexpr int kInvalidParameter = 4;
constexpr int kInternalServerError = 7;
constexpr int kIpcNotAvailable = 16;
constexpr int kAdminVerificationRequired = 21;

// Managed-device packets: the command of the record.
constexpr std::uint8_t kManagedDeviceClass = 14;
constexpr std::uint8_t kManagedDeviceType = 31;
// Parameter ids inside a managed-device packet. The wrapped key has to be opened first, since it
// yields the key for the cipher text.
constexpr std::uint8_t kManagedDeviceCipherText = 1;
constexpr std::uint8_t kManagedDeviceWrappedKey = 5;

// Commands built here share one type and class, so the function number is what the receiver has to
// go by; HandleIpcCommand switches on the same parameter for the way back.
qvbcommand::BCommand MakeControlCenterCommand(CcFunction function)
{
    qvbcommand::BCommand command(kCcCommandType, kCcCommandClass, nullptr);
    command.SetParamInt32(kFunction, static_cast<std::int32_t>(function));
    return command;
}

// The record holds the account's private key: it is wiped once the packet
// that carries it has left and nothing else holds it.
qvstd::SecretByteArray AccountRecord(const std::shared_ptr<ControlCenterIPCImplementation::AccountInfo>& account)
{
    if (!account)
    {
        // A null account gives an empty record. The senders test the account themselves and leave
        // the parameter out, so the empty record is not sent.
        return {};
    }
    qvstd::ByteArray record;
    ControlCenterIPCImplementation::AccountInfo::Serialize(*account, record);
    // Moved, not copied, so that no second plain buffer with the key stays behind.
    return qvstd::SecretByteArray(std::move(record));
}

boost::system::error_code ManagedDeviceError(int value)
{
    return qvproviderapi::ManagedDeviceV1::make_error_code(value);
}

std::wstring Braced(const boost::uuids::uuid& id)
{
    return qvstd::UuidToWString(id, qvstd::UuidStyleBraces);
}

// The callback of an answered request, when it still waited.
template <typename Table>
auto Answered(Table& table, const boost::uuids::uuid& id)
{
    // Take removes the entry, so a second answer with the same id gets an empty result here. An
    // empty result means "no longer waiting"; a filled one can still hold an empty callback, which
    // is why the callers test both.
    auto taken = table.Take(id);
    using Callback = decltype(taken->callback);
    return taken ? std::optional<Callback>(std::move(taken->callback)) : std::optional<Callback>();
}

}  // namespace

// ---- request tables ---------------------------------------------------------

template <typename Callback>
std::optional<boost::uuids::uuid> ControlCenterIPCImplementation::RequestTable<Callback>::Add(const Callback& callback)
{
    // On the monotonic clock: setting the wall clock back must not extend it.
    const std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::now() + kRequestTimeout;
    // Declared before the lock so that it is destroyed after the lock is released: a timer left
    // over from an entry with the same id must not be torn down under the mutex.
    std::shared_ptr<qvasyncwrapper::IDeadlineTimer> replaced;
    const std::lock_guard<std::mutex> lock(m_mutex);
    boost::uuids::uuid id{};
    try
    {
        id = qvstd::GenerateRandomUuid();
    }
    catch (const std::exception& e)
    {
        QV_LOG_EXCEPTION(L"ControlCenterIPCImplementation: no request id", e);
        // The caller has to fail its request itself when it gets no id; nothing has entered the
        // table at this point.
        return std::nullopt;
    }
    Waiting& waiting = m_waiting[id];
    replaced = std::move(waiting.timer);
    // Command number 0 means "not numbered yet" and makes Withdraw do nothing. The timer stays
    // null until an IPC-level answer arrives without ending the request; up to then the IPC
    // layer's own time-out covers it.
    waiting = Waiting{callback, 0, deadline, nullptr};
    return id;
}

// Does nothing when the entry is gone: EndWaitingRequests may have taken the request between Add
// and this call, and it must not be brought back.
template <typename Callback>
void ControlCenterIPCImplementation::RequestTable<Callback>::SetCommandNumber(const boost::uuids::uuid& id,
                                                                              std::uint32_t number)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    const auto found = m_waiting.find(id);
    if (found != m_waiting.end())
    {
        found->second.commandNumber = number;
    }
}

// Gives a request that was delivered but not yet answered a timer for the rest of its time.
// Returns false when the request has already ended, in which case no timer is made; true means
// that it still waits and has a timer, new or old.
template <typename Callback>
bool ControlCenterIPCImplementation::RequestTable<Callback>::StartTimer(
    const boost::uuids::uuid& id, qvasyncwrapper::IDeadlineTimerFactory& timers,
    qvasyncwrapper::IDeadlineTimer::WaitHandler expired)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    const auto found = m_waiting.find(id);
    if (found == m_waiting.end())
    {
        return false;
    }
    // A further answer finds the timer running and leaves it alone, so repeated answers cannot
    // push the deadline back.
    if (!found->second.timer)
    {
        // Its handler never runs inside these calls, so the lock may be held.
        auto timer = timers.CreateSharedTimer();
        // Rounded up: the request never ends before its deadline.
        const auto left =
            std::chrono::ceil<std::chrono::microseconds>(found->second.deadline - std::chrono::steady_clock::now());
        // The time is counted from Add, not from now: a request with a 30-second limit whose
        // delivery was confirmed after 2 seconds gets about 28 more. A remainder of 2.3
        // microseconds becomes 3.
        timer->ExpiresFromNow(boost::posix_time::microseconds(left.count()));
        timer->AsyncWait(std::move(expired));
        // Stored only after the wait has started, so an exception on the way leaves the entry
        // without a timer and a later answer can try again.
        found->second.timer = std::move(timer);
    }
    return true;
}

// The one gate through which a single request ends. Answer, time-out and failure may race on
// different threads; the one that erases the entry gets the callback and the others get nullopt,
// so the callback cannot be called twice.
template <typename Callback>
auto ControlCenterIPCImplementation::RequestTable<Callback>::Take(const boost::uuids::uuid& id) -> std::optional<Taken>
{
    // Lives outside the locked block, so that cancelling and destroying the timer happen without
    // the mutex.
    std::shared_ptr<qvasyncwrapper::IDeadlineTimer> timer;
    std::optional<Taken> taken;
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        const auto found = m_waiting.find(id);
        if (found == m_waiting.end())
        {
            return std::nullopt;
        }
        taken = Taken{std::move(found->second.callback), found->second.commandNumber};
        timer = std::move(found->second.timer);
        m_waiting.erase(found);
    }
    if (timer)
    {
        boost::system::error_code ignored;
        // Cancelling may come too late for a handler that is already queued. That does no harm:
        // the handler goes through FailRequest, which finds no entry any more.
        timer->Cancel(ignored);
    }
    return taken;
}

// Empties the table in one step by swapping it out. Requests added afterwards land in the fresh
// map and are not part of the result. Timers are cancelled and callbacks moved without the lock,
// since the old map belongs to this call alone.
template <typename Callback>
auto ControlCenterIPCImplementation::RequestTable<Callback>::TakeAll() -> std::map<boost::uuids::uuid, Taken>
{
    std::map<boost::uuids::uuid, Waiting> waiting;
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        waiting.swap(m_waiting);
    }
    std::map<boost::uuids::uuid, Taken> taken;
    for (auto& [id, entry] : waiting)
    {
        if (entry.timer)
        {
            boost::system::error_code ignored;
            entry.timer->Cancel(ignored);
        }
        taken.emplace(id, Taken{std::move(entry.callback), entry.commandNumber});
    }
    return taken;
}

// ---- life cycle --------------------------------------------------------------

std::shared_ptr<ControlCenterIPCImplementation> ControlCenterIPCImplementation::Create(
    IpcAccessor ipc, std::shared_ptr<qvasyncwrapper::IDeadlineTimerFactory> timers)
{
    // Shared ownership is a precondition, not a convenience: the watchers, acknowledgements and
    // handle erasers use weak_from_this, which gives an empty pointer for an object that no
    // shared_ptr owns, and all of them would then silently do nothing.
    return std::make_shared<ControlCenterIPCImplementation>(std::move(ipc), std::move(timers));
}

// Both arguments may be empty. Without an accessor the process-wide IPC object is asked for at
// each use, so m_ipc itself can be called unchecked, though the pointer it returns may be null.
// Without a timer factory, Timers makes one when the first is needed.
ControlCenterIPCImplementation::ControlCenterIPCImplementation(
    IpcAccessor ipc, std::shared_ptr<qvasyncwrapper::IDeadlineTimerFactory> timers)
    : m_ipc(ipc ? std::move(ipc) : IpcAccessor([] { return GetProcessIpc(); })), m_timers(std::move(timers))
{
}

qvasyncwrapper::IDeadlineTimerFactory& ControlCenterIPCImplementation::Timers()
{
    // Two answers arriving together must not create two factories. An exception from the creation
    // leaves m_timers null and reaches the watcher, which catches it.
    const std::lock_guard<std::mutex> lock(m_timersMutex);
    if (!m_timers)
    {
        // Made on first use: the link exists long before the I/O service.
        m_timers = std::make_shared<qvasyncwrapper::AsioDeadlineTimerFactory>(qvasyncwrapper::GetIOContext());
    }
    return *m_timers;
}

// Takes a command back out of the send queue, so that it does not leave after its caller was told
// that it failed. Zero marks a request that was ended before it got a number, so there is nothing
// to take back.
void ControlCenterIPCImplementation::Withdraw(std::uint32_t commandNumber) const
{
    if (commandNumber == 0)
    {
        return;
    }
    if (const std::shared_ptr<IInterProcessBase> ipc = m_ipc())
    {
        ipc->WithdrawQueuedCommand(commandNumber);
    }
}

// The common exit for requests and packets. Returns the command number, or 0 when nothing was
// sent; callers that registered a callback use the 0 to end it at once.
std::uint32_t ControlCenterIPCImplementation::Send(qvbcommand::BCommand& command, Mode mode,
                                                   IInterProcessBase::AnswerCallback watcher) const
{
    const std::shared_ptr<IInterProcessBase> ipc = m_ipc();
    if (!ipc)
    {
        // The watcher is dropped here without being called, so the return value is the only sign
        // of the failure.
        return 0;
    }
    // A watched request ends after the time-out at the latest, so a lost
    // answer does not keep its callback waiting for ever.
    const std::uint32_t timeout = watcher ? static_cast<std::uint32_t>(kRequestTimeout.count()) : 0;
    // The mode sets two separate arguments: Connected turns on the fifth one, Verified asks for
    // the administrator proof, and Plain does neither.
    return ipc->SendCommand(command, ProcessTypes::Service, std::move(watcher), timeout, mode == Mode::Connected,
                            mode == Mode::Verified ? IInterProcessBase::AdminVerification_Required
                                                   : IInterProcessBase::AdminVerification_None);
}

// Builds the callback that the IPC layer runs when a request is answered or fails. It holds a weak
// reference and a pointer to member instead of the table's address, so it may outlive the link;
// the table is reached only after the weak pointer could be locked.
template <typename Callback, typename Fail>
IInterProcessBase::AnswerCallback ControlCenterIPCImplementation::Watch(
    RequestTable<Callback> ControlCenterIPCImplementation::*table, const boost::uuids::uuid& id, Fail fail)
{
    const std::weak_ptr<ControlCenterIPCImplementation> weakSelf = weak_from_this();
    return [weakSelf, table, id, fail](const qvbcommand::BCommand& answer,
                                       qvclientbase::BCommandCallback::CallbackResult result) {
        const auto self = weakSelf.lock();
        if (!self)
        {
            // The link is gone and its tables with it, so there is no callback left to end.
            return;
        }
        if (result == qvclientbase::BCommandCallback::OK)
        {
            // The outcome comes with the answering function; one that names
            // the request as answered reaches this callback instead of the
            // dispatch. The table lets it through once either way.
            if (answer.GetCommandType() == kCcCommandType && answer.GetCommandClass() == kCcCommandClass)
            {
                // If the answer carries the outcome, this takes the entry out of the table, and
                // StartTimer below then finds nothing and starts no timer.
                self->HandleIpcCommand(answer);
            }
            // Still waiting: the IPC layer's answer only said the command
            // arrived, and the IPC layer's timer is spent with it. The
            // request keeps its deadline on a timer of its own.
            try
            {
                ((*self).*table)
                    .StartTimer(id, self->Timers(),
                                [weakSelf, table, id, fail](const boost::system::error_code& error) {
                                    // Cancelling a timer runs its handler with an error set, which
                                    // is how a request that ended in time is told apart from one
                                    // that expired.
                                    const auto owner = weakSelf.lock();
                                    if (!error && owner)
                                    {
                                        owner->FailRequest(table, id, fail, qvclientbase::BCommandCallback::TimeOut);
                                    }
                                });
            }
            catch (const std::exception& e)
            {
                // No I/O service any more (the service ends): the request
                // ends with the link.
                QV_LOG_EXCEPTION(L"ControlCenterIPCImplementation: no timer for a waiting request", e);
            }
            return;
        }
        // Every result other than OK ends the request, a time-out or a refused administrator proof
        // included; the fail function turns the result into what its callback type can express.
        self->FailRequest(table, id, fail, result);
    };
}

// Ends a request that got no outcome. Called by the IPC callback and by the request's own timer;
// the first of them to take the entry does the work, and the other finds nothing.
template <typename Callback, typename Fail>
void ControlCenterIPCImplementation::FailRequest(RequestTable<Callback> ControlCenterIPCImplementation::*table,
                                                 const boost::uuids::uuid& id, const Fail& fail,
                                                 qvclientbase::BCommandCallback::CallbackResult result)
{
    if (std::optional<typename RequestTable<Callback>::Taken> taken = (this->*table).Take(id))
    {
        // Out of the table first: the withdrawal cancels the request's
        // IPC callback, which then finds nothing.
        Withdraw(taken->commandNumber);
        // Requests may be entered with an empty callback, because the owner and key requests do
        // not check it before Add. The fail functions rely on this test and call their callback
        // unchecked.
        if (taken->callback)
        {
            fail(taken->callback, result);
        }
    }
}

template <typename Callback, typename Fail>
std::uint32_t ControlCenterIPCImplementation::SendRequest(qvbcommand::BCommand& command, Mode mode,
                                                          RequestTable<Callback> ControlCenterIPCImplementation::*table,
                                                          const boost::uuids::uuid& id, Fail fail)
{
    // Numbered here, so the request knows its command's number before
    // anything can end it.
    const std::uint32_t number = qvbcommand::GenerateCommandNumber();
    command.SetParamUInt32(qvbcommand::ParamId::CommandNumber, number);
    (this->*table).SetCommandNumber(id, number);
    // The entry must already be in the table and carry its number: the answer can arrive on
    // another thread before Send returns. A result of 0 leaves the entry in place, and removing it
    // is up to the caller.
    return Send(command, mode, Watch(table, id, std::move(fail)));
}

void ControlCenterIPCImplementation::SetAccountSource(AccountSource source)
{
    const std::lock_guard<std::mutex> lock(m_accountMutex);
    m_accountSource = std::move(source);
}

// Subscribes to decrypted managed-device commands of one class and type. Subscribers of the same
// pair share one signal, unlike RegisterPacketCallback, where each registration has its own id and
// entry. The main daemon is not told, and the map entry stays when a connection ends, until
// ClearCallbacks.
qvstd::SignalConnection ControlCenterIPCImplementation::RegisterManagedDeviceCallback(std::uint8_t commandClass,
                                                                                      std::uint8_t commandType,
                                                                                      const PacketCallback& callback)
{
    const std::lock_guard<std::mutex> lock(m_managedDeviceMutex);
    auto& signal = m_managedDeviceCallbacks[{commandClass, commandType}];
    // The map's operator[] has just made a null entry if this is the first subscriber for the
    // pair.
    if (!signal)
    {
        signal = std::make_shared<PacketSignal>();
    }
    return signal->Connect(callback);
}

// Opens a managed-device packet in steps: check the account, unwrap the AES key with the account's
// RSA key, decrypt, parse the command inside, then emit it to the subscribers of that command. A
// failing step drops the packet. The record is taken by value because its command is replaced on
// the way.
void ControlCenterIPCImplementation::HandleManagedDeviceCommand(CallbackData record)
{
    AccountSource source;
    {
        const std::lock_guard<std::mutex> lock(m_accountMutex);
        // Copied out so that the source runs without the lock; it may then call SetAccountSource
        // without deadlock.
        source = m_accountSource;
    }
    const std::shared_ptr<AccountInfo> account = source ? source() : nullptr;
    if (!account)
    {
        return;
    }
    if (static_cast<std::uint32_t>(record.accountId) != account->accountId ||
        static_cast<std::uint32_t>(record.accountValue) != account->accountValue)
    {
        // Only packets of the stored account are accepted.
        return;
    }

    // Declared outside the try block because it is parsed after it, and as a secret array because
    // it holds decrypted content.
    qvstd::SecretByteArray plaintext;
    try
    {
        qvencrypt::RandomSource random;
        const auto signatureKey = std::make_shared<qvencrypt::CryptoKeyRSA>(account->signatureKeyPacked.Get(), random);
        qvencrypt::CipherRSA rsa(signatureKey);
        // The unwrapped AES key goes straight into a secret array, since the plain bytes are key
        // material.
        const qvstd::SecretByteArray packedKey(
            rsa.Decrypt(record.command->GetParamByteArrayCopy(kManagedDeviceWrappedKey), random));
        const auto key = std::make_shared<qvencrypt::CryptoKeyAES>(packedKey.Get());
        qvencrypt::CipherAESGCM gcm(key);
        plaintext =
            qvstd::SecretByteArray(gcm.Decrypt(record.command->GetParamByteArray(kManagedDeviceCipherText), random));
    }
    catch (const qvencrypt::EncryptionError& e)
    {
        // The exception's text names the failing step, never key or payload bytes.
        QV_LOG_FN_BARE(qvapplog::LogLevel::Error,
                       L"Could not decrypt packet from "
                       L"brumletid: %1% for account %2% exception: %3%",
                       record.senderBrumletId, record.accountId, qvstd::Utf8ToWide(e.what()));
        return;
    }

    auto decrypted = std::make_shared<qvbcommand::BCommand>();
    // Copied out of the plaintext, not sharing its block: the plaintext is
    // wiped once it alone holds its block.
    const std::size_t plainLength = plaintext.IsEmpty() ? 0 : plaintext.Size();
    // The command has to fill the plaintext exactly. With 40 bytes of plaintext, a parse that ends
    // after 36 is refused, and so is an empty plaintext.
    const bool parsed = plainLength != 0 && decrypted->TryDeserialize(plaintext.Data(), plainLength) == plainLength;
    // Cleared before the result is looked at, so that the failure path lets go of the plaintext
    // too.
    plaintext.Clear();
    if (!parsed)
    {
        QV_LOG_FN_BARE(qvapplog::LogLevel::Error,
                       L"Could not parse packet from "
                       L"brumletid: %1% for account %2%",
                       record.senderBrumletId, record.accountId);
        return;
    }
    // From here on subscribers see the decrypted command together with the sender and account
    // fields of the outer record.
    record.command = decrypted;

    std::shared_ptr<PacketSignal> signal;
    {
        const std::lock_guard<std::mutex> lock(m_managedDeviceMutex);
        // The lookup uses the class and type of the decrypted command, not those of the packet
        // that wrapped it. The order is class, then type, as in RegisterManagedDeviceCallback.
        const auto found = m_managedDeviceCallbacks.find({decrypted->GetCommandClass(), decrypted->GetCommandType()});
        if (found != m_managedDeviceCallbacks.end())
        {
            // The shared pointer keeps the signal alive after the lock is released, so a
            // subscriber may register another callback, or ClearCallbacks may drop the entry,
            // while Emit runs.
            signal = found->second;
        }
    }
    if (signal)
    {
        signal->Emit(record);
    }
}

// ---- packets -------------------------------------------------------------------

ControlCenterIPCImplementation::HandlePtr ControlCenterIPCImplementation::OtherSideOperation()
{
    QV_LOG(qvapplog::LogLevel::Warning, L"This function should not be called from the GUI side");
    return nullptr;
}

// The shared path of the packets that want no reply: build the command, enter the send callback,
// send. The fill function runs first and during this call, so it may capture its caller's locals
// by reference, and an exception from it leaves no callback behind in the table.
template <typename Fill>
void ControlCenterIPCImplementation::SendPacketOf(CcFunction function, const wchar_t* caller,
                                                  std::uint8_t sendCallbackParam, const SendCallback& onSent,
                                                  Fill&& fill)
{
    qvbcommand::BCommand packet = MakeControlCenterCommand(function);
    try
    {
        fill(packet);
    }
    catch (const qvstd::CException& e)
    {
        QV_LOG_EXCEPTION(caller, e);
        if (onSent)
        {
            // The callback is called directly here because it has not been entered in the table
            // yet.
            onSent(ManagedDeviceError(kInternalServerError), qvbcommand::BCommand());
        }
        return;
    }
    // Zero stands for "no callback given"; the parameter is then left out of the packet and
    // nothing is completed on failure.
    std::uint32_t id = 0;
    if (onSent)
    {
        id = m_sendCallbacks.Add(onSent);
        packet.SetParamUInt32(sendCallbackParam, id);
    }
    if (Send(packet, Mode::Connected) != 0)
    {
        return;
    }
    if (id != 0)
    {
        // The callback sits in the table by now, so the failure is reported through the table and
        // not by calling onSent here.
        m_sendCallbacks.Complete(id, ManagedDeviceError(kIpcNotAvailable), qvbcommand::BCommand());
    }
}

void ControlCenterIPCImplementation::SendPacket(std::uint32_t destination, const qvbcommand::BCommand& command,
                                                const SendCallback& onSent, const std::shared_ptr<AccountInfo>& account)
{
    // Serialized outside the fill function so that the secret array outlives the building and
    // sending of the packet that carries its bytes.
    const qvstd::SecretByteArray record = AccountRecord(account);
    SendPacketOf(CcFunction::kSendPacket, L"ControlCenterIPCImplementation::SendPacket()",
                 cc_send_packet::kSendCallbackId, onSent, [&](qvbcommand::BCommand& packet) {
                     packet.SetParamUInt32(cc_send_packet::kDestination, destination);
                     packet.SetParamByteArray(cc_send_packet::kCommand, command.Serialize());
                     // The account is optional here, in contrast to SendPacketWithReply, which
                     // refuses to send without one.
                     if (account)
                     {
                         packet.SetParamByteArray(cc_send_packet::kAccount, record.Get());
                     }
                 });
}

void ControlCenterIPCImplementation::SendPacketToAccount(std::int64_t destination, const qvbcommand::BCommand& command,
                                                         const SendCallback& onSent, std::int32_t value,
                                                         const std::shared_ptr<AccountInfo>& account)
{
    namespace param = cc_send_packet_to_account;
    const qvstd::SecretByteArray record = AccountRecord(account);
    SendPacketOf(CcFunction::kSendPacketToAccount, L"ControlCenterIPCImplementation::SendPacketToAccount()",
                 param::kSendCallbackId, onSent, [&](qvbcommand::BCommand& packet) {
                     // The signed value travels as its unsigned 32-bit pattern: -1 is sent as
                     // 4294967295.
                     packet.SetParamUInt32(param::kValue, static_cast<std::uint32_t>(value));
                     packet.SetParamByteArray(param::kCommand, command.Serialize());
                     // The destination has 64 bits and is packed into a byte array, while
                     // SendPacket sends its 32-bit destination as a plain integer.
                     packet.SetParamByteArray(param::kDestination, qvbcommand::MakeIntegerParam(destination));
                     if (account)
                     {
                         packet.SetParamByteArray(param::kAccount, record.Get());
                     }
                 });
}

// Sends a packet that has two outcomes: onSent hears whether it was sent, onReply gets the answer
// with an account record. Each may be empty. The two wait in different tables under different ids,
// and only the reply is watched with a time-out.
void ControlCenterIPCImplementation::SendPacketWithReply(std::int64_t destination, const qvbcommand::BCommand& command,
                                                         const std::shared_ptr<AccountInfo>& account,
                                                         const ReplyCallback& onReply, const SendCallback& onSent)
{
    // For failures before either callback is in a table. It tells both, onSent first, and a failed
    // reply is an empty account with false.
    const auto fail = [&](int error) {
        if (onSent)
        {
            onSent(ManagedDeviceError(error), qvbcommand::BCommand());
        }
        if (onReply)
        {
            onReply(std::make_shared<AccountInfo>(), false);
        }
    };
    if (!account)
    {
        // The main daemon cannot route a reply without the account.
        QV_LOG_FN(qvapplog::LogLevel::Error, L"no account given");
        fail(kInvalidParameter);
        return;
    }
    namespace param = cc_send_packet_with_reply;
    const qvstd::SecretByteArray record = AccountRecord(account);
    qvbcommand::BCommand packet = MakeControlCenterCommand(CcFunction::kSendPacketWithReply);
    try
    {
        // Everything that can throw a CException while the packet is filled comes before the
        // callbacks are entered, so the error path has no table to clean up.
        packet.SetParamByteArray(param::kDestination, qvbcommand::MakeIntegerParam(destination));
        packet.SetParamByteArray(param::kCommand, command.Serialize());
        packet.SetParamByteArray(param::kAccount, record.Get());
    }
    catch (const qvstd::CException& e)
    {
        QV_LOG_EXCEPTION(L"ControlCenterIPCImplementation::SendPacketWithReply()", e);
        fail(kInternalServerError);
        return;
    }
    std::optional<boost::uuids::uuid> replyId;
    if (onReply)
    {
        replyId = m_replies.Add(onReply);
        if (!replyId)
        {
            // The send callback is not in its table yet, so both can be told directly.
            fail(kInternalServerError);
            return;
        }
        packet.SetParamUuid(param::kReplyId, *replyId);
    }
    std::uint32_t id = 0;
    if (onSent)
    {
        id = m_sendCallbacks.Add(onSent);
        packet.SetParamUInt32(param::kSendCallbackId, id);
    }
    // With a reply wanted, the command goes out as a watched request; without one there is nothing
    // to time out, and it is sent unwatched. Both return 0 when nothing left.
    const std::uint32_t number =
        replyId ? SendRequest(packet, Mode::Connected, &ControlCenterIPCImplementation::m_replies, *replyId,
                              [](const ReplyCallback& waiting, qvclientbase::BCommandCallback::CallbackResult) {
                                  waiting(std::make_shared<AccountInfo>(), false);
                              })
                : Send(packet, Mode::Connected);
    if (number != 0)
    {
        return;
    }
    if (id != 0)
    {
        // The same order as in the early failures: the send callback hears first, then the reply
        // callback.
        m_sendCallbacks.Complete(id, ManagedDeviceError(kIpcNotAvailable), qvbcommand::BCommand());
    }
    if (replyId)
    {
        // Taken from the table instead of calling onReply, because EndWaitingRequests may have
        // ended the request meanwhile and told the callback already.
        if (const auto reply = m_replies.Take(*replyId))
        {
            // Needs no test for an empty callback: the entry exists only because onReply was set.
            reply->callback(std::make_shared<AccountInfo>(), false);
        }
    }
}

void ControlCenterIPCImplementation::SendEncryptedPacket(const std::int64_t& destination, std::int32_t value1,
                                                         std::int32_t value2, const boost::uuids::uuid& targetId,
                                                         const qvbcommand::BCommand& command,
                                                         const SendCallback& onSent)
{
    namespace param = cc_send_encrypted_packet;
    SendPacketOf(CcFunction::kSendEncryptedPacket, L"ControlCenterIPCImplementation::SendEncryptedPacket()",
                 param::kSendCallbackId, onSent, [&](qvbcommand::BCommand& packet) {
                     packet.SetParamByteArray(param::kCommand, command.Serialize());
                     packet.SetParamByteArray(param::kDestination, qvbcommand::MakeIntegerParam(destination));
                     // Both signed values are sent as unsigned 32-bit patterns, so -2 leaves as
                     // 4294967294.
                     packet.SetParamUInt32(param::kValue1, static_cast<std::uint32_t>(value1));
                     packet.SetParamUInt32(param::kValue2, static_cast<std::uint32_t>(value2));
                     packet.SetParamUuid(param::kTargetId, targetId);
                 });
}

// ---- owners and keys ---------------------------------------------------------------

namespace
{
// The failure of an owner request that left with the administrator proof.
template <typename Callback>
auto OwnerFailure(const wchar_t* deniedLine)
{
    // Builds the fail function for both owner requests. A refused administrator proof is logged
    // and becomes code 21; other results, a time-out among them, become 7. The text is captured as
    // a bare pointer, so it has to outlive the request, as the string literals passed in do.
    return [deniedLine](const Callback& callback, qvclientbase::BCommandCallback::CallbackResult result) {
        int code = kInternalServerError;
        if (result == qvclientbase::BCommandCallback::AccessDenied)
        {
            QV_LOG(qvapplog::LogLevel::Error, L"%1%", deniedLine);
            code = kAdminVerificationRequired;
        }
        callback(false, static_cast<qvserverapi::ManagedDeviceCommands::ErrorCode>(code));
    };
}
}  // namespace

void ControlCenterIPCImplementation::AddOwner(std::uint32_t first, std::int32_t second, std::int32_t third,
                                              const std::shared_ptr<qvencrypt::ICryptoKey>& key,
                                              const ResultCallback& callback)
{
    qvbcommand::BCommand command = MakeControlCenterCommand(CcFunction::kAddOwner);
    command.SetParamUInt32(cc_add_owner::kFirst, first);
    command.SetParamInt32(cc_add_owner::kSecond, second);
    command.SetParamInt32(cc_add_owner::kThird, third);
    // Entered before the command is sent, because the answer is matched by this id and may come at
    // once.
    const std::optional<boost::uuids::uuid> requestId = m_addOwnerRequests.Add(callback);
    if (!requestId)
    {
        if (callback)
        {
            // Runs on the caller's thread before AddOwner returns, so a caller must not hold a
            // lock that its callback takes.
            callback(false, kInternalServerError);
        }
        return;
    }
    command.SetParamUuid(cc_add_owner::kRequestId, *requestId);
    // Without a key the parameter is left out altogether and the request is still sent.
    if (key)
    {
        command.SetParamByteArray(cc_add_owner::kPackedKey, key->PackPublicKey());
    }
    SendRequest(command, Mode::Verified, &ControlCenterIPCImplementation::m_addOwnerRequests, *requestId,
                OwnerFailure<ResultCallback>(L"ControlCenterIPCImplementation::AddOwner: admin verification failed"));
}

void ControlCenterIPCImplementation::DeleteAllManagers(const ResultCallback& callback)
{
    qvbcommand::BCommand command = MakeControlCenterCommand(CcFunction::kDeleteAllManagers);
    const std::optional<boost::uuids::uuid> requestId = m_deleteAllManagersRequests.Add(callback);
    if (!requestId)
    {
        if (callback)
        {
            callback(false, kInternalServerError);
        }
        return;
    }
    // The two owner requests carry their id under a parameter of their own function, the later
    // ones under cc_request::kRequestId. The matching Answer method has to read the same
    // parameter, or the request runs into its time-out.
    command.SetParamUuid(cc_delete_all_managers::kRequestId, *requestId);
    SendRequest(
        command, Mode::Verified, &ControlCenterIPCImplementation::m_deleteAllManagersRequests, *requestId,
        OwnerFailure<ResultCallback>(L"ControlCenterIPCImplementation::DeleteAllManagers: admin verification failed"));
}

// Asks the main daemon for the key with this id. A null key stands for every failure: no request
// id, nothing sent, time-out, an answer without a key, or one that cannot be parsed.
void ControlCenterIPCImplementation::GetKey(const boost::uuids::uuid& id, const KeyCallback& callback)
{
    qvbcommand::BCommand command = MakeControlCenterCommand(CcFunction::kGetKey);
    command.SetParamUuid(cc_get_key::kId, id);
    const std::optional<boost::uuids::uuid> requestId = m_keyRequests.Add(callback);
    if (!requestId)
    {
        if (callback)
        {
            callback(nullptr);
        }
        return;
    }
    command.SetParamUuid(cc_request::kRequestId, *requestId);
    const auto fail = [](const KeyCallback& waiting, qvclientbase::BCommandCallback::CallbackResult) {
        waiting(nullptr);
    };
    if (SendRequest(command, Mode::Plain, &ControlCenterIPCImplementation::m_keyRequests, *requestId, fail) == 0)
    {
        // Nothing was sent, so the entry is ended here. Take returns nothing if the request was
        // ended in the meantime, and the callback then does not run a second time.
        if (const auto taken = m_keyRequests.Take(*requestId); taken && taken->callback)
        {
            taken->callback(nullptr);
        }
    }
}

// ---- plain functions and requests ------------------------------------------------------

void ControlCenterIPCImplementation::SendFunction7(std::uint32_t first, std::uint32_t second)
{
    qvbcommand::BCommand command = MakeControlCenterCommand(CcFunction::kUnknown7);
    command.SetParamUInt32(cc_unknown7::kFirst, first);
    command.SetParamUInt32(cc_unknown7::kSecond, second);
    // Sent with the administrator proof, which function 15 does not ask for. Nothing waits for a
    // result, so a command that could not be sent goes unnoticed here.
    Send(command, Mode::Verified);
}

void ControlCenterIPCImplementation::SendFunction15(std::uint32_t first, std::uint32_t second)
{
    // The reverse order of function 7.
    qvbcommand::BCommand command = MakeControlCenterCommand(CcFunction::kUnknown15);
    command.SetParamUInt32(cc_unknown15::kSecond, second);
    command.SetParamUInt32(cc_unknown15::kFirst, first);
    Send(command, Mode::Plain);
}

// Failures are reported as the value 0, the same as an answered 0; the callback type has no room
// for an error.
void ControlCenterIPCImplementation::RequestFunction13(const boost::uuids::uuid& id, const ValueCallback& callback)
{
    qvbcommand::BCommand command = MakeControlCenterCommand(CcFunction::kUnknown13);
    command.SetParamUuid(cc_unknown13::kId, id);
    const std::optional<boost::uuids::uuid> requestId = m_function13Requests.Add(callback);
    if (!requestId)
    {
        if (callback)
        {
            callback(0);
        }
        return;
    }
    command.SetParamUuid(cc_request::kRequestId, *requestId);
    const auto fail = [](const ValueCallback& waiting, qvclientbase::BCommandCallback::CallbackResult) { waiting(0); };
    if (SendRequest(command, Mode::Plain, &ControlCenterIPCImplementation::m_function13Requests, *requestId, fail) == 0)
    {
        // No answer can come; a waiting entry would wait for ever.
        if (const auto taken = m_function13Requests.Take(*requestId); taken && taken->callback)
        {
            taken->callback(0);
        }
    }
}

void ControlCenterIPCImplementation::RequestFunction16(const FlagCallback& callback)
{
    qvbcommand::BCommand command = MakeControlCenterCommand(CcFunction::kUnknown16);
    const std::optional<boost::uuids::uuid> requestId = m_function16Requests.Add(callback);
    if (!requestId)
    {
        if (callback)
        {
            callback(false);
        }
        return;
    }
    command.SetParamUuid(cc_request::kRequestId, *requestId);
    // As with function 13, a failure looks like an ordinary answer: the callback gets false for a
    // time-out as well as for an answered false.
    const auto fail = [](const FlagCallback& waiting, qvclientbase::BCommandCallback::CallbackResult) {
        waiting(false);
    };
    if (SendRequest(command, Mode::Plain, &ControlCenterIPCImplementation::m_function16Requests, *requestId, fail) == 0)
    {
        if (const auto taken = m_function16Requests.Take(*requestId); taken && taken->callback)
        {
            taken->callback(false);
        }
    }
}

void ControlCenterIPCImplementation::RequestFunction17(bool flag, const ResultCallback& callback)
{
    qvbcommand::BCommand command = MakeControlCenterCommand(CcFunction::kUnknown17);
    command.SetParamBool(cc_unknown17::kFlag, flag);
    const std::optional<boost::uuids::uuid> requestId = m_function17Requests.Add(callback);
    if (!requestId)
    {
        if (callback)
        {
            callback(false, kInternalServerError);
        }
        return;
    }
    command.SetParamUuid(cc_request::kRequestId, *requestId);
    const auto fail = [](const ResultCallback& waiting, qvclientbase::BCommandCallback::CallbackResult result) {
        // A time-out is reported as 7, because the command may have arrived; other failures become
        // 16, the code also used when nothing could be sent.
        waiting(false, result == qvclientbase::BCommandCallback::TimeOut ? kInternalServerError : kIpcNotAvailable);
    };
    if (SendRequest(command, Mode::Plain, &ControlCenterIPCImplementation::m_function17Requests, *requestId, fail) == 0)
    {
        if (const auto taken = m_function17Requests.Take(*requestId); taken && taken->callback)
        {
            taken->callback(false, kIpcNotAvailable);
        }
    }
}

// ---- packet callbacks ----------------------------------------------------------------

ControlCenterIPCImplementation::HandlePtr ControlCenterIPCImplementation::RegisterPacketCallback(
    std::uint8_t commandClass, std::uint8_t commandType, const PacketCallback& callback)
{
    boost::uuids::uuid callbackId{};
    try
    {
        callbackId = qvstd::GenerateRandomUuid();
    }
    catch (const std::exception& e)
    {
        QV_LOG_EXCEPTION(L"ControlCenterIPCImplementation::RegisterPacketCallback()", e);
        // A null handle means that nothing is registered, neither here nor at the main daemon.
        // Callers have to expect it.
        return nullptr;
    }
    qvbcommand::BCommand registration = MakeControlCenterCommand(CcFunction::kRegister);
    registration.SetParamUInt8(cc_packet_callback::kCommandType, commandType);
    registration.SetParamUInt32(cc_packet_callback::kCommandClass, commandClass);
    registration.SetParamUuid(cc_packet_callback::kCallbackId, callbackId);
    QV_LOG_FN(qvapplog::LogLevel::Info, L"CC: %1%, CT: %2%, CallbackID: %3%", static_cast<unsigned>(commandClass),
              static_cast<unsigned>(commandType), Braced(callbackId));

    // The fresh random id is part of the key, so two registrations for the same class and type get
    // separate entries. The main daemon sends the id back with each packet, and HandlePacket looks
    // up the same three values.
    const PacketKey key(commandClass, commandType, callbackId);
    qvstd::SignalConnection connection;
    {
        // In place before the registration leaves, so a packet that comes at
        // once is delivered.
        const std::lock_guard<std::mutex> lock(m_packetMutex);
        std::shared_ptr<PacketSignal>& signal = m_packetCallbacks[key];
        if (!signal)
        {
            signal = std::make_shared<PacketSignal>();
        }
        connection = signal->Connect(callback, 0);
    }
    if (Send(registration, Mode::Plain) == 0)
    {
        // Undoes the entry made above; the main daemon never heard of this registration, so it
        // needs no release command.
        ErasePacketEntry(key);
        return nullptr;
    }
    // The handle may outlive the link. Its eraser then finds no object and does nothing, where a
    // strong reference would keep the link alive for as long as the handle exists.
    const std::weak_ptr<ControlCenterIPCImplementation> weakSelf = weak_from_this();
    // The caller has to keep this handle: its destructor releases the registration, so dropping
    // the return value ends the callback at once.
    return std::make_shared<ControlCenterCallbackHandle>(commandClass, commandType, callbackId, std::move(connection),
                                                         m_ipc, [weakSelf, key] {
                                                             if (const auto self = weakSelf.lock())
                                                             {
                                                                 self->ErasePacketEntry(key);
                                                             }
                                                         });
}

void ControlCenterIPCImplementation::ErasePacketEntry(const PacketKey& key)
{
    // Destroyed after the lock is released. Dropping the signal may destroy what the callback
    // captured, and a captured handle would come back into this method and lock the same mutex
    // again.
    std::shared_ptr<PacketSignal> erased;
    {
        const std::lock_guard<std::mutex> lock(m_packetMutex);
        const auto found = m_packetCallbacks.find(key);
        if (found == m_packetCallbacks.end())
        {
            // Normal when ClearCallbacks has emptied the map before the handle is released.
            return;
        }
        erased = std::move(found->second);
        m_packetCallbacks.erase(found);
    }
}

// A snapshot: registrations and releases on other threads can change the count as soon as the lock
// is gone.
std::size_t ControlCenterIPCImplementation::PacketCallbackEntries() const
{
    const std::lock_guard<std::mutex> lock(m_packetMutex);
    return m_packetCallbacks.size();
}

// Delivers one packet from the main daemon. Managed-device packets are decrypted first; the others
// go to the signal whose class, type and callback id all match. An acknowledgement is attached
// when the sender asked for one.
void ControlCenterIPCImplementation::HandlePacket(const qvbcommand::BCommand& command)
{
    CallbackData record(command.GetParamByteArray(cc_packet::kCallbackData));
    const boost::uuids::uuid callbackId = command.GetParamUuid(cc_packet::kCallbackId).second;
    const std::uint32_t ackId = command.GetParamUInt32(cc_packet::kAckId).second;
    // An id of 0 means that no acknowledgement is wanted, and the record then carries none.
    if (ackId != 0)
    {
        const std::weak_ptr<ControlCenterIPCImplementation> weakSelf = weak_from_this();
        record.ack = qvrcmd::RCmdAck::Create([weakSelf, ackId, callbackId](qvrcmd::RCmdAckContent& content) {
            // The acknowledgement can be completed long after this call, by a subscriber that kept
            // the record, so the link may be gone by then.
            if (const auto self = weakSelf.lock())
            {
                self->HandlePacketAck(content, ackId, callbackId);
            }
        });
    }

    // An inner command takes precedence over the outer one; it decides which callback gets the
    // packet.
    const qvbcommand::BCommandPtr& dispatchOn = record.innerCommand ? record.innerCommand : record.command;
    if (!dispatchOn)
    {
        // Nothing to dispatch on; the acknowledgement reports "not handled".
        QV_LOG_FN(qvapplog::LogLevel::Warning, L"packet without command, CallbackID: %1%", Braced(callbackId));
        return;
    }
    const std::uint8_t commandClass = dispatchOn->GetCommandClass();
    const std::uint8_t commandType = dispatchOn->GetCommandType();
    // Only a packet without an inner command counts as a managed-device packet. Its subscribers
    // sit in the other map and are found by the decrypted command, so the callback id plays no
    // part there.
    if (!record.innerCommand && commandClass == kManagedDeviceClass && commandType == kManagedDeviceType)
    {
        HandleManagedDeviceCommand(record);
        return;
    }

    std::shared_ptr<PacketSignal> signal;
    {
        const std::lock_guard<std::mutex> lock(m_packetMutex);
        const auto found = m_packetCallbacks.find(PacketKey(commandClass, commandType, callbackId));
        if (found != m_packetCallbacks.end())
        {
            signal = found->second;
        }
    }
    // With no matching registration, for example after a release that crossed with this packet, no
    // subscriber sees the record.
    if (signal)
    {
        signal->Emit(record);
    }
}

// Sends the outcome of a received packet back to the main daemon, under the id that came with the
// packet. Runs when the packet's acknowledgement is completed.
void ControlCenterIPCImplementation::HandlePacketAck(const qvrcmd::RCmdAckContent& content, std::uint32_t ackId,
                                                     const boost::uuids::uuid& callbackId)
{
    if (content.result == qvrcmd::AckResult::NotHandled)
    {
        QV_LOG_FN(qvapplog::LogLevel::Warning, L"Not handled, CallbackID: %1%", Braced(callbackId));
    }
    const boost::system::error_code error = qvrcmd::MakeErrorCodeFromAckResult(content.result);
    // This function number is used in both directions: incoming, HandleIpcCommand gives it to the
    // send callbacks; outgoing, it reports on a packet received here.
    qvbcommand::BCommand ack = MakeControlCenterCommand(CcFunction::kSendResult);
    ack.SetParamUInt32(cc_send_result::kCallbackId, ackId);
    ack.SetParamInt32(cc_send_result::kErrorValue, error.value());
    // A value of 0 means success and needs no category. Any other value is ambiguous without one,
    // so the category's name goes along.
    if (error.value() != 0)
    {
        ack.SetParamUtf8String(cc_send_result::kCategory, qvrcmd::GetErrorCategory().name());
    }
    if (!content.answer.IsEmpty())
    {
        ack.SetParamByteArray(cc_send_result::kAnswer, content.answer);
    }
    const std::shared_ptr<IInterProcessBase> ipc = m_ipc();
    if (!ipc)
    {
        QV_LOG_FN(qvapplog::LogLevel::Error, L"IPC pointer is not initialized");
        return;
    }
    ipc->SendCommand(ack, ProcessTypes::Service, {}, 0, false, IInterProcessBase::AdminVerification_None);
}

// ---- received commands --------------------------------------------------------------------

// Everything below runs for commands the main daemon sends: a line written
// once per command is held to its site's budget like every line.
void ControlCenterIPCImplementation::HandleIpcCommand(const qvbcommand::BCommand& command)
{
    // Reached in two ways: by the general dispatch and by Watch, for an answer tied to its
    // command. The answer methods take their entry out of the table, so a request seen on both
    // ways is still answered once.
    const std::int32_t function = command.GetParamInt32(kFunction).second;
    switch (static_cast<CcFunction>(function))
    {
        case CcFunction::kAddOwner:
            AnswerAddOwner(command);
            break;
        case CcFunction::kSendResult:
            m_sendCallbacks.HandleSendCallback(command);
            break;
        case CcFunction::kPacket:
            HandlePacket(command);
            break;
        case CcFunction::kDeleteAllManagers:
            AnswerDeleteAllManagers(command);
            break;
        case CcFunction::kReply:
            AnswerReply(command);
            break;
        case CcFunction::kGetKey:
            AnswerGetKey(command);
            break;
        case CcFunction::kUnknown13:
            AnswerFunction13(command);
            break;
        case CcFunction::kUnknown16:
            AnswerFunction16(command);
            break;
        case CcFunction::kUnknown17:
            AnswerFunction17(command);
            break;
        // Functions that are only sent from here, such as the registration, also end up here if
        // they are received.
        default:
            QV_LOG(qvapplog::LogLevel::Error,
                   L"ControlCenterIPCImplementation: Received Unexpected packed with function %1%", function);
            break;
    }
}

void ControlCenterIPCImplementation::AnswerAddOwner(const qvbcommand::BCommand& command)
{
    // An answer that comes after the time-out finds no entry and is dropped without a word, since
    // its caller has already been told. The other answer methods behave the same way.
    if (std::optional<ResultCallback> callback =
            Answered(m_addOwnerRequests, command.GetParamUuid(cc_add_owner::kRequestId).second);
        callback && *callback)
    {
        (*callback)(command.GetParamBool(cc_add_owner::kSuccess).second,
                    command.GetParamUInt32(cc_add_owner::kErrorCode).second);
    }
}

// Only the success flag is read from the answer. The second argument is the same constant in both
// cases, so it tells the callback nothing about the cause.
void ControlCenterIPCImplementation::AnswerDeleteAllManagers(const qvbcommand::BCommand& command)
{
    if (std::optional<ResultCallback> callback =
            Answered(m_deleteAllManagersRequests, command.GetParamUuid(cc_delete_all_managers::kRequestId).second);
        callback && *callback)
    {
        (*callback)(command.GetParamBool(cc_delete_all_managers::kSuccess).second,
                    qvserverapi::ManagedDeviceCommands::InvalidResponse);
    }
}

// Passes on the account record and the flag from the answer. A request that failed on this side
// gives an empty record with false instead.
void ControlCenterIPCImplementation::AnswerReply(const qvbcommand::BCommand& command)
{
    if (std::optional<ReplyCallback> callback = Answered(m_replies, command.GetParamUuid(cc_reply::kReplyId).second);
        callback && *callback)
    {
        (*callback)(std::make_shared<AccountInfo>(command.GetParamByteArray(cc_reply::kAccount)),
                    command.GetParamBool(cc_reply::kUnknown4).second);
    }
}

void ControlCenterIPCImplementation::AnswerGetKey(const qvbcommand::BCommand& command)
{
    // The request is taken before the key is parsed, so a key that cannot be read still ends it,
    // with a null key, and does not leave it waiting.
    std::optional<KeyCallback> callback = Answered(m_keyRequests, command.GetParamUuid(cc_request::kRequestId).second);
    if (!callback)
    {
        return;
    }
    std::shared_ptr<qvencrypt::ICryptoKey> key;
    // An answer without the parameter is valid and leaves the key null, without a log line.
    if (command.HasParam(cc_get_key::kPackedKey))
    {
        try
        {
            qvencrypt::RandomSource random;
            key = std::make_shared<qvencrypt::CryptoKeyRSA>(command.GetParamByteArray(cc_get_key::kPackedKey), random);
        }
        catch (const qvencrypt::EncryptionError& e)
        {
            QV_LOG_EXCEPTION(L"ControlCenterIPCImplementation::HandleGetKeyCallback: Could not parse Key from Command",
                             e);
        }
    }
    if (*callback)
    {
        (*callback)(key);
    }
}

void ControlCenterIPCImplementation::AnswerFunction13(const qvbcommand::BCommand& command)
{
    if (std::optional<ValueCallback> callback =
            Answered(m_function13Requests, command.GetParamUuid(cc_request::kRequestId).second);
        callback && *callback)
    {
        (*callback)(command.GetParamUInt32(cc_unknown13::kValue).second);
    }
}

void ControlCenterIPCImplementation::AnswerFunction16(const qvbcommand::BCommand& command)
{
    if (std::optional<FlagCallback> callback =
            Answered(m_function16Requests, command.GetParamUuid(cc_request::kRequestId).second);
        callback && *callback)
    {
        (*callback)(command.GetParamBool(cc_unknown16::kValue).second);
    }
}

void ControlCenterIPCImplementation::AnswerFunction17(const qvbcommand::BCommand& command)
{
    // Like the answer for deleting the managers, this one supplies only the flag, and the error
    // code is a constant.
    if (std::optional<ResultCallback> callback =
            Answered(m_function17Requests, command.GetParamUuid(cc_request::kRequestId).second);
        callback && *callback)
    {
        (*callback)(command.GetParamBool(cc_unknown17::kSuccess).second,
                    qvserverapi::ManagedDeviceCommands::InvalidResponse);
    }
}

// ---- clearing ----------------------------------------------------------------------------------

void ControlCenterIPCImplementation::ClearCallbacks()
{
    // Drops send callbacks, packet callbacks and managed-device callbacks, but not the waiting
    // requests, which EndWaitingRequests ends. The main daemon is not told here; handles that
    // still exist send their release later and then find no entry to erase.
    m_sendCallbacks.Clear();
    // Swapped out under the lock and destroyed at the end of the function, when no lock is held,
    // because destroying callbacks may run foreign code that comes back into this object.
    std::map<PacketKey, std::shared_ptr<PacketSignal>> dropped;
    {
        const std::lock_guard<std::mutex> lock(m_packetMutex);
        dropped.swap(m_packetCallbacks);
    }
    std::map<std::pair<std::uint8_t, std::uint8_t>, std::shared_ptr<PacketSignal>> droppedManaged;
    {
        const std::lock_guard<std::mutex> lock(m_managedDeviceMutex);
        droppedManaged.swap(m_managedDeviceCallbacks);
    }
}

void ControlCenterIPCImplementation::ClearSendCallbacks()
{
    m_sendCallbacks.Clear();
}

// Ends every waiting request when the connection is lost, each with the failure value of its
// callback type. Send callbacks are not part of this.
void ControlCenterIPCImplementation::EndWaitingRequests()
{
    const qvserverapi::ManagedDeviceCommands::ErrorCode notConnected = kIpcNotAvailable;
    // A request still waiting in the send queue would leave on the next
    // link although its caller was told it failed: it is withdrawn.
    const auto each = [this](auto&& waiting, auto&& complete) {
        for (auto& [id, taken] : waiting)
        {
            // Withdrawn before the callback runs, so that a callback which sends the same request
            // again does not compete with the old command in the queue.
            Withdraw(taken.commandNumber);
            if (taken.callback)
            {
                complete(taken.callback);
            }
        }
    };
    // The tables are emptied one after the other, not all at once. A reply callback that starts a
    // key request here has it ended by the next line, while a new reply request goes into the
    // table just emptied and stays.
    each(m_replies.TakeAll(), [](const ReplyCallback& c) { c(std::make_shared<AccountInfo>(), false); });
    each(m_keyRequests.TakeAll(), [](const KeyCallback& c) { c(nullptr); });
    each(m_function13Requests.TakeAll(), [](const ValueCallback& c) { c(0); });
    each(m_function16Requests.TakeAll(), [](const FlagCallback& c) { c(false); });
    // From here on the callbacks take an error code, so they learn the cause; the ones above can
    // only be given an empty value.
    each(m_addOwnerRequests.TakeAll(), [&](const ResultCallback& c) { c(false, notConnected); });
    each(m_deleteAllManagersRequests.TakeAll(), [&](const ResultCallback& c) { c(false, notConnected); });
    each(m_function17Requests.TakeAll(), [&](const ResultCallback& c) { c(false, notConnected); });
}

}  // namespace qvinterprocessbase::DeviceManagement
