// The IPC link against a plain TCP echo, over loopback, in one run.
//
// Link: 10,000 commands, one at a time, each numbered and sent through the
// TCP connector with an answer callback (30 s time-out) in the callback
// container; a peer thread plays the main daemon (parses the frame, answers
// with the answered number) and the connector's owner routes the answer to
// its callback. Echo: the same frames bounced byte for byte by a peer
// thread, read back by an asynchronous client on a worker pool like the
// connector's. Reported: median and p99 round trip of each, and their
// ratios (link / echo).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "foundation/qvasyncwrapper/IOService.h"
#include "foundation/qvasyncwrapper/TcpSocketFactory.h"
#include "foundation/qvdatacompression/StreamDataBase.h"
#include "foundation/qvlogging/Logging.h"
#include "ipc/qvbcommand/BCommand.h"
#include "ipc/qvbcommand/CommandNumberGenerator.h"
#include "ipc/qvclientbase/TimedBCommandCallbackContainer.h"
#include "ipc/qvprocessconnector/IpcFrame.h"
#include "ipc/qvprocessconnector/IpcStructParser.h"
#include "ipc/qvprocessconnector/TcpProcessConnector.h"

namespace
{

using Clock = std::chrono::steady_clock;
using qvbcommand::BCommand;
using tcp = boost::asio::ip::tcp;

// With 10,000 samples the 99th percentile is the sorted entry 9,900, so 99 slower trips lie above
// it and a few stray ones can't set the value.
constexpr int kRoundTrips = 10000;
// These trips come first and take the same path, but are not recorded: the loops run 10,500 times
// and keep the samples from i = 500 on.
constexpr int kWarmUp = 500;

// A command of the size of a typical report.
BCommand Request()
{
    // Type 61, class 18. The null third argument means that this command answers no other;
    // Peer::Run passes the request in that place.
    BCommand command(61, 18, nullptr);
    command.SetParamUInt32(243, 0x8000);
    command.SetParamUInt32(253, 1);
    command.SetParamString(1, L"check result of the CPU load check");
    command.SetParamByteArray(2, qvstd::ByteArray(64, qvstd::ByteArray::ZeroFilled));
    command.SetParamInt32(3, 42);
    return command;
}

struct Stats
{
    double medianUs = 0;
    double p99Us = 0;
};

// Sorts the caller's vector in place, so the order of the trips is lost. It needs at least one
// sample, as the indexes below have no entry to point at in an empty vector.
Stats Summarise(std::vector<double>& samples)
{
    std::sort(samples.begin(), samples.end());
    Stats stats;
    stats.medianUs = samples[samples.size() / 2];
    // Integer division rounds the index down: 10,000 samples give 9,900, 50 give 49 and a single
    // one gives 0.
    stats.p99Us = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
    return stats;
}

// Yields in a loop instead of sleeping, which keeps the cost of a blocked thread's wake-up out of
// the round trip. The acquire load pairs with the release stores of the callbacks. There is no
// time-out here, so each flag needs an event that is sure to set it.
void WaitFor(const std::atomic<bool>& flag)
{
    while (!flag.load(std::memory_order_acquire))
    {
        std::this_thread::yield();
    }
}

// The peer: accepts one connection on its own thread and either answers
// every command (as the main daemon) or bounces every byte.
class Peer
{
public:
    // Port 0 lets the system pick a free port. The acceptor already listens when the constructor
    // returns, so a client may connect before the thread has reached accept().
    explicit Peer(bool answer)
        : m_answer(answer), m_acceptor(m_io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0))
    {
        // Started in the body, after the members are built, because Run() uses the acceptor and
        // the io_context at once.
        m_thread = std::thread([this] { Run(); });
    }
    // Run() returns only when its read fails or meets the end of the stream, so the client must
    // close its connection before the peer is destroyed, or join() keeps waiting.
    ~Peer() { m_thread.join(); }
    std::uint16_t Port() const { return m_acceptor.local_endpoint().port(); }

private:
    void Run()
    {
        tcp::socket socket(m_io);
        m_acceptor.accept(socket);
        // Sends small frames at once; otherwise the system could hold one back until earlier data
        // is acknowledged, and that delay would end up in the round trip.
        socket.set_option(tcp::no_delay(true));
        std::array<std::uint8_t, 65536> buffer{};
        // The stream and the parser live outside the loop, so a frame cut in two by the reads can
        // be completed by the next one.
        qvdatacompression::StreamDataBase stream(false, 0);
        qvprocessconnector::IpcStructParser parser;
        for (;;)
        {
            boost::system::error_code error;
            const std::size_t n = socket.read_some(boost::asio::buffer(buffer), error);
            if (error)
            {
                return;
            }
            if (!m_answer)
            {
                boost::asio::write(socket, boost::asio::buffer(buffer.data(), n), error);
                continue;
            }
            stream.Write(buffer.data(), n);
            // One read can bring several frames, so all complete ones are answered before the
            // thread blocks in read_some() again.
            while (parser.ParseIpcStruct(stream) == qvprocessconnector::IpcStructParser::CommandReady)
            {
                const auto request = parser.TakeCommand();
                // No parameter is set on the answer, so the answered number that RunLink looks up
                // can only come from passing the request here.
                const BCommand answer(request->GetCommandType(), request->GetCommandClass(), request);
                const qvstd::ByteArray frame = qvprocessconnector::BuildFrame(answer);
                boost::asio::write(socket, boost::asio::buffer(frame.Data(), frame.size()), error);
            }
        }
    }

