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
// Thread safety: TryAcquire may be called from any thread; one object
// belongs to one thread.

#include <sys/types.h>

#include <boost/filesystem/path.hpp>
#include <memory>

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

    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

private:
    explicit InstanceLock(int fd);

    const int fd_;
};

}  // namespace qvfileutils
