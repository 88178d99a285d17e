// Several writers of one settings file: backends of this process on other
// threads, a second process with its own backend, and the main daemon,
// which rewrites the file without any lock. Whatever one writer adds must
// survive the saves of the others.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/file.h>
#include <sys/stat.h>

#include <barrier>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "settings/qvsettings/PropertyFlags.h"
#include "settings/qvsettings/StorageTextfileBackend.h"
#include "settings/tests/SettingsTestSupport.h"

namespace
{

using qvsettings::StorageTextfileBackend;
using qvsettingstest::ReadFile;
using qvsettingstest::TempDir;
using qvsettingstest::WriteFile;

constexpr int kKeysPerWriter = 150;
constexpr int kRounds = 3;

std::string Header()
{
    return StorageTextfileBackend::GetTextfileHeader(qvsettingstest::kPrivateKind) + "\n" +
           StorageTextfileBackend::kCommentLine + "\n\n\n";
}

std::string KeyName(const std::string& writer, int i)
{
    return writer + "_" + std::to_string(i);
}

std::string KeyLine(const std::string& name, int value)
{
    return "[int32] " + name + " = " + std::to_string(value) + "\n";
}

std::shared_ptr<StorageTextfileBackend> OpenBackend(const std::string& path)
{
    auto backend = std::make_shared<StorageTextfileBackend>(path, qvsettingstest::kPrivateKind);
    backend->Open();
    return backend;
}

void SaveKeys(StorageTextfileBackend& backend, const std::string& writer)
{
    for (int i = 0; i < kKeysPerWriter; ++i)
    {
        backend.SetValue(qvstd::Utf8ToWide(KeyName(writer, i)), std::to_string(i), qvsettings::PropertyFlag::TypeInt32);
    }
}

// The keys of `writer` that the file does not hold.
std::vector<std::string> MissingKeys(const std::string& file, const std::string& writer)
{
    std::vector<std::string> missing;
    for (int i = 0; i < kKeysPerWriter; ++i)
    {
        if (file.find(KeyLine(KeyName(writer, i), i)) == std::string::npos)
        {
            missing.push_back(KeyName(writer, i));
        }
    }
    return missing;
}

bool WriteByte(int fd)
{
    const char byte = 1;
    return ::write(fd, &byte, 1) == 1;
}

bool ReadByte(int fd)
{
    char byte = 0;
    ssize_t n = 0;
    do
    {
        n = ::read(fd, &byte, 1);
    } while (n < 0 && errno == EINTR);
    return n == 1;
}

// The second writer runs in a process of its own with its own backend. It
// opens the file, says so, and saves its keys once told to go; it ends
// itself after a minute should anything hang.
class WriterProcess
{
public:
    explicit WriterProcess(const std::string& path)
    {
        int ready[2];
        int go[2];
        if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(go, O_CLOEXEC) != 0)
        {
            return;
        }
        m_pid = ::fork();
        if (m_pid == 0)
        {
            ::alarm(60);
            ::close(ready[0]);
            ::close(go[1]);
            int status = 1;
            {
                const auto backend = OpenBackend(path);
                if (WriteByte(ready[1]) && ReadByte(go[0]))
                {
                    SaveKeys(*backend, "Child");
                    status = backend->IsDirty() ? 2 : 0;
                }
            }
            ::_exit(status);
        }
        ::close(ready[1]);
        ::close(go[0]);
        m_ready = ready[0];
        m_go = go[1];
    }
    ~WriterProcess()
    {
        if (m_pid > 0 && !m_reaped)
        {
            ::kill(m_pid, SIGKILL);
            Wait();
        }
        for (int fd : {m_ready, m_go})
        {
            if (fd >= 0)
            {
                ::close(fd);
            }
        }
    }
    WriterProcess(const WriterProcess&) = delete;
    WriterProcess& operator=(const WriterProcess&) = delete;

    bool Started() const { return m_pid > 0; }
    bool WaitReady() { return ReadByte(m_ready); }
    bool Go() { return WriteByte(m_go); }
    // The child's exit status, -1 when it did not exit normally.
    int Wait()
    {
        int status = 0;
        while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR)
        {
        }
        m_reaped = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t m_pid = -1;
    int m_ready = -1;
    int m_go = -1;
    bool m_reaped = false;
};

enum class SecondWriter
{
    Thread,
    Process,
};

struct WritersCase
{
    const char* name;
    SecondWriter second;
    bool fileExists;
};

class ConcurrentWritersTest : public testing::TestWithParam<WritersCase>
{
};

