/*
 * Pins down how slots, connections and emissions behave together, then how weak functions and
 * observable properties build on the same ideas. Slots append to a vector or raise a counter, and
 * the tests compare the record after emitting. A connection is kept in a variable throughout,
 * because the signal does not keep a slot alive: once the last handle is gone, the slot is gone
 * too. Several tests change or destroy the signal from inside a running slot, so what an emission
 * may still touch is part of what is checked.
 */
#include "foundation/qvstd/Signal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/qvobservables/ObservablePropertyAtomic.h"
#include "foundation/qvstd/WeakFn.h"

namespace
{

using qvstd::DirectSignal;
using qvstd::SignalConnection;

TEST(SignalTest, EmittingWithoutSlotsCallsNothing)
{
    DirectSignal<void(int)> signal;
    EXPECT_TRUE(signal.IsEmpty());
    signal.Emit(1);
    // A default-constructed connection refers to no slot, so a targeted emission has nothing to
    // call either.
    signal.EmitTo(SignalConnection(), 1);
    EXPECT_TRUE(signal.IsEmpty());
}

TEST(SignalTest, PassesArgumentsToEverySlotInConnectionOrder)
{
    DirectSignal<void(int, const std::string&)> signal;
    std::vector<std::string> calls;
    // The returned connections have to be stored. A discarded one would be destroyed at the end of
    // the statement and take the slot with it.
    auto a = signal.Connect([&](int n, const std::string& s) { calls.push_back("a" + std::to_string(n) + s); });
    auto b = signal.Connect([&](int n, const std::string& s) { calls.push_back("b" + std::to_string(n) + s); });
    signal.Emit(1, "x");
    signal(2, "y");
    EXPECT_EQ(calls, (std::vector<std::string>{"a1x", "b1x", "a2y", "b2y"}));
}

TEST(SignalTest, SlotsMayChangeReferenceArguments)
{
    // The signature is given as a std::function type here, where the other tests use a plain
    // function type.
    DirectSignal<std::function<void(int&)>> signal;
    auto a = signal.Connect([](int& n) { n += 1; });
    auto b = signal.Connect([](int& n) { n *= 10; });
    int value = 1;
    signal.Emit(value);
    // Both slots work on the same variable in connection order: (1 + 1) * 10 = 20. The reverse
    // order would give 11, and a copied argument would leave 1.
    EXPECT_EQ(value, 20);
}

// The signal holds slots only weakly: the connection alone keeps a slot,
// and with it everything its function captured, alive.
TEST(SignalTest, SlotLivesExactlyAsLongAsItsConnection)
{
    DirectSignal<void()> signal;
    // The slot's function captures this token, so the weak pointer expires exactly when that
    // function is destroyed.
    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> watch = token;
    int calls = 0;
    // Held through a unique_ptr so that the test can destroy this one handle at a chosen moment.
    auto connection = std::make_unique<SignalConnection>(signal.Connect([token, &calls] { ++calls; }));
    token.reset();
    ASSERT_FALSE(watch.expired()) << "the connection keeps the slot's function";

    // Copied before the original is destroyed, so at no point is the slot without a handle.
    SignalConnection copy = *connection;
    connection.reset();
    signal.Emit();
    EXPECT_EQ(calls, 1) << "a remaining copy keeps the slot connected";
    EXPECT_TRUE(copy.IsConnected());

    // Assigning an empty connection drops the last handle without calling Disconnect.
    copy = SignalConnection();
    EXPECT_TRUE(watch.expired()) << "the signal must not keep the slot alive";
    signal.Emit();
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(signal.IsEmpty());
}

TEST(SignalTest, DisconnectByHandleEndsEveryCopy)
{
    DirectSignal<void()> signal;
    int calls = 0;
    SignalConnection connection = signal.Connect([&] { ++calls; });
    const SignalConnection copy = connection;
    EXPECT_TRUE(connection.IsConnected());

    connection.Disconnect();
    EXPECT_FALSE(connection.IsConnected());
    EXPECT_FALSE(copy.IsConnected()) << "disconnecting one handle disconnects the slot";
    signal.Emit();
    EXPECT_EQ(calls, 0);
    EXPECT_TRUE(signal.IsEmpty());
    connection.Disconnect();  // twice is harmless
}

TEST(SignalTest, ReleaseDropsOnlyThisHandle)
{
    DirectSignal<void()> signal;
    int calls = 0;
    SignalConnection connection = signal.Connect([&] { ++calls; });
    SignalConnection copy = connection;
    // Disconnect would end the slot for both handles. Release gives up this one alone, and the
    // slot goes on until the copy is released as well.
    connection.Release();
    EXPECT_FALSE(connection.IsConnected());
    EXPECT_TRUE(copy.IsConnected());
    signal.Emit();
    EXPECT_EQ(calls, 1);
    copy.Release();
    signal.Emit();
    EXPECT_EQ(calls, 1);
}

TEST(SignalTest, MovedConnectionKeepsTheSlot)
{
    DirectSignal<void()> signal;
    int calls = 0;
    SignalConnection first = signal.Connect([&] { ++calls; });
    // Covers move construction here and move assignment further down. The slot must stay connected
    // through both, so each of the two emissions adds one call.
    SignalConnection second(std::move(first));
    EXPECT_FALSE(first.IsConnected());  // NOLINT(bugprone-use-after-move)
    signal.Emit();
    SignalConnection third;
    third = std::move(second);
    signal.Emit();
    EXPECT_EQ(calls, 2);
    EXPECT_TRUE(third.IsConnected());
}

TEST(SignalTest, PriorityOrderTable)
{
    struct Case
    {
        const char* name;
        std::vector<std::uint16_t> priorities;  // connection order; slot i records i
        std::vector<int> expectedCallOrder;
    };
    // Lower numbers run first, 0 runs after all others, and ties keep connection order. For {2, 1,
    // 2, 1}, slots 1 and 3 come first, then 0 and 2. For {0, 5, 0, 1}, slot 3 leads with 1, slot 1
    // follows with 5, and the zeros 0 and 2 come last.
    const Case cases[] = {
        {"all zero keeps connection order", {0, 0, 0}, {0, 1, 2}},
        {"ascending", {1, 2, 3}, {0, 1, 2}},
        {"descending", {3, 2, 1}, {2, 1, 0}},
        {"equal priorities keep connection order", {2, 1, 2, 1}, {1, 3, 0, 2}},
        {"zero after every non-zero", {0, 5, 0, 1}, {3, 1, 0, 2}},
        {"extremes", {65535, 1, 0}, {1, 0, 2}},
    };
    for (const auto& c : cases)
    {
        DirectSignal<void()> signal;
        std::vector<int> order;
        // Keeps the slots alive until the emission below.
        std::vector<SignalConnection> connections;
        for (std::size_t i = 0; i < c.priorities.size(); ++i)
        {
            connections.push_back(
                signal.Connect([&order, i] { order.push_back(static_cast<int>(i)); }, c.priorities[i]));
        }
        signal.Emit();
        EXPECT_EQ(order, c.expectedCallOrder) << c.name;
    }
}

TEST(SignalTest, PriorityOrderSurvivesPurges)
{
    DirectSignal<void()> signal;
    std::vector<int> order;
    // Each lasting slot records its own priority, so the expected result is simply ascending. A 99
    // would show that the disconnected slot was still called.
    auto a = signal.Connect([&] { order.push_back(3); }, 3);
    auto dropped = signal.Connect([&] { order.push_back(99); }, 2);
    auto b = signal.Connect([&] { order.push_back(1); }, 1);
    dropped.Disconnect();
    auto c = signal.Connect([&] { order.push_back(2); }, 2);  // purges, then inserts
    signal.Emit();
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(SignalTest, SlotDisconnectingItselfFinishesItsCall)
{
    DirectSignal<void()> signal;
    std::vector<std::string> calls;
    // The slot's function holds this pointer and the connection inside it holds the slot, which
    // makes a cycle. The Disconnect inside the slot breaks it.
    auto self = std::make_shared<SignalConnection>();
    const std::string captured = "self";
    *self = signal.Connect([&calls, self, captured] {
        self->Disconnect();         // drops the last handle: only the emission keeps the slot now
        calls.push_back(captured);  // the captures must still be alive
    });
    auto other = signal.Connect([&] { calls.push_back("other"); });
    std::weak_ptr<SignalConnection> watchSelf = self;
    // From here on only the slot's own capture keeps the connection object alive, so its expiry
    // proves that the slot was destroyed.
    self.reset();

    signal.Emit();
    EXPECT_EQ(calls, (std::vector<std::string>{"self", "other"}));
    EXPECT_TRUE(watchSelf.expired()) << "the slot died once its call returned";
    signal.Emit();
    EXPECT_EQ(calls, (std::vector<std::string>{"self", "other", "other"}));
}

TEST(SignalTest, SlotReleasingItsOnlyConnectionFinishesItsCall)
{
    DirectSignal<void()> signal;
    auto holder = std::make_unique<SignalConnection>();
    std::vector<std::string> calls;
    const std::string captured(100, 'x');  // heap-allocated: ASan sees a use after free
    *holder = signal.Connect([&calls, &holder, captured] {
        // Destroys the only handle while the slot is running. The string used on the next line is
        // a capture of that slot, so the emission has to keep the slot alive until the call
        // returns.
        holder.reset();
        calls.push_back(captured);
    });
    signal.Emit();
    // The slot is gone after the first emission, so this one must not add a second entry.
    signal.Emit();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], captured);
}

