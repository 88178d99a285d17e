// A churned X socket folder: 64 sockets made and removed between two
// rounds of the observer, against the same /proc tree (each round's
// servers are looked for in one walk over the processes).
//
// One scan of the X socket folder against a /proc tree of 1,000 processes:
// finding the server that holds each socket (the unix socket table is read
// once per scan), and the whole enumeration that builds the sessions (which
// also looks for the server's VT and an XAuthority in the environments).
//
// Planted sockets: a local user (uid 65534) plants listening sockets in the
// watched folder, and a real X server (Xvfb) starts right behind them. The
// observer's thread follows the folder against the machine's /proc: the
// CPU (this process and its probe children) and descriptors each planted
// socket costs until the observer is idle again, and how late the real
// server's session comes (from its socket's appearing; xvfb_ready_ms is
// the server's own start until then), on two cores. Needs root and Xvfb.
//
// A churned parent: a user makes and removes files in the folder the X
// socket folder is in (/tmp): what the observer's thread spends on them.
//
// A churned folder: a user (uid 65534 where this runs as root) makes and
// removes files in the X socket folder itself as fast as it can, for 3 s:
// files of other names, regular files named X<n>, or one listening socket
// made and removed again. The observer's thread's CPU and wake-ups per
// second of churn.

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/qvtimeutils/DurationClock.h"
#include "ossession/qvossession/SessionSourceOptions.h"
#include "ossession/qvossession/XSession.h"
#include "ossession/qvossession/XSocketSessionObserver.h"
#include "ossession/testing/PlantedSockets.h"
#include "ossession/testing/RecordingSessionManager.h"
#include "ossession/testing/XvfbServer.h"

