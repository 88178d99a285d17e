/*
 * Drives a TcpProcessConnector, mostly over a real loopback connection, and checks which bytes
 * reach the peer, which commands and events reach the owner, and how the link ends. The fixture
 * builds connectors on a shared pool, LoopbackPeer plays the other end, and Owner records the
 * events. Incoming data raises an event without an error, on which the owner's function pulls
 * commands with GetNextCommand until none is left. Events come from pool threads, so tests wait on
 * Owner's condition variable, and before checking that nothing more came they often pass a task
 * through the connector's strand and wait for it. Tests of write deadlines use hand-fired timers,
 * and the test of read errors uses a scripted socket.
 */
#include "ipc/qvprocessconnector/TcpProcessConnector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "foundation/qvasyncwrapper/IOService.h"
#include "foundation/qvasyncwrapper/TcpSocketFactory.h"
#include "foundation/testing/CapturingLogSink.h"
#include "foundation/testing/HexBytes.h"
#include "ipc/qvbcommand/BCommand.h"
#include "ipc/qvinterprocessbase/IpcAuthentication.h"
#include "ipc/testing/ManualTimerFactory.h"
#include "ipc/tests/LoopbackPeer.h"
#include "ipc/tests/ProtocolFrames.h"

namespace
{

using qvbcommand::BCommand;
using qvipctest::LoopbackPeer;
using qvprocessconnector::IProcessConnector;
using qvprocessconnector::TcpProcessConnector;
using qvtesting::HexBytes;
using qvtesting::ToHex;
using Event = IProcessConnector::EventFuncError;

// A whole frame of 16 bytes. The 8-byte header holds its own size (08 00) and, at offset 4, the
// little-endian payload length (8). The payload is the command type 3D = 61, one parameter, then
// id FE with a 4-byte length of 1 and the value 12 = 18, the command class. Tests therefore expect
// "CC=18 CT=61" from it.
constexpr const char* kFrame61Hex = "08 00 01 00 08 00 00 00 3D 01 FE 01 00 00 00 12";

// What the connector has read once it reads no more (half a second without
// a byte).
std::uint64_t ReceivedOnceTheReadingStops(const qvprocessconnector::TcpProcessConnector& connector)
{
    // Polls the byte counter every 10 ms and counts the polls in a row that saw no change; 50 of
    // them make the half second. If nothing ever arrives, the counter matches the initial 0 and
    // the result is 0. There is no upper time limit, so a sender that never pauses would keep this
    // waiting.
    std::uint64_t received = 0;
    for (int still = 0; still < 50;)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const std::uint64_t now = connector.GetBytesReceived();
        // A single new byte sets the count back to 0, so short pauses between reads are not taken
        // for the end.
        still = now == received ? still + 1 : 0;
        received = now;
    }
    return received;
}

// Default settings except for the payload limit, which counts the bytes after the 8-byte header:
// with a limit of 64, a header that announces 65 is refused.
qvprocessconnector::ConnectorSettings PayloadLimit(std::uint32_t maxPayloadLength)
{
    qvprocessconnector::ConnectorSettings settings;
    settings.maxPayloadLength = maxPayloadLength;
    return settings;
}

// Plays the connector's owner: records events and, when asked, takes every
// complete command on each data event (on the connector's strand).
class Owner
{
public:
    // With drain false the function only records events and leaves the commands in the connector,
    // which is how tests play an owner that falls behind.
    explicit Owner(bool drain = true) : m_drain(drain) {}

    // The returned function keeps a plain pointer to this Owner, so the Owner has to outlive the
    // last event its connector can deliver. It gets the connector as a weak pointer and takes
    // nothing if that can no longer be locked.
    IProcessConnector::EventFunction Function()
    {
        return [this](std::weak_ptr<qvprocessconnector::ProcessConnector> weak, Event event) {
            auto connector = weak.lock();
            std::vector<BCommand> taken;
            if (connector && event == Event::EventFuncError_NoError && m_drain)
            {
                // Drains until GetNextCommand returns null, because one data event can cover
                // several frames: two frames written together may raise a single event. This runs
                // before m_mutex is taken, so no connector call is made under the lock.
                while (auto command = connector->GetNextCommand())
                {
                    taken.push_back(*command);
                }
            }
            std::lock_guard<std::mutex> lock(m_mutex);
            // The event goes in before its commands, so m_events.size() below is the 1-based
            // number of the event that delivered them. With one connect event and 16 single-byte
            // reads, the command of a 16-byte frame is noted at event 17.
            m_events.push_back(event);
            for (auto& command : taken)
            {
                m_commands.push_back(std::move(command));
                m_commandAtEvent.push_back(m_events.size());
            }
            // Events and commands are published under one lock, so a test woken by the event count
            // also finds the commands taken on that event.
            m_changed.notify_all();
        };
    }

    // Waits for a total counted since construction, not for new events: the connect event is
    // number 1, so waiting for the first data event means count 2. Gives false after 60 seconds,
    // so that a lost event fails the test instead of hanging it.
    bool WaitForEvents(std::size_t count)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(60), [&] { return m_events.size() >= count; });
    }
    bool WaitForEvent(Event event)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(60),
                                  [&] { return std::find(m_events.begin(), m_events.end(), event) != m_events.end(); });
    }
    bool WaitForCommands(std::size_t count)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(60), [&] { return m_commands.size() >= count; });
    }
    // Looks at the present state without waiting. A false answer only means "not so far", so a
    // test that must prove absence first waits for a later event or passes a task through the
    // strand.
    bool HasEvent(Event event)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return std::find(m_events.begin(), m_events.end(), event) != m_events.end();
    }
    // Returns a copy made under the lock, which stays valid while pool threads go on adding
    // events.
    std::vector<Event> Events()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_events;
    }
    std::vector<BCommand> Commands()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_commands;
    }
    std::vector<std::size_t> CommandAtEvent()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_commandAtEvent;
    }

private:
    const bool m_drain;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Event> m_events;
    std::vector<BCommand> m_commands;
    // Runs parallel to m_commands: entry n is the number of events recorded when command n was
    // taken, its own event included.
    std::vector<std::size_t> m_commandAtEvent;
};

// Holds what the tests share. Each connector is kept in m_connectors, so it lives until TearDown
// even when the test body drops its own pointer early.
class TcpConnector : public testing::Test
{
protected:
    // Closing comes first, while the pool still runs and can carry out the close. NoError as the
    // reason means that no event is reported, which matters because the Owner objects are locals
    // of the test body and are gone by now.
    void TearDown() override
    {
        for (const auto& connector : m_connectors)
        {
            connector->CloseConnection(Event::EventFuncError_NoError);
        }
        m_connectors.clear();
        m_pool->Stop();
    }

