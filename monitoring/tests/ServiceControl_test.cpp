// The monitoring control pieces that decide on their own: stored lifetimes,
// the platform filter, the main daemon's version and port, the manager
// commands and the restart command.

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>

#include "foundation/testing/CapturingLogSink.h"
#include "monitoring/qvpelmoramonitoring/MonitoringCommandHandlerPelmora.h"
#include "monitoring/qvpelmoramonitoring/MonitoringController.h"
#include "monitoring/qvpelmoramonitoring/MonitoringIPCCommandHandler.h"
#include "monitoring/qvpelmoraservicebase/InterProcessWrapper.h"

namespace
{

using qvpelmoramonitoring::IManagerCommandChannel;
using qvpelmoramonitoring::MonitoringCommandHandlerPelmora;

TEST(ServiceControlTest, StoredLifetimesFallBackWithAReason)
{
    // Differs from each duration that the table accepts, so a fallback can't be mistaken for a
    // parsed value.
    const auto fallback = boost::posix_time::hours(720);
    struct Case
    {
        const char* name;
        std::optional<std::wstring> text;
        boost::posix_time::time_duration expected;
        // Null means that nothing at all may be logged. An absent value is normal and falls back
        // silently, while an unusable one must give its reason.
        const wchar_t* logged;
    };
    const Case cases[] = {
        {"absent", std::nullopt, fallback, nullptr},
        {"48 hours", std::wstring(L"48:00:00"), boost::posix_time::hours(48), nullptr},
        {"with fraction", std::wstring(L"01:30:00.5"),
         boost::posix_time::minutes(90) + boost::posix_time::milliseconds(500), nullptr},
        {"zero", std::wstring(L"00:00:00"), fallback, L"must represent positive time_duration"},
        {"negative", std::wstring(L"-01:00:00"), fallback, L"must represent positive time_duration"},
        {"no duration", std::wstring(L"soon"), fallback, L"Couldn't parse ReportedStorageItemsLifetime reg value"},
    };
    for (const Case& c : cases)
    {
        // A new sink for each case keeps the message of one case from satisfying or spoiling the
        // next.
        qvtesting::CapturingLogSink log;
        EXPECT_EQ(qvpelmoramonitoring::ParseStorageLifetime(c.text, fallback, L"ReportedStorageItemsLifetime"),
                  c.expected)
            << c.name;
        if (c.logged != nullptr)
        {
            EXPECT_TRUE(log.Contains(c.logged)) << c.name;
        }
        else
        {
            EXPECT_TRUE(log.Lines().empty()) << c.name;
        }
    }
}

TEST(ServiceControlTest, OnlyChecksForThisPlatformRun)
{
    struct Case
    {
        std::vector<std::uint32_t> platforms;
        bool runs;
    };
    // A check runs when its list contains 3, whatever else is in it. An empty list means that it
    // runs nowhere, not everywhere.
    const Case cases[] = {{{3}, true}, {{1, 3}, true}, {{1, 2}, false}, {{}, false}};
    for (const Case& c : cases)
    {
        auto check = std::make_shared<qvmonitoringlayer::Check>();
        check->Platform = c.platforms;
        EXPECT_EQ(qvpelmoramonitoring::IsCheckForCurrentPlatform(check), c.runs) << c.platforms.size();
    }
    // A null check is answered with false and not dereferenced.
    EXPECT_FALSE(qvpelmoramonitoring::IsCheckForCurrentPlatform(nullptr));
    EXPECT_FALSE(qvpelmoramonitoring::IsNetworkDiscoveryActive());
}

// The version is read from the parameters 8, 9 and 10 in turn, and reading ends at the first
// failure. With "15", "x", "7" the major number 15 stays, minor is 0, and build is 0 too although
// its text was good. Trailing text fails the whole number, so "15a" gives 0 and not 15.
TEST(ServiceControlTest, MainDaemonVersionKeepsTheNumbersReadBeforeAFailure)
{
    struct Case
    {
        const char* name;
        std::vector<std::pair<std::uint8_t, std::wstring>> params;
        bool valid;
        std::int32_t major, minor, build;
    };
    const Case cases[] = {
        {"complete", {{8, L"15"}, {9, L"2"}, {10, L"7"}}, true, 15, 2, 7},
        {"minor not a number", {{8, L"15"}, {9, L"x"}, {10, L"7"}}, false, 15, 0, 0},
        {"trailing text", {{8, L"15a"}, {9, L"2"}, {10, L"7"}}, false, 0, 0, 0},
        {"missing", {}, false, 0, 0, 0},
    };
    for (const Case& c : cases)
    {
        qvbcommand::BCommand response(2, 1, nullptr);
        for (const auto& [id, text] : c.params)
        {
            response.SetParamString(id, text);
        }
        // Starts as the opposite of the expected value, so the test fails if the parser leaves the
        // flag untouched.
        bool valid = !c.valid;
        const auto version = qvpelmoraservicebase::InterProcessWrapper::ParseQVVersion(response, valid);
        EXPECT_EQ(valid, c.valid) << c.name;
        EXPECT_EQ(version.GetMajor(), c.major) << c.name;
        EXPECT_EQ(version.GetMinor(), c.minor) << c.name;
        EXPECT_EQ(version.GetBuild(), c.build) << c.name;
    }
}

TEST(ServiceControlTest, PortComesFromTheGlobalConfiguration)
{
    char folder[] = "/tmp/qv-port-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    const std::string path = std::string(folder) + "/global.conf";
    struct Case
    {
        const char* line;
        std::int32_t port;
        // True when the value must be rejected with an error in the log. The limits are covered
        // from both sides: 65535 is accepted, while 0 and negative numbers fall back to the
        // default.
        bool refused;
    };
    // Out of range values would otherwise connect to their low 16 bits
    // (70000 to 4464).
    const Case cases[] = {
        {"[int32] IPC_Port_Service = 4711\n", 4711, false}, {"[int32] IPC_Port_Service = 65535\n", 65535, false},
        {"[int32] IPC_Port_Service = 70000\n", 5939, true}, {"[int32] IPC_Port_Service = 0\n", 5939, true},
        {"[int32] IPC_Port_Service = -5939\n", 5939, true},
    };
    for (const Case& c : cases)
    {
        // Opening the file this way empties it first, and the temporary stream closes at the end
        // of the statement, so each case reads just its own line.
        std::ofstream(path) << "Quorvantis Global Settings\n# It is not recommended to edit this file manually\n\n\n"
                            << c.line;
        qvtesting::CapturingLogSink log;
        EXPECT_EQ(qvpelmoraservicebase::InterProcessWrapper::GetIpcPort(path), c.port) << c.line;
        // Compared with the flag in both directions, so a valid port must also not produce this
        // error.
        EXPECT_EQ(log.Contains(qvapplog::LogLevel::Error, L"is no TCP port, using the default port 5939"), c.refused)
            << c.line;
    }
    // Without the file (and without a settings object) the registered
    // default.
    EXPECT_EQ(qvpelmoraservicebase::InterProcessWrapper::GetIpcPort(std::string(folder) + "/none.conf"), 5939);
    std::remove(path.c_str());
    ::rmdir(folder);
}

// A channel that records registrations and lets a test deliver commands.
class FakeChannel final : public IManagerCommandChannel
{
public:
    static constexpr std::uint64_t kSender = 1234567;

