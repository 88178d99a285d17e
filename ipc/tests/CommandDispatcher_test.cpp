// Dispatch of received commands to the handlers of their command class, and
// the handler base that registers its declared sets.

#include "ipc/qvinterprocessbase/CommandDispatcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/testing/CapturingLogSink.h"
#include "ipc/qvinterprocessbase/IpcCommandHandlerBase.h"
#include "ipc/testing/RecordingInterProcess.h"

namespace
{

using qvbcommand::BCommand;
using qvinterprocessbase::IpcCommandDispatcher;
using qvinterprocessbase::IpcPrioritizedHandler;

// Writes its name into a call list shared by the handlers of a test, then gives the answer fixed
// at construction, so the list shows who was asked and in what order. The list is held by
// reference and must outlive the handler.
class Handler final : public qvinterprocessbase::IIpcCommandHandler
{
public:
    Handler(std::string name, bool takes, std::vector<std::string>& calls)
        : m_name(std::move(name)), m_takes(takes), m_calls(calls)
    {
    }

    bool HandleIpcCommand(const std::shared_ptr<BCommand>& command) override
    {
        // The name goes in before the hook runs, so a handler that dispatches again from its hook
        // is listed ahead of the handlers it reaches.
        m_calls.push_back(m_name);
        if (onCall)
        {
            onCall(command);
        }
        return m_takes;
    }