    // Creates a connector that is not started yet, so a test can still set its authorisation
    // status or retry flag before StartClient.
    std::shared_ptr<TcpProcessConnector> Make(Owner& owner, qvprocessconnector::ConnectorSettings settings = {})
    {
        auto connector = TcpProcessConnector::Create(owner.Function(), m_sockets.CreateSocket(), *m_pool, settings);
        m_connectors.push_back(connector);
        return connector;
    }

    // Connected to the peer, first event seen, authorised unless asked otherwise.
    std::shared_ptr<TcpProcessConnector> Connected(Owner& owner, qvprocessconnector::ConnectorSettings settings = {},
                                                   bool authorised = true)
    {
        auto connector = Make(owner, settings);
        if (authorised)
        {
            // Set before the link is started, so that no byte from the peer can meet the stricter
            // rules that hold before authorisation.
            connector->SetIPCAuthStatus(IProcessConnector::Authorized);
        }
        // These checks are EXPECT and not ASSERT because a fatal assertion returns without a
        // value, which a function with a result does not allow. A test therefore runs on after a
        // failed connect.
        EXPECT_TRUE(connector->StartClient(m_peer.Port(), true));
        EXPECT_TRUE(m_peer.Accept());
        // The first event tells that the connection is up. It counts in every later event total,
        // so the first data event is number 2.
        EXPECT_TRUE(owner.WaitForEvents(1));
        EXPECT_EQ(owner.Events().front(), Event::EventFuncError_NoError);
        return connector;
    }

    // Declared before m_sockets, which takes the pool's io_context in its initialiser; members are
    // built in the order of declaration and destroyed in reverse.
    std::unique_ptr<qvasyncwrapper::BasicIOService> m_pool =
        qvasyncwrapper::CreateIOService(3, {}, std::chrono::milliseconds(2000));
    qvasyncwrapper::TcpSocketFactory m_sockets{*m_pool->GetIOContext()};
    LoopbackPeer m_peer;
    std::vector<std::shared_ptr<TcpProcessConnector>> m_connectors;
};

TEST_F(TcpConnector, SendsTheFrameOfACommand)
{
    Owner owner;
    auto connector = Connected(owner);
    EXPECT_TRUE(connector->SendCommand(BCommand(61, 18, nullptr)));
    // Both sides go through ToHex so that a mismatch prints readable bytes.
    EXPECT_EQ(ToHex(m_peer.Read(16)), ToHex(HexBytes(kFrame61Hex)));
    EXPECT_EQ(connector->GetConnectorKind(), IProcessConnector::ConnectorKind_Tcp);
}

TEST_F(TcpConnector, FrameArrivingOneByteAtATimeGivesOneCommandAfterItsLastByte)
{
    Owner owner;
    auto connector = Connected(owner);
    const std::vector<std::uint8_t> frame = HexBytes(kFrame61Hex);
    for (std::size_t i = 0; i < frame.size(); ++i)
    {
        m_peer.Write({frame[i]});
        // One piece at a time: wait for its event before sending the next.
        ASSERT_TRUE(owner.WaitForEvents(2 + i)) << "byte " << i;
    }
    const auto events = owner.Events();
    // 17 events for 16 bytes: the connect and one for each byte, none of them an error although 15
    // of the reads end inside the frame.
    EXPECT_EQ(events, std::vector<Event>(frame.size() + 1, Event::EventFuncError_NoError));
    ASSERT_EQ(owner.Commands().size(), 1u);
    // The command was taken on event 17, the one of the last byte, and so not before the frame was
    // whole.
    EXPECT_EQ(owner.CommandAtEvent(), std::vector<std::size_t>{frame.size() + 1});
    EXPECT_EQ(owner.Commands().front().ToString(), L"CC=18 CT=61");
    EXPECT_EQ(connector->GetBytesReceived(), frame.size());
}

TEST_F(TcpConnector, TwoFramesInOneWriteGiveTwoCommands)
{
    Owner owner;
    auto connector = Connected(owner);
    // The second frame is the smallest used here: payload length 2, holding type 7 and a parameter
    // count of 0.
    m_peer.Write(HexBytes(std::string(kFrame61Hex) + "08 00 01 00 02 00 00 00 07 00"));
    ASSERT_TRUE(owner.WaitForCommands(2));
    const auto commands = owner.Commands();
    EXPECT_EQ(commands[0].ToString(), L"CC=18 CT=61");
    EXPECT_EQ(commands[1].GetCommandType(), 7);
    // The owner's function has already drained both commands, and an empty connector answers with
    // null.
    EXPECT_EQ(connector->GetNextCommand(), nullptr);
}

TEST_F(TcpConnector, MalformedPayloadIsDroppedAndTheLinkStaysUp)
{
    qvtesting::CapturingLogSink sink;
    Owner owner;
    auto connector = Connected(owner);
    // The header is fine and announces 3 bytes, but the payload breaks off: type 1, one parameter,
    // id 5, and then no length or value. As the frame's end is known from the header, the
    // connector can drop just these bytes and find the next frame.
    m_peer.Write(HexBytes("08 00 01 00 03 00 00 00 01 01 05"));
    m_peer.Write(HexBytes(kFrame61Hex));
    // The good frame was sent after the bad one, so its arrival proves that the bad one has been
    // passed over, and the log line can be checked without another wait.
    ASSERT_TRUE(owner.WaitForCommands(1));
    EXPECT_EQ(owner.Commands().front().ToString(), L"CC=18 CT=61");
    EXPECT_TRUE(sink.Contains(300, L"Dropped a payload of 3 bytes")) << sink.Dump();
    for (const Event event : owner.Events())
    {
        EXPECT_EQ(event, Event::EventFuncError_NoError);
    }
}

