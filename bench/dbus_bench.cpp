// The D-Bus client's cost on top of the bus: one blocking method call (the
// bus daemon's GetId) through the client, through libdbus directly and
// through python3-dbus's C binding, all against one private dbus-daemon in
// one run; one asynchronous call through the system-bus holder (watch
// thread and answer pool); and the memory of idle connections.

#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "foundation/qvdbus/Connection.h"
#include "foundation/qvdbus/SystemBus.h"
#include "tests/support/dbus/PrivateBus.h"

namespace
{

using qvdbus::Connection;
using qvdbus::DBusVTable;

qvtesting::PrivateBus& Bus()
{
    static qvtesting::PrivateBus bus;
    return bus;
}

void ClientCall(benchmark::State& state)
{
    auto connection = Connection::Create();
    if (!connection || !connection->Open(Bus().Address()))
    {
        state.SkipWithError("no bus");
        return;
    }
    for (auto _ : state)
    {
        benchmark::DoNotOptimize(
            connection->Call(qvdbus::kBusService, qvdbus::kBusPath, qvdbus::kBusInterface, "GetId", {}, 5000));
    }
}
BENCHMARK(ClientCall)->UseRealTime();

// The same call with nothing but libdbus: the bus round trip itself.
void LibdbusCall(benchmark::State& state)
{
    const DBusVTable& dbus = DBusVTable::Instance();
    qvdbus::libdbus::DBusError error;
    dbus.dbus_error_init(&error);
    auto* raw = dbus.dbus_connection_open_private(Bus().Address().c_str(), &error);
    if (raw == nullptr || dbus.dbus_bus_register(raw, &error) == 0)
    {
        state.SkipWithError("no bus");
        return;
    }
    for (auto _ : state)
    {
        auto* message =
            dbus.dbus_message_new_method_call(qvdbus::kBusService, qvdbus::kBusPath, qvdbus::kBusInterface, "GetId");
        auto* reply = dbus.dbus_connection_send_with_reply_and_block(raw, message, 5000, &error);
        qvdbus::libdbus::DBusMessageIter iterator;
        const char* id = nullptr;
        if (reply != nullptr && dbus.dbus_message_iter_init(reply, &iterator) != 0)
        {
            dbus.dbus_message_iter_get_basic(&iterator, &id);
        }
        benchmark::DoNotOptimize(std::string(id != nullptr ? id : ""));
        dbus.dbus_message_unref(message);
        if (reply != nullptr)
        {
            dbus.dbus_message_unref(reply);
        }
    }
    dbus.dbus_connection_close(raw);
    dbus.dbus_connection_unref(raw);
}
BENCHMARK(LibdbusCall)->UseRealTime();

// python3-dbus times its own loop; each iteration reports one call's time.
void PythonDbusCall(benchmark::State& state)
{
    const std::string command = "/usr/bin/timeout 120 /usr/bin/python3 " + std::string(QV_BENCH_DIR) +
                                "/dbus_roundtrip.py '" + Bus().Address() + "' 2000";
    for (auto _ : state)
    {
        FILE* pipe = ::popen(command.c_str(), "r");
        long long nanoseconds = 0;
        if (pipe == nullptr || std::fscanf(pipe, "%lld", &nanoseconds) != 1)
        {
            if (pipe != nullptr)
            {
                ::pclose(pipe);
            }
            state.SkipWithError("python3-dbus not available");
            return;
        }
        ::pclose(pipe);
        state.SetIterationTime(static_cast<double>(nanoseconds) * 1e-9);
    }
}
BENCHMARK(PythonDbusCall)->UseManualTime()->Iterations(3);

// An asynchronous call through the holder: the watch thread receives, the
// answer pool calls back.
void HolderAsyncCall(benchmark::State& state)
{
    auto holder = qvdbus::SystemBus::Create(Bus().Address());
    if (!holder->IsConnected())
    {
        state.SkipWithError("no bus");
        return;
    }
    const qvdbus::Interface busDaemon =
        holder->CreateInterface(qvdbus::kBusService, qvdbus::kBusPath, qvdbus::kBusInterface);
    std::mutex mutex;
    std::condition_variable answered;
    bool done = false;
    for (auto _ : state)
    {
        {
            const std::lock_guard<std::mutex> lock(mutex);
            done = false;
        }
        busDaemon.CallAsync(
            "GetId",
            [&](const qvdbus::Variant&, bool) {
                const std::lock_guard<std::mutex> lock(mutex);
                done = true;
                answered.notify_one();
            },
            {}, 5000);
        std::unique_lock<std::mutex> lock(mutex);
        answered.wait(lock, [&] { return done; });
    }
}
BENCHMARK(HolderAsyncCall)->UseRealTime();

long ResidentBytes()
{
    std::ifstream statm("/proc/self/statm");
    long size = 0;
    long resident = 0;
    statm >> size >> resident;
    return resident * ::sysconf(_SC_PAGESIZE);
}

// Memory of idle connections: plain connections and running holders (with
// their watch thread and two answer threads).
void IdleConnectionMemory(benchmark::State& state)
{
    constexpr int kConnections = 50;
    for (auto _ : state)
    {
        const long before = ResidentBytes();
        std::vector<std::shared_ptr<Connection>> connections;
        for (int i = 0; i < kConnections; ++i)
        {
            connections.push_back(Connection::Create());
            connections.back()->Open(Bus().Address());
        }
        const long after = ResidentBytes();
        state.counters["bytes_per_connection"] = static_cast<double>(after - before) / kConnections;
    }
}
BENCHMARK(IdleConnectionMemory)->Iterations(1);

void IdleHolderMemory(benchmark::State& state)
{
    constexpr int kHolders = 20;
    for (auto _ : state)
    {
        const long before = ResidentBytes();
        std::vector<std::shared_ptr<qvdbus::SystemBus>> holders;
        for (int i = 0; i < kHolders; ++i)
        {
            holders.push_back(qvdbus::SystemBus::Create(Bus().Address()));
        }
        const long after = ResidentBytes();
        state.counters["bytes_per_holder"] = static_cast<double>(after - before) / kHolders;
    }
}
BENCHMARK(IdleHolderMemory)->Iterations(1);

}  // namespace
