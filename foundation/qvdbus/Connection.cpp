/*
 * Runs a D-Bus link over one private libdbus connection that several threads may use. Each use of
 * the raw pointer after opening goes through Link, which holds the FIFO gate; handlers and
 * asynchronous answer callbacks run with the gate open so they can call back in. Exchange waits
 * for a reply, while CallAsync hands its callback to an AsyncCall that is ended by the answer, a
 * time-out, link loss or closing. Incoming signals pass from the libdbus callbacks through
 * DeliverTo and Deliver to a functor. Open has to come before calls and subscriptions.
 */
#include "foundation/qvdbus/Connection.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>
#include <variant>

#include "foundation/qvapplog/Log.h"
#include "foundation/qvdbus/DBusException.h"
#include "foundation/qvdbus/Names.h"
#include "foundation/qvstd/StringConversion.h"

namespace qvdbus
{

namespace
{

// Milliseconds for a call whose caller passes a negative time-out.
constexpr int kDefaultTimeoutMs = 25000;
// Signals on this interface are made by libdbus inside the process to report the state of the
// link; they do not travel over the bus.
constexpr const char* kLocalInterface = "org.freedesktop.DBus.Local";
constexpr const char* kInvalidArgs = "org.freedesktop.DBus.Error.InvalidArgs";
constexpr const char* kNoReply = "org.freedesktop.DBus.Error.NoReply";
// Error name and text share one string because an asynchronous failure reaches its callback as a
// single string Variant.
constexpr const char* kLinkLost = "org.freedesktop.DBus.Error.Disconnected: connection lost";

std::wstring W(const std::string& text)
{
    return qvstd::Utf8ToWide(text);
}

// libdbus returns null for absent strings, and building a std::string from null is undefined.
std::string Text(const char* text)
{
    return text != nullptr ? std::string(text) : std::string();
}

// A local error record, released when it goes.
struct ScopedError
{
    // libdbus needs an initialised record to write to. The destructor frees the name and message
    // stored in it, so a text that is needed longer has to be copied out first.
    explicit ScopedError(const DBusVTable& table) : dbus(table) { dbus.dbus_error_init(&error); }
    ~ScopedError() { dbus.dbus_error_free(&error); }
    ScopedError(const ScopedError&) = delete;
    ScopedError& operator=(const ScopedError&) = delete;
    bool IsSet() const { return dbus.dbus_error_is_set(&error) != 0; }

    const DBusVTable& dbus;
    libdbus::DBusError error;
};

// Why a call could not be made, as the libdbus record would say it.
bool ValidCallTarget(const std::string& service, const std::string& path, const std::string& interface,
                     const std::string& method)
{
    // An empty service or interface passes because both are optional in a method call; path and
    // method have to be present and well formed. This is checked ahead of libdbus, which treats
    // malformed names as a programming error rather than an ordinary failure.
    return (service.empty() || names::IsValidBusName(service)) && names::IsValidObjectPath(path) &&
           (interface.empty() || names::IsValidInterfaceName(interface)) && names::IsValidMemberName(method);
}

const char* OrNull(const std::string& text)
{
    // libdbus takes null, not an empty string, for a field that is left out. The pointer is good
    // only as long as the string it came from.
    return text.empty() ? nullptr : text.c_str();
}

int EffectiveTimeout(int timeoutMs)
{
    // -1 becomes 25000, while 0 and 300 stay as they are.
    return timeoutMs < 0 ? kDefaultTimeoutMs : timeoutMs;
}

}  // namespace

// ---- the gate --------------------------------------------------------------

namespace
{

// The gate this thread holds while libdbus dispatches on it.
thread_local FifoGate* t_dispatchGate = nullptr;

// Holds a gate as the gate of this thread's dispatch, so that our filters and
// notifies can let go of it.
class DispatchingUnder
{
public:
    // The previous value is kept so that a dispatch nested in another one gives the outer gate
    // back when it ends.
    explicit DispatchingUnder(FifoGate& gate) : m_outer(std::exchange(t_dispatchGate, &gate)) {}
    ~DispatchingUnder() { t_dispatchGate = m_outer; }
    DispatchingUnder(const DispatchingUnder&) = delete;
    DispatchingUnder& operator=(const DispatchingUnder&) = delete;

private:
    FifoGate* const m_outer;
};

// Lets go of the gate of this thread's dispatch, if any, for as long as it
// lives: inside a filter or a notify, where handlers and answer callbacks
// run and may call the connection again.
class GateOpen
{
public:
    // Clearing the thread's gate makes a nested GateOpen do nothing, so the gate is not unlocked
    // twice. On a thread that is not dispatching there is no gate to open.
    GateOpen() : m_gate(std::exchange(t_dispatchGate, nullptr))
    {
        if (m_gate != nullptr)
        {
            m_gate->unlock();
        }
    }
    ~GateOpen()
    {
        if (m_gate != nullptr)
        {
            // This draws a new ticket, so the thread may wait behind calls that queued up while
            // the handler ran. libdbus goes on with its dispatch only after the gate is held
            // again.
            m_gate->lock();
            t_dispatchGate = m_gate;
        }
    }
    GateOpen(const GateOpen&) = delete;
    GateOpen& operator=(const GateOpen&) = delete;

private:
    FifoGate* const m_gate;
};

}  // namespace

// Serves threads in the order they arrive. With m_next and m_serving both at 5, the first caller
// draws 5 and enters at once; the next draws 6 and sleeps until unlock raises m_serving to 6. The
// gate is not recursive: a holder that locks it again waits for a turn that only its own unlock
// could bring.
void FifoGate::lock()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    const std::uint64_t ticket = m_next++;
    m_turn.wait(lock, [&] { return m_serving == ticket; });
}

void FifoGate::unlock()
{
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        ++m_serving;
    }
    // Each waiter needs its own ticket number, so waking just one could pick a thread whose turn
    // it is not and leave the right one asleep.
    m_turn.notify_all();
}

// One use of the raw connection: the gate and a reference of its own, both
// held for as long as the use lasts, so the connection outlives it even if it
// is dropped meanwhile. Null when the connection is not open.
class Connection::Link
{
public:
    explicit Link(Connection& connection)
        : m_dbus(connection.m_dbus), m_lock(connection.m_gate), m_raw(connection.m_raw.load())
    {
        if (m_raw != nullptr)
        {
            m_dbus.dbus_connection_ref(m_raw);
        }
    }
    ~Link()
    {
        if (m_raw != nullptr)
        {
            // The destructor body runs before m_lock is destroyed, so the reference is dropped
            // with the gate still held.
            m_dbus.dbus_connection_unref(m_raw);
        }
    }
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    libdbus::DBusConnection* Raw() const { return m_raw; }

private:
    const DBusVTable& m_dbus;
    // Declared before m_raw on purpose: members are initialised in this order, so the pointer is
    // read and referenced only once the gate is held, and the destructor cannot exchange it in
    // between.
    const std::lock_guard<FifoGate> m_lock;
    libdbus::DBusConnection* const m_raw;
};

// ---- asynchronous calls ----------------------------------------------------

struct Connection::AsyncCall
{
    AsyncCall(const DBusVTable& table, AnswerCallback cb) : dbus(table), callback(std::move(cb)) {}

    // Exactly once, whichever comes first: the answer or the time-out.
    void Finish(const Variant& value, bool isError)
    {
        if (!done.exchange(true))
        {
            // Moved out so that its captures are released right after it has run. After a time-out
            // the pending call can keep this object alive much longer.
            AnswerCallback call = std::move(callback);
            callback = nullptr;
            call(value, isError);
        }
    }