TEST_F(TcpConnector, RefusedHeaderClosesWithReadFailedOnce)
{
    qvtesting::CapturingLogSink sink;
    Owner owner;
    auto connector = Connected(owner);
    // The first field gives a header size of 9 where 8 is expected. With a wrong header the start
    // of the next frame is unknown, so the link ends, unlike after a bad payload inside a good
    // header.
    m_peer.Write(HexBytes("09 00 01 00 00 00 00 00"));
    ASSERT_TRUE(owner.WaitForEvent(Event::EventFuncError_ReadFailed));
    EXPECT_TRUE(m_peer.SeesEnd());
    EXPECT_TRUE(sink.Contains(400, L"Received wrong data size=9, expected 8. Dump:\r\n0000  09 00 01 00"))
        << sink.Dump();
    // Nothing follows the close.
    connector->CloseConnection(Event::EventFuncError_ReadFailed);
    // Tasks on a strand run in order, so when the wait returns, whatever the close posted there
    // earlier has run and a second ReadFailed would already be in the list. The task refers to the
    // local promise, which is why the wait must come before the end of the scope.
    std::promise<void> flushed;
    connector->GetStrand()->Post([&] { flushed.set_value(); });
    flushed.get_future().wait();
    const auto events = owner.Events();
    EXPECT_EQ(std::count(events.begin(), events.end(), Event::EventFuncError_ReadFailed), 1);
}

// One row of the table below: the status of the link, what the peer writes in one go, and what
// must come of it.
struct GateCase
{
    const char* name;
    // The owner's status of the link.
    std::int32_t status;
    std::vector<std::uint8_t> input;
    // The exact number of commands the owner must get; the rows that close the link expect none.
    std::size_t commands;
    bool closes;
};

std::vector<GateCase> GateCases()
{
    using namespace qvipctest::frames;
    // 63.9 MiB, as a main daemon that does not know the constants might
    // answer the challenge.
    constexpr std::size_t kHuge = 67003187;
    // Starts as a well-formed authentication command, then gets the length kHuge written over
    // bytes 4 to 7 and is filled up to that length with 0xAB. The size is thus the thing to refuse
    // it for at the header, and the bytes really follow, so an early refusal can be told from one
    // after the whole payload.
    std::vector<std::uint8_t> hugeAuth = FrameOf(CommandBytes(45, {{9, std::vector<std::uint8_t>(16, 1)}}));
    const auto hugeLength = Le32(static_cast<std::uint32_t>(kHuge));
    std::copy(hugeLength.begin(), hugeLength.end(), hugeAuth.begin() + 4);
    hugeAuth.resize(qvprocessconnector::kFrameHeaderSize + kHuge, 0xAB);
    const auto small = FrameOf(CommandOfLength(100));
    const auto auth = FrameOf(ServiceAuthAnswer());
    const auto registration = FrameOf(ServiceRegistrationAnswer());
    const auto junk = FrameOf(JunkOfLength(100));
    // Read in pairs. The same huge frame is tried before and during authentication, junk is tried
    // during it and after it, and a huge but valid command is tried once authorised. A small frame
    // behind the huge command or the junk shows that reading went on: junk and small give 1
    // command, huge and small give 2.
    return {
        {"63.9 MiB answer before authenticating", IProcessConnector::AuthNotStarted, hugeAuth, 0, true},
        {"63.9 MiB answer while authenticating", IProcessConnector::Authenticating, hugeAuth, 0, true},
        {"junk while authenticating", IProcessConnector::Authenticating, Concat({junk, auth}), 0, true},
        {"answer and registration in one write while authenticating", IProcessConnector::Authenticating,
         Concat({auth, registration}), 2, false},
        {"63.9 MiB command once authorised", IProcessConnector::Authorized,
         Concat({FrameOf(CommandOfLength(kHuge)), small}), 2, false},
        {"junk once authorised", IProcessConnector::Authorized, Concat({junk, small}), 1, false},
    };
}

// Before the owner has authorised the link, a frame larger than the
// messages the peer may send by then, or one that is not a command, closes
// the link before its payload is read; once authorised, frames up to the
// maximum pass and junk is dropped.
TEST_F(TcpConnector, WhatAPeerMaySendDependsOnWhetherTheLinkIsAuthorised)
{
    for (const GateCase& c : GateCases())
    {
        SCOPED_TRACE(c.name);
        qvtesting::CapturingLogSink sink;
        Owner owner;
        auto connector = Connected(owner, {}, false);
        // The status stays as set for the whole case. In the row with two answers, both must
        // therefore pass while the link is still authenticating.
        connector->SetIPCAuthStatus(c.status);
        // Writes on its own thread because a payload of 63.9 MiB does not fit the socket buffers:
        // the write blocks until the connector reads or closes, and this thread has to watch the
        // owner meanwhile.
        std::thread writer([&] { m_peer.TryWrite(c.input); });
        if (c.closes)
        {
            EXPECT_TRUE(owner.WaitForEvent(Event::EventFuncError_ReadFailed));
            EXPECT_TRUE(owner.Commands().empty());
            // Refused at its header, not after its payload.
            EXPECT_LT(connector->GetBytesReceived(), TcpProcessConnector::kReadPauseBytes);
        }
        else
        {
            EXPECT_TRUE(owner.WaitForCommands(c.commands));
            // Waiting proves at least this many commands, and the comparison rules out more, such
            // as one made from the junk.
            EXPECT_EQ(owner.Commands().size(), c.commands);
            EXPECT_FALSE(owner.HasEvent(Event::EventFuncError_ReadFailed));
        }
        writer.join();
        // The peer's socket is read only once its writer is done with it.
        if (c.closes)
        {
            EXPECT_TRUE(m_peer.SeesEnd());
        }
        // No event may reach this case's owner once it is gone.
        connector->CloseConnection(Event::EventFuncError_NoError);
        std::promise<void> flushed;
        connector->GetStrand()->Post([&] { flushed.set_value(); });
        flushed.get_future().wait();
        // Ends this case's connection so that the same peer can accept the next one. It has to
        // come after the join, since the writer uses the same socket.
        m_peer.Close();
    }
}

TEST_F(TcpConnector, OversizeFrameClosesTheLink)
{
    qvtesting::CapturingLogSink sink;
    Owner owner;
    auto connector = Connected(owner, PayloadLimit(64));
    // 41 hex is 65, one more than the limit. No payload follows, so the link can only have been
    // closed on the strength of the header.
    m_peer.Write(HexBytes("08 00 01 00 41 00 00 00"));
    ASSERT_TRUE(owner.WaitForEvent(Event::EventFuncError_ReadFailed));
    EXPECT_TRUE(sink.Contains(300, L"payload length 65 above the maximum 64")) << sink.Dump();
}