    const bool m_answer;
    boost::asio::io_context m_io;
    tcp::acceptor m_acceptor;
    std::thread m_thread;
};

Stats RunLink()
{
    using qvprocessconnector::IProcessConnector;
    // Declared first and so destroyed last: its destructor joins a thread that ends only once the
    // connector has closed the connection.
    Peer peer(true);
    auto callbacks = std::make_shared<qvclientbase::TimedBCommandCallbackContainer>();
    std::atomic<bool> connected{false};
    auto* pool = qvasyncwrapper::GetIOService();
    qvasyncwrapper::TcpSocketFactory sockets(*pool->GetIOContext());
    auto connector = qvprocessconnector::TcpProcessConnector::Create(
        [callbacks, &connected](std::weak_ptr<qvprocessconnector::ProcessConnector> weak,
                                IProcessConnector::EventFuncError event) {
            auto strong = weak.lock();
            // The weak pointer keeps the callback from owning its connector. Events that carry an
            // error are dropped and don't set the flag.
            if (!strong || event != IProcessConnector::EventFuncError_NoError)
            {
                return;
            }
            connected.store(true, std::memory_order_release);
            // Takes commands until none is left, since one event may stand for more than one.
            while (auto command = strong->GetNextCommand())
            {
                const auto [size, number] = command->GetParamUInt32(qvbcommand::ParamId::AnsweredCommandNumber);
                // Size 0 is treated as a command that answers nothing, and it is dropped.
                if (size != 0)
                {
                    callbacks->CompleteWithAnswer(qvclientbase::TimedBCommandCallbackContainer::KeySpace::IpcClient,
                                                  number, *command);
                }
            }
        },
        sockets.CreateSocket(), *pool);
    // Set by hand before the start because the peer only parses and answers commands and takes no
    // part in an authentication.
    connector->SetIPCAuthStatus(IProcessConnector::Authorized);
    connector->StartClient(peer.Port(), true);
    // Keeps the time to connect out of the first round trip.
    WaitFor(connected);

    const BCommand request = Request();
    std::vector<double> samples;
    samples.reserve(kRoundTrips);
    for (int i = 0; i < kWarmUp + kRoundTrips; ++i)
    {
        // The callback holds a reference to this flag, so the wait below must finish before the
        // flag goes out of scope at the end of the pass.
        std::atomic<bool> done{false};
        // The clock starts before the copy, the numbering and the callback registration, so these
        // count as part of the link's cost.
        const auto start = Clock::now();
        BCommand command(request);
        const std::uint32_t number = qvbcommand::GenerateCommandNumber();
        command.SetParamUInt32(qvbcommand::ParamId::CommandNumber, number);
        // Must come before SendCommand(): the answer arrives on another thread and could otherwise
        // be there before its callback is registered.
        callbacks->AddCallback(qvclientbase::TimedBCommandCallbackContainer::KeySpace::IpcClient, number,
                               std::make_shared<qvclientbase::BCommandCallback>(
                                   [&done](const BCommand&, qvclientbase::BCommandCallback::CallbackResult) {
                                       // The result is not examined, so any completion, a time-out
                                       // included, ends the wait and gives a sample.
                                       done.store(true, std::memory_order_release);
                                   },
                                   1),
                               30);
        connector->SendCommand(command);
        WaitFor(done);
        if (i >= kWarmUp)
        {
            samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        }
    }
    connector->Stop();
    connector->CloseConnection(IProcessConnector::EventFuncError_NoError);
    return Summarise(samples);
}

