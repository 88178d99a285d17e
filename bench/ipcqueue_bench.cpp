// The IPC client's send queue and its dispatch of received commands:
// - 10,000 report commands queued while no link exists, then flushed when the
//   link comes up, to a minimal main daemon on loopback that checks their
//   order (time from the connect to the last command received, memory held
//   while queued);
// - dispatch of one command to a class with many registered handlers.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/qvencrypt/RandomBytes.h"
#include "ipc/qvinterprocessbase/CommandDispatcher.h"
#include "ipc/qvinterprocessbase/InterProcessBase.h"
#include "ipc/qvinterprocessbase/IpcAuthentication.h"
#include "ipc/qvinterprocessbase/IpcSettings.h"
#include "ipc/qvprocessconnector/IpcFrame.h"

namespace
{

using boost::asio::ip::tcp;
using qvbcommand::BCommand;
using qvinterprocessbase::InterProcessBase;
using qvinterprocessbase::IpcAuthentication;

// The client sends this many reports and the daemon's session ends after counting the same number,
// so both sides must use this one constant.
constexpr std::uint32_t kCommands = 10000;

// Resident memory of the process in KiB.
long ResidentKiB()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
    {
        // Searching backwards from position 0 can match only at the start of the line, which makes
        // this a prefix test.
        if (line.rfind("VmRSS:", 0) == 0)
        {
            // Skips the six characters of "VmRSS:"; stol passes over the blanks and stops at the
            // unit, so "VmRSS:  5124 kB" gives 5124.
            return std::stol(line.substr(6));
        }
    }
    // Reached when the file can't be read or has no such line, as on systems without this /proc
    // entry. The growth computed from it is then 0.
    return 0;
}

// The main daemon's side of one session, blocking: authentication,
// registration, then it counts the numbered reports and checks their order.
class MinimalDaemon
{
public:
    MinimalDaemon() : m_acceptor(m_io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0)) {}

    std::uint16_t Port() const { return m_acceptor.local_endpoint().port(); }

    // Runs one session; the result is whether every report came, in order.
    std::future<bool> Serve(std::uint32_t expected)
    {
        // The async policy gives the session a thread of its own, so it can block while the caller
        // connects. An exception from its socket calls is rethrown by get(). The daemon must
        // outlive the future, because the task uses this object.
        return std::async(std::launch::async, [this, expected] { return Session(expected); });
    }