// An emission works on the snapshot taken when it started.
TEST(SignalTest, EmissionUsesSnapshot)
{
    DirectSignal<void()> signal;
    std::vector<std::string> calls;
    SignalConnection late;
    SignalConnection victim;
    auto first = signal.Connect([&] {
        calls.push_back("first");
        // Connects only once. Without the check, each emission would replace the late slot with a
        // new one and it would never be reached.
        if (!late.IsConnected())
        {
            late = signal.Connect([&] { calls.push_back("late"); });
        }
        victim.Disconnect();
    });
    // Connected after the first slot, so that the first has already disconnected it when its turn
    // would come.
    victim = signal.Connect([&] { calls.push_back("victim"); });
    auto last = signal.Connect([&] { calls.push_back("last"); });

    signal.Emit();
    EXPECT_EQ(calls, (std::vector<std::string>{"first", "last"}))
        << "connected during the emission: not called; disconnected before reached: not called";
    calls.clear();
    // The second emission takes a new snapshot: the late slot is in it now, at the end, and the
    // victim is not.
    signal.Emit();
    EXPECT_EQ(calls, (std::vector<std::string>{"first", "last", "late"}));
}

TEST(SignalTest, SlotMayEmitAgainAndDisconnectAll)
{
    DirectSignal<void(int)> signal;
    std::vector<int> calls;
    auto a = signal.Connect([&](int depth) {
        calls.push_back(depth);
        if (depth < 2)
        {
            // The emissions nest: depth 0 starts 1, which starts 2, and there all slots are
            // disconnected. The second slot's turn comes only after the first returns, so it is
            // not reached at any depth.
            signal.Emit(depth + 1);  // the mutex is not held while slots run
        }
        else
        {
            signal.DisconnectAll();
        }
    });
    // Any value of 100 or more in the record would show that an outer emission went on after
    // DisconnectAll.
    auto b = signal.Connect([&](int depth) { calls.push_back(100 + depth); });
    signal.Emit(0);
    EXPECT_EQ(calls, (std::vector<int>{0, 1, 2})) << "DisconnectAll stops the outer emissions too";
    EXPECT_FALSE(a.IsConnected());
    EXPECT_FALSE(b.IsConnected());
    EXPECT_TRUE(signal.IsEmpty());
}