    // Ends the call once, from whichever thread comes first: with the reply
    // when libdbus completed the call, else with the error `why`; then lets
    // go of our reference to the pending call. The claim comes before any
    // look at the pending call: once claimed by another thread it may be
    // gone already (the call itself lives on while this holds it).
    void End(const char* why)
    {
        if (claimed.exchange(true))
        {
            return;
        }
        // Without a completed reply there is nothing to steal, so the callback gets the given
        // reason as an error string.
        if (dbus.dbus_pending_call_get_completed(pending) == 0)
        {
            Finish(Variant(std::string(why)), true);
            dbus.dbus_pending_call_unref(pending);
            return;
        }
        libdbus::DBusMessage* reply = dbus.dbus_pending_call_steal_reply(pending);
        if (reply == nullptr)
        {
            Finish(Variant(std::string("DBus: no reply")), true);
            dbus.dbus_pending_call_unref(pending);
            return;
        }
        // An error reply still goes through the argument reading below, so the callback gets its
        // first argument, usually the error text, with isError set.
        const bool isError = dbus.dbus_message_get_type(reply) == libdbus::DBUS_MESSAGE_TYPE_ERROR;
        if (isError)
        {
            QV_LOG(qvapplog::LogLevel::Error, L"qvdbus::Connection::HandleAsyncReply: Message Type is of error.");
        }
        // Stays empty when the reply has no arguments; of several arguments only the first is
        // passed on.
        Variant value;
        libdbus::DBusMessageIter iterator;
        if (dbus.dbus_message_iter_init(reply, &iterator) != 0)
        {
            value = MessageGetArgument(&iterator);
        }
        Finish(value, isError);
        dbus.dbus_message_unref(reply);
        // Has to be the last step. If this was the last reference, libdbus frees the holder, and
        // the holder may be what keeps this object alive.
        dbus.dbus_pending_call_unref(pending);
    }

    const DBusVTable& dbus;
    AnswerCallback callback;
    // Filled in by CallAsync before the notify is installed, because End reads it without a null
    // check and may run on another thread at once. The reference the send returned belongs to this
    // object until End gives it back.
    libdbus::DBusPendingCall* pending = nullptr;
    // Two flags because a call can be answered and released at different times. A time-out sets
    // done through Finish and leaves claimed alone; when the late reply arrives, End claims it,
    // finds the callback already run and just releases the pending call.
    std::atomic<bool> done{false};
    std::atomic<bool> claimed{false};
};

void Connection::OnPendingComplete(libdbus::DBusPendingCall*, void* data)
{
    // Needed because the callback run by End may make calls on this connection, which would
    // otherwise wait for the gate this same thread holds.
    const GateOpen open;
    (*static_cast<std::shared_ptr<AsyncCall>*>(data))->End("DBus: no reply");
}

// Undoes the placement new in CallAsync. The table reference is fetched first because destroying
// the shared pointer may delete the AsyncCall it is read from, and the memory goes back through
// dbus_free because it came from dbus_malloc0.
void Connection::FreeAsyncHolder(void* data)
{
    auto* holder = static_cast<std::shared_ptr<AsyncCall>*>(data);
    const DBusVTable& dbus = (*holder)->dbus;
    holder->~shared_ptr();
    dbus.dbus_free(holder);
}

// ---- blocking calls --------------------------------------------------------

struct Connection::SyncCall
{
    // Shared between the waiting Exchange and the holder attached to the pending call, so it lasts
    // until both have let go of it.
    explicit SyncCall(Connection& owner) : connection(owner) {}

    Connection& connection;
    // Guarded by the connection's m_syncMutex.
    bool done = false;
};

// Runs inside libdbus with the gate held and does not open it, since no user code is called. It
// takes m_syncMutex under the gate, so no thread may ask for the gate while holding m_syncMutex.
void Connection::OnSyncComplete(libdbus::DBusPendingCall*, void* data)
{
    Connection& connection = (*static_cast<std::shared_ptr<SyncCall>*>(data))->connection;
    {
        const std::lock_guard<std::mutex> lock(connection.m_syncMutex);
        (*static_cast<std::shared_ptr<SyncCall>*>(data))->done = true;
    }
    connection.m_syncEnded.notify_all();
}

void Connection::FreeSyncHolder(void* data)
{
    auto* holder = static_cast<std::shared_ptr<SyncCall>*>(data);
    // Fetched before the shared pointer is destroyed, which may delete the SyncCall that leads to
    // the connection.
    const DBusVTable& dbus = (*holder)->connection.m_dbus;
    holder->~shared_ptr();
    dbus.dbus_free(holder);
}

// Tells whether some other thread will read the answer. It is false without a dispatcher and also
// on the dispatcher thread itself, as in a call made from a signal handler: waiting for itself
// would never end. Exchange calls it with m_syncMutex held, which guards m_dispatcher.
bool Connection::DispatchedElsewhere() const
{
    return m_dispatcher != std::thread::id() && m_dispatcher != std::this_thread::get_id();
}

// Sends a message and waits for its reply. The caller keeps its reference to the message and owns
// the returned reply; a null return means the error record has been filled, also when the peer
// answered with an error message.
libdbus::DBusMessage* Connection::Exchange(libdbus::DBusMessage* message, int timeoutMs, libdbus::DBusError& error)
{
    const int timeout = EffectiveTimeout(timeoutMs);
    auto call = std::make_shared<SyncCall>(*this);
    void* const memory = m_dbus.dbus_malloc0(sizeof(std::shared_ptr<SyncCall>));
    if (memory == nullptr)
    {
        m_dbus.dbus_set_error(&error, "org.freedesktop.DBus.Error.NoMemory", "%s", "out of memory");
        return nullptr;
    }
    // A shared pointer built inside libdbus memory, so the free function can destroy it whenever
    // the pending call goes.
    auto* const holder = new (memory) std::shared_ptr<SyncCall>(call);
    libdbus::DBusPendingCall* pending = nullptr;
    bool sent = false;
    bool notified = false;
    {
        // This scope ends before the wait. With the gate still held, the dispatching thread could
        // not get in to read the answer.
        const Link link(*this);
        sent = link.Raw() != nullptr &&
               m_dbus.dbus_connection_send_with_reply(link.Raw(), message, &pending, timeout) != 0;
        notified = sent && pending != nullptr &&
                   m_dbus.dbus_pending_call_set_notify(pending, &Connection::OnSyncComplete, holder,
                                                       &Connection::FreeSyncHolder) != 0;
    }
    if (!notified)
    {
        // libdbus takes over the holder only when it accepts the notify; in the other cases it is
        // still ours to free.
        FreeSyncHolder(holder);
    }
    if (!sent)
    {
        m_dbus.dbus_set_error(&error, "org.freedesktop.DBus.Error.NoMemory", "%s", "out of memory");
        return nullptr;
    }
    // libdbus reports success but returns no pending call when the link is already disconnected.
    if (pending == nullptr)
    {
        m_dbus.dbus_set_error(&error, "org.freedesktop.DBus.Error.Disconnected", "%s", "Connection is closed");
        return nullptr;
    }
    // The dispatcher completes the call when another thread dispatches the
    // link. Else, or when the dispatcher stops or the link is lost meanwhile
    // (libdbus then completes no pending call by dispatching), libdbus blocks
    // for the answer, or says at once that the link is gone.
    bool timedOut = false;
    if (notified)
    {
        // Fixed once before the loop, so spurious or unrelated wake-ups do not extend the
        // time-out.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout);
        std::unique_lock<std::mutex> lock(m_syncMutex);
        // All three conditions are tested again after each wake-up: m_syncEnded is shared by the
        // blocking calls of this connection, so the wake-up may have been meant for another one.
        while (!call->done && DispatchedElsewhere() && !m_lost.load())
        {
            // INT_MAX is how libdbus expresses a call without a time-out.
            if (timeout == INT_MAX)
            {
                m_syncEnded.wait(lock);
            }
            else if (m_syncEnded.wait_until(lock, deadline) == std::cv_status::timeout)
            {
                // The answer may have arrived just as the deadline passed; then done is set and
                // the reply is used.
                timedOut = !call->done;
                break;
            }
        }
    }
    {
        // m_syncMutex is released by now. Taking the gate while holding it would reverse the order
        // used by OnSyncComplete, and the two threads could block each other.
        const Link link(*this);
        if (timedOut)
        {
            // Its answer, if it still comes, goes to the filters.
            m_dbus.dbus_pending_call_cancel(pending);
        }
        else if (link.Raw() != nullptr)
        {
            // Returns at once if the dispatcher has completed the call. Otherwise libdbus reads
            // the link on this thread with the gate held, and other users of the connection queue
            // behind it.
            m_dbus.dbus_pending_call_block(pending);
        }
    }
    libdbus::DBusMessage* const reply =
        m_dbus.dbus_pending_call_get_completed(pending) != 0 ? m_dbus.dbus_pending_call_steal_reply(pending) : nullptr;
    m_dbus.dbus_pending_call_unref(pending);
    if (reply == nullptr)
    {
        m_dbus.dbus_set_error(&error, kNoReply, "%s", "no reply within the time-out");
        return nullptr;
    }
    // True for a reply of type error, whose name and text are copied into the record; the message
    // itself is then no longer needed.
    if (m_dbus.dbus_set_error_from_message(&error, reply) != 0)
    {
        m_dbus.dbus_message_unref(reply);
        return nullptr;
    }
    return reply;
}