namespace
{

class Tree
{
public:
    explicit Tree(int processes)
    {
        char pattern[] = "/tmp/qvxbench-XXXXXX";
        root_ = ::mkdtemp(pattern);
        proc_ = root_ + "/proc";
        sockets_ = root_ + "/x11";
        ::mkdir(proc_.c_str(), 0755);
        ::mkdir((proc_ + "/net").c_str(), 0755);
        ::mkdir(sockets_.c_str(), 0755);
        const std::string socketPath = sockets_ + "/X0";
        fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", socketPath.c_str());
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        ::listen(fd_, 1);
        std::ofstream unix(proc_ + "/net/unix");
        unix << "Num       RefCount Protocol Flags    Type St Inode Path\n";
        for (int i = 0; i < processes; ++i)
        {
            unix << "0000000000000000: 00000002 00000000 00000000 0001 03 " << 500000 + i << "\n";
        }
        unix << "0000000000000000: 00000002 00000000 00010000 0001 01 900001 " << socketPath << "\n";
        for (int i = 0; i < processes; ++i)
        {
            const std::string folder = proc_ + "/" + std::to_string(1000 + i);
            ::mkdir(folder.c_str(), 0755);
            ::mkdir((folder + "/fd").c_str(), 0755);
            for (int fd = 0; fd < 3; ++fd)
            {
                ::symlink("/dev/null", (folder + "/fd/" + std::to_string(fd)).c_str());
            }
            const bool server = i == processes - 1;
            const std::string socket = "socket:[" + std::to_string(server ? 900001 : 500000 + i) + "]";
            ::symlink(socket.c_str(), (folder + "/fd/3").c_str());
            std::ofstream(folder + "/environ") << "PATH=/usr/bin" << '\0' << "HOME=/home/u" << '\0';
        }
    }
    ~Tree()
    {
        ::close(fd_);
        const std::string command = "rm -rf '" + root_ + "'";
        [[maybe_unused]] const int result = std::system(command.c_str());
    }
    const std::string& Proc() const { return proc_; }
    const std::string& Sockets() const { return sockets_; }

private:
    std::string root_;
    std::string proc_;
    std::string sockets_;
    int fd_ = -1;
};

void BM_FindXServerPid(benchmark::State& state)
{
    const Tree tree(static_cast<int>(state.range(0)));
    for (auto _ : state)
    {
        benchmark::DoNotOptimize(qvossession::FindXServerPid(0, tree.Proc(), tree.Sockets()));
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_FindXServerPid)->Arg(1000)->Unit(benchmark::kMillisecond);

void BM_EnumerateXSockets(benchmark::State& state)
{
    const Tree tree(static_cast<int>(state.range(0)));
    for (auto _ : state)
    {
        benchmark::DoNotOptimize(qvossession::EnumerateXSockets(tree.Proc(), tree.Sockets()));
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_EnumerateXSockets)->Arg(1000)->Unit(benchmark::kMillisecond);

// Ticks that move on by one round's gap at each look: every Poll of the
// churned-folder bench is a round, as its figure is the cost of one.
class RoundClock : public qvtimeutils::IDurationClock
{
public:
    std::uint64_t GetCurrentTickMs() override
    {
        return m_ms += static_cast<std::uint64_t>(qvossession::XSocketSessionObserver::kRoundGapMs);
    }

private:
    std::uint64_t m_ms = 1000000;
};

void BM_ObserverChurnedFolder(benchmark::State& state)
{
    const Tree tree(1000);
    qvossession::SessionSourceOptions options = qvossession::GetSessionSourceOptions();
    const qvossession::SessionSourceOptions saved = options;
    options.clock = std::make_shared<RoundClock>();
    options.procRoot = tree.Proc();
    qvossession::SetSessionSourceOptions(options);
    auto manager = std::make_shared<qvossessiontest::RecordingSessionManager>();
    qvossession::XSocketSessionObserver observer(manager, tree.Sockets());
    if (!observer.Initialize())
    {
        qvossession::SetSessionSourceOptions(saved);
        state.SkipWithError("no libX11");
        return;
    }
    const int count = static_cast<int>(state.range(0));
    std::vector<int> fds;
    for (auto _ : state)
    {
        for (int display = 1; display <= count; ++display)
        {
            const std::string path = tree.Sockets() + "/X" + std::to_string(display);
            const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
            ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
            ::listen(fd, 1);
            fds.push_back(fd);
        }
        while (manager->GetSessions().size() < static_cast<std::size_t>(count + 1))
        {
            observer.Poll();
        }
        for (int display = 1; display <= count; ++display)
        {
            ::unlink((tree.Sockets() + "/X" + std::to_string(display)).c_str());
        }
        for (const int fd : fds)
        {
            ::close(fd);
        }
        fds.clear();
        while (manager->GetSessions().size() > 1)
        {
            observer.Poll();
        }
    }
    qvossession::SetSessionSourceOptions(saved);
    state.SetItemsProcessed(state.iterations() * count * 2);
}
BENCHMARK(BM_ObserverChurnedFolder)->Arg(64)->Unit(benchmark::kMillisecond);

double CpuMs()
{
    double total = 0;
    for (const int who : {RUSAGE_SELF, RUSAGE_CHILDREN})
    {
        rusage usage{};
        ::getrusage(who, &usage);
        total += static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000.0 +
                 static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000.0;
    }
    return total;
}

int OpenDescriptors()
{
    int count = 0;
    if (DIR* fds = ::opendir("/proc/self/fd"))
    {
        while (const dirent* entry = ::readdir(fds))
        {
            count += entry->d_name[0] != '.' ? 1 : 0;
        }
        ::closedir(fds);
    }
    return count;
}

void BM_PlantedSockets(benchmark::State& state)
{
    if (::geteuid() != 0 || !qvossessiontest::XvfbServer::IsInstalled())
    {
        state.SkipWithError("needs root and Xvfb");
        return;
    }
    const int count = static_cast<int>(state.range(0));
    // The machine the daemon must hold on: two cores (the observer's
    // threads and the server inherit it).
    cpu_set_t cores;
    CPU_ZERO(&cores);
    CPU_SET(0, &cores);
    CPU_SET(1, &cores);
    cpu_set_t saved;
    ::sched_getaffinity(0, sizeof(saved), &saved);
    ::sched_setaffinity(0, sizeof(cores), &cores);
    char pattern[] = "/tmp/qvxplant-XXXXXX";
    const std::string root = ::mkdtemp(pattern);
    ::chmod(root.c_str(), 0755);
    const std::string sockets = root + "/x11";
    ::mkdir(sockets.c_str(), 0755);
    ::chmod(sockets.c_str(), 01777);
    qvossession::SessionSourceOptions options = qvossession::GetSessionSourceOptions();
    options.procRoot = "/proc";
    qvossession::SetSessionSourceOptions(options);
    double followedMs = -1;
    double readyMs = -1;
    double cpuMs = 0;
    int descriptors = 0;
    std::size_t sessions = 0;
    for (auto _ : state)
    {
        auto manager = std::make_shared<qvossessiontest::RecordingSessionManager>();
        auto observer = std::make_shared<qvossession::XSocketSessionObserver>(manager, sockets);
        observer->StartThread();
        const int fdsBefore = OpenDescriptors();
        const double cpuBefore = CpuMs();
        auto planter = std::make_unique<qvossessiontest::PlantedSockets>(sockets, 5000, count, 65534);
        if (!planter->IsReady())
        {
            state.SkipWithError("the planting process failed");
            break;
        }
        // From the moment the server's socket is in the folder: the server
        // takes a while to start itself. (Started from this thread: it dies
        // with the thread that started it.)
        const auto begin = std::chrono::steady_clock::now();
        std::atomic<bool> starting{true};
        auto start = begin;
        std::thread spotter([&] {
            for (bool seen = false; !seen && starting;)
            {
                const auto now = std::chrono::steady_clock::now();
                for (int display = 0; display < 64 && !seen; ++display)
                {
                    seen = ::access((sockets + "/X" + std::to_string(display)).c_str(), F_OK) == 0;
                }
                if (seen)
                {
                    start = now;
                }
                std::this_thread::sleep_for(std::chrono::microseconds(500));
            }
        });
        qvossessiontest::XvfbServer server(root + "/server.auth", sockets);
        starting = false;
        spotter.join();
        if (!server.IsRunning() || start == begin)
        {
            state.SkipWithError("Xvfb did not start");
            break;
        }
        readyMs = std::chrono::duration<double, std::milli>(start - begin).count();
        const auto bound = start + std::chrono::minutes(10);
        const auto followed = [&] {
            for (const auto& session : manager->GetSessions())
            {
                if (session->GetDisplayNumber() == server.Display())
                {
                    return true;
                }
            }
            return false;
        };
        while (!followed() && std::chrono::steady_clock::now() < bound)
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        followedMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        // Idle again: no CPU spent for two seconds.
        double last = CpuMs();
        auto quiet = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() - quiet < std::chrono::seconds(2) &&
               std::chrono::steady_clock::now() < bound)
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
            const double now = CpuMs();
            if (now - last > 20)
            {
                quiet = std::chrono::steady_clock::now();
            }
            last = now;
        }
        cpuMs = CpuMs() - cpuBefore;
        descriptors = OpenDescriptors() - fdsBefore;
        sessions = manager->GetSessions().size();
        observer->StopThread();
        planter.reset();
    }
    ::sched_setaffinity(0, sizeof(saved), &saved);
    const std::string command = "rm -rf '" + root + "'";
    [[maybe_unused]] const int removed = std::system(command.c_str());
    state.counters["cpu_ms_per_socket"] = cpuMs / count;
    state.counters["fds_per_socket"] = static_cast<double>(descriptors) / count;
    state.counters["real_server_after_ms"] = followedMs;
    state.counters["xvfb_ready_ms"] = readyMs;
    state.counters["sessions"] = static_cast<double>(sessions);
}
BENCHMARK(BM_PlantedSockets)->Arg(200)->Arg(2000)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// The ids of this process's threads.
std::set<std::string> ThreadIds()
{
    std::set<std::string> ids;
    if (DIR* tasks = ::opendir("/proc/self/task"))
    {
        while (const dirent* entry = ::readdir(tasks))
        {
            if (entry->d_name[0] != '.')
            {
                ids.insert(entry->d_name);
            }
        }
        ::closedir(tasks);
    }
    return ids;
}

// A thread's CPU (ms) and wake-ups (voluntary context switches).
std::pair<double, long> ThreadCost(const std::string& id)
{
    std::ifstream stat("/proc/self/task/" + id + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int index = 3; fields >> field && index <= 15; ++index)
    {
        if (index == 14 || index == 15)
        {
            ticks += std::stod(field);
        }
    }
    std::ifstream status("/proc/self/task/" + id + "/status");
    long wakes = 0;
    for (std::string line; std::getline(status, line);)
    {
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
        {
            wakes = std::stol(line.substr(line.find(':') + 1));
        }
    }
    return {ticks * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK)), wakes};
}

