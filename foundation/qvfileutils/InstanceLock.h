#pragma once

// An exclusive lock that keeps a second process of the same program off the
// files one instance owns: an flock on a lock file, held from TryAcquire
// until the object is destroyed or the process ends (the kernel drops it
// with the last descriptor, so a crashed holder never leaves it behind).
// The descriptor survives fork, so a daemon that detaches keeps the lock;
// it is closed on exec, so no program started later holds it on.
//
// The holder writes its process id into the file, so a refused process can
// name the instance that runs; a daemon that detaches after taking the lock
// writes its own id there again (NameThisProcess), as the process that took
// the lock ends.
//
// The lock holds only while the name names the file locked: a copy renamed
// over it (a restore with rsync or mv), the folder moved aside and a copy
// moved back, or the folder removed leave it on a file nobody else finds,
// and the next start would run beside this one. KeepAtName looks and puts
// the lock back at the name; KeepAtNameEvery does so on a timer for as long
// as the object lives.
//
// Thread safety: TryAcquire may be called from any thread. An object's
// operations may be called from any thread (its descriptor is guarded);
// the keeping timer's calls run on the I/O pool and never outlive it.

#include <sys/types.h>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/filesystem/path.hpp>
#include <functional>
#include <memory>

namespace qvasyncwrapper
{
class IRecurringTimer;
class IRecurringTimerFactory;
}  // namespace qvasyncwrapper

namespace qvfileutils
{

class InstanceLock
{
public:
    struct Refusal
    {
        // True when another open of the file holds the lock; false when the
        // file could not be opened or locked at all (`errorNumber` says why).
        bool heldByOther = false;
        // The process id the holder wrote, 0 when unknown.
        pid_t holder = 0;
        int errorNumber = 0;
        // The store folder's own lock, which a start that replaces an entry
        // needs, was held by another process throughout the wait
        // (`errorNumber` is EWOULDBLOCK): whether another instance runs is
        // not known.
        bool folderHeldByOther = false;
        // Entries at the name that were no lock of this user's (another
        // user's file, a link, a FIFO, a folder, or this user's file with a
        // second name whose lock was free) and were removed (a folder that holds something is moved aside in the
        // same folder instead); also set when the lock was taken.
        int replacedEntries = 0;
    };

    // The lock, or null with `refusal` filled in. The file is created with
    // mode 0600 when missing and never opened through a symbolic link. A
    // regular file of the effective user at the name whose lock another
    // open holds means another instance, whatever its link count (a
    // hard-link copy of the folder gives the running instance's file a
    // second name). Anything else at the name that is not such a file with
    // one link (another user's file, a link, a FIFO, a folder, a file with
    // a second name whose lock was free) is removed (counted in
    // `refusal.replacedEntries`) and a new file takes its place, under an
    // flock of the folder itself, so two processes starting together never
    // both remove and replace. The lock is held only while the name still
    // names the file locked. The name must lie in a folder only this user
    // can write (and open: a process that holds the folder's flock longer
    // than 5 s makes a replacing start give up, with EWOULDBLOCK,
    // `folderHeldByOther` set and `heldByOther` false).
    static std::unique_ptr<InstanceLock> TryAcquire(const boost::filesystem::path& path, Refusal& refusal);

    // Writes the calling process's id into the file: in a process forked
    // after TryAcquire, which holds the lock on through the same open file.
    void NameThisProcess() const;

    // Empties the file when it names the calling process: called as the
    // instance ends, so no id of an ended instance stays there to name
    // whatever program gets that number next (a crash or a kill -9 still
    // leaves one: only a held lock says that an instance runs).
    void UnnameThisProcess() const;

    struct Kept
    {
        enum class Outcome
        {
            // The name names the file locked: nothing was done.
            AtTheName,
            // It did not (`folderMade` when its folder was gone and is made
            // again): the lock is now held on what is at the name, as a
            // start takes it, and names this process.
            PutBack,
            // What is at the name is locked by another process, look after
            // look (a start that came before the first of them): `holder`
            // as the file names it. The lock of this object is gone for good.
            TakenByOther,
            // It could not be put back (`errorNumber`; `folderHeldByOther`
            // when the folder's lock stayed held; `holder` and EWOULDBLOCK
            // when another process held the lock of the file at the name,
            // which a program that only looks does for a moment): tried
            // again at the next look, the old lock held meanwhile.
            Failed,
        };
        Outcome outcome = Outcome::AtTheName;
        pid_t holder = 0;
        int errorNumber = 0;
        bool folderHeldByOther = false;
        bool folderMade = false;
        // As in Refusal: entries at the name that were no lock file of this
        // user's and were replaced.
        int replacedEntries = 0;
    };

    // The name the lock was taken at.
    const boost::filesystem::path& Path() const;

    // Whether the name still names the file locked; when not, the folder
    // goes through EnsureOwnFolder (0700) as the start's does (made again
    // when gone, refused where another user could change it), and under
    // its lock whatever is at the name is taken as TryAcquire takes it; the
    // old file's lock is let go once the new one is held. Held by another
    // process at kLooksHeldByOther looks in a row, it is TakenByOther; after
    // that nothing more is done and TakenByOther is answered again.
    static constexpr int kLooksHeldByOther = 3;
    Kept KeepAtName();

    // Calls KeepAtName every `interval` on the I/O pool's recurring timers
    // (`timers`, the process-wide ones when null) until the object is
    // destroyed; `told` gets every outcome but AtTheName, and Failed only
    // when the outcome before was another, on a pool thread. Once.
    void KeepAtNameEvery(boost::posix_time::time_duration interval, std::function<void(const Kept&)> told,
                         std::shared_ptr<qvasyncwrapper::IRecurringTimerFactory> timers = nullptr);

    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

private:
    struct State;

    InstanceLock(int fd, const boost::filesystem::path& path);

    // Shared with the keeping timer, which holds it weakly.
    const std::shared_ptr<State> state_;
    // Weakly: a timer must go with the I/O pool at the service's end (which
    // stops every timer), and this object may outlive the pool.
    std::weak_ptr<qvasyncwrapper::IRecurringTimer> keeper_;
};

}  // namespace qvfileutils