// ---- subscriptions ---------------------------------------------------------

struct Connection::Subscription
{
    Subscription(SignalFunctorBase* handler, bool ownsHandler) : functor(handler), owned(ownsHandler) {}
    ~Subscription()
    {
        if (owned)
        {
            delete functor;
        }
    }
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;

    SignalFunctorBase* const functor;
    // Signal subscribers are the connection's, object-path handlers the
    // caller's.
    bool owned;
    // Guarded by the connection's m_filtersMutex.
    bool detached = false;
    // Number of DeliverTo runs now inside the functor, over all threads. AwaitDeliveries waits for
    // it to fall before the functor may be freed.
    int deliveries = 0;
};

namespace
{

// The subscriptions this thread is delivering to right now: a detach from
// inside a handler must not wait for itself.
thread_local std::vector<const void*> t_delivering;

}  // namespace

// ---- life cycle ------------------------------------------------------------

std::shared_ptr<Connection> Connection::Create(std::unique_ptr<IAsyncCallbackPolicy> policy)
{
    return Create(DBusVTable::Instance(), std::move(policy));
}

std::shared_ptr<Connection> Connection::Create(const DBusVTable& table, std::unique_ptr<IAsyncCallbackPolicy> policy)
{
    // Without usable libdbus functions there is nothing to run on, so the caller gets an empty
    // pointer and has to check for it.
    if (!table.IsValid())
    {
        return {};
    }
    return std::shared_ptr<Connection>(new Connection(table, std::move(policy)));
}

Connection::Connection(const DBusVTable& table, std::unique_ptr<IAsyncCallbackPolicy> policy)
    : m_dbus(table), m_policy(std::move(policy))
{
    // Runs once per process, through the table of the first connection constructed. libdbus has to
    // be told about threads before several of them share a connection.
    static std::once_flag threadsOnce;
    std::call_once(threadsOnce, [&] { m_dbus.dbus_threads_init_default(); });
}

Connection::~Connection()
{
    libdbus::DBusConnection* raw = nullptr;
    {
        const std::lock_guard<FifoGate> gate(m_gate);
        // Cleared before closing. A Link made from now on finds no connection, and OnBusMessage
        // can tell this close from a lost link.
        raw = m_raw.exchange(nullptr);
        if (raw == nullptr)
        {
            return;
        }
        // Lets the callbacks run by the closing dispatch open the gate. A handler that calls the
        // connection then gets a "not connected" exception instead of waiting for a gate its own
        // thread holds.
        const DispatchingUnder dispatching(m_gate);
        m_dbus.dbus_connection_close(raw);
        // Pending calls complete with errors and filters see the rest.
        while (m_dbus.dbus_connection_get_dispatch_status(raw) == libdbus::DBUS_DISPATCH_DATA_REMAINS)
        {
            m_dbus.dbus_connection_dispatch(raw);
        }
    }
    // A call libdbus completed while closing without telling us (or not at
    // all) still holds our reference: answer and release it.
    std::vector<std::shared_ptr<AsyncCall>> calls;
    {
        // Both lists are needed: m_deadlines has the calls not yet expired, m_timedOut those whose
        // callback has run but whose pending call still holds a reference. For the latter End only
        // releases.
        const std::lock_guard<std::mutex> lock(m_callsMutex);
        calls = TakeListedCalls();
        for (const auto& entry : m_timedOut)
        {
            if (auto call = entry.lock())
            {
                calls.push_back(std::move(call));
            }
        }
        m_timedOut.clear();
    }
    // Outside m_callsMutex, because a callback may start a new asynchronous call or touch the
    // deadline list.
    for (const auto& call : calls)
    {
        call->End("DBus: connection closed");
    }
    // Last, after the pending calls made on this connection have been released.
    m_dbus.dbus_connection_unref(raw);
}

bool Connection::ConnectSystemBus()
{
    return Open(kSystemBusAddress);
}

bool Connection::ConnectSessionBus()
{
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    // An unset variable just returns false and records no error for FormatError.
    if (address == nullptr)
    {
        return false;
    }
    return Open(address);
}

bool Connection::Open(const std::string& address)
{
    // Held through the whole opening, including the registration, which waits for the bus to
    // answer. A second Open on the same object is refused and leaves the first connection alone.
    const std::lock_guard<FifoGate> gate(m_gate);
    if (m_raw.load() != nullptr)
    {
        return false;
    }
    ScopedError error(m_dbus);
    // Private, so that it is not shared with other libdbus users in the process and the destructor
    // may close it.
    libdbus::DBusConnection* const raw = m_dbus.dbus_connection_open_private(address.c_str(), &error.error);
    if (raw == nullptr)
    {
        RecordError(error.error);
        QV_LOG_RETRY(qvapplog::LogLevel::Error, L"DBus: unable to open bus %1% (err=%2%)", W(address),
                     W(Text(error.error.name)));
        return false;
    }
    // Before registering: the hang-up and owner-change notices must never
    // be missed, and this filter runs before any subscriber's.
    m_dbus.dbus_connection_add_filter(raw, &Connection::BusFilterFunction, this, nullptr);
    // Stored before registering, so the destructor closes and releases the connection even when
    // registration fails.
    m_raw.store(raw);
    if (m_dbus.dbus_bus_register(raw, &error.error) == 0)
    {
        RecordError(error.error);
        QV_LOG_RETRY(qvapplog::LogLevel::Error, L"DBus: unable to register at bus %1% (err=%2%)", W(address),
                     W(Text(error.error.name)));
        return false;
    }
    if (const char* unique = m_dbus.dbus_bus_get_unique_name(raw))
    {
        m_uniqueName = unique;
    }
    m_address = address;
    return true;
}

// m_raw stays set after the bus hangs up, so the pointer alone does not say that the link is
// alive.
bool Connection::IsConnected()
{
    return m_raw.load() != nullptr && !m_lost.load();
}

// ---- errors ----------------------------------------------------------------

void Connection::RecordError(const libdbus::DBusError& error)
{
    // The texts are copied because the caller's ScopedError frees the originals.
    const std::lock_guard<std::mutex> lock(m_errorMutex);
    m_errorSet = true;
    m_errorName = Text(error.name);
    m_errorMessage = Text(error.message);
}

// Works without a recorded error too: name and message fall back to fixed texts separately, so an
// error with a name but no message still shows its name.
std::string Connection::FormatError(bool reset)
{
    std::string text;
    {
        const std::lock_guard<std::mutex> lock(m_errorMutex);
        text = "[DBusError: " + (m_errorSet && !m_errorName.empty() ? m_errorName : "Unknown DBus Error") + " (" +
               (m_errorSet && !m_errorMessage.empty() ? m_errorMessage
                                                      : "Possibly the connection or called method is not valid "
                                                        "anymore.") +
               ") ]";
    }
    // Only after the lock above is released, since FreeError takes the same mutex and it is not
    // recursive.
    if (reset)
    {
        FreeError();
    }
    return text;
}

void Connection::FreeError()
{
    const std::lock_guard<std::mutex> lock(m_errorMutex);
    m_errorSet = false;
    m_errorName.clear();
    m_errorMessage.clear();
}

// ---- calls -----------------------------------------------------------------

