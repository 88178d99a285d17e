#pragma once

// A private connection to a D-Bus bus over the run-time loaded libdbus-1.
//
// Thread safety: libdbus runs in thread-safe mode, so any thread may use
// the connection; the error texts, the subscriptions, the name owners and
// the deadlines of asynchronous calls each have their own mutex. Signals and
// asynchronous answers are delivered by whoever dispatches the connection
// (the I/O handler's watch thread); a connection nobody dispatches still
// serves blocking calls.
//
// Each call into libdbus holds a reference to the raw connection and the
// connection's gate (m_gate) for as long as it runs. libdbus ends a lost
// link (queues the time-out answers of its pending calls, then the
// Disconnected message) inside whichever call first looks at the dispatch
// status, and lets go of its own lock in between: two threads doing that at
// once queue the Disconnected message twice, the second time as a null link,
// and crash. The gate lets one call at a time in, in the order they came (a
// thread calling in a loop must not keep the dispatcher out, or a lost link
// would go unnoticed). Dispatching holds it too,
// but our filters and notifies let go of it while they run, so no lock of
// ours is held while a handler or an answer callback runs. A blocking call
// waits outside the gate for the dispatcher to complete it; only where no
// other thread dispatches (none does, or the caller is the dispatcher) does
// it block inside libdbus, holding the gate until it is answered.
//
// Subscriptions and object-path handlers are ours, not libdbus's: one filter
// of the connection hands each signal to them, so detaching never frees
// what a delivery holds. DetachSignal and UnregisterObjectPath return only
// once no other thread delivers to that subscriber any more; called from
// inside its own handler they return at once, and the subscriber goes when
// that delivery ends. So a caller must not hold, while detaching, a lock
// that a handler of that same subscriber takes.
//
// Asynchronous calls time out here, not in libdbus (which would need timer
// callbacks from a main loop): the dispatcher calls ExpireAsyncCalls.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "foundation/qvdbus/DBusVTable.h"
#include "foundation/qvdbus/IAsyncCallbackPolicy.h"
#include "foundation/qvdbus/IConnection.h"
#include "foundation/qvdbus/SignalFunctor.h"
#include "foundation/qvdbus/Variant.h"

namespace qvdbus
{

inline constexpr const char* kSystemBusAddress = "unix:path=/var/run/dbus/system_bus_socket";
inline constexpr const char* kBusService = "org.freedesktop.DBus";
inline constexpr const char* kBusPath = "/org/freedesktop/DBus";
inline constexpr const char* kBusInterface = "org.freedesktop.DBus";

// A mutex that lets its waiters in in the order they came.
class FifoGate
{
public:
    void lock();
    void unlock();

private:
    std::mutex m_mutex;
    std::condition_variable m_turn;
    std::uint64_t m_next = 0;
    std::uint64_t m_serving = 0;
};

class Connection : public IConnection, public std::enable_shared_from_this<Connection>
{
public:
    // Empty when the libdbus-1 table is not valid.
    static std::shared_ptr<Connection> Create(std::unique_ptr<IAsyncCallbackPolicy> policy = nullptr);
    static std::shared_ptr<Connection> Create(const DBusVTable& table,
                                              std::unique_ptr<IAsyncCallbackPolicy> policy = nullptr);
    ~Connection() override;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    bool ConnectSystemBus() override;
    bool ConnectSessionBus() override;
    bool Open(const std::string& address) override;
    bool IsConnected() override;
    std::string FormatError(bool reset) override;
    void FreeError() override;
    std::vector<std::string> ListNames() override;
    std::vector<std::string> ListActivatableNames() override;
    const std::string& GetAddress() override { return m_address; }
    const std::string& GetUniqueName() override { return m_uniqueName; }
    Variant Call(const std::string& service, const std::string& path, const std::string& interface,
                 const std::string& method, const VariantList& arguments, int timeoutMs) override;
    void CallAsync(const std::string& service, const std::string& path, const std::string& interface,
                   const std::string& method, AnswerCallback&& callback, const VariantList& arguments,
                   int timeoutMs) override;
    void SendMessage(libdbus::DBusMessage* message, const VariantList& arguments) override;
    bool StartServiceByName(const std::string& name) override;
    bool RequestName(const std::string& name) override;
    bool AttachSignal(SignalFunctorBase* functor) override;
    bool DetachSignal(const std::string& member, const std::string& path, const std::string& interface,
                      SignalFunctorBase* functor) override;
    bool RegisterObjectPath(SignalFunctorBase* handler) override;
    bool UnregisterObjectPath(const std::string& path) override;