Stats RunEcho()
{
    Peer peer(false);
    auto* pool = qvasyncwrapper::GetIOService();
    tcp::socket socket(*pool->GetIOContext());
    socket.connect(tcp::endpoint(boost::asio::ip::address_v4::loopback(), peer.Port()));
    socket.set_option(tcp::no_delay(true));

    // Built once, outside the clock. The frame and the read buffer are used by asynchronous
    // operations and so must outlive the loop.
    const qvstd::ByteArray frame = qvprocessconnector::BuildFrame(Request());
    std::vector<std::uint8_t> back(frame.size());
    std::vector<double> samples;
    samples.reserve(kRoundTrips);
    for (int i = 0; i < kWarmUp + kRoundTrips; ++i)
    {
        std::atomic<bool> done{false};
        const auto start = Clock::now();
        // The handler has nothing to do: once the whole frame has come back, it must also have
        // been sent.
        boost::asio::async_write(socket, boost::asio::buffer(frame.Data(), frame.size()),
                                 [](const boost::system::error_code&, std::size_t) {});
        // Completes when the buffer is full, which is one whole frame however the echo was split,
        // or on an error.
        boost::asio::async_read(
            socket, boost::asio::buffer(back),
            [&done](const boost::system::error_code&, std::size_t) { done.store(true, std::memory_order_release); });
        WaitFor(done);
        if (i >= kWarmUp)
        {
            samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        }
    }
    boost::system::error_code ignored;
    // Ends the peer's read, so that its thread finishes and can be joined. The error_code
    // overloads keep a failed close from throwing.
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
    return Summarise(samples);
}

void Report(benchmark::State& state, const char* prefix, const Stats& stats)
{
    state.counters[std::string(prefix) + "_median_us"] = stats.medianUs;
    state.counters[std::string(prefix) + "_p99_us"] = stats.p99Us;
}

void BM_IpcLinkRoundTrip(benchmark::State& state)
{
    qvlogging::SetLogLevel(1000);
    for (auto _ : state)
    {
        Report(state, "link", RunLink());
    }
}

void BM_PlainEchoRoundTrip(benchmark::State& state)
{
    for (auto _ : state)
    {
        Report(state, "echo", RunEcho());
    }
}

// Both in the same run, alternating, so machine noise hits both alike.
void BM_LinkVsEcho(benchmark::State& state)
{
    qvlogging::SetLogLevel(1000);
    for (auto _ : state)
    {
        const Stats echo = RunEcho();
        const Stats link = RunLink();
        Report(state, "echo", echo);
        Report(state, "link", link);
        // Above 1 the link is slower: a link median of 60 us against an echo median of 40 us gives
        // 1.5.
        state.counters["ratio_median"] = link.medianUs / echo.medianUs;
        state.counters["ratio_p99"] = link.p99Us / echo.p99Us;
    }
}

// One iteration is enough, as it holds 10,500 round trips and yields its own median and p99.
BENCHMARK(BM_PlainEchoRoundTrip)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IpcLinkRoundTrip)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LinkVsEcho)->Iterations(1)->Repetitions(5)->Unit(benchmark::kMillisecond);

}  // namespace