// Under a frame limit this small the receive stream holds far less than the
// general read bound: the reading still stops within it, and the link stays.
TEST_F(TcpConnector, ReceiveStreamIsBoundedWhenTheOwnerDoesNotTakeCommands)
{
    Owner owner(false);
    auto connector = Connected(owner, PayloadLimit(16));
    // Zeros make no acceptable header, as its first field must be 8. The link is still expected to
    // stay up, because this owner takes no commands and only the amount read is under test.
    const std::vector<std::uint8_t> chunk(64 * 1024, 0);
    // Offers up to 1 MiB in 64 KiB pieces. The write is part of the condition, so the loop ends as
    // soon as a write no longer goes through or the link fails.
    for (int i = 0; i < 16 && !owner.HasEvent(Event::EventFuncError_ReadFailed) && m_peer.TryWrite(chunk); ++i)
    {
    }
    const std::uint64_t received = ReceivedOnceTheReadingStops(*connector);
    EXPECT_FALSE(owner.HasEvent(Event::EventFuncError_ReadFailed));
    // The largest frame here is 16 bytes of payload and 8 of header. The bound is twice the sum of
    // that frame and one read chunk, which leaves room for a read already under way when the limit
    // is met.
    EXPECT_LT(received, 2 * (16 + 8 + qvprocessconnector::TcpProcessConnector::kReadChunk));
}