    // For the dispatcher (the I/O handler), through the gate as every call:
    // the watch callbacks, the dispatch status (one message dispatched when
    // there is one; the status found before), and a watch whose descriptor
    // is ready, handled only while `stillWatched` (called with the gate
    // held) says libdbus has not removed it. False / complete when not open.
    bool SetWatchFunctions(libdbus::DBusAddWatchFunction add, libdbus::DBusRemoveWatchFunction remove,
                           libdbus::DBusWatchToggledFunction toggled, void* data);
    libdbus::DBusDispatchStatus Dispatch();
    void HandleWatch(libdbus::DBusWatch* watch, unsigned int flags, const std::function<bool()>& stillWatched);

    // Detaches every signal subscriber, waiting for deliveries on other
    // threads as DetachSignal does. For the owner that lets go: each
    // subscriber's functor holds the connection through its interface, so
    // while one is attached the connection never goes.
    void DetachAllSignals();

    // False once the bus hung up (the connection stays open but dead).
    bool IsLost() const { return m_lost.load(); }

    // Completes every asynchronous call whose time-out passed with an error
    // answer; returns the next deadline, if any.
    std::optional<std::chrono::steady_clock::time_point> ExpireAsyncCalls(std::chrono::steady_clock::time_point now);

    // Called (without locks held) after an asynchronous call was made, so
    // the dispatcher can wait for the new deadline; empty: nothing.
    void SetDeadlineWakeup(std::function<void()> wakeup);

    // The unique name that owns `name` as far as this connection knows
    // (names it watches for signal subscriptions); empty when none.
    std::string OwnerOf(const std::string& name);

    // One message argument into a value (variants flattened). A byte array
    // is held as its bytes in a narrow string with type index 14 (array).
    // A value of more than 100,000 elements in all is read as the empty
    // value.
    static Variant MessageGetArgument(libdbus::DBusMessageIter* iterator);
    // Every argument of a message; empty when they hold more than 100,000
    // elements together.
    static VariantList MessageGetArguments(libdbus::DBusMessage* message);
    // One value into a message; false (nothing more may be appended) on a
    // value that cannot be written.
    static bool MessageAppendArgument(libdbus::DBusMessageIter* iterator, const Variant& value);
    static bool MessageAppendArguments(libdbus::DBusMessage* message, const VariantList& arguments);
    // The complete D-Bus signature `value` is written with; empty when it
    // cannot be written (an empty array inside a variant, mixed elements).
    static std::string SignatureOf(const Variant& value);

private:
    struct AsyncCall;
    struct SyncCall;
    struct Subscription;
    class Link;

    Connection(const DBusVTable& table, std::unique_ptr<IAsyncCallbackPolicy> policy);