    // Optional hook that runs in the middle of a dispatch; an empty function is skipped. Tests use
    // it to change the dispatcher, or to call it again, while a walk is still under way.
    std::function<void(const std::shared_ptr<BCommand>&)> onCall;

private:
    const std::string m_name;
    const bool m_takes;
    std::vector<std::string>& m_calls;
};

// The type comes first and the command class second, so Command(7) is type 7 of class 1.
std::shared_ptr<BCommand> Command(std::uint8_t type)
{
    return std::make_shared<BCommand>(type, 1, nullptr);
}

// Lower priority numbers are asked first. A handler that takes the command does not stop its own
// priority, only the later ones: when a takes, b is still asked but c is not. The default is asked
// when nobody has taken the command.
TEST(CommandDispatcher, WalksByPriorityAndStopsAfterTheTakingPriority)
{
    struct Case
    {
        const char* name;
        bool aTakes;
        bool bTakes;
        bool cTakes;
        std::vector<std::string> expected;
    };
    // a and b have priority 0, c priority 5; d is the default handler.
    const Case cases[] = {
        {"first of priority 0 takes", true, false, true, {"a", "b"}},
        {"second of priority 0 takes", false, true, true, {"a", "b"}},
        {"only priority 5 takes", false, false, true, {"a", "b", "c"}},
        {"nobody takes: default", false, false, false, {"a", "b", "c", "d"}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::vector<std::string> calls;
        auto a = std::make_shared<Handler>("a", c.aTakes, calls);
        auto b = std::make_shared<Handler>("b", c.bTakes, calls);
        // Recorded as "c" in the call list; the variable has another name because c is already the
        // loop's case.
        auto h5 = std::make_shared<Handler>("c", c.cTakes, calls);
        auto d = std::make_shared<Handler>("d", true, calls);
        IpcCommandDispatcher dispatcher;
        // Priority 5 is registered ahead of priority 0, so the expected order can only come from
        // the priorities and not from the order of registration.
        dispatcher.RegisterHandlerForCommand({7}, IpcPrioritizedHandler(h5, 5));
        dispatcher.RegisterHandlerForCommand({7}, IpcPrioritizedHandler(a, 0));
        dispatcher.RegisterHandlerForCommand({7}, IpcPrioritizedHandler(b, 0));
        dispatcher.SetDefaultHandler(IpcPrioritizedHandler(d, 0));
        EXPECT_TRUE(dispatcher.Dispatch(Command(7)));
        // Within one priority the order is the owners'; compare as sets.
        std::vector<std::string> sorted = calls;
        // Both handlers of priority 0 are asked in each case, so the first two entries exist.
        // Sorting just these leaves the places of c and d under test.
        std::sort(sorted.begin(), sorted.begin() + 2);
        EXPECT_EQ(sorted, c.expected);
    }
}

// One registration covers the whole type set, so type 8 reaches the handler registered for {7, 8}.
// Type 9 has no handler: without a default Dispatch returns false, with one it goes there.
TEST(CommandDispatcher, OtherTypesReachOnlyTheDefault)
{
    std::vector<std::string> calls;
    auto a = std::make_shared<Handler>("a", true, calls);
    IpcCommandDispatcher dispatcher;
    dispatcher.RegisterHandlerForCommand({7, 8}, IpcPrioritizedHandler(a, 0));
    EXPECT_TRUE(dispatcher.Dispatch(Command(8)));
    EXPECT_FALSE(dispatcher.Dispatch(Command(9)));
    auto d = std::make_shared<Handler>("d", false, calls);
    dispatcher.SetDefaultHandler(IpcPrioritizedHandler(d, 0));
    // The default answers false and Dispatch still returns true, so the result tells that a
    // handler was asked and not that one took the command.
    EXPECT_TRUE(dispatcher.Dispatch(Command(9)));
    EXPECT_EQ(calls, (std::vector<std::string>{"a", "d"}));
}

// The dispatcher does not keep its handlers alive. An entry whose owner is gone is passed over,
// and it does not count as a handler that was asked.
TEST(CommandDispatcher, GoneHandlersAreSkippedAndForgotten)
{
    std::vector<std::string> calls;
    auto a = std::make_shared<Handler>("a", true, calls);
    auto gone = std::make_shared<Handler>("gone", true, calls);
    IpcCommandDispatcher dispatcher;
    dispatcher.RegisterHandlerForCommand({7}, IpcPrioritizedHandler(gone, -1));
    dispatcher.RegisterHandlerForCommand({7}, IpcPrioritizedHandler(a, 0));
    // Drops the sole owner. With priority -1 this handler would have been asked first and would
    // have taken the command, so a would not appear in the list.
    gone.reset();
    EXPECT_TRUE(dispatcher.Dispatch(Command(7)));
    a.reset();
    // The last owner is gone and no default is set, so nobody can be asked and the result is
    // false.
    EXPECT_FALSE(dispatcher.Dispatch(Command(7)));
    EXPECT_EQ(calls, (std::vector<std::string>{"a"}));
    // A new handler of the same priority as a forgotten one registers anew.
    auto again = std::make_shared<Handler>("again", true, calls);
    dispatcher.RegisterHandlerForCommand({7}, IpcPrioritizedHandler(again, 0));
    EXPECT_TRUE(dispatcher.Dispatch(Command(7)));
}

// Handlers are told apart by their owner and not by their priority, so a second registration for
// the same type is refused even with a different priority.
TEST(CommandDispatcher, ADuplicateRegistrationIsLoggedAndIgnored)
{
    qvtesting::CapturingLogSink sink;
    std::vector<std::string> calls;
    auto a = std::make_shared<Handler>("a", false, calls);
    IpcCommandDispatcher dispatcher;
    dispatcher.RegisterHandlerForCommand({7}, IpcPrioritizedHandler(a, 0));
    // Same owner, other priority: still the same handler.
    dispatcher.RegisterHandlerForCommand({7}, IpcPrioritizedHandler(a, 3));
    EXPECT_TRUE(sink.Contains(qvapplog::LogLevel::Error,
                              L"IpcCommandDispatcher::RegisterHandlerForCommand: This Handler for CommandType: 7 was "
                              L"already registered"));
    // The handler declines, so the walk would go on to priority 3. Had the second registration
    // been kept, "a" would be listed twice.
    dispatcher.Dispatch(Command(7));
    EXPECT_EQ(calls, (std::vector<std::string>{"a"}));
}

// A walk in progress does not see registrations or a new default made from inside it. They count
// from the next dispatch on.
TEST(CommandDispatcher, RegistrationFromInsideAHandlerTakesEffectNextTime)
{
    std::vector<std::string> calls;
    IpcCommandDispatcher dispatcher;
    auto late = std::make_shared<Handler>("late", true, calls);
    auto fallback = std::make_shared<Handler>("fallback", true, calls);
    auto first = std::make_shared<Handler>("first", false, calls);
    first->onCall = [&](const std::shared_ptr<BCommand>&) {
        dispatcher.RegisterHandlerForCommand({7}, IpcPrioritizedHandler(late, 1));
        dispatcher.SetDefaultHandler(IpcPrioritizedHandler(fallback, 0));
    };
    dispatcher.RegisterHandlerForCommand({7}, IpcPrioritizedHandler(first, 0));
    EXPECT_TRUE(dispatcher.Dispatch(Command(7)));
    // The handler declined, yet neither late nor fallback was asked, since both were set during
    // this walk. Dispatch still returned true because first had been asked.
    EXPECT_EQ(calls, (std::vector<std::string>{"first"}));
    calls.clear();
    // Without this the second dispatch would run the hook again and register late a second time.
    first->onCall = nullptr;
    EXPECT_TRUE(dispatcher.Dispatch(Command(7)));
    // Now late is asked at priority 1 and takes the command, which keeps the fallback out of the
    // list.
    EXPECT_EQ(calls, (std::vector<std::string>{"first", "late"}));
}

// Type 7 reaches outer, whose hook dispatches type 8 before outer returns. The nested call must
// neither block nor disturb the walk around it.
TEST(CommandDispatcher, AHandlerMayDispatchAgainOnItsThread)
{
    // A handler that answers a command by sending one to its own process
    // re-enters the dispatcher on the same thread; before that it may have
    // registered a handler, or a handler of the nested type may be gone.
    struct Case
    {
        const char* name;
        bool registerFirst;
        bool goneHandler;
        // Names listed during the outer dispatch, with outer itself among them. The next field
        // holds those of a separate type 8 dispatch afterwards. Both are in alphabetical order
        // because the calls are sorted before comparing.
        std::vector<std::string> nested;
        std::vector<std::string> next;
    };
    const Case cases[] = {
        {"plain nesting", false, false, {"inner", "other", "outer"}, {"inner", "other"}},
        {"a registration is pending", true, false, {"inner", "other", "outer"}, {"inner", "late", "other"}},
        {"the nested type has a gone handler", false, true, {"inner", "outer"}, {"inner"}},
        {"both", true, true, {"inner", "outer"}, {"inner", "late"}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::vector<std::string> calls;
        IpcCommandDispatcher dispatcher;
        auto outer = std::make_shared<Handler>("outer", true, calls);
        // Nobody of priority 0 takes the nested command, so priority 1 is
        // asked as well.
        auto inner = std::make_shared<Handler>("inner", false, calls);
        auto other = std::make_shared<Handler>("other", false, calls);
        auto late = std::make_shared<Handler>("late", true, calls);
        outer->onCall = [&](const std::shared_ptr<BCommand>&) {
            if (c.registerFirst)
            {
                // Registered while the outer walk is running, so the nested dispatch does not ask
                // late yet; it first shows up in the next list.
                dispatcher.RegisterHandlerForCommand({8}, IpcPrioritizedHandler(late, 1));
            }
            EXPECT_TRUE(dispatcher.Dispatch(Command(8)));
        };
        dispatcher.RegisterHandlerForCommand({7}, IpcPrioritizedHandler(outer, 0));
        dispatcher.RegisterHandlerForCommand({8}, IpcPrioritizedHandler(inner, 0));
        dispatcher.RegisterHandlerForCommand({8}, IpcPrioritizedHandler(other, 0));
        if (c.goneHandler)
        {
            // Released after registering, so the dispatcher holds an entry for type 8 whose
            // handler no longer exists when the nested walk meets it.
            other.reset();
        }
        EXPECT_TRUE(dispatcher.Dispatch(Command(7)));
        std::sort(calls.begin(), calls.end());
        EXPECT_EQ(calls, c.nested);

        // What the nested dispatch left undone happens at the next one.
        calls.clear();
        outer->onCall = nullptr;
        EXPECT_TRUE(dispatcher.Dispatch(Command(8)));
        std::sort(calls.begin(), calls.end());
        EXPECT_EQ(calls, c.next);
    }
}

// One thread registers 64 handlers while another dispatches. How many are asked during the race is
// open, so the check is made on one further dispatch after both threads have ended.
TEST(CommandDispatcher, ConcurrentDispatchAndRegistration)
{
    IpcCommandDispatcher dispatcher;
    std::atomic<int> handled{0};
    class Counting final : public qvinterprocessbase::IIpcCommandHandler
    {
    public:
        explicit Counting(std::atomic<int>& count) : m_count(count) {}
        bool HandleIpcCommand(const std::shared_ptr<BCommand>&) override
        {
            m_count.fetch_add(1);
            // Declining keeps the walk going through all four priorities; a handler that took the
            // command would hide the later ones from the final count.
            return false;
        }

    private:
        std::atomic<int>& m_count;
    };
    // Holds the owners until the end of the test, as the dispatcher would otherwise skip the
    // handlers. It is filled before the threads start and not changed afterwards.
    std::vector<std::shared_ptr<Counting>> handlers;
    for (int i = 0; i < 64; ++i)
    {
        handlers.push_back(std::make_shared<Counting>(handled));
    }
    std::thread registering([&] {
        for (int i = 0; i < 64; ++i)
        {
            // i % 4 spreads the handlers evenly, 16 to each of the priorities 0 to 3.
            dispatcher.RegisterHandlerForCommand({7}, IpcPrioritizedHandler(handlers[i], i % 4));
        }
    });
    std::thread dispatching([&] {
        for (int i = 0; i < 2000; ++i)
        {
            dispatcher.Dispatch(Command(7));
        }
    });
    registering.join();
    dispatching.join();
    // Clears the counts of the race once both threads are joined, so the 64 expected below are one
    // call per handler from the last dispatch.
    handled.store(0);
    // Every registration has arrived by the next dispatch.
    dispatcher.Dispatch(Command(7));
    EXPECT_EQ(handled.load(), 64);
}

// The outer key is the command class, the inner key the priority, and the value the set of types.
// Entries are declared out of order so that the sorted registration can be seen.
class DeclaringHandler final : public qvinterprocessbase::IpcCommandHandlerBase
{
public:
    bool HandleIpcCommand(const std::shared_ptr<BCommand>&) override { return true; }
    void GetCommandsToRegister(CommandsToRegister& commands) override
    {
        commands[18][7] = {5};
        commands[1][5] = {3};
        commands[1][0] = {82, 83};
    }
};

// Each pair of class and priority becomes one registration, in ascending order: (1, 0), (1, 5),
// (18, 7).
TEST(IpcCommandHandlerBase, RegistersEachClassAndPriorityInOrder)
{
    auto ipc = std::make_shared<qvtesting::RecordingInterProcess>();
    auto handler = std::make_shared<DeclaringHandler>();
    handler->RegisterForCommands(ipc);
    const auto registrations = ipc->Registrations();
    ASSERT_EQ(registrations.size(), 3u);
    EXPECT_EQ(registrations[0].commandClass, 1);
    EXPECT_EQ(registrations[0].handler.GetPriority(), 0);
    EXPECT_EQ(registrations[0].types, (std::set<std::uint8_t>{82, 83}));
    EXPECT_EQ(registrations[1].commandClass, 1);
    EXPECT_EQ(registrations[1].handler.GetPriority(), 5);
    EXPECT_EQ(registrations[2].commandClass, 18);
    // The registration must lead back to the same object, which is why the handler is created with
    // a shared owner before it registers.
    EXPECT_EQ(registrations[2].handler.Lock(), handler);
}

TEST(IpcCommandHandlerBase, NothingWithoutOwnerOrIpc)
{
    qvtesting::CapturingLogSink sink;
    auto ipc = std::make_shared<qvtesting::RecordingInterProcess>();
    DeclaringHandler unowned;
    unowned.RegisterForCommands(ipc);
    // The temporary has a shared owner until the statement ends, so the null IPC is the one cause
    // here. The stack object above has an IPC but no owner; both log the same message, hence the
    // count of 2.
    std::make_shared<DeclaringHandler>()->RegisterForCommands(nullptr);
    EXPECT_TRUE(ipc->Registrations().empty());
    EXPECT_EQ(sink.Count(L"IpcCommandHandlerBase::RegisterForCommands: IPC was not initalized"), 2u);
}

}  // namespace
