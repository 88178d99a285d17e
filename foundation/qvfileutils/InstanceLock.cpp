#include "foundation/qvfileutils/InstanceLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <boost/filesystem/exception.hpp>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <string>

#include "foundation/qvasyncwrapper/IRecurringTimer.h"
#include "foundation/qvasyncwrapper/RecurringTimerFactory.h"
#include "foundation/qvfileutils/StorageDirectory.h"
#include "foundation/qvstd/ThreadAnnotations.h"
#include "foundation/qvsystem/UniqueFd.h"

namespace qvfileutils
{
namespace
{

// How long a start waits for another process that replaces an entry at the
// name. An instance holds the folder's lock for a few system calls; only a
// descriptor of the folder opened while it was open to others, kept by its
// opener, holds it longer, and that must not hold the start up for good.
constexpr std::chrono::seconds kFolderLockWait{5};

pid_t ReadHolder(int fd)
{
    char text[32] = {};
    const ssize_t got = ::pread(fd, text, sizeof(text) - 1, 0);
    if (got <= 0)
    {
        return 0;
    }
    pid_t pid = 0;
    const auto parsed = std::from_chars(text, text + got, pid);
    return parsed.ec == std::errc() && pid > 0 ? pid : 0;
}

// Written over the old text and then cut to its length, so a refused
// process reading meanwhile finds a number, never an empty file. Only a name
// for the refused: the lock itself is what counts, so a failed write changes
// nothing.
void WriteHolder(int fd)
{
    const std::string pid = std::to_string(::getpid()) + "\n";
    if (::pwrite(fd, pid.data(), pid.size(), 0) == static_cast<ssize_t>(pid.size()))
    {
        [[maybe_unused]] const int cut = ::ftruncate(fd, static_cast<off_t>(pid.size()));
    }
}

int Flock(int fd, int operation)
{
    int result = 0;
    do
    {
        result = ::flock(fd, operation);
    } while (result != 0 && errno == EINTR);
    return result == 0 ? 0 : errno;
}

// Only this user's own regular file can be a lock: a file another user
// planted would let its planter hold the lock, or take it from every
// instance; a link or a FIFO leads elsewhere. Its lock is tried whatever
// its link count: a hard-link copy of the folder (a snapshot backup) gives
// a running instance's lock file a second name, and that instance still
// holds it.
bool IsOwnRegularFile(int fd)
{
    struct stat info
    {
    };
    return ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid();
}

// A lock file with a second name is shared with whatever folder holds that
// name; once its lock is taken, it is replaced by one of this folder's own.
bool HasOneName(int fd)
{
    struct stat info
    {
    };
    return ::fstat(fd, &info) == 0 && info.st_nlink == 1;
}

// Whether `name` in `folder` (not followed when it is a link) is the file
// open at `fd`.
bool NamesOpenFile(int folder, const char* name, int fd)
{
    struct stat open
    {
    };
    struct stat named
    {
    };
    return ::fstat(fd, &open) == 0 && ::fstatat(folder, name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
           named.st_dev == open.st_dev && named.st_ino == open.st_ino;
}

int OpenLockFile(int folder, const char* name)
{
    // O_NONBLOCK: a FIFO at the name must not hold the start up.
    return ::openat(folder, name, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
}

enum class Taken
{
    Yes,
    Refused,
    // The name names another file by now: the lock taken is on a file
    // nobody else finds.
    NotAtTheName,
    // Taken, on a file that has another name too.
    SecondName,
};

Taken TakeOpenLock(int folder, const char* name, int fd, InstanceLock::Refusal& refusal)
{
    const int error = Flock(fd, LOCK_EX | LOCK_NB);
    if (error != 0)
    {
        refusal.errorNumber = error;
        refusal.heldByOther = error == EWOULDBLOCK;
        refusal.holder = refusal.heldByOther ? ReadHolder(fd) : 0;
        return Taken::Refused;
    }
    if (!NamesOpenFile(folder, name, fd))
    {
        return Taken::NotAtTheName;
    }
    return HasOneName(fd) ? Taken::Yes : Taken::SecondName;
}

// A folder at the name is removed when empty and otherwise moved aside
// within the folder: what another user put in it is not ours to delete.
// 0, or the error.
int RemoveFolderAtName(int folder, const std::string& name)
{
    if (::unlinkat(folder, name.c_str(), AT_REMOVEDIR) == 0)
    {
        return 0;
    }
    if (errno != ENOTEMPTY && errno != EEXIST)
    {
        return errno;
    }
    for (int attempt = 0; attempt < 100; ++attempt)
    {
        const std::string aside = name + ".aside." + std::to_string(::getpid()) + "." + std::to_string(attempt);
        if (::renameat2(folder, name.c_str(), folder, aside.c_str(), RENAME_NOREPLACE) == 0)
        {
            return 0;
        }
        if (errno != EEXIST)
        {
            return errno;
        }
    }
    return EEXIST;
}

// The folder's own lock serialises the replacement of what is no lock file:
// without it two starting instances each remove what they looked at, one of
// them the other's new lock, and both hold a lock. Only this user can open
// the folder (the store folder is the service's alone), so only another
// instance takes it, for a few system calls.
int LockFolder(int folder)
{
    const auto deadline = std::chrono::steady_clock::now() + kFolderLockWait;
    for (;;)
    {
        const int error = Flock(folder, LOCK_EX | LOCK_NB);
        if (error != EWOULDBLOCK || std::chrono::steady_clock::now() >= deadline)
        {
            return error;
        }
        const timespec pause{0, 1000000};
        ::nanosleep(&pause, nullptr);
    }
}

// With the folder's lock held: whatever is at the name that is no lock file
// of this user's with one name goes, and the lock of the file at the name
// (made when missing) is taken; -1 with `refusal` filled in when it cannot
// be had.
qvsystem::UniqueFd TakeUnderFolderLock(int folder, const std::string& name, InstanceLock::Refusal& refusal)
{
    for (int attempt = 0; attempt < 3; ++attempt)
    {
        const int opened = OpenLockFile(folder, name.c_str());
        const int openError = errno;
        qvsystem::UniqueFd fd(opened);
        if (opened < 0 && openError != ELOOP && openError != EISDIR)
        {
            refusal.errorNumber = openError;
            return {};
        }
        if (fd.Get() >= 0 && IsOwnRegularFile(fd.Get()))
        {
            switch (TakeOpenLock(folder, name.c_str(), fd.Get(), refusal))
            {
                case Taken::Yes:
                    WriteHolder(fd.Get());
                    return fd;
                case Taken::Refused:
                    return {};
                case Taken::NotAtTheName:
                    continue;
                case Taken::SecondName:
                    // Removed below while its lock is still held here: an
                    // instance that opens it meanwhile is refused.
                    break;
            }
        }
        // Nobody but another instance changes the name, and none removes
        // anything while this one holds the folder's lock: what was looked
        // at is what goes.
        int removeError = ::unlinkat(folder, name.c_str(), 0) == 0 ? 0 : errno;
        if (removeError == EISDIR)
        {
            removeError = RemoveFolderAtName(folder, name);
        }
        if (removeError == 0)
        {
            ++refusal.replacedEntries;
        }
        else if (removeError != ENOENT)
        {
            refusal.errorNumber = removeError;
            return {};
        }
    }
    refusal.errorNumber = EPERM;
    return {};
}

}  // namespace

std::unique_ptr<InstanceLock> InstanceLock::TryAcquire(const boost::filesystem::path& path, Refusal& refusal)
{
    refusal = Refusal{};
    const std::string name = path.filename().string();
    const std::string parent = path.has_parent_path() ? path.parent_path().string() : std::string(".");

    // Every start takes the folder's lock first: a running instance puts its
    // lock back at the name under it (a copy renamed over the lock file, the
    // folder moved aside and back), and a start that took the unlocked file
    // at the name meanwhile would run beside it for as long as another
    // process kept the instance from the folder's lock.
    const qvsystem::UniqueFd folder(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.Get() < 0)
    {
        refusal.errorNumber = errno;
        return nullptr;
    }
    if (const int error = LockFolder(folder.Get()); error != 0)
    {
        refusal.errorNumber = error;
        refusal.folderHeldByOther = error == EWOULDBLOCK;
        return nullptr;
    }

    // The usual start: the lock file as the last instance left it, or none.
    qvsystem::UniqueFd fd(OpenLockFile(folder.Get(), name.c_str()));
    if (fd.Get() < 0 && errno != ELOOP && errno != EISDIR)
    {
        refusal.errorNumber = errno;
        return nullptr;
    }
    if (fd.Get() >= 0 && IsOwnRegularFile(fd.Get()))
    {
        switch (TakeOpenLock(folder.Get(), name.c_str(), fd.Get(), refusal))
        {
            case Taken::Yes:
                WriteHolder(fd.Get());
                return std::unique_ptr<InstanceLock>(new InstanceLock(fd.Release(), path));
            case Taken::Refused:
                return nullptr;
            case Taken::NotAtTheName:
            case Taken::SecondName:
                break;
        }
    }
    fd.Reset();

    // Something else is at the name: a leftover of a time the folder was
    // open to others (another user's file, a link, a FIFO, a folder), or
    // this user's file with a second name whose lock nobody holds. It goes,
    // and a new file takes its place, still under the folder's lock. An
    // instance that runs holds the lock of what is at the name, so that is
    // never taken away from it.
    fd = TakeUnderFolderLock(folder.Get(), name, refusal);
    if (fd.Get() < 0)
    {
        return nullptr;
    }
    return std::unique_ptr<InstanceLock>(new InstanceLock(fd.Release(), path));
}

struct InstanceLock::State
{
    State(int descriptor, boost::filesystem::path lockPath) : fd(descriptor), path(std::move(lockPath)) {}
    ~State() { ::close(fd); }
    State(const State&) = delete;
    State& operator=(const State&) = delete;

    Kept Keep();

    qvstd::Mutex mutex;
    int fd QV_GUARDED_BY(mutex);
    // Set once what is at the name was found locked by another process.
    bool lost QV_GUARDED_BY(mutex) = false;
    pid_t lostTo QV_GUARDED_BY(mutex) = 0;
    // Looks in a row that found the lock at the name held by another.
    int heldLooks QV_GUARDED_BY(mutex) = 0;
    // What the keeping timer told last.
    Kept::Outcome lastTold QV_GUARDED_BY(mutex) = Kept::Outcome::AtTheName;
    const boost::filesystem::path path;
};

InstanceLock::Kept InstanceLock::State::Keep()
{
    Kept kept;
    qvstd::MutexLock lock(mutex);
    if (lost)
    {
        kept.outcome = Kept::Outcome::TakenByOther;
        kept.holder = lostTo;
        return kept;
    }
    if (NamesOpenFile(AT_FDCWD, path.c_str(), fd))
    {
        heldLooks = 0;
        return kept;
    }
    const std::string name = path.filename().string();
    const std::string parent = path.has_parent_path() ? path.parent_path().string() : std::string(".");
    // The folder as the start takes it: made again when removed or moved
    // away, and refused (or taken back) where another user could change it.
    struct stat before
    {
    };
    const bool existed = ::lstat(parent.c_str(), &before) == 0;
    try
    {
        EnsureOwnFolder(parent, kStorageDirectoryMode);
    }
    catch (const boost::filesystem::filesystem_error& e)
    {
        kept.outcome = Kept::Outcome::Failed;
        kept.errorNumber = e.code().value();
        return kept;
    }
    kept.folderMade = !existed;
    const qvsystem::UniqueFd folder(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.Get() < 0)
    {
        kept.outcome = Kept::Outcome::Failed;
        kept.errorNumber = errno;
        return kept;
    }
    if (const int error = LockFolder(folder.Get()); error != 0)
    {
        kept.outcome = Kept::Outcome::Failed;
        kept.errorNumber = error;
        kept.folderHeldByOther = error == EWOULDBLOCK;
        return kept;
    }
    Refusal refusal;
    qvsystem::UniqueFd taken = TakeUnderFolderLock(folder.Get(), name, refusal);
    kept.replacedEntries = refusal.replacedEntries;
    if (taken.Get() >= 0)
    {
        ::close(fd);
        fd = taken.Release();
        heldLooks = 0;
        kept.outcome = Kept::Outcome::PutBack;
        return kept;
    }
    if (refusal.heldByOther)
    {
        // The file locked here, moved back meanwhile, is refused to a second
        // open of this process as well.
        if (NamesOpenFile(folder.Get(), name.c_str(), fd))
        {
            heldLooks = 0;
            return kept;
        }
        kept.holder = refusal.holder;
        // A program that looks whether the lock is held takes it for a
        // moment; another instance holds it for good.
        if (++heldLooks < kLooksHeldByOther)
        {
            kept.outcome = Kept::Outcome::Failed;
            kept.errorNumber = EWOULDBLOCK;
            return kept;
        }
        lost = true;
        lostTo = refusal.holder;
        kept.outcome = Kept::Outcome::TakenByOther;
        return kept;
    }
    heldLooks = 0;
    kept.outcome = Kept::Outcome::Failed;
    kept.errorNumber = refusal.errorNumber;
    kept.folderHeldByOther = refusal.folderHeldByOther;
    return kept;
}

void InstanceLock::NameThisProcess() const
{
    qvstd::MutexLock lock(state_->mutex);
    WriteHolder(state_->fd);
}

void InstanceLock::UnnameThisProcess() const
{
    // Cut while the lock is still held: a start that waits for it reads no
    // id of a process that is on its way out.
    qvstd::MutexLock lock(state_->mutex);
    if (state_->fd >= 0 && ReadHolder(state_->fd) == ::getpid())
    {
        [[maybe_unused]] const int cut = ::ftruncate(state_->fd, 0);
    }
}

const boost::filesystem::path& InstanceLock::Path() const
{
    return state_->path;
}

InstanceLock::Kept InstanceLock::KeepAtName()
{
    return state_->Keep();
}

void InstanceLock::KeepAtNameEvery(boost::posix_time::time_duration interval, std::function<void(const Kept&)> told,
                                   std::shared_ptr<qvasyncwrapper::IRecurringTimerFactory> timers)
{
    if (!keeper_.expired())
    {
        return;
    }
    if (!timers)
    {
        timers = std::make_shared<qvasyncwrapper::RecurringTimerFactory>();
    }
    const std::weak_ptr<State> weak = state_;
    keeper_ = timers
                  ->CreateRecurringTimer(
                      [weak, told = std::move(told)] {
                          const std::shared_ptr<State> state = weak.lock();
                          if (!state)
                          {
                              return;
                          }
                          const Kept kept = state->Keep();
                          bool tell = false;
                          {
                              qvstd::MutexLock lock(state->mutex);
                              // A failure that lasts is told once; the loss once.
                              tell = kept.outcome != Kept::Outcome::AtTheName &&
                                     !(kept.outcome != Kept::Outcome::PutBack && kept.outcome == state->lastTold);
                              state->lastTold = kept.outcome;
                          }
                          if (tell && told)
                          {
                              told(kept);
                          }
                      },
                      interval,
                      {qvasyncwrapper::TimerStart::kNow, qvasyncwrapper::TimerRepeat::kRepeat,
                       qvasyncwrapper::TimerPace::kAfterCallback})
                  .as_nullable();
}

InstanceLock::InstanceLock(int fd, const boost::filesystem::path& path) : state_(std::make_shared<State>(fd, path)) {}

InstanceLock::~InstanceLock()
{
    if (const std::shared_ptr<qvasyncwrapper::IRecurringTimer> keeper = keeper_.lock())
    {
        keeper->Stop();
    }
}

}  // namespace qvfileutils