// A user makes and removes files in the folder the X socket folder is in
// (as /tmp; range(1) 0), or in the X socket folder itself, files that name
// no display (range(1) 1), `range(0)` a second for five seconds: the
// observer's thread's CPU and wake-ups per thousand files.
void BM_ParentFolderChurn(benchmark::State& state)
{
    char pattern[] = "/tmp/qvxparent-XXXXXX";
    const std::string parent = ::mkdtemp(pattern);
    ::chmod(parent.c_str(), 01777);
    const std::string sockets = parent + "/.X11-unix";
    ::mkdir(sockets.c_str(), 01777);
    const int perSecond = static_cast<int>(state.range(0));
    double cpuMs = 0;
    long wakes = 0;
    int files = 0;
    for (auto _ : state)
    {
        auto manager = std::make_shared<qvossessiontest::RecordingSessionManager>();
        auto observer = std::make_shared<qvossession::XSocketSessionObserver>(manager, sockets);
        const std::set<std::string> others = ThreadIds();
        observer->StartThread();
        std::string thread;
        for (const std::string& id : ThreadIds())
        {
            thread = others.count(id) == 0 ? id : thread;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const auto before = ThreadCost(thread);
        const auto start = std::chrono::steady_clock::now();
        for (files = 0; files < perSecond * 5; ++files)
        {
            std::this_thread::sleep_until(start + std::chrono::microseconds(1000000LL * files / perSecond));
            const std::string path = (state.range(1) == 0 ? parent : sockets) + "/churn" + std::to_string(files % 16);
            ::close(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
            ::unlink(path.c_str());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const auto after = ThreadCost(thread);
        cpuMs = after.first - before.first;
        wakes = after.second - before.second;
        observer->StopThread();
    }
    const std::string command = "rm -rf '" + parent + "'";
    [[maybe_unused]] const int removed = std::system(command.c_str());
    state.counters["cpu_ms_per_1000_files"] = cpuMs * 1000.0 / files;
    state.counters["wakes_per_1000_files"] = static_cast<double>(wakes) * 1000.0 / files;
}
BENCHMARK(BM_ParentFolderChurn)
    ->Args({450, 0})
    ->Args({450, 1})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_FolderChurn(benchmark::State& state)
{
    char pattern[] = "/tmp/qvxchurn-XXXXXX";
    const std::string parent = ::mkdtemp(pattern);
    ::chmod(parent.c_str(), 0755);
    const std::string sockets = parent + "/.X11-unix";
    ::mkdir(sockets.c_str(), 01777);
    ::chmod(sockets.c_str(), 01777);
    const int kind = static_cast<int>(state.range(0));
    double cpuMs = 0;
    long wakes = 0;
    constexpr int kSeconds = 3;
    for (auto _ : state)
    {
        auto manager = std::make_shared<qvossessiontest::RecordingSessionManager>();
        auto observer = std::make_shared<qvossession::XSocketSessionObserver>(manager, sockets);
        const std::set<std::string> others = ThreadIds();
        observer->StartThread();
        std::string thread;
        for (const std::string& id : ThreadIds())
        {
            thread = others.count(id) == 0 ? id : thread;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const auto before = ThreadCost(thread);
        const pid_t churner = ::fork();
        if (churner == 0)
        {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            const uid_t user = 65534;
            if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setresgid(user, user, user) != 0 ||
                                     ::setresuid(user, user, user) != 0))
            {
                ::_exit(125);
            }
            for (long cycle = 0;; ++cycle)
            {
                const std::string path = sockets + (kind == 0 ? "/churn" : "/X") + std::to_string(100 + cycle % 16);
                if (kind == 2)
                {
                    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
                    sockaddr_un address{};
                    address.sun_family = AF_UNIX;
                    std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", (sockets + "/X100").c_str());
                    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
                    ::listen(fd, 1);
                    ::close(fd);
                    ::unlink(address.sun_path);
                }
                else
                {
                    ::close(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
                    ::unlink(path.c_str());
                }
            }
        }
        std::this_thread::sleep_for(std::chrono::seconds(kSeconds));
        ::kill(churner, SIGKILL);
        ::waitpid(churner, nullptr, 0);
        const auto after = ThreadCost(thread);
        cpuMs = after.first - before.first;
        wakes = after.second - before.second;
        observer->StopThread();
    }
    const std::string command = "rm -rf '" + parent + "'";
    [[maybe_unused]] const int removed = std::system(command.c_str());
    state.counters["cpu_ms_per_s"] = cpuMs / kSeconds;
    state.counters["wakes_per_s"] = static_cast<double>(wakes) / kSeconds;
}
// 0: other names; 1: regular files named X<n>; 2: a listening socket.
BENCHMARK(BM_FolderChurn)->Arg(0)->Arg(1)->Arg(2)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