libdbus::DBusMessage* Connection::NewMethodCall(const std::string& service, const std::string& path,
                                                const std::string& interface, const std::string& method,
                                                const VariantList& arguments, const wchar_t* appendFailure)
{
    // Whether it was ever opened; a lost link still takes calls (and fails them).
    const bool open = m_raw.load() != nullptr;
    // From here on the method either returns a message the caller has to unref or throws; it does
    // not return null.
    libdbus::DBusMessage* message = nullptr;
    if (open && ValidCallTarget(service, path, interface, method))
    {
        message = m_dbus.dbus_message_new_method_call(OrNull(service), path.c_str(), OrNull(interface), method.c_str());
    }
    // Null has several causes: the connection was not opened, a name failed the check, or libdbus
    // could not build the message. The exception separates only the first from the others.
    if (message == nullptr)
    {
        QV_LOG(qvapplog::LogLevel::Error, L"DBus: Unable to create message on %1% calling %2%.%3% (%4%)", W(path),
               W(interface), W(method), W(FormatError(false)));
        throw MethodCallError(interface + "." + method, path,
                              !open ? "org.freedesktop.DBus.Error.Disconnected" : kInvalidArgs,
                              !open ? "not connected" : "invalid service, path, interface or method");
    }
    bool appended = false;
    try
    {
        // Converting a Variant may throw, and the message would leak unless it is released before
        // passing the exception on.
        appended = MessageAppendArguments(message, arguments);
    }
    catch (...)
    {
        m_dbus.dbus_message_unref(message);
        throw;
    }
    // A message with only part of its arguments must not be sent, so it is dropped here.
    if (!appended)
    {
        QV_LOG(qvapplog::LogLevel::Error, appendFailure);
        m_dbus.dbus_message_unref(message);
        throw MethodCallError(interface + "." + method, path, kInvalidArgs, "arguments cannot be written");
    }
    return message;
}

Variant Connection::Call(const std::string& service, const std::string& path, const std::string& interface,
                         const std::string& method, const VariantList& arguments, int timeoutMs)
{
    // Built up front because it is used only to name the call in a MethodCallError.
    const std::string member = interface + "." + method;
    libdbus::DBusMessage* const message = NewMethodCall(service, path, interface, method, arguments,
                                                        L"qvdbus::Connection::Call: Unable to append arguments.");
    return SendWithReplyAndBlock(message, timeoutMs, member, path);
}

// Takes over the caller's reference to the message and releases it whether or not a reply comes. A
// failure is recorded for FormatError as well as thrown.
Variant Connection::SendWithReplyAndBlock(libdbus::DBusMessage* message, int timeoutMs, const std::string& member,
                                          const std::string& path)
{
    ScopedError error(m_dbus);
    libdbus::DBusMessage* const reply = Exchange(message, timeoutMs, error.error);
    m_dbus.dbus_message_unref(message);
    if (reply == nullptr)
    {
        RecordError(error.error);
        throw MethodCallError(member, path, &error.error);
    }
    // A reply without arguments gives an empty Variant, and arguments after the first are not
    // returned.
    Variant value;
    libdbus::DBusMessageIter iterator;
    if (m_dbus.dbus_message_iter_init(reply, &iterator) != 0)
    {
        value = MessageGetArgument(&iterator);
    }
    m_dbus.dbus_message_unref(reply);
    return value;
}

// A bad name or argument throws out of NewMethodCall before the callback has been moved, so in
// that case the callback is not run. After that point failures arrive through the callback
// instead.
void Connection::CallAsync(const std::string& service, const std::string& path, const std::string& interface,
                           const std::string& method, AnswerCallback&& callback, const VariantList& arguments,
                           int timeoutMs)
{
    libdbus::DBusMessage* const message = NewMethodCall(service, path, interface, method, arguments,
                                                        L"qvdbus::Connection::CallAsync: Unable to append arguments.");

    // The policy, if there is one, may wrap the callback, for example to run it elsewhere; without
    // one it runs on the thread that ends the call.
    auto call = std::make_shared<AsyncCall>(
        m_dbus, m_policy ? m_policy->CreateAnswerCallback(std::move(callback)) : std::move(callback));
    // Every way out answers the callback: callers wait for it (a proof
    // request, for one, waits until the link resets).
    void* const memory = m_dbus.dbus_malloc0(sizeof(std::shared_ptr<AsyncCall>));
    if (memory == nullptr)
    {
        QV_LOG(qvapplog::LogLevel::Error, L"qvdbus::Connection::SendWithReply: Error allocating reply.");
        m_dbus.dbus_message_unref(message);
        call->Finish(Variant(std::string("DBus: out of memory")), true);
        return;
    }
    auto* const holder = new (memory) std::shared_ptr<AsyncCall>(call);
    const int timeout = EffectiveTimeout(timeoutMs);
    libdbus::DBusPendingCall* pending = nullptr;
    libdbus::dbus_bool_t sent = 0;
    bool notified = false;
    {
        // Answers run only once the gate is open again.
        const Link link(*this);
        if (link.Raw() != nullptr)
        {
            sent = m_dbus.dbus_connection_send_with_reply(link.Raw(), message, &pending, timeout);
        }
        if (sent != 0 && pending != nullptr)
        {
            call->pending = pending;
            // The watch thread may complete the call and release the
            // reference from the send at any moment once the notify is in
            // place; ours keeps the pending call alive until both checks
            // below are done.
            m_dbus.dbus_pending_call_ref(pending);
            // Answered already, no notify would ever come.
            notified = m_dbus.dbus_pending_call_get_completed(pending) == 0 &&
                       m_dbus.dbus_pending_call_set_notify(pending, &Connection::OnPendingComplete, holder,
                                                           &Connection::FreeAsyncHolder) != 0;
        }
    }
    // libdbus holds its own reference to a queued message, so ours can go at once.
    m_dbus.dbus_message_unref(message);
    if (sent == 0)
    {
        QV_LOG(qvapplog::LogLevel::Error, L"qvdbus::Connection::SendWithReply: Not enough memory.");
        FreeAsyncHolder(holder);
        // Finish and not End: there is no pending call yet, and End would pass a null one to
        // libdbus.
        call->Finish(Variant(std::string("DBus: out of memory")), true);
        return;
    }
    if (pending == nullptr)
    {
        // The bus hung up (or the connection was closed).
        QV_LOG(qvapplog::LogLevel::Error, L"qvdbus::Connection::SendWithReply: Error creating call.");
        FreeAsyncHolder(holder);
        call->Finish(Variant(std::string("org.freedesktop.DBus.Error.Disconnected: not connected")), true);
        return;
    }
    if (!notified)
    {
        // Answered already (the answer is taken here), or no memory for the
        // notify.
        FreeAsyncHolder(holder);
        // End covers both causes. If the answer is in, the reply is taken and the text is unused;
        // if the notify could not be set, the callback gets the text as an error.
        call->End("DBus: out of memory");
    }
    else
    {
        // The pending call owns the holder from here on and frees it when
        // it goes, however the call ends.
        std::function<void()> wakeup;
        {
            // The wake-up is copied under the lock and called after it, so it may use the deadline
            // list itself without blocking on this mutex.
            const std::lock_guard<std::mutex> lock(m_callsMutex);
            wakeup = m_wakeup;
            // The list holds the call weakly, so an answered call can go at once and leave a dead
            // entry behind. A time-out of -1 was turned into 25000 above and gives a deadline 25
            // seconds ahead; INT_MAX gives one that is not reached.
            m_deadlines.emplace(timeout == INT_MAX
                                    ? std::chrono::steady_clock::time_point::max()
                                    : std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout),
                                call);
        }
        if (wakeup)
        {
            wakeup();
        }
        // Completed between the check and the notify: libdbus calls no
        // notify set after the completion. Whichever thread claims the
        // reply first answers.
        if (m_dbus.dbus_pending_call_get_completed(pending) != 0)
        {
            call->End("DBus: no reply");
        }
        // Sent just as the link went: the ending of the lost link's calls
        // may have come before this one was listed.
        if (m_lost.load())
        {
            call->End(kLinkLost);
        }
    }
    // Gives back the extra reference taken under the gate; the one from the send is End's to
    // release.
    m_dbus.dbus_pending_call_unref(pending);
}

// The caller has to hold m_callsMutex. Empties the deadline list and returns strong pointers, so
// the calls stay alive while they are ended outside the lock.
std::vector<std::shared_ptr<Connection::AsyncCall>> Connection::TakeListedCalls()
{
    std::vector<std::shared_ptr<AsyncCall>> calls;
    for (const auto& entry : m_deadlines)
    {
        if (auto call = entry.second.lock())
        {
            calls.push_back(std::move(call));
        }
    }
    m_deadlines.clear();
    return calls;
}

