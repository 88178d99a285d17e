// A churned X socket folder: 64 sockets made and removed between two
// rounds of the observer, against the same /proc tree (each round's
// servers are looked for in one walk over the processes).
//
// One scan of the X socket folder against a /proc tree of 1,000 processes:
// finding the server that holds each socket (the unix socket table is read
// once per scan), and the whole enumeration that builds the sessions (which
// also looks for the server's VT and an XAuthority in the environments).

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "ossession/qvossession/SessionSourceOptions.h"
#include "ossession/qvossession/XSession.h"
#include "ossession/qvossession/XSocketSessionObserver.h"
#include "ossession/testing/RecordingSessionManager.h"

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

void BM_ObserverChurnedFolder(benchmark::State& state)
{
    const Tree tree(1000);
    qvossession::SessionSourceOptions options = qvossession::GetSessionSourceOptions();
    options.procRoot = tree.Proc();
    qvossession::SetSessionSourceOptions(options);
    auto manager = std::make_shared<qvossessiontest::RecordingSessionManager>();
    qvossession::XSocketSessionObserver observer(manager, tree.Sockets());
    if (!observer.Initialize())
    {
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
    state.SetItemsProcessed(state.iterations() * count * 2);
}
BENCHMARK(BM_ObserverChurnedFolder)->Arg(64)->Unit(benchmark::kMillisecond);

}  // namespace