// An owner that falls behind leaves the commands in the connector; past a
// bound the socket is read no further, the peer's sends wait in its own
// buffers, and the link stays. Once the owner takes all it can, reading
// goes on and nothing is lost.
TEST_F(TcpConnector, AnOwnerThatFallsBehindStopsTheReadingNotTheLink)
{
    Owner owner(false);
    auto connector = Connected(owner);
    const std::vector<std::uint8_t> frame = HexBytes(kFrame61Hex);
    std::vector<std::uint8_t> block;
    // 16 MiB divides evenly by the 16-byte frame, so the block holds exactly 1,048,576 whole
    // frames and the division below leaves no remainder.
    while (block.size() < (16u << 20))
    {
        block.insert(block.end(), frame.begin(), frame.end());
    }
    const std::size_t written = block.size();
    // The write cannot finish before the commands are taken, so it needs its own thread. The
    // exception is caught inside it because one that leaves a thread's function ends the whole
    // process.
    std::thread writer([&] {
        try
        {
            m_peer.Write(block);
        }
        catch (const std::exception&)
        {
            // The link was closed under a failed test.
        }
    });
    const std::uint64_t received = ReceivedOnceTheReadingStops(*connector);
    EXPECT_FALSE(owner.HasEvent(Event::EventFuncError_ReadFailed));
    // The pause bound may be overshot by data already being read, hence the allowance of two read
    // chunks.
    EXPECT_LT(received, qvprocessconnector::TcpProcessConnector::kReadPauseBytes +
                            2 * qvprocessconnector::TcpProcessConnector::kReadChunk);

    const std::size_t expected = written / frame.size();
    std::size_t taken = 0;
    // Until the commands stop coming, not for a set time: a sanitizer build
    // on a loaded machine takes minutes for the million of them.
    auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (taken < expected && std::chrono::steady_clock::now() < bound)
    {
        // The owner was built not to drain, so this thread is the only one that takes commands.
        // Taking them is what lets the connector resume reading.
        if (const auto command = connector->GetNextCommand())
        {
            if (command->GetCommandType() != 61)
            {
                ADD_FAILURE() << command->ToString();
                break;
            }
            ++taken;
            // Each command starts a new 60 seconds, so the loop gives up only after a full minute
            // without progress, however long the whole takes.
            bound = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        }
        else
        {
            // An empty connector does not mean the end: more frames may still be on their way from
            // the peer.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    if (taken != expected)
    {
        // After a failure the writer may still be blocked in its write. Closing the link makes
        // that write fail; without it, the join below could wait for ever.
        connector->CloseConnection(Event::EventFuncError_NoError);
    }
    writer.join();
    EXPECT_EQ(taken, expected);
    // Together with the command count this shows that the pause neither lost bytes nor read any
    // twice.
    EXPECT_EQ(connector->GetBytesReceived(), written);
    EXPECT_FALSE(owner.HasEvent(Event::EventFuncError_ReadFailed));
}

TEST_F(TcpConnector, PeerCloseGivesClosedOnceAndNothingAfter)
{
    Owner owner;
    auto connector = Connected(owner);
    m_peer.Write(HexBytes(kFrame61Hex));
    ASSERT_TRUE(owner.WaitForCommands(1));
    m_peer.Close();
    ASSERT_TRUE(owner.WaitForEvent(Event::EventFuncError_Closed));
    // Neither a send nor a close with another reason may add an event to a link that has already
    // reported its end.
    connector->SendCommand(BCommand(61, 18, nullptr));
    connector->CloseConnection(Event::EventFuncError_ReadFailed);
    // A round trip through the strand, so anything still queued has run.
    std::promise<void> flushed;
    connector->GetStrand()->Post([&] { flushed.set_value(); });
    flushed.get_future().wait();
    const auto events = owner.Events();
    // At least the connect, the data of the frame and the close. The data may come in more than
    // one read, so the exact number is left open.
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events.back(), Event::EventFuncError_Closed);
    EXPECT_EQ(std::count(events.begin(), events.end(), Event::EventFuncError_Closed), 1);
    // With one Closed at the end and all others NoError, no further kind of event can hide in the
    // list.
    EXPECT_EQ(std::count(events.begin(), events.end(), Event::EventFuncError_NoError),
              static_cast<std::ptrdiff_t>(events.size() - 1));
}

TEST_F(TcpConnector, ResetIsRetryWhileTheFlagIsSetAndReadFailedAfter)
{
    for (const bool retry : {true, false})
    {
        // A peer for each round, as the first one's connection is reset. For the same reason the
        // steps of Connected, which uses the fixture's peer, are written out here.
        LoopbackPeer peer;
        Owner owner;
        auto connector = Make(owner);
        connector->SetIPCAuthStatus(IProcessConnector::Authorized);
        connector->SetBrokenLinkRetry(retry);
        ASSERT_TRUE(connector->StartClient(peer.Port(), true));
        ASSERT_TRUE(peer.Accept());
        ASSERT_TRUE(owner.WaitForEvents(1));
        peer.Reset();
        // The second event is the reset itself, as the peer has sent no data that could have
        // raised one.
        ASSERT_TRUE(owner.WaitForEvents(2)) << retry;
        EXPECT_EQ(owner.Events().back(), retry ? Event::EventFuncError_Retry : Event::EventFuncError_ReadFailed);
    }
}

TEST_F(TcpConnector, RefusedConnectIsRetryOnlyWhenTheServiceIsReachable)
{
    // The port is noted before its listener closes, so the connect goes to a local port that was
    // just free and is refused.
    const std::uint16_t port = m_peer.Port();
    m_peer.CloseListener();
    for (const bool reachable : {true, false})
    {
        qvtesting::CapturingLogSink sink;
        Owner owner;
        auto connector = Make(owner);
        ASSERT_TRUE(connector->StartClient(port, reachable));
        ASSERT_TRUE(owner.WaitForEvents(1));
        // The whole list is compared: a failed connect gives its one event and no NoError before
        // it. The second argument of StartClient alone decides which event that is, and also which
        // text is logged at the start.
        EXPECT_EQ(owner.Events(),
                  std::vector<Event>{reachable ? Event::EventFuncError_Retry : Event::EventFuncError_ConnectFailed});
        EXPECT_TRUE(sink.Contains(300, L"Local TCP connection failed with error 111")) << sink.Dump();
        EXPECT_TRUE(sink.Contains(100, reachable ? L"Opening local TCP connection to 127.0.0.1:" : L", tcp?"));
        // The owner drops the failed connector quietly.
        connector->CloseConnection(Event::EventFuncError_NoError);
        std::promise<void> flushed;
        connector->GetStrand()->Post([&] { flushed.set_value(); });
        flushed.get_future().wait();
        // The socket never got connected, so shutting it down in the usual way would give an
        // error; closing must not leave such a line in the log.
        EXPECT_FALSE(sink.Contains(L"Shutdown socket returned error")) << sink.Dump();
        EXPECT_EQ(owner.Events().size(), 1u);
    }
}

TEST_F(TcpConnector, OnlyAuthenticationCommandsLeaveBeforeAuthorisation)
{
    qvtesting::CapturingLogSink sink;
    Owner owner;
    auto connector = Connected(owner, {}, false);
    // Type 45 with class 1 passes as an authentication command here, whereas type 61 with class 18
    // does not. The link starts in status 0, is 1 while authenticating and 2 once authorised, as
    // the log texts below show.
    BCommand auth(45, 1, nullptr);
    auth.SetParamUInt8(9, 1);
    EXPECT_FALSE(connector->SendCommand(BCommand(61, 18, nullptr)));
    // SendAuthCommand is no way round the gate: it looks at the command itself and refuses one
    // that is not for authentication.
    EXPECT_FALSE(connector->SendAuthCommand(BCommand(61, 18, nullptr)));
    connector->SetIPCAuthStatus(IProcessConnector::Authenticating);
    EXPECT_FALSE(connector->SendCommand(BCommand(1, 1, nullptr)));
    EXPECT_TRUE(connector->SendAuthCommand(auth));
    connector->SetIPCAuthStatus(IProcessConnector::Authorized);
    EXPECT_TRUE(connector->SendCommand(BCommand(61, 18, nullptr)));

    // Only the two accepted frames, in the order of sending. The first has a payload of 0E = 14
    // bytes: type 2D = 45 and a count of 2, then two parameters of 6 bytes each (id, 4-byte
    // length, one byte of value). With its header it takes 22 bytes.
    const std::vector<std::uint8_t> expected =
        HexBytes("08 00 01 00 0E 00 00 00 2D 02 09 01 00 00 00 01 FE 01 00 00 00 01" + std::string(kFrame61Hex));
    EXPECT_EQ(ToHex(m_peer.Read(expected.size())), ToHex(expected));
    // A short further read finds nothing, so the three refused commands were dropped and not kept
    // back until the link was authorised.
    EXPECT_TRUE(m_peer.Read(1, 200).empty());
    EXPECT_TRUE(sink.Contains(300,
                              L"Sending non auth command when ipc is not authorized! m_IPCAuthStatus: 0 ; "
                              L"bcommand dump: CC=18 CT=61 ; "))
        << sink.Dump();
    EXPECT_TRUE(sink.Contains(300, L"m_IPCAuthStatus: 1 ; bcommand dump: CC=1 CT=1 ; "));

    // An auth command on an authorised link is logged but sent.
    sink.Clear();
    EXPECT_TRUE(connector->SendAuthCommand(auth));
    EXPECT_EQ(m_peer.Read(22).size(), 22u);
    EXPECT_TRUE(sink.Contains(300, L"Invalid state for IPC Auth command! m_IPCAuthStatus: 2"));
}

TEST_F(TcpConnector, FramesOfConcurrentSendersStayWholeAndInOrderPerSender)
{
    Owner owner;
    auto connector = Connected(owner);
    constexpr int kSenders = 4;
    constexpr std::uint32_t kPerSender = 300;
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s)
    {
        senders.emplace_back([&, s] {
            for (std::uint32_t i = 0; i < kPerSender; ++i)
            {
                // The type carries the sender's number, parameter 1 its running index and
                // parameter 2 a text whose length and letter follow from both. Sender 2 at index
                // 100 sends "ccc", as 100 % 97 is 3. Changing lengths make a frame cut into by
                // another show up as wrong content or a refused header.
                BCommand command(static_cast<std::uint8_t>(s), 18, nullptr);
                command.SetParamUInt32(1, i);
                command.SetParamUtf8String(2, std::string(i % 97, 'a' + s));
                connector->SendCommand(command);
            }
        });
    }
    for (auto& sender : senders)
    {
        sender.join();
    }
    // Parse what the peer got with a parser of its own.
    qvprocessconnector::IpcStructParser parser;
    // Keeps bytes that end inside a frame until the next read brings the rest, so reads need not
    // fall on frame borders.
    qvdatacompression::StreamDataBase stream(false, 0);
    std::map<int, std::uint32_t> next;
    std::size_t total = 0;
    while (total < kSenders * kPerSender)
    {
        const auto bytes = m_peer.Read(4096, 2000);
        ASSERT_FALSE(bytes.empty()) << "after " << total << " commands";
        stream.Write(bytes.data(), bytes.size());
        while (parser.ParseIpcStruct(stream) == qvprocessconnector::IpcStructParser::CommandReady)
        {
            const auto command = parser.TakeCommand();
            const int sender = command->GetCommandType();
            const auto [size, index] = command->GetParamUInt32(1);
            ASSERT_EQ(size, 4u);
            // A new map entry starts at 0, so each sender must begin with index 0 and go up by
            // one. Frames of different senders may mix freely.
            EXPECT_EQ(index, next[sender]) << "sender " << sender;
            EXPECT_EQ(command->GetParamUtf8String(2).second, std::string(index % 97, 'a' + sender));
            next[sender] = index + 1;
            ++total;
        }
        // Checked after each read, because a refused stream gives no more commands and the loop
        // would otherwise only fail later on an empty read.
        ASSERT_FALSE(parser.IsRefused());
    }
}