TEST(SignalTest, SlotMayDestroyTheSignal)
{
    auto signal = std::make_unique<DirectSignal<void()>>();
    int laterCalls = 0;
    // Destroys the signal while its own Emit is still running. For this to work, Emit must not use
    // the signal's members once a slot has returned.
    auto killer = signal->Connect([&] { signal.reset(); });
    // The handle is still held, so the slot's function itself is alive. It is the signal's
    // destruction that has to keep it from being called.
    auto later = signal->Connect([&] { ++laterCalls; });
    signal->Emit();
    EXPECT_EQ(signal, nullptr);
    EXPECT_EQ(laterCalls, 0) << "a destroyed signal calls no slot, even from an earlier snapshot";
    EXPECT_FALSE(later.IsConnected());
}

TEST(SignalTest, ConnectionsOutliveTheSignal)
{
    SignalConnection connection;
    {
        DirectSignal<void()> signal;
        connection = signal.Connect([] {});
        EXPECT_TRUE(connection.IsConnected());
    }
    EXPECT_FALSE(connection.IsConnected());
    // The signal no longer exists here, so a handle must be able to disconnect without reaching
    // for it.
    connection.Disconnect();
}

TEST(SignalTest, EmitToReachesOnlyAFreshSlot)
{
    DirectSignal<void(int)> signal;
    std::vector<std::string> calls;
    auto old = signal.Connect([&](int n) { calls.push_back("old" + std::to_string(n)); });
    signal.Emit(1);
    auto fresh = signal.Connect([&](int n) { calls.push_back("fresh" + std::to_string(n)); });

    // A slot counts as fresh until its first call, whether that comes from Emit or EmitTo. This
    // call uses up the freshness of the new slot, so the 4 sent to it below is not delivered, just
    // as the 3 to the old one is not.
    signal.EmitTo(fresh, 2);
    EXPECT_EQ(calls, (std::vector<std::string>{"old1", "fresh2"}));

    signal.EmitTo(old, 3);  // already reached by a regular emission
    signal.EmitTo(fresh, 4);
    EXPECT_EQ(calls, (std::vector<std::string>{"old1", "fresh2"}));

    auto another = signal.Connect([&](int n) { calls.push_back("another" + std::to_string(n)); });
    signal.Emit(5);
    signal.EmitTo(another, 6);  // the regular emission got there first
    // The regular emission of 5 reaches all three slots in connection order. The 6 is missing
    // because the 5 was already the last slot's first call.
    EXPECT_EQ(calls, (std::vector<std::string>{"old1", "fresh2", "old5", "fresh5", "another5"}));
}