    // The returned handle is the sole strong reference to the registration; the channel keeps a
    // weak one. Dropping the handle therefore ends the registration, without any call back to the
    // channel.
    Registration Register(std::uint8_t commandClass, std::uint8_t commandType, CommandFunction function) override
    {
        // Runs before the new entry is stored, so a command delivered from here meets just the
        // registrations that existed before this one.
        if (onRegister)
        {
            onRegister(commandType);
        }
        // The number is never read. The object exists just so that its lifetime can be watched.
        auto handle = std::make_shared<int>(0);
        m_entries.push_back({commandClass, commandType, std::move(function), handle});
        return handle;
    }

    // Delivers, as a signal does, to every live registration of the
    // command's type; false when there is none.
    bool Deliver(const qvbcommand::BCommand& command, std::uint8_t type, IManagerCommandChannel::AnswerCallback answer)
    {
        bool delivered = false;
        // Iterates over a copy, because a command function may register again, and the push_back
        // would invalidate iterators into the original.
        const std::vector<Entry> entries = m_entries;
        for (const Entry& entry : entries)
        {
            if (entry.type == type && !entry.handle.expired())
            {
                entry.function(command, kSender, answer, {});
                delivered = true;
            }
        }
        return delivered;
    }

    // Runs at the start of each registration.
    std::function<void(std::uint8_t type)> onRegister;