// Senders write on their own threads; a close that comes in between must
// neither cut a frame into another nor let a later frame overtake an
// earlier one.
TEST_F(TcpConnector, SendsRacingACloseLeaveWholeFramesInOrderPerSender)
{
    Owner owner;
    auto connector = Connected(owner);
    constexpr int kSenders = 4;
    constexpr std::uint32_t kPerSender = 2000;
    std::atomic<std::uint32_t> sent{0};
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s)
    {
        senders.emplace_back([&, s] {
            for (std::uint32_t i = 0; i < kPerSender; ++i)
            {
                BCommand command(static_cast<std::uint8_t>(s), 18, nullptr);
                command.SetParamUInt32(1, i);
                command.SetParamUtf8String(2, std::string(i % 61, 'a' + s));
                // True means that the command was accepted, not that it reached the peer: sends
                // after the close also expect true, and their frames may be lost.
                EXPECT_TRUE(connector->SendCommand(command));
                ++sent;
            }
        });
    }
    // Closes after about a quarter of the 8000 commands, so that senders are still at work on both
    // sides of the close.
    while (sent.load() < kSenders * kPerSender / 4)
    {
        std::this_thread::yield();
    }
    connector->CloseConnection(Event::EventFuncError_NoError);
    for (auto& sender : senders)
    {
        sender.join();
    }
    qvprocessconnector::IpcStructParser parser;
    qvdatacompression::StreamDataBase stream(false, 0);
    std::map<int, std::uint32_t> next;
    std::size_t total = 0;
    for (;;)
    {
        const auto bytes = m_peer.Read(4096);
        stream.Write(bytes.data(), bytes.size());
        while (parser.ParseIpcStruct(stream) == qvprocessconnector::IpcStructParser::CommandReady)
        {
            const auto command = parser.TakeCommand();
            const int sender = command->GetCommandType();
            const auto [size, index] = command->GetParamUInt32(1);
            ASSERT_EQ(size, 4u);
            // Fatal, unlike in the test without a close: the frames that arrive must be an
            // unbroken run from 0 for each sender. A missing index would mean that a frame was
            // lost while a later one still went out.
            ASSERT_EQ(index, next[sender]) << "sender " << sender;
            EXPECT_EQ(command->GetParamUtf8String(2).second, std::string(index % 61, 'a' + sender));
            next[sender] = index + 1;
            ++total;
        }
        ASSERT_FALSE(parser.IsRefused());
        // A read that brings less than asked for means that the stream has no more to give.
        if (bytes.size() < 4096)
        {
            break;
        }
    }
    EXPECT_TRUE(m_peer.SeesEnd());
    // The close may discard any number of frames, so only the upper limit of 8000 can be stated.
    EXPECT_LE(total, std::size_t{kSenders} * kPerSender);
    // Reason 0: the owner hears nothing of the close.
    EXPECT_EQ(owner.Events(), std::vector<Event>{Event::EventFuncError_NoError});
}

TEST_F(TcpConnector, CloseWithReasonZeroReportsNothingAndStopEndsTheStream)
{
    Owner owner;
    auto connector = Connected(owner);
    // Stop alone ends the stream for the peer. The close after it must cope with a link that has
    // already stopped and stay silent towards the owner.
    connector->Stop();
    EXPECT_TRUE(connector->IsStopped());
    EXPECT_TRUE(m_peer.SeesEnd());
    connector->CloseConnection(Event::EventFuncError_NoError);
    std::promise<void> flushed;
    connector->GetStrand()->Post([&] { flushed.set_value(); });
    flushed.get_future().wait();
    EXPECT_EQ(owner.Events(), std::vector<Event>{Event::EventFuncError_NoError});
}

TEST_F(TcpConnector, ReleasedConnectorIsFreedOnceItsOperationsEnd)
{
    Owner owner;
    std::weak_ptr<TcpProcessConnector> weak;
    {
        auto connector = Connected(owner);
        weak = connector;
        // Drops the fixture's reference, so after this block only the connector's own unfinished
        // operations can keep it alive. TearDown then finds no connector to close.
        m_connectors.clear();
        connector->CloseConnection(Event::EventFuncError_NoError);
    }
    for (int i = 0; i < 1000 && !weak.expired(); ++i)
    {
        std::promise<void> flushed;
        // Each pass sends a task through the pool, which gives the handlers of aborted operations
        // a chance to run and let go of the connector. How many passes that takes is not fixed,
        // hence the loop.
        boost::asio::post(*m_pool->GetIOContext(), [&] { flushed.set_value(); });
        flushed.get_future().wait();
    }
    EXPECT_TRUE(weak.expired());
}

// ---- a peer that stops reading ----------------------------------------------------

// A command whose frame is about `bytes` long.
BCommand Bulky(std::size_t bytes)
{
    BCommand command(61, 18, nullptr);
    command.SetParamUtf8String(1, std::string(bytes, 'r'));
    return command;
}

// Sends until a frame has to wait: the peer reads nothing, and the socket
// buffers are full.
void FillUntilAWriteWaits(qvprocessconnector::TcpProcessConnector& connector)
{
    // A frame the socket takes at once leaves the queue count at 0, so the first count above 0
    // means that a write is waiting. The loop stops after 4000 sends (62.5 MiB) in any case, so
    // callers must check the count themselves.
    for (int i = 0; i < 4000 && connector.GetQueuedBytes() == 0; ++i)
    {
        connector.SendCommand(Bulky(16 * 1024));
    }
}

// The frame whose write a close aborted is counted until that write's
// handler has run, which may come after any number of strand passes.
bool QueueEmpties(const qvprocessconnector::TcpProcessConnector& connector)
{
    // Polls for up to 60 seconds, then reads the count once more so that the result tells the
    // state at the end and not merely that time ran out.
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (connector.GetQueuedBytes() != 0 && std::chrono::steady_clock::now() < bound)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return connector.GetQueuedBytes() == 0;
}