TEST(SignalTest, EmitToWithoutALiveSlotCallsNothing)
{
    DirectSignal<void()> signal;
    DirectSignal<void()> otherSignal;
    int calls = 0;
    auto mine = signal.Connect([&] { ++calls; });
    // Connected to the other signal. An emission through the first one must not reach it, even
    // when its handle is passed explicitly.
    auto foreign = otherSignal.Connect([&] { ++calls; });
    signal.EmitTo(SignalConnection());
    signal.EmitTo(foreign);
    SignalConnection gone = signal.Connect([&] { ++calls; });
    gone.Disconnect();
    signal.EmitTo(gone);
    EXPECT_EQ(calls, 0);
}

TEST(SignalTest, MovedSignalTakesOverItsSlots)
{
    DirectSignal<void()> original;
    int calls = 0;
    auto connection = original.Connect([&] { ++calls; });
    // The slots move along and the existing connection stays valid for them. One call in total
    // shows that only the new signal still reaches the slot.
    DirectSignal<void()> moved(std::move(original));
    moved.Emit();
    original.Emit();  // NOLINT(bugprone-use-after-move): left empty
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(connection.IsConnected());
}

TEST(SignalTest, ConcurrentEmissionsAndConnections)
{
    DirectSignal<void()> signal;
    std::atomic<int> steadyCalls{0};
    // Connected before the threads start and kept to the end, so each emission has to reach it: 4
    // * 2000 = 8000 calls, whatever is connected and dropped meanwhile.
    auto steady = signal.Connect([&] { steadyCalls.fetch_add(1); });
    constexpr int kThreads = 4;
    constexpr int kEmits = 2000;
    std::atomic<bool> stop{false};
    std::thread churn([&] {
        while (!stop.load())
        {
            auto c = signal.Connect([] {});
            // Ends by leaving the scope, while the one above is disconnected explicitly. Its
            // priority of 7 sorts it ahead of the steady slot, so insertions at the front are
            // exercised as well.
            auto d = signal.Connect([] {}, 7);
            c.Disconnect();
        }
    });
    std::vector<std::thread> emitters;
    for (int t = 0; t < kThreads; ++t)
    {
        emitters.emplace_back([&] {
            for (int i = 0; i < kEmits; ++i)
            {
                signal.Emit();
            }
        });
    }
    for (auto& t : emitters)
    {
        t.join();
    }
    // Set only after the emitters have finished, so connections keep changing for as long as they
    // emit.
    stop = true;
    churn.join();
    EXPECT_EQ(steadyCalls.load(), kThreads * kEmits);
    // The slots that the other thread dropped must not be counted any more; only the steady one is
    // left.
    EXPECT_EQ(signal.SlotCount(), 1u);
}

TEST(SignalTest, IsFlagSet)
{
    std::atomic<bool> flag{false};
    EXPECT_FALSE(qvstd::IsFlagSet(flag));
    flag = true;
    EXPECT_TRUE(qvstd::IsFlagSet(flag));
}

// ---- weak functions --------------------------------------------------------

struct Counter
{
    int total = 0;
    void Add(int n) { total += n; }
    // Takes two arguments so that the first can be bound in advance and the second passed with the
    // call.
    int Scaled(int factor, int n) const { return total * factor + n; }
};