    void RecordError(const libdbus::DBusError& error);
    // A method call carrying `arguments`, owned by the caller; throws
    // MethodCallError (logged, `appendFailure` when the arguments cannot be
    // written) when none can be made.
    libdbus::DBusMessage* NewMethodCall(const std::string& service, const std::string& path,
                                        const std::string& interface, const std::string& method,
                                        const VariantList& arguments, const wchar_t* appendFailure);
    Variant SendWithReplyAndBlock(libdbus::DBusMessage* message, int timeoutMs, const std::string& member,
                                  const std::string& path);
    // Sends `message` (still the caller's) and waits for its answer: the
    // reply, owned by the caller, or null with `error` set (an error answer,
    // the time-out, a lost link).
    libdbus::DBusMessage* Exchange(libdbus::DBusMessage* message, int timeoutMs, libdbus::DBusError& error);
    // Whether another thread dispatches the link. Called with m_syncMutex.
    bool DispatchedElsewhere() const;
    std::vector<std::string> ListNamesOf(const char* method);
    // The bus daemon's match rules (blocking calls); `error` says why not.
    void AddMatch(const std::string& rule, libdbus::DBusError& error);
    void RemoveMatch(const std::string& rule, libdbus::DBusError& error);
    bool WatchOwner(const std::string& name);
    void UnwatchOwner(const std::string& name);
    static std::string OwnerRule(const std::string& name);
    libdbus::DBusHandlerResult Deliver(SignalFunctorBase& functor, libdbus::DBusMessage* message);
    // Deliver, unless the subscription was detached; counted while it runs.
    libdbus::DBusHandlerResult DeliverTo(const std::shared_ptr<Subscription>& subscription,
                                         libdbus::DBusMessage* message);
    // Marks a subscription removed from the lists and waits until no other
    // thread delivers to it; `lock` holds m_filtersMutex.
    void AwaitDeliveries(std::unique_lock<std::mutex>& lock, Subscription& subscription);
    libdbus::DBusHandlerResult OnBusMessage(libdbus::DBusMessage* message);
    // Answers every asynchronous call still listed once the link is lost.
    void EndCallsOfALostLink();
    // Empties the deadline list and returns the calls in it still alive.
    // Called with m_callsMutex held.
    std::vector<std::shared_ptr<AsyncCall>> TakeListedCalls();

    static libdbus::DBusHandlerResult BusFilterFunction(libdbus::DBusConnection*, libdbus::DBusMessage* message,
                                                        void* data);
    static libdbus::DBusHandlerResult ObjectPathFunction(libdbus::DBusConnection*, libdbus::DBusMessage* message,
                                                         void* data);
    static void OnPendingComplete(libdbus::DBusPendingCall* pending, void* data);
    static void FreeAsyncHolder(void* data);
    static void OnSyncComplete(libdbus::DBusPendingCall* pending, void* data);
    static void FreeSyncHolder(void* data);

    const DBusVTable& m_dbus;
    // Held by every call into libdbus on the connection (see the top).
    FifoGate m_gate;
    // Set once by Open and taken back by the destructor, both under m_gate;
    // used only through a Link, which holds a reference of its own.
    std::atomic<libdbus::DBusConnection*> m_raw{nullptr};
    std::atomic<bool> m_lost{false};
    std::string m_uniqueName;
    std::string m_address;
    std::unique_ptr<IAsyncCallbackPolicy> m_policy;

    // The connection's error record: the last failure's name and text.
    std::mutex m_errorMutex;
    bool m_errorSet = false;
    std::string m_errorName;
    std::string m_errorMessage;

    // Signal subscribers in the order they were attached, and object-path
    // handlers; a delivery holds its subscription, so it outlives a detach.
    std::mutex m_filtersMutex;
    std::condition_variable m_deliveryEnded;
    std::vector<std::shared_ptr<Subscription>> m_subscriptions;
    std::map<std::string, std::shared_ptr<Subscription>> m_objectPaths;

    std::mutex m_ownersMutex;
    // Watched well-known name -> (owner, subscriptions using it).
    std::map<std::string, std::pair<std::string, int>> m_owners;

    // The thread that dispatches the link (the one that set the watch
    // functions; none when no one has), and the blocking calls waiting for
    // it to complete them.
    std::mutex m_syncMutex;
    std::condition_variable m_syncEnded;
    std::thread::id m_dispatcher;

    std::mutex m_callsMutex;
    std::multimap<std::chrono::steady_clock::time_point, std::weak_ptr<AsyncCall>> m_deadlines;
    std::vector<std::weak_ptr<AsyncCall>> m_timedOut;
    std::function<void()> m_wakeup;
};

}  // namespace qvdbus