TEST_F(TcpConnector, QueueOfAPeerThatStopsReadingIsBoundedAndTheLinkCloses)
{
    qvtesting::CapturingLogSink sink;
    Owner owner;
    qvprocessconnector::ConnectorSettings settings;
    settings.maxQueuedBytes = 256 * 1024;
    // With hand-fired timers the write deadline cannot expire, which would also give ReadFailed.
    // The close can then only come from the queue bound.
    settings.timerFactory = qvtesting::ManualTimerFactory::Create();
    auto connector = Connected(owner, settings);
    // The peer never reads: the socket buffers fill, then the queue.
    constexpr std::size_t kFrame = 8 * 1024;
    std::size_t mostQueued = 0;
    for (int i = 0; i < 20000 && !owner.HasEvent(Event::EventFuncError_ReadFailed); ++i)
    {
        EXPECT_TRUE(connector->SendCommand(Bulky(kFrame)));
        mostQueued = std::max(mostQueued, connector->GetQueuedBytes());
    }
    ASSERT_TRUE(owner.WaitForEvent(Event::EventFuncError_ReadFailed)) << "queued " << connector->GetQueuedBytes();
    // One frame may go over the bound before the link closes. The 64 bytes leave room for what a
    // frame holds besides its text, such as the header, the type and the parameter fields.
    EXPECT_LE(mostQueued, settings.maxQueuedBytes + kFrame + 64);
    EXPECT_TRUE(sink.Contains(300, L"which is not reading; closing the link")) << sink.Dump();
    // At most the frame whose write the close aborted is still held, until
    // that write's handler runs.
    const std::size_t heldAtClose = connector->GetQueuedBytes();
    EXPECT_LE(heldAtClose, kFrame + 64);
    // Sends after the close are lost at once, not held.
    connector->SendCommand(Bulky(kFrame));
    EXPECT_LE(connector->GetQueuedBytes(), heldAtClose);
    EXPECT_TRUE(QueueEmpties(*connector));
    const auto events = owner.Events();
    EXPECT_EQ(std::count(events.begin(), events.end(), Event::EventFuncError_ReadFailed), 1);
}

// The smallest frames (answers to a flood of small requests) hold several
// times their bytes in memory: the bound counts what each frame holds, so
// the link closes long before their bytes alone reach it, and nothing is
// held once it has closed.
TEST_F(TcpConnector, SmallFramesCountWhatTheyHoldAgainstTheBound)
{
    Owner owner;
    qvprocessconnector::ConnectorSettings settings;
    settings.maxQueuedBytes = 256 * 1024;
    settings.timerFactory = qvtesting::ManualTimerFactory::Create();
    auto connector = Connected(owner, settings);
    // Type and class only: a frame of 16 bytes.
    const BCommand tiny(2, 1, nullptr);
    std::size_t mostQueued = 0;
    std::size_t mostHeld = 0;
    for (int i = 0; i < 2000000 && !owner.HasEvent(Event::EventFuncError_ReadFailed); ++i)
    {
        connector->SendCommand(tiny);
        // Sampled after each send, so the peak is what this thread sees and not an exact maximum.
        mostQueued = std::max(mostQueued, connector->GetQueuedBytes());
        mostHeld = std::max(mostHeld, connector->GetQueuedMemory());
    }
    ASSERT_TRUE(owner.WaitForEvent(Event::EventFuncError_ReadFailed)) << "queued " << connector->GetQueuedBytes();
    EXPECT_LE(mostHeld, settings.maxQueuedBytes);
    // A quarter of the bound is 65,536 bytes, or 4096 frames of 16 bytes. If only frame bytes
    // counted, the queue could grow to 16,384 such frames before the link closed.
    EXPECT_LT(mostQueued, settings.maxQueuedBytes / 4) << mostHeld << " held";
    EXPECT_TRUE(QueueEmpties(*connector));
    EXPECT_EQ(connector->GetQueuedMemory(), 0u);
}

TEST_F(TcpConnector, WriteThatMissesItsDeadlineClosesTheLink)
{
    qvtesting::CapturingLogSink sink;
    Owner owner;
    const auto timers = qvtesting::ManualTimerFactory::Create();
    qvprocessconnector::ConnectorSettings settings;
    settings.timerFactory = timers;
    auto connector = Connected(owner, settings);
    // Far below the queue bound.
    FillUntilAWriteWaits(*connector);
    ASSERT_GT(connector->GetQueuedBytes(), 0u);
    ASSERT_FALSE(owner.HasEvent(Event::EventFuncError_ReadFailed));
    // Exactly one timer is live, the deadline of the waiting write. FireAll can therefore stand in
    // for the 120 seconds without setting off anything else.
    ASSERT_EQ(timers->LiveTimers().size(), 1u);
    EXPECT_EQ(timers->LiveTimers().front()->LastDuration(), boost::posix_time::seconds(120));
    ASSERT_EQ(timers->FireAll(), 1u);
    ASSERT_TRUE(owner.WaitForEvent(Event::EventFuncError_ReadFailed));
    EXPECT_TRUE(sink.Contains(300, L"has taken no frame for 120 s")) << sink.Dump();
    EXPECT_TRUE(QueueEmpties(*connector));
}

TEST_F(TcpConnector, DeadlineOfAWriteThatCompletedClosesNothing)
{
    Owner owner;
    const auto timers = qvtesting::ManualTimerFactory::Create();
    qvprocessconnector::ConnectorSettings settings;
    settings.timerFactory = timers;
    auto connector = Connected(owner, settings);
    FillUntilAWriteWaits(*connector);
    ASSERT_GT(connector->GetQueuedBytes(), 0u);
    // The deadline expires, but its handler is still on its way to a
    // worker while the peer catches up and the queue drains.
    ASSERT_EQ(timers->LiveTimers().size(), 1u);
    // Takes the handler out of the timer without running it, as if the timer had expired just
    // before the write completed and could no longer be cancelled.
    auto late = timers->LiveTimers().front()->TakePending();
    ASSERT_EQ(late.size(), 1u);
    while (connector->GetQueuedBytes() != 0)
    {
        // The peer reads until no frame is queued. An empty read while frames still wait would
        // mean that the writing got stuck.
        ASSERT_FALSE(m_peer.Read(1 << 20, 2000).empty());
    }
    // A default error code means that the timer ran out and was not cancelled, so the connector
    // cannot tell from the code that this call is late. It has to notice that the write it was
    // meant for is done.
    late.front()(boost::system::error_code());
    std::promise<void> flushed;
    connector->GetStrand()->Post([&] { flushed.set_value(); });
    flushed.get_future().wait();
    EXPECT_FALSE(owner.HasEvent(Event::EventFuncError_ReadFailed));
}