    // Lists types in the order of registration. Expired entries stay in the vector and are passed
    // over here.
    std::vector<std::uint8_t> LiveTypes() const
    {
        std::vector<std::uint8_t> types;
        for (const Entry& entry : m_entries)
        {
            if (!entry.handle.expired())
            {
                types.push_back(entry.type);
            }
        }
        return types;
    }

private:
    struct Entry
    {
        // Recorded but not compared in Deliver, which goes by type alone. That lets a command with
        // the wrong class reach the handler, which has to reject it itself.
        std::uint8_t commandClass;
        std::uint8_t type;
        CommandFunction function;
        std::weak_ptr<void> handle;
    };
    std::vector<Entry> m_entries;
};

TEST(ServiceControlTest, ManagerCommandsAreAnsweredOnTheirChannel)
{
    auto channel = std::make_shared<FakeChannel>();
    int checkNows = 0;
    // The controller pointer is empty throughout, so these commands are handled without a
    // controller. A check-now arrives at the counter through the last argument.
    auto handler = std::make_shared<MonitoringCommandHandlerPelmora>(
        std::weak_ptr<qvpelmoramonitoring::IMonitoringController>(),
        std::vector<std::shared_ptr<IManagerCommandChannel>>{channel}, qvversion::BuildVersion(), [&] { ++checkNows; });
    handler->Initialize();
    EXPECT_EQ(channel->LiveTypes(), (std::vector<std::uint8_t>{5, 124, 127, 135, 136, 185}));

    struct Case
    {
        const char* name;
        std::uint8_t commandClass;
        std::uint8_t type;
        // Empty means that the answer callback must not be called at all, as for a command of the
        // wrong class.
        std::optional<std::int32_t> answer;
        int checkNows;
        const wchar_t* logged;
    };
    const Case cases[] = {
        {"check now", 18, 5, 0, 1, L"Starting Check Now"},
        {"not supported 124", 18, 124, 39, 0, nullptr},
        {"not supported 185", 18, 185, 39, 0, nullptr},
        {"wrong class", 17, 5, std::nullopt, 0,
         L"HandleChannelCommand(const qvbcommand::BCommand&, std::uint64_t, const Callback&, "
         L"const NotificationSenderMaker&): "
         L"Invalid BCmd: CC=17 CT=5, Sender 1234567"},
    };
    for (const Case& c : cases)
    {
        qvtesting::CapturingLogSink log;
        // All cases share one handler and one counter, so the counter goes back to zero before
        // each delivery.
        checkNows = 0;
        std::optional<qvbcommand::BCommand> answer;
        // The command takes its type first and its class second, the reverse of the order in the
        // table.
        ASSERT_TRUE(channel->Deliver(qvbcommand::BCommand(c.type, c.commandClass, nullptr), c.type,
                                     [&](const qvbcommand::BCommand& a) { answer = a; }))
            << c.name;
        EXPECT_EQ(checkNows, c.checkNows) << c.name;
        ASSERT_EQ(answer.has_value(), c.answer.has_value()) << c.name;
        if (answer)
        {
            EXPECT_EQ(answer->GetCommandType(), 37) << c.name;
            EXPECT_EQ(answer->GetCommandClass(), 18) << c.name;
            // Parameter 1 carries the result: 0 for an accepted check-now, 39 for a command that
            // is not supported.
            EXPECT_EQ(answer->GetParamInt32(1).second, *c.answer) << c.name;
        }
        if (c.logged != nullptr)
        {
            EXPECT_TRUE(log.Contains(c.logged)) << c.name;
        }
    }

    // A type outside the table reaching the common dispatch.
    qvtesting::CapturingLogSink log;
    bool answered = false;
    // Calls the handler directly, since the channel has no registration for type 77 and would not
    // deliver it. The command is logged but gets no answer.
    handler->HandleManagerCommand(qvbcommand::BCommand(77, 18, nullptr),
                                  [&](const qvbcommand::BCommand&) { answered = true; });
    EXPECT_FALSE(answered);
    EXPECT_TRUE(log.Contains(L"Received unexpected command"));

    handler->Unregister();
    EXPECT_TRUE(channel->LiveTypes().empty());
    // The empty answer callback is never called, because no live registration is left to deliver
    // to.
    EXPECT_FALSE(channel->Deliver(qvbcommand::BCommand(5, 18, nullptr), 5, {}));
    // Unregistering is not final: the same handler can take up its six registrations again.
    handler->Reregister();
    EXPECT_EQ(channel->LiveTypes().size(), 6u);
}

TEST(ServiceControlTest, ACommandArrivingWhileTheHandlersAreRegisteredAgainIsTakenOnce)
{
    auto channel = std::make_shared<FakeChannel>();
    int checkNows = 0;
    auto handler = std::make_shared<MonitoringCommandHandlerPelmora>(
        std::weak_ptr<qvpelmoramonitoring::IMonitoringController>(),
        std::vector<std::shared_ptr<IManagerCommandChannel>>{channel}, qvversion::BuildVersion(), [&] { ++checkNows; });
    handler->Initialize();
    int answers = 0;
    const auto checkNow = [&] {
        return channel->Deliver(qvbcommand::BCommand(5, 18, nullptr), 5,
                                [&](const qvbcommand::BCommand&) { ++answers; });
    };
    // A check-now arrives in the middle of the new registrations, once
    // before and once after that of its own type.
    std::vector<bool> delivered;
    // Type 5 is registered first and 127 third. At 5 the new registration isn't stored yet, so the
    // command gets through only if the old one is still live. At 127 the new one for type 5 is
    // there as well, and the command must still be taken just once.
    channel->onRegister = [&](std::uint8_t type) {
        if (type == 5 || type == 127)
        {
            delivered.push_back(checkNow());
        }
    };
    handler->Reregister();
    // The hook refers to local variables and would deliver another command at each later
    // registration, so it is removed before the counts are compared.
    channel->onRegister = nullptr;
    EXPECT_EQ(delivered, (std::vector<bool>{true, true}));
    // Two commands give two runs and two answers. Had the old and the new registration both taken
    // the second command, the counts would be 3.
    EXPECT_EQ(checkNows, 2);
    EXPECT_EQ(answers, 2);
    EXPECT_EQ(channel->LiveTypes(), (std::vector<std::uint8_t>{5, 124, 127, 135, 136, 185}));
    EXPECT_EQ(handler->GetRegistrationCount(), 6u);
    // One more command after the change raises each count by exactly one, so no old registration
    // is left beside the new one.
    ASSERT_TRUE(checkNow());
    EXPECT_EQ(checkNows, 3);
    EXPECT_EQ(answers, 3);
}

class RecordingController final : public qvpelmoramonitoring::IMonitoringController
{
public:
    void RequestServiceRestart() const override { ++restarts; }
    // Mutable because the interface declares the restart request const, and the count has to
    // change inside it.
    mutable int restarts = 0;
};

TEST(ServiceControlTest, RestartCommandReachesTheControllerWhileItLives)
{
    auto controller = std::make_shared<RecordingController>();
    qvpelmoramonitoring::MonitoringIPCCommandHandler handler(qvversion::BuildVersion(), controller);
    const auto command = [](std::int32_t value) {
        auto c = std::make_shared<qvbcommand::BCommand>(99, 1, nullptr);
        c->SetParamInt32(1, value);
        return c;
    };
    {
        qvtesting::CapturingLogSink log;
        // Another value in parameter 1 is simply not taken: the handler returns false and logs
        // nothing. Of the two values tried here, 9 is the one that asks for the restart.
        EXPECT_FALSE(handler.HandleIpcCommand(command(8)));
        EXPECT_TRUE(log.Lines().empty());
    }
    EXPECT_TRUE(handler.HandleIpcCommand(command(9)));
    EXPECT_EQ(controller->restarts, 1);
    // Destroys the controller, as the handler given the pointer above doesn't keep it alive. The
    // same command then returns false and leaves a log line instead of reaching a dead object.
    controller.reset();
    qvtesting::CapturingLogSink log;
    EXPECT_FALSE(handler.HandleIpcCommand(command(9)));
    EXPECT_TRUE(log.Contains(L"Controller object is destroyed"));
}

}  // namespace