TEST_P(ConcurrentWritersTest, EveryKeyOfBothWritersReachesTheFile)
{
    const WritersCase& param = GetParam();
    for (int round = 0; round < kRounds; ++round)
    {
        SCOPED_TRACE("round " + std::to_string(round));
        TempDir dir;
        const std::string path = dir / "global.conf";
        if (param.fileExists)
        {
            WriteFile(path, Header() + KeyLine("Existing", 1));
        }
        // Both open before either writes: with no file, both start empty.
        const auto ours = OpenBackend(path);
        if (param.second == SecondWriter::Thread)
        {
            const auto other = OpenBackend(path);
            std::barrier start(2);
            std::thread thread([&] {
                start.arrive_and_wait();
                SaveKeys(*other, "Other");
            });
            start.arrive_and_wait();
            SaveKeys(*ours, "Ours");
            thread.join();
            EXPECT_FALSE(other->IsDirty());
        }
        else
        {
            WriterProcess child(path);
            ASSERT_TRUE(child.Started());
            ASSERT_TRUE(child.WaitReady());
            ASSERT_TRUE(child.Go());
            SaveKeys(*ours, "Ours");
            EXPECT_EQ(0, child.Wait());
        }
        EXPECT_FALSE(ours->IsDirty());

        const std::string file = ReadFile(path);
        const char* otherWriter = param.second == SecondWriter::Thread ? "Other" : "Child";
        EXPECT_EQ(std::vector<std::string>{}, MissingKeys(file, "Ours"));
        EXPECT_EQ(std::vector<std::string>{}, MissingKeys(file, otherWriter));
        if (param.fileExists)
        {
            EXPECT_NE(std::string::npos, file.find(KeyLine("Existing", 1)));
        }
        EXPECT_EQ(0u, file.rfind(Header(), 0)) << "one header, at the top";
    }
}

INSTANTIATE_TEST_SUITE_P(Writers, ConcurrentWritersTest,
                         testing::Values(WritersCase{"ThreadExistingFile", SecondWriter::Thread, true},
                                         WritersCase{"ThreadMissingFile", SecondWriter::Thread, false},
                                         WritersCase{"ProcessExistingFile", SecondWriter::Process, true},
                                         WritersCase{"ProcessMissingFile", SecondWriter::Process, false}),
                         [](const testing::TestParamInfo<WritersCase>& info) { return std::string(info.param.name); });

// The main daemon's way of changing its file: no lock, the whole file read
// and written again, either as a new file renamed over the old one or in
// place. "same size" changes a value in place without changing the file's
// length.
constexpr const char* kUnlockedWriter = R"(
import os, sys
path, style, name, value = sys.argv[1:5]
with open(path) as f:
    lines = f.read().split("\n")
line = "[int32] %s = %s" % (name, value)
for i, old in enumerate(lines):
    if old.startswith("[int32] %s " % name):
        lines[i] = line
        break
else:
    lines.insert(len(lines) - 1, line)
text = "\n".join(lines)
if style == "rename":
    with open(path + ".daemon", "w") as new:
        new.write(text)
    os.rename(path + ".daemon", path)
else:
    with open(path, "r+") as f:
        f.write(text)
        f.truncate()
)";

TEST(UnlockedWriterTest, ChangesOfTheMainDaemonBetweenSavesAreAlwaysKept)
{
    TempDir dir;
    const std::string path = dir / "global.conf";
    WriteFile(path, Header() + KeyLine("Daemon_Counter", 1000));
    const auto backend = OpenBackend(path);
    constexpr const char* kStyles[] = {"rename", "in place"};
    constexpr int kSteps = 6;
    for (int i = 0; i < kSteps; ++i)
    {
        const std::string style = kStyles[i % 2];
        SCOPED_TRACE("step " + std::to_string(i) + ", " + style);
        backend->SetValue(qvstd::Utf8ToWide(KeyName("Ours", i)), std::to_string(i),
                          qvsettings::PropertyFlag::TypeInt32);
        ASSERT_FALSE(backend->IsDirty());
        // A new line, then a change that keeps the file's size.
        ASSERT_EQ(0, qvsettingstest::RunProgram({"/usr/bin/python3", "-c", kUnlockedWriter, path, style,
                                                 KeyName("Daemon", i), std::to_string(i)}));
        ASSERT_EQ(0, qvsettingstest::RunProgram({"/usr/bin/python3", "-c", kUnlockedWriter, path, "in place",
                                                 "Daemon_Counter", std::to_string(1001 + i)}));
    }
    backend->SetValue(L"Ours_Last", "1", qvsettings::PropertyFlag::TypeInt32);

    const std::string file = ReadFile(path);
    for (int i = 0; i < kSteps; ++i)
    {
        EXPECT_NE(std::string::npos, file.find(KeyLine(KeyName("Ours", i), i))) << i << "\n" << file;
        EXPECT_NE(std::string::npos, file.find(KeyLine(KeyName("Daemon", i), i))) << i << "\n" << file;
    }
    EXPECT_NE(std::string::npos, file.find(KeyLine("Daemon_Counter", 1000 + kSteps))) << file;
    EXPECT_NE(std::string::npos, file.find(KeyLine("Ours_Last", 1))) << file;
    // What the backend shows follows the file too.
    EXPECT_EQ(std::to_string(1000 + kSteps), backend->GetValue(L"Daemon_Counter").first);
}