// ---- read errors from a scripted socket ----------------------------------------------

// A socket whose connect succeeds at once and whose reads complete only
// when the test says so.
class ScriptedSocket : public qvasyncwrapper::ITcpSocket
{
public:
    explicit ScriptedSocket(boost::asio::io_context& io) : m_io(io) {}

    bool IsOpen() const override { return m_open; }
    int NativeHandle() override { return -1; }
    boost::system::error_code Open(int) override { return {}; }
    boost::system::error_code Bind(const boost::asio::ip::tcp::endpoint&) override { return {}; }
    boost::system::error_code Connect(const boost::asio::ip::tcp::endpoint&) override { return {}; }
    boost::system::error_code Close() override
    {
        m_open = false;
        return {};
    }
    boost::system::error_code Shutdown(int) override { return {}; }
    // The write overloads drop their handlers, so a write on this socket never completes. The same
    // holds for each read apart from the AsyncReadSome with a single buffer.
    void AsyncWriteSome(const std::vector<boost::asio::const_buffer>&, IoHandler) override {}
    void AsyncReadSome(const boost::asio::mutable_buffer& buffer, IoHandler handler) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_buffer = buffer;
        // Holds the handler until CompleteRead takes it. There is room for one pending read only;
        // a second one would replace the first.
        m_read = std::move(handler);
        m_readStarted.notify_all();
    }
    void AsyncWrite(const boost::asio::const_buffer&, IoHandler) override {}
    void AsyncRead(const boost::asio::mutable_buffer&, IoHandler) override {}
    void AsyncReadSome(const std::vector<boost::asio::mutable_buffer>&, IoHandler) override {}
    void AsyncWriteSome(const boost::asio::const_buffer&, IoHandler) override {}
    void AsyncConnect(const boost::asio::ip::tcp::endpoint&, ConnectHandler handler) override
    {
        m_open = true;
        // Posted instead of called directly, so that the handler does not run inside the call that
        // started the connect, as with a real socket.
        boost::asio::post(m_io, [handler] { handler({}); });
    }
    void AsyncWait(int, WaitHandler) override {}
    boost::asio::ip::tcp::socket& GetSocket() override { throw std::logic_error("not a real socket"); }
    boost::system::error_code SetNoDelay(bool) override { return {}; }
    int GetReceiveBufferSize(boost::system::error_code&) override { return 0; }
    int GetSendBufferSize(boost::system::error_code&) override { return 0; }
    boost::asio::ip::tcp::endpoint LocalEndpoint(boost::system::error_code&) override { return {}; }
    boost::asio::ip::tcp::endpoint RemoteEndpoint(boost::system::error_code&) override { return {}; }

    // Completes the pending read, on a worker as a real socket would.
    bool CompleteRead(const boost::system::error_code& error)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        // The connector starts its read on a pool thread, perhaps after the test gets here, so
        // this waits for it. Gives false if no read has started within 60 seconds.
        if (!m_readStarted.wait_for(lock, std::chrono::seconds(60), [&] { return static_cast<bool>(m_read); }))
        {
            return false;
        }
        IoHandler handler = std::move(m_read);
        // Moving from a function object does not promise to leave it empty, and ReadPending as
        // well as the next wait rely on null meaning that no read is pending.
        m_read = nullptr;
        // Runs on the pool and not under m_mutex, which the connector would need if it started
        // another read from within the handler. The byte count is 0, as only errors are played
        // here.
        boost::asio::post(m_io, [handler, error] { handler(error, 0); });
        return true;
    }
    bool ReadPending()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return static_cast<bool>(m_read);
    }

private:
    boost::asio::io_context& m_io;
    std::atomic<bool> m_open{false};
    std::mutex m_mutex;
    std::condition_variable m_readStarted;
    boost::asio::mutable_buffer m_buffer;
    IoHandler m_read;
};

TEST_F(TcpConnector, ReadErrorsMapToEvents)
{
    namespace errc = boost::asio::error;
    struct Case
    {
        const char* name;
        boost::system::error_code error;
        // Empty when the error must raise no event at all, as for a read that was cancelled on
        // this side.
        std::optional<Event> event;
    };
    const Case cases[] = {
        {"orderly end", errc::eof, Event::EventFuncError_Closed},
        {"reset", boost::system::error_code(ECONNRESET, boost::system::system_category()), Event::EventFuncError_Retry},
        {"aborted connection", boost::system::error_code(ECONNABORTED, boost::system::system_category()),
         Event::EventFuncError_Retry},
        {"EREMOTEIO is an ordinary read error", boost::system::error_code(121, boost::system::system_category()),
         Event::EventFuncError_ReadFailed},
        {"other error", boost::system::error_code(EIO, boost::system::system_category()),
         Event::EventFuncError_ReadFailed},
        {"locally cancelled read", errc::operation_aborted, std::nullopt},
    };
    for (const Case& c : cases)
    {
        qvtesting::CapturingLogSink sink;
        Owner owner;
        auto socket = std::make_unique<ScriptedSocket>(*m_pool->GetIOContext());
        // The connector takes over the socket, so this pointer is good only as long as the
        // connector lives; m_connectors keeps it until TearDown.
        ScriptedSocket* scripted = socket.get();
        auto connector = TcpProcessConnector::Create(owner.Function(), std::move(socket), *m_pool);
        m_connectors.push_back(connector);
        // The scripted connect ignores the address, so nothing has to listen on this port.
        ASSERT_TRUE(connector->StartClient(5939, true)) << c.name;
        ASSERT_TRUE(owner.WaitForEvents(1)) << c.name;
        ASSERT_TRUE(scripted->CompleteRead(c.error)) << c.name;
        if (c.event)
        {
            ASSERT_TRUE(owner.WaitForEvents(2)) << c.name;
            EXPECT_EQ(owner.Events().back(), *c.event) << c.name;
        }
        std::promise<void> flushed;
        connector->GetStrand()->Post([&] { flushed.set_value(); });
        flushed.get_future().wait();
        // Counts the connect event too: 2 when the error maps to an event, 1 when it does not.
        EXPECT_EQ(owner.Events().size(), c.event ? 2u : 1u) << c.name;
        // Never read again after an error.
        EXPECT_FALSE(scripted->ReadPending()) << c.name;
    }
}

}  // namespace