// Calls that have already timed out are not in this list; their callbacks have run, and the
// destructor releases them if no answer did.
void Connection::EndCallsOfALostLink()
{
    // libdbus drops the calls still pending when the link goes without
    // completing them: they would wait for their time-out (or for ever).
    std::vector<std::shared_ptr<AsyncCall>> calls;
    {
        const std::lock_guard<std::mutex> lock(m_callsMutex);
        calls = TakeListedCalls();
    }
    // The lock is gone by now because the callbacks may start new calls.
    for (const auto& call : calls)
    {
        call->End(kLinkLost);
    }
}

// The function is called after a new asynchronous call is listed, since its deadline may come
// before the one ExpireAsyncCalls last returned.
void Connection::SetDeadlineWakeup(std::function<void()> wakeup)
{
    const std::lock_guard<std::mutex> lock(m_callsMutex);
    m_wakeup = std::move(wakeup);
}

// Answers the calls whose deadline has passed and returns when to come back, or nothing when no
// live call is left. With deadlines at 10, 20 and 30 and now at 20, the first two are ended and 30
// is returned, or nothing if that third call was answered already. A call without a time-out can
// make the result time_point::max.
std::optional<std::chrono::steady_clock::time_point> Connection::ExpireAsyncCalls(
    std::chrono::steady_clock::time_point now)
{
    std::vector<std::shared_ptr<AsyncCall>> expired;
    std::optional<std::chrono::steady_clock::time_point> next;
    {
        const std::lock_guard<std::mutex> lock(m_callsMutex);
        auto it = m_deadlines.begin();
        // Entries are sorted by deadline, so the first one still in the future ends the scan.
        while (it != m_deadlines.end() && it->first <= now)
        {
            if (auto call = it->second.lock())
            {
                // Its late answer still frees it; until then it is ours.
                m_timedOut.push_back(call);
                expired.push_back(std::move(call));
            }
            it = m_deadlines.erase(it);
        }
        // Answered calls leave their entries behind; drop them as they age.
        while (it != m_deadlines.end() && it->second.expired())
        {
            it = m_deadlines.erase(it);
        }
        // The loop above stopped at a live call, so the caller is not woken for one that has been
        // answered. Dead entries behind it stay until they reach the front.
        if (it != m_deadlines.end())
        {
            next = it->first;
        }
        // Removes calls whose late answer has come and freed them, so the list does not grow with
        // each time-out.
        m_timedOut.erase(std::remove_if(m_timedOut.begin(), m_timedOut.end(),
                                        [](const std::weak_ptr<AsyncCall>& call) { return call.expired(); }),
                         m_timedOut.end());
    }
    for (const auto& call : expired)
    {
        // Finish and not End: the callback is answered now, but the pending call stays in place to
        // take the late reply. Done outside the lock because the callback may call the connection
        // again.
        call->Finish(Variant(std::string(kNoReply) + ": no reply within the time-out"), true);
    }
    return next;
}

void Connection::SendMessage(libdbus::DBusMessage* message, const VariantList& arguments)
{
    // This method owns the message it is given and releases it on every path below, also when an
    // exception passes through; the caller must not use it afterwards.
    if (message == nullptr)
    {
        return;
    }
    if (!arguments.empty())
    {
        bool appended = false;
        try
        {
            libdbus::DBusMessageIter iterator;
            m_dbus.dbus_message_iter_init_append(message, &iterator);
            appended = true;
            for (const Variant& argument : arguments)
            {
                if (!MessageAppendArgument(&iterator, argument))
                {
                    // One argument that cannot be written stops the loop, and the whole message is
                    // dropped rather than sent short.
                    appended = false;
                    break;
                }
            }
        }
        catch (...)
        {
            m_dbus.dbus_message_unref(message);
            throw;
        }
        if (!appended)
        {
            QV_LOG(qvapplog::LogLevel::Error, L"qvdbus::SendMessage Unable to append args to message.");
            m_dbus.dbus_message_unref(message);
            return;
        }
    }
    libdbus::dbus_uint32_t serial = 0;
    bool sent = false;
    {
        // No reply is awaited. A failed send is only logged, so the caller does not learn of it.
        const Link link(*this);
        sent = link.Raw() != nullptr && m_dbus.dbus_connection_send(link.Raw(), message, &serial) != 0;
    }
    if (!sent)
    {
        QV_LOG(qvapplog::LogLevel::Error, L"qvdbus::Connection::SendWithReply: Not enough memory.");
    }
    m_dbus.dbus_message_unref(message);
}

// ---- bus daemon ------------------------------------------------------------

bool Connection::StartServiceByName(const std::string& name)
{
    QV_LOG(qvapplog::LogLevel::Info, L"StartServiceByName: Starting %1%", W(name));
    try
    {
        // The service gets 15 seconds to start. The number in the answer is only logged: an answer
        // that can be read as an unsigned number counts as success.
        const Variant answer = Call(kBusService, kBusPath, kBusInterface, "StartServiceByName",
                                    {Variant(name), Variant(std::uint32_t{0})}, 15000);
        QV_LOG(qvapplog::LogLevel::Info, L"StartServiceByName: Finished %1% - result %2%", W(name),
               VariantCast<std::uint32_t>(answer));
        return true;
    }
    catch (const DBusException& error)
    {
        QV_LOG(qvapplog::LogLevel::Error, L"StartServiceByName: %1% - %2%", W(name), W(error.what()));
        return false;
    }
}

bool Connection::RequestName(const std::string& name)
{
    try
    {
        const Variant answer =
            Call(kBusService, kBusPath, kBusInterface, "RequestName", {Variant(name), Variant(std::uint32_t{4})}, 1000);
        const std::uint32_t result = VariantCast<std::uint32_t>(answer);
        // Only 1 and 4 count as success; any other result, such as 2 or 3, is logged and returns
        // false.
        if (result == 1 || result == 4)
        {
            return true;
        }
        QV_LOG(qvapplog::LogLevel::Error, L"RequestName: %1% ", result);
        return false;
    }
    catch (const DBusException& error)
    {
        QV_LOG(qvapplog::LogLevel::Error, L"RequestName: %1%", W(error.what()));
        return false;
    }
}

std::vector<std::string> Connection::ListNames()
{
    return ListNamesOf("ListNames");
}

std::vector<std::string> Connection::ListActivatableNames()
{
    return ListNamesOf("ListActivatableNames");
}

// Unlike Call, this does not throw when the request fails: it logs and returns an empty list, so
// an empty result can also mean that the bus was not reached.
std::vector<std::string> Connection::ListNamesOf(const char* method)
{
    std::vector<std::string> names;
    if (!m_dbus.IsValid() || m_raw.load() == nullptr)
    {
        return names;
    }
    libdbus::DBusMessage* const message = m_dbus.dbus_message_new_method_call(kBusService, "/", kBusInterface, method);
    if (message == nullptr)
    {
        QV_LOG(qvapplog::LogLevel::Error, L"DBus: Unable to enumerate services %1%", W(FormatError(true)));
        return names;
    }
    ScopedError error(m_dbus);
    libdbus::DBusMessage* const reply = Exchange(message, 1000, error.error);
    m_dbus.dbus_message_unref(message);
    if (reply == nullptr)
    {
        RecordError(error.error);
        QV_LOG(qvapplog::LogLevel::Error, L"qvdbus::DBus: Unable to enumerate services %1%", W(FormatError(true)));
        return names;
    }
    libdbus::DBusMessageIter iterator;
    int type = 0;
    bool found = false;
    if (m_dbus.dbus_message_iter_init(reply, &iterator) != 0)
    {
        // Type 0 marks the end of the arguments. The first array found is read and the rest of the
        // reply is ignored.
        while ((type = m_dbus.dbus_message_iter_get_arg_type(&iterator)) != 0)
        {
            if (type == 'a')
            {
                found = true;
                libdbus::DBusMessageIter inner;
                m_dbus.dbus_message_iter_recurse(&iterator, &inner);
                // Stops at the end of the array, where the type is 0, and just as well at an
                // element that is not a string.
                while (m_dbus.dbus_message_iter_get_arg_type(&inner) == 's')
                {
                    // The text belongs to the reply, so it is copied into the list before the
                    // reply is released.
                    const char* text = nullptr;
                    m_dbus.dbus_message_iter_get_basic(&inner, &text);
                    if (text != nullptr)
                    {
                        names.emplace_back(text);
                    }
                    m_dbus.dbus_message_iter_next(&inner);
                }
                break;
            }
            m_dbus.dbus_message_iter_next(&iterator);
        }
    }
    if (!found)
    {
        QV_LOG(qvapplog::LogLevel::Error, L"DBus: Unable to enumerate services, unexpected wrapper type %1%", type);
    }
    m_dbus.dbus_message_unref(reply);
    return names;
}