private:
    // Buffered, so the daemon's own reading costs little next to the client.
    BCommand Read(tcp::socket& socket)
    {
        // A frame is an 8-byte header followed by the body, and the body's length is known only
        // once the header is there, hence the two calls to Fill().
        Fill(socket, 8);
        const std::uint8_t* header = m_buffer.data() + m_start;
        // Bytes 4 to 7 hold the body length, lowest byte first: 2C 01 00 00 is 300, so 308 bytes
        // are needed in all. The cast keeps the top byte from being shifted into the sign bit of
        // an int.
        const std::uint32_t length =
            header[4] | header[5] << 8 | header[6] << 16 | static_cast<std::uint32_t>(header[7]) << 24;
        // May move or reallocate the buffer, after which the header pointer is no longer valid.
        // The length has been copied by then, and the body's address is worked out anew from
        // m_start.
        Fill(socket, 8 + static_cast<std::size_t>(length));
        BCommand command;
        command.Deserialize(reinterpret_cast<const char*>(m_buffer.data() + m_start + 8), length);
        m_start += 8 + length;
        return command;
    }

    // Makes sure that at least this many unread bytes lie in one piece from m_start on. It may
    // read further frames along with them, and these serve later calls without touching the
    // socket. A closed or failed connection throws out of read_some().
    void Fill(tcp::socket& socket, std::size_t needed)
    {
        if (m_end - m_start >= needed)
        {
            return;
        }
        // Keep the unread bytes at the front.
        std::copy(m_buffer.begin() + static_cast<std::ptrdiff_t>(m_start),
                  m_buffer.begin() + static_cast<std::ptrdiff_t>(m_end), m_buffer.begin());
        // The unread bytes now begin at 0, so the end becomes their count: start 65,000 and end
        // 65,300 turn into 0 and 300.
        m_end -= m_start;
        m_start = 0;
        // Leaves 64 KiB of room beyond the request, so one read can fetch many small frames. The
        // very first call, for 8 bytes, already grows the buffer from 65,536 to 65,544.
        if (m_buffer.size() < needed + 65536)
        {
            m_buffer.resize(needed + 65536);
        }
        // read_some() may return less than was asked for. The buffer is larger than needed, so
        // there is always room left for the next read.
        while (m_end < needed)
        {
            m_end += socket.read_some(boost::asio::buffer(m_buffer.data() + m_end, m_buffer.size() - m_end));
        }
    }

    static void Write(tcp::socket& socket, const BCommand& command)
    {
        const qvstd::ByteArray frame = qvprocessconnector::BuildFrame(command);
        boost::asio::write(socket, boost::asio::buffer(frame.Data(), frame.size()));
    }

    // Plays the steps in the order the client expects: its challenge, the answer together with a
    // challenge of the daemon's own, the client's answer, and then registration and reports in one
    // loop.
    bool Session(std::uint32_t expected)
    {
        tcp::socket socket(m_io);
        m_acceptor.accept(socket);
        // The same defaults go into the client's IpcSettings; the answer is computed from them, so
        // the two sides have to agree.
        const auto auth = qvinterprocessbase::IpcAuthSettings::Defaults();

        const BCommand challenge = Read(socket);
        const auto [c, length] = challenge.GetParamData(IpcAuthentication::kParamChallenge);
        BCommand answer(IpcAuthentication::kCommandType, IpcAuthentication::kCommandClass, nullptr);
        answer.SetParamByteArray(IpcAuthentication::kParamAnswer,
                                 IpcAuthentication::ComputeAnswer(c, length, auth.serviceAnswerConstant));
        answer.SetParamByteArray(IpcAuthentication::kParamChallenge, qvencrypt::GenerateRandomBytes(16));
        Write(socket, answer);
        // Has to be taken off the stream here so that the loop below starts with the first command
        // after the authentication.
        Read(socket);  // the client's answer

        bool inOrder = true;
        std::uint32_t next = 0;
        while (next < expected)
        {
            const BCommand command = Read(socket);
            // The client's registration. The reply has type 2 in the same class, which BenchClient
            // passes on to ReceivedInitIpcResponse().
            if (command.GetCommandClass() == 1 && command.GetCommandType() == 1)
            {
                BCommand response(2, 1, nullptr);
                response.SetParamUInt32(1, 1);
                response.SetParamUInt32(3, 0x8001);
                // The daemon runs as a thread of the benchmark, so this is the client's own
                // process id too.
                response.SetParamInt32(4, static_cast<std::int32_t>(getpid()));
                response.SetParamBool(5, true);
                Write(socket, response);
            }
            else if (command.GetCommandClass() == 18)
            {
                // One mismatch makes the result false for good, but the count goes on, so the
                // session still ends after the expected number. With reports 0, 2, 1 the second
                // one fails, as next is 1.
                inOrder = inOrder && command.GetParamUInt32(1).second == next;
                ++next;
            }
        }
        return inOrder;
    }

    boost::asio::io_context m_io;
    tcp::acceptor m_acceptor;
    std::vector<std::uint8_t> m_buffer = std::vector<std::uint8_t>(65536);
    // The unread bytes are those from m_start up to, but not including, m_end. Read() moves the
    // start forward, and only Fill() moves the end.
    std::size_t m_start = 0;
    std::size_t m_end = 0;
};

class BenchClient final : public InterProcessBase
{
public:
    explicit BenchClient(Options options)
        : InterProcessBase(0x8000, qvversion::BuildVersion(1, 0, 1, L"", "", L""), false, std::move(options))
    {
    }

protected:
    void OnCommunicationTerminated() override {}
    // Marks the connected event as given up, so that a waiter learns of the failure instead of
    // waiting for a link that won't come.
    void EventConnectFailed() override { GetConnectedEvent().Notify(kConnectedEventGivenUp, true); }
    void EventReadFailed() override {}
    std::uint32_t GetClientNumber() override { return 73; }
    void ProcessControlCommand(const qvbcommand::BCommandPtr& command) override
    {
        // Type 2 is the daemon's reply to the registration. It is handled here, and the other
        // control commands are left to the base class.
        if (command->GetCommandType() == 2)
        {
            ReceivedInitIpcResponse(command);
            return;
        }
        InterProcessBase::ProcessControlCommand(command);
    }
};

