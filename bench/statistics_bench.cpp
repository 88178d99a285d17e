// The cost of one statistics event, in one run against its baseline:
// - PlainSerialise: a plain protobuf serialisation of the start statistics
//   message (the baseline).
// - SendEvent: Statistics::SendEvent of the same message up to the queued
//   bulk command (header, enabled check, serialisation, event command, and
//   every tenth event the bulk command of ten; the network answers at once).
//   Goal: under 10 us and at most 3x PlainSerialise.
// - FullQueueMemory: heap held by a full writer queue (1001 events),
//   counter "bytes".

#include <benchmark/benchmark.h>
#include <malloc.h>

#include "StatisticsEvents/PMR/Common/PelmoraMonitoringStartStatistics.pb.h"
#include "foundation/qvlogging/Logging.h"
#include "ipc/qvbrumletid/MagicBrumletID.h"
#include "settings/qvsettings/PropertyFlags.h"
#include "settings/qvsettings/Settings.h"
#include "statistics/qvclientstatistics/BCommandWriter.h"
#include "statistics/qvclientstatistics/StatisticsConfiguration.h"
#include "statistics/qvpelmoraservicebase/PelmoraStatisticsEvent.h"
#include "statistics/qvprotobufstatistics/Statistics.h"

namespace
{

namespace pb = statisticsevents::pmr::common;

// Answers within SendCommand itself: the callback runs on the caller's thread, with a default
// error value and an empty command, before the call returns. A sender must therefore cope with its
// answer arriving while it is still sending.
class AnsweringNetwork final : public qvsecurenetwork::ISecureNetwork
{
public:
    void SendCommand(qvbrumletid::MagicBrumletID, const qvbcommand::BCommand& command, Callback callback) override
    {
        // The typed zero selects the overload below, so both ways of sending end in the same code.
        SendCommand(std::int64_t{0}, command, std::move(callback));
    }
    void SendCommand(const std::int64_t&, const qvbcommand::BCommand& command, Callback callback) override
    {
        benchmark::DoNotOptimize(command.GetParamCount());
        if (answer && callback)
        {
            callback({}, qvbcommand::BCommand());
        }
    }
    void SendData(qvbrumletid::MagicBrumletID, std::int32_t, const qvstd::ByteArray&, Callback) override {}
    void SendData(const std::int64_t&, std::int32_t, const qvstd::ByteArray&, Callback) override {}
    void Send(const std::int64_t&, std::int32_t, const qvstd::ByteArray&, Callback,
              const qvsecurenetwork::ContextMap&) override
    {
    }
    std::shared_ptr<qvinterprocessbase::NetworkCallbackHandle> RegisterBCommandCallback(std::uint8_t,
                                                                                        DataCallback) override
    {
        return nullptr;
    }
    bool answer = true;
};

// Factory and timer in one class. The handler given to CreateRecurringTimer is dropped and Start
// does nothing, so no periodic work of the writer can disturb a measurement.
class NoTimers final : public qvasyncwrapper::IRecurringTimerFactory, public qvasyncwrapper::IRecurringTimer
{
public:
    // Gives an empty pointer, so this factory can be shared but not cloned.
    std::unique_ptr<qvasyncwrapper::IRecurringTimerFactory> Clone() const override { return nullptr; }
    qvstd::nn_shared_ptr<qvasyncwrapper::IRecurringTimer> CreateRecurringTimer(const std::function<void()>&,
                                                                               const boost::posix_time::time_duration&,
                                                                               bool, bool, bool) override
    {
        return qvstd::nn_shared_ptr<qvasyncwrapper::IRecurringTimer>(std::make_shared<NoTimers>());
    }
    void Start() override {}
    void Stop() override {}
    void Pause() override {}
    void SetInterval(const boost::posix_time::time_duration&) override {}
    boost::posix_time::time_duration GetInterval() const override { return {}; }
    void SetStopHandler(std::function<void()>) override {}
};

// Hands out empty pointers instead of timers, so no deadline can ever expire.
class NoDeadline final : public qvasyncwrapper::IDeadlineTimerFactory
{
public:
    std::unique_ptr<qvasyncwrapper::IDeadlineTimerFactory> Clone() const override { return nullptr; }
    std::shared_ptr<qvasyncwrapper::IDeadlineTimer> CreateSharedTimer() override { return nullptr; }
    std::unique_ptr<qvasyncwrapper::IDeadlineTimer> CreateTimer() override { return nullptr; }
};

// Settings held in memory with just the three properties registered here. Only the login state
// differs between the benchmarks: true for sending events, false for filling the queue.
std::shared_ptr<qvsettings::Settings> MakeSettings(bool loggedIn)
{
    auto settings = std::make_shared<qvsettings::Settings>(L"1.0", qvsettings::PropertyFlag::ScopeMachine,
                                                           qvsettings::Settings::ConverterList{}, false, 4, nullptr);
    settings->RegisterProperty(L"Is_Logged_In", qvsettings::PropertyValue(loggedIn), 0x104000060cull);
    settings->RegisterProperty(L"ClientStatisticsDebug", qvsettings::PropertyValue(std::wstring()), 0x810001729ull);
    settings->RegisterProperty(L"UseTestMasterKeys", qvsettings::PropertyValue(false), 0x101000110dull);
    return settings;
}

// Each call builds its own network, settings and timers, so writers of different benchmarks or
// iterations share none of these.
std::shared_ptr<qvclientstatistics::BCommandWriter> MakeWriter(bool loggedIn)
{
    qvclientstatistics::BCommandWriter::Timers timers;
    timers.flush = std::make_shared<NoTimers>();
    timers.deadline = std::make_shared<NoDeadline>();
    return qvclientstatistics::BCommandWriter::Factory(std::make_shared<AnsweringNetwork>(), MakeSettings(loggedIn),
                                                       timers);
}

// Fixed content, so PlainSerialise and SendEvent work on the same message and their times can be
// compared.
pb::PelmoraMonitoringStartStatistics Message()
{
    pb::PelmoraMonitoringStartStatistics message;
    // The mutable_ accessors create the nested message if needed and return a pointer into the
    // parent, so everything set through core ends up in message.
    auto& core = *message.mutable_generic_core_data();
    core.set_brumlet_id(1234567);
    core.mutable_quorvantis_version()->set_major_version(15);
    core.mutable_pelmora_version()->set_release(9001);
    core.set_os_language("en");
    core.set_os(pb::PelmoraGenericCoreData::LIN);
    core.mutable_os_info()->set_os_readable_version("Debian GNU/Linux 12 (bookworm)");
    core.mutable_os_info()->set_os_version_major(6);
    core.set_cpu_identifier("Intel(R) Xeon(R) CPU E5-2680 v4 @ 2.40GHz");
    core.set_cpu_num_cores(8);
    // 16 GiB, 16 * 1024^3 bytes.
    core.set_ram_size(17179869184ull);
    core.set_time_zone("CET (UTC+1:00)");
    core.set_service_run_time(3600);
    message.set_has_cpu_check(true);
    message.set_has_disk_space_check(true);
    message.set_has_memory_check(true);
    return message;
}

void PlainSerialise(benchmark::State& state)
{
    const auto message = Message();
    std::string bytes;
    for (auto _ : state)
    {
        // The size is computed first because SerializeToArray needs a buffer that is large enough.
        // After the first iteration the string already has this length, so the baseline contains
        // no allocation for the buffer.
        bytes.resize(message.ByteSizeLong());
        message.SerializeToArray(bytes.data(), static_cast<int>(bytes.size()));
        benchmark::DoNotOptimize(bytes.data());
    }
}
BENCHMARK(PlainSerialise);

void SendEvent(benchmark::State& state)
{
    qvlogging::SetLogLevel(300);
    const auto& event = qvpelmoraservicebase::GetPelmoraStatisticsEvents().monitoringStart;
    const auto configuration = qvclientstatistics::StatisticsConfiguration::Instance();
    configuration->ApplyEventLists({}, std::nullopt);
    // SendEvent is static and is given no writer, so writer and configuration have to be installed
    // before the loop. The handles are held until the loop is over.
    auto handles = qvprotobufstatistics::Statistics::InstallGlobals(MakeWriter(true), configuration);
    // The time is a constant, so reading and formatting the clock is not part of the measured
    // cost.
    qvprotobufstatistics::Statistics::SetDefaultHeaderProvider([] {
        return qvprotobufstatistics::Header{{"P", "M"}, {"T", "2026-12-14T12:00:00"}};
    });
    const auto message = Message();
    for (auto _ : state)
    {
        qvprotobufstatistics::Statistics::SendEvent(event, message);
    }
    handles.Reset();
}
BENCHMARK(SendEvent);

void FullQueueMemory(benchmark::State& state)
{
    qvlogging::SetLogLevel(400);
    const auto message = Message();
    // Serialised once, outside the loop; the queue is filled with the finished bytes.
    const qvstd::ByteArray bytes = qvprotobufstatistics::Statistics::ConvertToByteArray(message);
    // Write is called directly here, without SendEvent in front of it, so the header is written
    // out in full.
    const qvprotobufstatistics::Header header{{"N", "PMR"},  {"L", "MON"}, {"G", "STRT"},
                                              {"E", "STAT"}, {"P", "M"},   {"T", "2026-12-14T12:00:00"}};
    double held = 0;
    for (auto _ : state)
    {
        // uordblks is the number of bytes handed out by malloc and not yet freed. It is read
        // before the writer exists, so the difference also includes the writer itself with its
        // network, settings and timers.
        const auto before = mallinfo2().uordblks;
        auto writer = MakeWriter(false);
        for (int i = 0; i < 1001; ++i)
        {
            // Each event passes an array object of its own, built from pointer and length.
            writer->Write(header, qvstd::ByteArray(bytes.Data(), bytes.size()));
        }
        // Has to be read while the writer is alive, since its queue is what is being measured. The
        // value is overwritten each time, so the counter shows the last iteration.
        held = static_cast<double>(mallinfo2().uordblks - before);
        state.PauseTiming();
        // Frees the queue outside the timing and before the next reading of the heap, so that no
        // iteration starts with the events of the one before.
        writer.reset();
        state.ResumeTiming();
    }
    state.counters["bytes"] = held;
    // Lets the overhead be worked out: bytes / 1001 - message_bytes is what one queued event costs
    // beyond its payload. With messages of 200 bytes, for example, 200200 bytes would be payload.
    state.counters["message_bytes"] = static_cast<double>(bytes.size());
}
// A fixed, small count, because the result is the heap size and not a time that needs many
// repetitions.
BENCHMARK(FullQueueMemory)->Iterations(5);

}  // namespace