// ---- the dispatcher's calls ------------------------------------------------

bool Connection::SetWatchFunctions(libdbus::DBusAddWatchFunction add, libdbus::DBusRemoveWatchFunction remove,
                                   libdbus::DBusWatchToggledFunction toggled, void* data)
{
    // Call this on the thread that will run Dispatch, because that thread is recorded as the
    // dispatcher. libdbus may call the given functions right here, with the gate held and not
    // opened, so they must not call back into methods that take the gate.
    bool set = false;
    {
        const Link link(*this);
        set = link.Raw() != nullptr &&
              m_dbus.dbus_connection_set_watch_functions(link.Raw(), add, remove, toggled, data, nullptr) != 0;
    }
    {
        // Blocking calls waiting for a dispatcher that stops now block in
        // libdbus instead.
        const std::lock_guard<std::mutex> lock(m_syncMutex);
        // If the functions were refused or removed, no dispatcher is recorded, and blocking calls
        // read the link themselves.
        m_dispatcher = set && add != nullptr ? std::this_thread::get_id() : std::thread::id();
    }
    m_syncEnded.notify_all();
    return set;
}

// Handles at most one message per call. The returned status is the one seen before dispatching, so
// a caller repeats the call while it says that data remains.
libdbus::DBusDispatchStatus Connection::Dispatch()
{
    const Link link(*this);
    if (link.Raw() == nullptr)
    {
        return libdbus::DBUS_DISPATCH_COMPLETE;
    }
    const libdbus::DBusDispatchStatus status = m_dbus.dbus_connection_get_dispatch_status(link.Raw());
    if (status == libdbus::DBUS_DISPATCH_DATA_REMAINS)
    {
        // Only around the dispatch itself, where callbacks may open the gate. They have taken it
        // back by the time this ends, so Link releases a gate that is really held.
        const DispatchingUnder dispatching(m_gate);
        m_dbus.dbus_connection_dispatch(link.Raw());
    }
    return status;
}

void Connection::HandleWatch(libdbus::DBusWatch* watch, unsigned int flags, const std::function<bool()>& stillWatched)
{
    // Another call may have read or written meanwhile, found the link gone
    // and freed the watch: the check and the use under one hold of the gate.
    const Link link(*this);
    // The check runs with the gate held, so it must not call into the connection. It is skipped
    // when there is no connection.
    if (link.Raw() != nullptr && stillWatched())
    {
        m_dbus.dbus_watch_handle(watch, flags);
    }
}

// ---- signals ---------------------------------------------------------------

void Connection::AddMatch(const std::string& rule, libdbus::DBusError& error)
{
    // Turns the exception of a failed call into an error record, so the subscription code can test
    // the outcome and undo its steps. Exceptions of other kinds pass through.
    try
    {
        Call(kBusService, kBusPath, kBusInterface, "AddMatch", {Variant(rule)}, -1);
    }
    catch (const MethodCallError& failure)
    {
        // The text goes in as an argument to "%s" because a percent sign in it would otherwise be
        // read as a format.
        m_dbus.dbus_set_error(&error, failure.GetName().c_str(), "%s", failure.GetMessage().c_str());
    }
}

void Connection::RemoveMatch(const std::string& rule, libdbus::DBusError& error)
{
    // Waits for the bus like AddMatch, so no lock that a dispatch needs may be held here. The rule
    // has to be the same as the one added, or the bus finds nothing to remove.
    try
    {
        Call(kBusService, kBusPath, kBusInterface, "RemoveMatch", {Variant(rule)}, -1);
    }
    catch (const MethodCallError& failure)
    {
        m_dbus.dbus_set_error(&error, failure.GetName().c_str(), "%s", failure.GetMessage().c_str());
    }
}

// The arg0 part limits the notices to changes of this one name. WatchOwner and UnwatchOwner both
// build the rule here, so the text removed equals the text added.
std::string Connection::OwnerRule(const std::string& name)
{
    return std::string("type='signal',sender='") + kBusService + "',path='" + kBusPath + "',interface='" +
           kBusInterface + "',member='NameOwnerChanged',arg0='" + name + "'";
}

// Keeps one match rule per service however many signals are attached: the first user adds it,
// later ones only raise the count. The name must not be empty, which AttachSignal has checked.
// m_ownersMutex is not held during the bus calls, because the dispatcher needs it for owner
// changes and could not bring in the replies.
bool Connection::WatchOwner(const std::string& name)
{
    if (name.front() == ':')
    {
        return true;  // a unique name owns itself
    }
    {
        const std::lock_guard<std::mutex> lock(m_ownersMutex);
        auto it = m_owners.find(name);
        if (it != m_owners.end())
        {
            // Returns without waiting, so the owner may still be unknown while the first user is
            // asking for it.
            ++it->second.second;
            return true;
        }
        // The pair holds the owner, empty while unknown, and the number of users. An empty owner
        // equals no sender, so Deliver drops the service's signals for now.
        m_owners.emplace(name, std::make_pair(std::string(), 1));
    }
    // The change notices first, then the current owner: no change between
    // the two can be missed.
    ScopedError error(m_dbus);
    AddMatch(OwnerRule(name), error.error);
    if (error.IsSet())
    {
        RecordError(error.error);
        const std::lock_guard<std::mutex> lock(m_ownersMutex);
        // Without change notices the stored owner could go stale, so the entry is not kept.
        m_owners.erase(name);
        return false;
    }
    std::string owner;
    try
    {
        owner =
            VariantCast<std::string>(Call(kBusService, kBusPath, kBusInterface, "GetNameOwner", {Variant(name)}, 1000));
    }
    catch (const DBusException&)
    {
        // No owner yet: signals are dropped until one appears.
    }
    const std::lock_guard<std::mutex> lock(m_ownersMutex);
    auto it = m_owners.find(name);
    // An owner set by a change notice during the query is kept, because it may be newer than the
    // answer. The entry may also be gone if it was unwatched meanwhile.
    if (it != m_owners.end() && it->second.first.empty())
    {
        it->second.first = owner;
    }
    return true;
}

void Connection::UnwatchOwner(const std::string& name)
{
    if (name.empty() || name.front() == ':')
    {
        return;
    }
    {
        const std::lock_guard<std::mutex> lock(m_ownersMutex);
        auto it = m_owners.find(name);
        // With two signals attached, the first detach lowers the count from 2 to 1 and leaves the
        // rule; the second reaches 0 and goes on to remove it.
        if (it == m_owners.end() || --it->second.second > 0)
        {
            return;
        }
        m_owners.erase(it);
    }
    // A failure is not reported. A rule left behind only brings notices for a name that is no
    // longer in m_owners, and OnBusMessage ignores those.
    ScopedError error(m_dbus);
    RemoveMatch(OwnerRule(name), error.error);
}

// A unique name is returned as it is. An unwatched name or one without an owner gives an empty
// string, which Deliver takes as a reason to drop the signal.
std::string Connection::OwnerOf(const std::string& name)
{
    if (!name.empty() && name.front() == ':')
    {
        return name;
    }
    const std::lock_guard<std::mutex> lock(m_ownersMutex);
    auto it = m_owners.find(name);
    return it != m_owners.end() ? it->second.first : std::string();
}

namespace
{

// The rule does not name the interface; Deliver compares that on arrival. Attaching and detaching
// have to give the same three values to get the same rule.
std::string SignalRule(const std::string& sender, const std::string& member, const std::string& path)
{
    return "type='signal',sender='" + sender + "',member='" + member + "',path='" + path + "'";
}

}  // namespace