TEST(WeakFnTest, CallsOnlyWhileTheObjectLives)
{
    auto counter = std::make_shared<Counter>();
    auto add = qvstd::weak_fn(&Counter::Add, counter);
    // The object may be given as a shared or a weak pointer. Bound arguments come before those of
    // the call, so scaled(1) becomes Scaled(10, 1) = 3 * 10 + 1 = 31.
    auto scaled = qvstd::weak_fn(&Counter::Scaled, std::weak_ptr<Counter>(counter), 10);
    // A plain callable gets the living object by reference as its first argument: 3 + 4 = 7.
    auto lambda = qvstd::weak_fn([](Counter& c, int n) { return c.total + n; }, counter);
    // The policy decides what is returned once the object is dead, here a value-initialized int.
    // While it lives, withDefault(5) gives 3 * 2 + 5 = 11.
    auto withDefault =
        qvstd::weak_fn_with_policy(qvstd::weak_fn_default_value_policy<int>{}, &Counter::Scaled, counter, 2);

    add(3);
    EXPECT_EQ(counter->total, 3);
    EXPECT_EQ(scaled(1), 31);
    EXPECT_EQ(lambda(4), 7);
    EXPECT_EQ(withDefault(5), 11);
    EXPECT_TRUE(add.IsAlive());

    // This was the only owner, because the four wrappers hold the object weakly. From here on
    // their calls have to do nothing or return 0.
    counter.reset();
    EXPECT_FALSE(add.IsAlive());
    add(3);  // nothing happens
    EXPECT_EQ(scaled(1), 0);
    EXPECT_EQ(lambda(4), 0);
    EXPECT_EQ(withDefault(5), 0);
}

TEST(WeakFnTest, SlotOfADeadObjectDoesNothing)
{
    DirectSignal<void(int)> signal;
    auto counter = std::make_shared<Counter>();
    auto connection = signal.Connect(qvstd::weak_fn(&Counter::Add, counter));
    signal.Emit(2);
    EXPECT_EQ(counter->total, 2);
    std::weak_ptr<Counter> watch = counter;
    counter.reset();
    EXPECT_TRUE(watch.expired()) << "the signal must not keep the object alive";
    // The connection still exists, so the emission does reach the wrapper, which then finds the
    // object gone and returns.
    signal.Emit(2);
}

// ---- observable property ---------------------------------------------------

using Change = std::pair<bool, bool>;

TEST(ObservablePropertyTest, SetNotifiesEveryObserverEvenWithoutChange)
{
    qvobservables::ObservablePropertyAtomic<bool> property(false);
    std::vector<Change> a;
    std::vector<Change> b;
    // The last argument asks for no immediate call. Subscribe takes no such argument and is
    // expected to see the same changes.
    auto ca = property.Observe([&](const bool& o, const bool& n) { a.emplace_back(o, n); }, false);
    auto cb = property.Subscribe([&](const bool& o, const bool& n) { b.emplace_back(o, n); });
    property.Set(true);
    // Setting the value it already has still notifies, which gives the pair {true, true}.
    // Observers that care only about changes have to compare the two values themselves.
    property.Set(true);
    property.Set(false);
    const std::vector<Change> expected = {{false, true}, {true, true}, {true, false}};
    EXPECT_EQ(a, expected);
    EXPECT_EQ(b, expected);
    EXPECT_FALSE(property.Get());
}

TEST(ObservablePropertyTest, ObserveWithCallNowHandsTheCurrentValue)
{
    qvobservables::ObservablePropertyAtomic<bool> property(true);
    std::vector<Change> seen;
    // The immediate call has no previous value to offer, so it passes the current one as both old
    // and new.
    auto c = property.Observe([&](const bool& o, const bool& n) { seen.emplace_back(o, n); }, true);
    EXPECT_EQ(seen, (std::vector<Change>{{true, true}}));
    property.Set(false);
    EXPECT_EQ(seen, (std::vector<Change>{{true, true}, {true, false}}));
    c.Disconnect();
    property.Set(true);
    EXPECT_EQ(seen.size(), 2u);
}

TEST(ObservablePropertyTest, ObserversRunOutsideTheLock)
{
    qvobservables::ObservablePropertyAtomic<bool> property(false);
    std::vector<Change> seen;
    auto c = property.Observe(
        [&](const bool& o, const bool& n) {
            seen.emplace_back(o, n);
            // Stops the recursion: the nested Set passes false, so the observer it triggers starts
            // no further thread.
            if (n)
            {
                // Another thread may read and set meanwhile: show the lock is free.
                std::thread([&] { property.Set(!property.Get()); }).join();
            }
        },
        false);
    property.Set(true);
    // The outer Set(true) records {false, true}; the thread then reads true and sets false, which
    // records {true, false}. If observers were called under the lock, the thread would wait for
    // the lock and the observer for the thread, and neither would finish. The join also keeps the
    // two threads from touching the vector at once.
    EXPECT_EQ(seen, (std::vector<Change>{{false, true}, {true, false}}));
    EXPECT_FALSE(property.Get());
}

}  // namespace