// Another local user who may read the settings folder, as everyone may read
// the installation's configuration folder, locks it and never lets go. Ends
// itself after two minutes should it outlive the test.
class FolderLocker
{
public:
    explicit FolderLocker(const std::string& folder)
    {
        int ready[2];
        if (::pipe2(ready, O_CLOEXEC) != 0)
        {
            return;
        }
        m_pid = ::fork();
        if (m_pid == 0)
        {
            ::alarm(120);
            ::close(ready[0]);
            if (::geteuid() == 0 && (::setgid(qvsettingstest::kNobody) != 0 || ::setuid(qvsettingstest::kNobody) != 0))
            {
                ::_exit(3);
            }
            const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (fd < 0 || ::flock(fd, LOCK_EX) != 0 || !WriteByte(ready[1]))
            {
                ::_exit(4);
            }
            for (;;)
            {
                ::pause();
            }
        }
        ::close(ready[1]);
        m_locked = m_pid > 0 && ReadByte(ready[0]);
        ::close(ready[0]);
    }
    ~FolderLocker() { LetGo(); }
    FolderLocker(const FolderLocker&) = delete;
    FolderLocker& operator=(const FolderLocker&) = delete;

    bool Locked() const { return m_locked; }
    void LetGo()
    {
        if (m_pid > 0)
        {
            ::kill(m_pid, SIGKILL);
            while (::waitpid(m_pid, nullptr, 0) < 0 && errno == EINTR)
            {
            }
            m_pid = -1;
        }
    }

private:
    pid_t m_pid = -1;
    bool m_locked = false;
};

// Runs `work` on a thread of its own. A backend that waits for ever (the
// fault) is let go by `unblock` after a minute, so the test fails instead of
// hanging.
bool RunsToItsEnd(const std::function<void()>& work, const std::function<void()>& unblock)
{
    auto done = std::async(std::launch::async, work);
    if (done.wait_for(std::chrono::seconds(60)) == std::future_status::ready)
    {
        done.get();
        return true;
    }
    unblock();
    done.get();
    return false;
}

// What is found at the settings path or its folder must not stop the
// service's settings for good: a lock on the folder that another user never
// gives up is waited for a while, then the file is saved without it; a FIFO
// put where the file was is read as a file that cannot be read, never opened
// in wait for a writer.
TEST(HostileFileSystemTest, AFolderLockAnotherUserNeverGivesUpStopsNoSave)
{
    TempDir dir;
    const std::string path = dir / "global.conf";
    WriteFile(path, Header() + KeyLine("Existing", 1));
    FolderLocker locker(dir.Path());
    ASSERT_TRUE(locker.Locked());

    std::shared_ptr<StorageTextfileBackend> backend;
    EXPECT_TRUE(RunsToItsEnd(
        [&] {
            backend = OpenBackend(path);
            backend->SetValue(L"Ours", "2", qvsettings::PropertyFlag::TypeInt32);
        },
        [&] { locker.LetGo(); }));
    ASSERT_NE(nullptr, backend);
    EXPECT_FALSE(backend->IsDirty());
    EXPECT_EQ(Header() + KeyLine("Existing", 1) + KeyLine("Ours", 2), ReadFile(path));
}

TEST(HostileFileSystemTest, AFifoAtTheSettingsPathIsNeverWaitedFor)
{
    TempDir dir;
    const std::string path = dir / "global.conf";
    ASSERT_EQ(0, ::mkfifo(path.c_str(), 0600));

    std::shared_ptr<StorageTextfileBackend> backend;
    EXPECT_TRUE(RunsToItsEnd(
        [&] {
            backend = OpenBackend(path);
            backend->SetValue(L"Ours", "2", qvsettings::PropertyFlag::TypeInt32);
        },
        [&] {
            // A writer lets the blocked open return.
            const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
            if (fd >= 0)
            {
                ::close(fd);
            }
        }));
    ASSERT_NE(nullptr, backend);
    EXPECT_TRUE(backend->IsReadOnlyForRun());
    EXPECT_EQ("2", backend->GetValue(L"Ours").first) << "kept in memory";
    struct stat info
    {
    };
    ASSERT_EQ(0, ::lstat(path.c_str(), &info));
    EXPECT_TRUE(S_ISFIFO(info.st_mode)) << "not replaced";
}

}  // namespace