// On true the connection owns the functor and deletes it with the subscription; on false it stays
// the caller's. The owner is watched before the signal rule is added, so the sender can be checked
// when signals start to come in. Each later failure undoes the earlier steps.
bool Connection::AttachSignal(SignalFunctorBase* functor)
{
    if (m_raw.load() == nullptr || functor == nullptr)
    {
        return false;
    }
    const Interface& interface = functor->GetInterface();
    const std::string& service = interface.GetService();
    if (!names::IsValidBusName(service) || !names::IsValidObjectPath(interface.GetPath()) ||
        !names::IsValidMemberName(functor->GetMember()) || !names::IsValidInterfaceName(interface.GetInterface()))
    {
        // Without a sender to check, anyone on the bus could fake the signal.
        QV_LOG(qvapplog::LogLevel::Error, L"DBus: unable to attach to signal %1%.%2% [match] - %3%",
               W(interface.GetInterface()), W(functor->GetMember()), W("invalid sender, path or member"));
        return false;
    }
    if (!WatchOwner(service))
    {
        QV_LOG(qvapplog::LogLevel::Error, L"DBus: unable to attach to signal %1%.%2% [match] - %3%",
               W(interface.GetInterface()), W(functor->GetMember()), W(FormatError(true)));
        return false;
    }
    ScopedError error(m_dbus);
    AddMatch(SignalRule(service, functor->GetMember(), interface.GetPath()), error.error);
    if (error.IsSet())
    {
        RecordError(error.error);
        // Takes back the count from WatchOwner, which would otherwise keep the owner rule in place
        // with no subscriber.
        UnwatchOwner(service);
        QV_LOG(qvapplog::LogLevel::Error, L"DBus: unable to attach to signal %1%.%2% [match] - %3%",
               W(interface.GetInterface()), W(functor->GetMember()), W(FormatError(true)));
        return false;
    }
    try
    {
        // Starts as not owned. If the list cannot grow, the entry is destroyed on the way out and
        // must not delete a functor that still belongs to the caller; ownership is set once the
        // entry is in the list.
        auto entry = std::make_shared<Subscription>(functor, false);
        const std::lock_guard<std::mutex> lock(m_filtersMutex);
        m_subscriptions.push_back(entry);
        entry->owned = true;
        return true;
    }
    catch (const std::bad_alloc&)
    {
        // A separate record keeps a failure of this cleanup out of the stored error.
        ScopedError ignored(m_dbus);
        RemoveMatch(SignalRule(service, functor->GetMember(), interface.GetPath()), ignored.error);
        UnwatchOwner(service);
        QV_LOG(qvapplog::LogLevel::Error, L"DBus: unable to attach to signal %1%.%2% [filter] - %3%",
               W(interface.GetInterface()), W(functor->GetMember()), W("out of memory"));
        return false;
    }
}

// Member and path have to be those used for attaching, because they form the rule to remove; the
// functor pointer picks the subscription. If the rule cannot be removed, the subscription stays
// active and false is returned.
bool Connection::DetachSignal(const std::string& member, const std::string& path, const std::string& interface,
                              SignalFunctorBase* functor)
{
    if (m_raw.load() == nullptr)
    {
        return false;
    }
    std::shared_ptr<Subscription> entry;
    {
        const std::lock_guard<std::mutex> lock(m_filtersMutex);
        auto it = std::find_if(m_subscriptions.begin(), m_subscriptions.end(),
                               [functor](const std::shared_ptr<Subscription>& s) { return s->functor == functor; });
        if (it != m_subscriptions.end())
        {
            entry = *it;
        }
    }
    // The pointer is followed only after it was found in the list; the entry held here keeps the
    // functor alive from then on.
    const std::string service = entry != nullptr ? functor->GetInterface().GetService() : std::string();
    ScopedError error(m_dbus);
    if (entry == nullptr || !names::IsValidMemberName(member) || !names::IsValidObjectPath(path))
    {
        m_dbus.dbus_set_error(&error.error, kInvalidArgs, "%s", "no such subscription");
    }
    else
    {
        // Waits for the bus, so m_filtersMutex is not held: the dispatcher takes it to deliver
        // signals and might otherwise never reach the reply.
        RemoveMatch(SignalRule(service, member, path), error.error);
    }
    if (error.IsSet())
    {
        RecordError(error.error);
        QV_LOG(qvapplog::LogLevel::Error, L"DBus: unable to detach from signal %1%.%2% [match] - %3%", W(interface),
               W(member), W(FormatError(true)));
        return false;
    }
    {
        std::unique_lock<std::mutex> lock(m_filtersMutex);
        // Searched again because the list may have changed while the lock was released.
        auto it = std::find(m_subscriptions.begin(), m_subscriptions.end(), entry);
        if (it == m_subscriptions.end())
        {
            return false;  // another thread detached it meanwhile
        }
        m_subscriptions.erase(it);
        AwaitDeliveries(lock, *entry);
    }
    UnwatchOwner(service);
    // The functor goes with the last holder: here, or at the end of the
    // delivery this detach was called from.
    return true;
}

void Connection::DetachAllSignals()
{
    std::vector<std::shared_ptr<Subscription>> detached;
    {
        std::unique_lock<std::mutex> lock(m_filtersMutex);
        // Emptied first, so messages that arrive from now on find no subscribers. A dispatch that
        // has already copied the list skips the entries marked as detached.
        detached.swap(m_subscriptions);
        for (const auto& entry : detached)
        {
            AwaitDeliveries(lock, *entry);
        }
    }
    // Their match rules stay until the link closes, heard by nobody; the
    // functors go here, outside the lock, or with the delivery this was
    // called from.
}

// Call with the lock on m_filtersMutex held; the wait releases it while sleeping. Once the mark is
// set, DeliverTo starts no new delivery, so the count can only fall.
void Connection::AwaitDeliveries(std::unique_lock<std::mutex>& lock, Subscription& subscription)
{
    subscription.detached = true;
    // Deliveries on this thread's own stack cannot end before this returns. A handler detaching
    // itself has a count of 1 and 1 of its own, so it goes on at once; with another thread inside
    // as well, it waits for 2 to fall to 1.
    const auto own = std::count(t_delivering.begin(), t_delivering.end(), &subscription);
    m_deliveryEnded.wait(lock, [&] { return subscription.deliveries <= own; });
}

// The detached check and the count go under one lock, so a detach either prevents the delivery or
// waits for it. The handler itself runs without the lock and may attach or detach.
libdbus::DBusHandlerResult Connection::DeliverTo(const std::shared_ptr<Subscription>& subscription,
                                                 libdbus::DBusMessage* message)
{
    {
        const std::lock_guard<std::mutex> lock(m_filtersMutex);
        if (subscription->detached)
        {
            return libdbus::DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
        }
        ++subscription->deliveries;
    }
    t_delivering.push_back(subscription.get());
    // A destructor does the cleanup so that the count also falls when the handler throws;
    // otherwise a later detach would wait for ever.
    struct Ending
    {
        Connection& connection;
        Subscription& subscription;
        ~Ending()
        {
            // Nested deliveries end in reverse order, so the last element is the one this call
            // pushed.
            t_delivering.pop_back();
            {
                const std::lock_guard<std::mutex> lock(connection.m_filtersMutex);
                --subscription.deliveries;
            }
            connection.m_deliveryEnded.notify_all();
        }
    } ending{*this, *subscription};
    return Deliver(*subscription->functor, message);
}

libdbus::DBusHandlerResult Connection::ObjectPathFunction(libdbus::DBusConnection*, libdbus::DBusMessage* message,
                                                          void* data)
{
    // Declared first and so destroyed last: the handler reference below is dropped while the gate
    // is still open.
    const GateOpen open;
    auto* const self = static_cast<Connection*>(data);
    std::shared_ptr<Subscription> handler;
    {
        const std::lock_guard<std::mutex> lock(self->m_filtersMutex);
        // One function serves all registered paths, so the handler is looked up by the path in the
        // message. A path that was just unregistered finds none and the message is left to
        // libdbus.
        auto it = self->m_objectPaths.find(Text(self->m_dbus.dbus_message_get_path(message)));
        if (it != self->m_objectPaths.end())
        {
            handler = it->second;
        }
    }
    return handler ? self->DeliverTo(handler, message) : libdbus::DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
}