// Parameter 1 carries the sequence number that the daemon compares with its own count; the rest
// only gives the report a realistic size.
BCommand Report(std::uint32_t sequence)
{
    BCommand report(61, 18, nullptr);
    report.SetParamUInt32(1, sequence);
    report.SetParamString(2, L"CPU load above threshold on all cores for five minutes");
    report.SetParamByteArray(3, qvstd::ByteArray(64, qvstd::ByteArray::ZeroFilled));
    return report;
}

void BM_QueueWhileDisconnectedThenFlush(benchmark::State& state)
{
    // A negative value means not measured yet, so only the first iteration fills it in.
    double firstRssGrowthKiB = -1;
    double queuedBytes = 0;
    double queueMicros = 0;
    double connectMillis = 0;
    bool ordered = true;
    for (auto _ : state)
    {
        state.PauseTiming();
        MinimalDaemon daemon;
        InterProcessBase::Options options;
        options.peerValidator = std::make_shared<qvinterprocessbase::AcceptAnyPeerValidator>();
        options.shutdownState = std::make_shared<qvinterprocessbase::IpcShutdownState>();
        auto client = std::make_shared<BenchClient>(std::move(options));
        // Taken once the client exists, so the growth covers the queued commands and not the
        // client itself.
        const long before = ResidentKiB();
        const auto queueStart = std::chrono::steady_clock::now();
        for (std::uint32_t i = 0; i < kCommands; ++i)
        {
            BCommand report = Report(i);
            // ConnectToOtherProcess() has not been called yet, so there is no link and the command
            // has to wait in the queue.
            client->SendCommand(report, 1, {}, 0, false, InterProcessBase::AdminVerification_None);
            queuedBytes += static_cast<double>(report.GetSerializedSize());
        }
        queueMicros += std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - queueStart).count();
        if (firstRssGrowthKiB < 0)
        {
            // Later runs reuse the memory the first one freed.
            firstRssGrowthKiB = static_cast<double>(ResidentKiB() - before);
        }
        // Must be running before the client connects, or nobody would answer its challenge.
        auto served = daemon.Serve(kCommands);
        auto settings = std::make_shared<qvinterprocessbase::IpcSettings>(
            daemon.Port(), false, false, qvinterprocessbase::IpcAuthSettings::Defaults());
        state.ResumeTiming();

        const auto connectStart = std::chrono::steady_clock::now();
        const std::int32_t result = client->ConnectToOtherProcess(std::nullopt, true, true, settings);
        connectMillis +=
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - connectStart).count();
        // Blocks until the daemon has counted the last report, which makes that moment the end of
        // the timed part.
        const bool inOrder = served.get();
        if (!inOrder || result != 0)
        {
            std::fprintf(stderr, "in order %d, connect result %d\n", inOrder ? 1 : 0, result);
        }
        ordered = inOrder && ordered && result == 0;

        state.PauseTiming();
        // The client is taken down completely while the daemon still exists, and with the clock
        // stopped.
        client->KillNetworkConnector();
        client->ShutDown(0, false);
        client.reset();
        // The timer must run again here, because the next pass starts by pausing it and the
        // library stops it itself after the last one.
        state.ResumeTiming();
    }
    if (!ordered)
    {
        state.SkipWithError("reports arrived out of order or the link failed");
    }
    const double runs = static_cast<double>(state.iterations());
    state.counters["commands"] = kCommands;
    state.counters["queue_us"] = queueMicros / runs;
    // Handshake, registration and the hand-over of the queue to the link.
    state.counters["ready_ms"] = connectMillis / runs;
    state.counters["rss_growth_first_KiB"] = firstRssGrowthKiB;
    state.counters["queued_command_bytes"] = queuedBytes / runs;
    // Rate and invert together give elapsed time divided by the count: 20 runs of 10,000 commands
    // in 2 s make 10 us each. The time includes the connect, so the handshake is spread over the
    // commands.
    state.counters["flush_per_command_ns"] =
        benchmark::Counter(kCommands * runs, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
// Wall time is used because much of the work happens on other threads, which the CPU time of the
// benchmark's own thread would miss.
BENCHMARK(BM_QueueWhileDisconnectedThenFlush)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

// For comparison: the same 10,000 reports sent on a link that is already
// ready, so each leaves at once.
void BM_SendWhileConnected(benchmark::State& state)
{
    bool ordered = true;
    for (auto _ : state)
    {
        state.PauseTiming();
        MinimalDaemon daemon;
        InterProcessBase::Options options;
        options.peerValidator = std::make_shared<qvinterprocessbase::AcceptAnyPeerValidator>();
        options.shutdownState = std::make_shared<qvinterprocessbase::IpcShutdownState>();
        auto client = std::make_shared<BenchClient>(std::move(options));
        auto served = daemon.Serve(kCommands);
        auto settings = std::make_shared<qvinterprocessbase::IpcSettings>(
            daemon.Port(), false, false, qvinterprocessbase::IpcAuthSettings::Defaults());
        // Connects with the clock stopped, so the handshake is left out here. The call stands left
        // of the && so that it still runs after an earlier failure.
        ordered = client->ConnectToOtherProcess(std::nullopt, true, true, settings) == 0 && ordered;
        state.ResumeTiming();

        for (std::uint32_t i = 0; i < kCommands; ++i)
        {
            BCommand report = Report(i);
            client->SendCommand(report, 1, {}, 0, false, InterProcessBase::AdminVerification_None);
        }
        // Waits for the daemon's last report inside the timed part. get() comes first for the same
        // reason as the connect above.
        ordered = served.get() && ordered;

        state.PauseTiming();
        client->KillNetworkConnector();
        client->ShutDown(0, false);
        client.reset();
        state.ResumeTiming();
    }
    if (!ordered)
    {
        state.SkipWithError("reports arrived out of order or the link failed");
    }
    state.counters["per_command_ns"] = benchmark::Counter(static_cast<double>(kCommands * state.iterations()),
                                                          benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_SendWhileConnected)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

class CountingHandler final : public qvinterprocessbase::IIpcCommandHandler
{
public:
    explicit CountingHandler(bool takes) : m_takes(takes) {}
    bool HandleIpcCommand(const std::shared_ptr<BCommand>&) override
    {
        ++calls;
        return m_takes;
    }
    std::uint64_t calls = 0;

private:
    const bool m_takes;
};

// `range(0)` handlers for the dispatched type at ascending priorities, none
// of which takes the command until the last one; 255 other types have as
// many handlers each.
void BM_DispatchManyHandlers(benchmark::State& state)
{
    const auto handlersPerType = static_cast<int>(state.range(0));
    qvinterprocessbase::IpcCommandDispatcher dispatcher;
    std::vector<std::shared_ptr<CountingHandler>> handlers;
    // An int, since a std::uint8_t would wrap from 255 to 0 and the loop would never end.
    for (int type = 0; type < 256; ++type)
    {
        for (int i = 0; i < handlersPerType; ++i)
        {
            // Only the handler with the highest priority number takes the command; with one
            // handler per type, that is the only one.
            auto handler = std::make_shared<CountingHandler>(i == handlersPerType - 1);
            dispatcher.RegisterHandlerForCommand({static_cast<std::uint8_t>(type)},
                                                 qvinterprocessbase::IpcPrioritizedHandler(handler, i));
            // Keeps the handlers alive during the run whatever the dispatcher holds. The move
            // empties the local pointer, so it has to follow the registration.
            handlers.push_back(std::move(handler));
        }
    }
    // Type 7 is one of the 256 registered types. The same command object is dispatched every time,
    // so its construction isn't measured.
    const auto command = std::make_shared<BCommand>(7, 3, nullptr);
    for (auto _ : state)
    {
        benchmark::DoNotOptimize(dispatcher.Dispatch(command));
    }
    state.counters["handlers_per_type"] = handlersPerType;
    // Elapsed time divided by dispatches times handlers: a dispatch of 5 us over 1,000 handlers
    // comes to 5 ns for each.
    state.counters["per_handler_ns"] = benchmark::Counter(static_cast<double>(state.iterations()) * handlersPerType,
                                                          benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_DispatchManyHandlers)->Arg(1)->Arg(10)->Arg(100)->Arg(1000);

}  // namespace
