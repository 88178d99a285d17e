// The main daemon's runtime information: the port counts only while another
// process holds the file's lock and the file is the daemon's own; the IPC
// settings fall back to the configured port otherwise.

#include "ipc/qvhelper/DaemonRuntimeInfo.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "foundation/qvapplog/Log.h"
#include "foundation/qvstd/CException.h"
#include "foundation/testing/CapturingLogSink.h"
#include "ipc/qvdaemonruntime/DaemonRuntimeInfoReader.h"
#include "ipc/qvinterprocessbase/IpcSettings.h"

namespace
{

using qvdaemonruntime::DaemonRuntimeInfo::Reader;

// Gives each instance a directory of its own and deletes it with everything in it at the end, so
// tests cannot see each other's files.
class TempFolder
{
public:
    TempFolder()
    {
        // mkdtemp writes the generated name over the X's in place, so this has to be a writable
        // array and not a pointer to a literal.
        char pattern[] = "/tmp/qv_runtime_XXXXXX";
        m_path = mkdtemp(pattern);
    }
    ~TempFolder() { std::system(("rm -rf '" + m_path + "'").c_str()); }
    std::string File(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

// The temporary stream is closed at the end of its statement, so the content is on disk before the
// mode changes. The explicit chmod is needed because the umask cuts the mode at creation: under
// 022 a file asked for as 0664 would come out as 0644, and the group-writable case would test
// nothing.
void Write(const std::string& path, const std::string& content, mode_t mode = 0644)
{
    std::ofstream(path) << content;
    chmod(path.c_str(), mode);
}

// A child process that holds a write lock on the file until destroyed, as
// the main daemon does.
class LockHolder
{
public:
    // A separate process is needed because fcntl record locks belong to a process and never
    // conflict with its own. The child reports 'y' or 'n' through `ready`, then blocks on
    // `release` until the destructor closes the other end. If a pipe or the fork fails, Locked()
    // stays false.
    explicit LockHolder(const std::string& path)
    {
        int ready[2];
        int release[2];
        if (pipe(ready) != 0 || pipe(release) != 0)
        {
            return;
        }
        m_child = fork();
        if (m_child == 0)
        {
            // Only async-signal-safe calls in the child.
            close(ready[0]);
            // Were this copy of the write end left open, the child's read below would never see
            // the end of the pipe and the destructor would wait forever.
            close(release[1]);
            const int fd = open(path.c_str(), O_RDWR);
            // The empty braces zero l_start and l_len; with SEEK_SET that means from the first
            // byte to the end of the file, however long it is.
            struct flock lock
            {
            };
            lock.l_type = F_WRLCK;
            lock.l_whence = SEEK_SET;
            // F_SETLK does not wait: a conflicting lock elsewhere gives 'n' at once instead of a
            // hanging test.
            const char status = (fd >= 0 && fcntl(fd, F_SETLK, &lock) == 0) ? 'y' : 'n';
            (void)write(ready[1], &status, 1);
            char ignored = 0;
            (void)read(release[0], &ignored, 1);
            // _exit skips the exit handlers and stream buffers copied from the test process, so no
            // test output is flushed twice. Ending the process also drops the lock.
            _exit(0);
        }
        // With the parent's write end closed, a child that dies early makes the read below return
        // 0, which counts as not locked, instead of blocking.
        close(ready[1]);
        close(release[0]);
        m_release = release[1];
        char status = 0;
        m_locked = read(ready[0], &status, 1) == 1 && status == 'y';
        close(ready[0]);
    }
    // Closing the pipe ends the child's read, and waitpid returns only once the child is gone, so
    // the lock is certainly released when the destructor ends.
    ~LockHolder()
    {
        if (m_child > 0)
        {
            close(m_release);
            int status = 0;
            waitpid(m_child, &status, 0);
        }
    }
    bool Locked() const { return m_locked; }

private:
    pid_t m_child = -1;
    int m_release = -1;
    bool m_locked = false;
};

class RuntimeFile : public testing::Test
{
protected:
    // A skip in SetUp keeps the test body from running. Besides the ownership rule, the chown to
    // another user below needs root as well.
    void SetUp() override
    {
        if (geteuid() != 0)
        {
            GTEST_SKIP() << "the runtime file must belong to root";
        }
    }
    TempFolder m_folder;
};

// Each case changes the lock, the mode, the content or the existence of the file and expects
// either the number read or the fallback 0, with the log line that gives the reason. 70000 comes
// back unchanged: the reader does not check the port range, which IpcSettings::GetPort does in the
// last test.
TEST_F(RuntimeFile, ThePortCountsOnlyWhileTheDaemonHoldsTheLock)
{
    struct Case
    {
        const char* name;
        bool exists;
        std::string content;
        mode_t mode;
        bool locked;
        std::uint32_t expected;
        const wchar_t* log;
    };
    const Case cases[] = {
        {"locked", true, "5939\n", 0644, true, 5939, nullptr},
        {"locked, blanks before, text after", true, "  6000 trailing", 0600, true, 6000, nullptr},
        {"out of the port range", true, "70000", 0644, true, 70000, nullptr},
        {"unlocked", true, "5939\n", 0644, false, 0, L"no lock for"},
        {"missing", false, "", 0644, true, 0, L"error opening"},
        {"not a number", true, "abc\n", 0644, true, 0, L"error reading from"},
        {"writable by the group", true, "5939\n", 0664, true, 0, L"is not a regular file of the daemon's user"},
        {"writable by others", true, "5939\n", 0646, true, 0, L"is not a regular file of the daemon's user"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // The index in the array makes the name, ipc_0, ipc_1 and so on, so no case inherits the
        // content or mode of another.
        const std::string path = m_folder.File(std::string("ipc_") + std::to_string(&c - cases));
        if (c.exists)
        {
            Write(path, c.content, c.mode);
        }
        // Each pair is a path and the value to return when the file does not count. The reader is
        // built before the lock is taken, so it has to look at the lock when it is asked, not
        // here.
        const Reader reader({m_folder.File("pid"), 0}, {path, 0});
        qvtesting::CapturingLogSink sink;
        std::optional<LockHolder> holder;
        // The child opens the file without O_CREAT, so a missing file cannot be locked and that
        // case runs without a holder.
        if (c.exists && c.locked)
        {
            holder.emplace(path);
            ASSERT_TRUE(holder->Locked());
        }
        EXPECT_EQ(reader.GetIpcValue(), c.expected);
        if (c.log != nullptr)
        {
            EXPECT_TRUE(sink.Contains(c.log)) << sink.Dump();
        }
    }
}

TEST_F(RuntimeFile, AFileOfAnotherUserDoesNotCount)
{
    const std::string path = m_folder.File("ipc");
    Write(path, "5939\n");
    // Root can still open and lock the file afterwards, so the lock is in place and the owner
    // alone decides the result.
    ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
    LockHolder holder(path);
    ASSERT_TRUE(holder.Locked());
    // The fallback 7, unlike 0, shows that a refusal returns the value paired with the path.
    const Reader reader({m_folder.File("pid"), 0}, {path, 7});
    EXPECT_EQ(reader.GetIpcValue(), 7u);
    // Trusting that user instead reads it.
    const Reader forThatUser({m_folder.File("pid"), 0}, {path, 7}, 65534);
    EXPECT_EQ(forThatUser.GetIpcValue(), 5939u);
}

// Checks the pid file twice, first locked by this process and then by a child: only the second
// lock makes the pid 4242 count and the daemon appear to run.
TEST_F(RuntimeFile, OwnLockDoesNotCountAndThePidTellsWhetherTheDaemonRuns)
{
    const std::string path = m_folder.File("pid");
    Write(path, "4242\n");
    const Reader reader({path, 0}, {m_folder.File("ipc"), 0});
    {
        const int fd = open(path.c_str(), O_RDWR);
        struct flock lock
        {
        };
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        ASSERT_EQ(fcntl(fd, F_SETLK, &lock), 0);
        EXPECT_EQ(reader.GetPid(), 0u);
        EXPECT_FALSE(reader.IsDaemonRunning());
        // Closing the descriptor drops this process's lock; while it was held, the child's F_SETLK
        // below would fail at once.
        close(fd);
    }
    LockHolder holder(path);
    EXPECT_EQ(reader.GetPid(), 4242u);
    EXPECT_TRUE(reader.IsDaemonRunning());
}

// Answers with a given number without files or locks, so the test below can feed GetPort values at
// and beyond the port limits.
class FixedReader final : public qvhelper::DaemonRuntimeInfo::IReader
{
public:
    explicit FixedReader(std::uint32_t value) : m_value(value) {}
    std::string GetPidFilePath() const override { return {}; }
    std::string GetIpcFilePath() const override { return {}; }
    std::uint32_t GetPid() const override { return 1; }
    std::uint32_t GetIpcValue() const override { return m_value; }
    bool IsDaemonRunning() const override { return true; }

private:
    const std::uint32_t m_value;
};

TEST(IpcSettingsPort, RuntimeInformationFirstThenTheConfiguredPort)
{
    // Both flags are passed as true, and the two getters below still answer false.
    const qvinterprocessbase::IpcSettings settings(5940, true, true, qvinterprocessbase::IpcAuthSettings::Defaults());
    EXPECT_FALSE(settings.UseSharedMemoryIpc());
    EXPECT_FALSE(settings.UseSharedMemoryIpcFallback());
    // This needs that no provider is set yet. The direct call throws, while GetPort takes the same
    // situation as a reason to use the configured 5940.
    EXPECT_THROW(qvhelper::DaemonRuntimeInfo::GetPrimaryReader(), qvstd::CException);
    EXPECT_EQ(settings.GetPort(), 5940);

    struct Case
    {
        std::uint32_t value;
        std::uint16_t expected;
        bool logged;
    };
    // 1 and 65535 are the outermost ports accepted. 65536 and 70000 must be rejected before the
    // value is narrowed: cut to 16 bits they would become 0 and 4464.
    const Case cases[] = {{5939, 5939, false}, {1, 1, false},       {65535, 65535, false},
                          {0, 5940, true},     {65536, 5940, true}, {70000, 5940, true}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.value);
        // The local variable keeps the provider alive through the checks; SetProvider alone does
        // not, as the end of this test shows.
        auto provider = std::make_shared<qvhelper::DaemonRuntimeInfo::Provider>(std::make_shared<FixedReader>(c.value));
        qvhelper::DaemonRuntimeInfo::SetProvider(provider);
        qvtesting::CapturingLogSink sink;
        EXPECT_EQ(settings.GetPort(), c.expected);
        EXPECT_EQ(sink.Contains(qvapplog::LogLevel::Warning, L"using the configured port 5940"), c.logged);
    }
    {
        auto provider = std::make_shared<qvhelper::DaemonRuntimeInfo::Provider>(std::make_shared<FixedReader>(1000));
        // The override decides the port, 2000, while GetPrimaryReader still hands out the reader
        // the provider was built with, 1000.
        provider->SetOverrideReader(std::make_shared<FixedReader>(2000));
        qvhelper::DaemonRuntimeInfo::SetProvider(provider);
        EXPECT_EQ(settings.GetPort(), 2000);
        EXPECT_EQ(qvhelper::DaemonRuntimeInfo::GetPrimaryReader()->GetIpcValue(), 1000u);
    }
    // The provider is gone with its last owner.
    EXPECT_EQ(settings.GetPort(), 5940);
    qvhelper::DaemonRuntimeInfo::SetProvider(nullptr);
}

}  // namespace