libdbus::DBusHandlerResult Connection::Deliver(SignalFunctorBase& functor, libdbus::DBusMessage* message)
{
    const Interface& interface = functor.GetInterface();
    // Tested before the sender, so the warning below appears only for signals this functor listens
    // to.
    if (m_dbus.dbus_message_is_signal(message, interface.GetInterface().c_str(), functor.GetMember().c_str()) == 0)
    {
        return libdbus::DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    }
    // The bus routes by our match rule, but a peer may also send a signal
    // straight to us (a unicast signal passes every match): only the name's
    // owner is believed.
    const std::string sender = Text(m_dbus.dbus_message_get_sender(message));
    const std::string owner = OwnerOf(interface.GetService());
    // An unknown owner is empty and so rejects everything. Senders are unique names: if the
    // service belongs to ":1.7", a signal from ":1.9" is dropped.
    if (sender.empty() || sender != owner)
    {
        QV_LOG(qvapplog::LogLevel::Warning, L"DBus: dropped signal %1% from %2%: %3% is owned by %4%",
               W(functor.GetMember()), W(sender), W(interface.GetService()), W(owner));
        return libdbus::DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    }
    // The path has not been compared yet; HandleMessage does that before it reads the arguments.
    return functor.HandleMessage(message);
}

libdbus::DBusHandlerResult Connection::BusFilterFunction(libdbus::DBusConnection*, libdbus::DBusMessage* message,
                                                         void* data)
{
    const GateOpen open;
    return static_cast<Connection*>(data)->OnBusMessage(message);
}

// Sees incoming messages ahead of the subscribers, which are served from here as well. Link loss
// and owner changes are handled first, so a subscriber finds them already applied.
libdbus::DBusHandlerResult Connection::OnBusMessage(libdbus::DBusMessage* message)
{
    if (m_dbus.dbus_message_is_signal(message, kLocalInterface, "Disconnected") != 0)
    {
        // Only the dispatching thread gets here; the line comes before the
        // flag so whoever sees the flag also finds the line. Our own close
        // (the raw pointer is gone first) ends the link too: that is no loss.
        if (!m_lost.load())
        {
            if (m_raw.load() != nullptr)
            {
                QV_LOG(qvapplog::LogLevel::Error, L"DBus: connection to bus %1% lost", W(m_address));
            }
            {
                // Blocking calls waiting for the dispatcher find out now.
                const std::lock_guard<std::mutex> lock(m_syncMutex);
                // Set under the mutex so that a waiter in Exchange cannot test the flag, miss this
                // change and then sleep through the notification.
                m_lost.store(true);
            }
            m_syncEnded.notify_all();
        }
        if (m_raw.load() != nullptr)
        {
            EndCallsOfALostLink();  // our own close ends them itself
        }
        return libdbus::DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    }
    // The sender is compared because a peer could send a signal of the same name directly and make
    // itself the owner of a watched service.
    if (m_dbus.dbus_message_is_signal(message, kBusInterface, "NameOwnerChanged") != 0 &&
        Text(m_dbus.dbus_message_get_sender(message)) == kBusService)
    {
        libdbus::DBusMessageIter iterator;
        VariantList arguments;
        if (m_dbus.dbus_message_iter_init(message, &iterator) != 0)
        {
            do
            {
                arguments.push_back(MessageGetArgument(&iterator));
            } while (m_dbus.dbus_message_iter_next(&iterator) != 0);
        }
        // The arguments are the name, its old owner and its new one; the old one is not needed.
        // When a service leaves, the new owner is empty and its signals are dropped until another
        // takes the name.
        if (arguments.size() == 3 && arguments[0].GetKindIndex() == TypeString &&
            arguments[2].GetKindIndex() == TypeString)
        {
            const std::lock_guard<std::mutex> lock(m_ownersMutex);
            auto it = m_owners.find(VariantCast<std::string>(arguments[0]));
            if (it != m_owners.end())
            {
                it->second.first = VariantCast<std::string>(arguments[2]);
            }
        }
    }
    if (m_dbus.dbus_message_get_type(message) != libdbus::DBUS_MESSAGE_TYPE_SIGNAL)
    {
        return libdbus::DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    }
    // The subscribers in the order they came, until one handles the
    // signal; those detached meanwhile are skipped.
    std::vector<std::shared_ptr<Subscription>> subscriptions;
    {
        // The list is copied because handlers run without the lock and may change it. The shared
        // pointers keep a subscription alive even if it is detached during the loop.
        const std::lock_guard<std::mutex> lock(m_filtersMutex);
        subscriptions = m_subscriptions;
    }
    for (const auto& subscription : subscriptions)
    {
        if (DeliverTo(subscription, message) == libdbus::DBUS_HANDLER_RESULT_HANDLED)
        {
            return libdbus::DBUS_HANDLER_RESULT_HANDLED;
        }
    }
    return libdbus::DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
}

// The handler stays the caller's and has to live until UnregisterObjectPath has returned. One path
// takes one handler; a second registration fails and leaves the first in place.
bool Connection::RegisterObjectPath(SignalFunctorBase* handler)
{
    if (m_raw.load() == nullptr || handler == nullptr)
    {
        return false;
    }
    const std::string& path = handler->GetInterface().GetPath();
    // Shared by all registrations; the connection goes along as user data and leads
    // ObjectPathFunction to the handler.
    static const libdbus::DBusObjectPathVTable table{
        nullptr, &Connection::ObjectPathFunction, nullptr, nullptr, nullptr, nullptr};
    bool registered = false;
    if (names::IsValidObjectPath(path))
    {
        const auto entry = std::make_shared<Subscription>(handler, false);
        {
            const std::lock_guard<std::mutex> lock(m_filtersMutex);
            // Entered before libdbus knows the path, so a message arriving right after the
            // registration finds its handler. The lock is released before the gate is taken.
            registered = m_objectPaths.emplace(path, entry).second;
        }
        // libdbus refuses a path registered twice, so the entry is only ours
        // to drop when it was new.
        bool refused = false;
        if (registered)
        {
            const Link link(*this);
            refused = link.Raw() == nullptr ||
                      m_dbus.dbus_connection_register_object_path(link.Raw(), path.c_str(), &table, this) == 0;
        }
        if (refused)
        {
            // libdbus may have refused after the entry was visible, so this undoes it the way an
            // unregistration does and waits for deliveries before the handler goes back to the
            // caller.
            std::unique_lock<std::mutex> lock(m_filtersMutex);
            m_objectPaths.erase(path);
            AwaitDeliveries(lock, *entry);
            registered = false;
        }
    }
    if (!registered)
    {
        QV_LOG(qvapplog::LogLevel::Error, L"DBus: unable to register object path %1% - %2%", W(path),
               W(FormatError(true)));
    }
    return registered;
}

bool Connection::UnregisterObjectPath(const std::string& path)
{
    if (m_raw.load() == nullptr)
    {
        return false;
    }
    bool unregistered = false;
    if (names::IsValidObjectPath(path))
    {
        // The gate is released at the end of this block. Holding it during the wait below could
        // block for ever, because a running handler may need it for a call of its own.
        const Link link(*this);
        unregistered =
            link.Raw() != nullptr && m_dbus.dbus_connection_unregister_object_path(link.Raw(), path.c_str()) != 0;
    }
    if (!unregistered)
    {
        QV_LOG(qvapplog::LogLevel::Error, L"DBus: unable to unregister Object Path: %1% - %2%", W(path),
               W(FormatError(true)));
        return false;
    }
    // The entry goes only after libdbus has let go of the path; if libdbus refuses, the handler
    // stays registered.
    std::unique_lock<std::mutex> lock(m_filtersMutex);
    auto it = m_objectPaths.find(path);
    if (it != m_objectPaths.end())
    {
        // Keeps the subscription alive after it leaves the map, since the wait still reads its
        // count.
        const std::shared_ptr<Subscription> entry = it->second;
        m_objectPaths.erase(it);
        // The caller may free the handler once this returns.
        AwaitDeliveries(lock, *entry);
    }
    return true;
}

// Checks interface, member and path itself, so it does not rely on the caller having done so. It
// works on the process-wide table, as a functor has no connection to take one from here.
libdbus::DBusHandlerResult SignalFunctorBase::HandleMessage(libdbus::DBusMessage* message)
{
    const DBusVTable& dbus = DBusVTable::Instance();
    if (dbus.dbus_message_is_signal(message, m_interface.GetInterface().c_str(), m_member.c_str()) == 0)
    {
        return libdbus::DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    }
    // Different objects of one service can send the same signal; only the exact path subscribed to
    // is accepted.
    if (m_interface.GetPath() != Text(dbus.dbus_message_get_path(message)))
    {
        return libdbus::DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    }
    // The result decides whether later subscribers still get the signal: OnBusMessage stops at the
    // first one that reports it as handled.
    return OnSignal(Connection::MessageGetArguments(message));
}

}  // namespace qvdbus
