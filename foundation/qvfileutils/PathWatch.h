#pragma once

// Follows paths by name, not by the file they named when the watch was set:
// every inotify watch of the service goes through here. For each path it
// watches the thing the path names (following links) and the path's entry
// in its folder (and, for a link, the target's entry in the target's
// folder), so it tells its caller:
// - Event: an event of the thing, as the kernel gave it;
// - Gone: the path names nothing any more (removed, renamed away), also
//   where the thing itself reports nothing (a folder that a bound socket
//   keeps alive gives no delete-self);
// - Back: the path names a thing again, or another thing than before (made
//   again, renamed over, replaced by a link): look at it afresh;
// - Overflow: the kernel's queue overflowed and events of the path may be
//   lost: look at it afresh;
// - Look: the thing's events are not followed (no inotify instance or no
//   watch left, as on a host whose other programs used them up): it may
//   have changed unseen, look at it afresh. Told at each look while so.
// Where a path cannot be followed by events (no instance, no watch, its
// folder missing), Read looks at the paths every kLookInterval instead:
// callers wait no longer than NextLookMs and call Read; nothing ends for
// lack of inotify. A lost instance is opened again at such a look, and
// watches set up again, as soon as the kernel has them again.
// The entry of a path in a folder that every user may write (/tmp) is
// looked at every kLookInterval too, instead of being watched: any user's
// file there would wake the watcher. There, a path made, removed or
// replaced is told at the next look (the thing itself still tells its
// own removal or rename at once). Elsewhere the events of the folder are
// filtered by name.
//
// Thread safety: one thread at a time uses an object.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "foundation/qvtimeutils/DurationClock.h"

namespace qvfileutils
{

class PathWatch
{
public:
    enum class Change
    {
        Event,
        Gone,
        Back,
        Overflow,
        Look,
    };
    struct Notice
    {
        // The index Add returned.
        std::size_t path = 0;
        Change change = Change::Event;
        // For Event: the kernel's mask and the name of the entry, if any.
        std::uint32_t mask = 0;
        std::string name;
    };

    // How often paths that events do not follow are looked at.
    static constexpr std::chrono::milliseconds kLookInterval{10000};

    // `clock`: the ticks of the looks (empty: the machine's).
    explicit PathWatch(std::shared_ptr<qvtimeutils::IDurationClock> clock = nullptr);
    ~PathWatch();
    PathWatch(const PathWatch&) = delete;
    PathWatch& operator=(const PathWatch&) = delete;

    // Adds a path and the inotify events of its thing that the caller wants
    // (IN_CREATE, IN_MODIFY ...); set up by the next Refresh, which tells
    // nothing about it the first time. Returns its index.
    std::size_t Add(const std::string& path, std::uint32_t mask);
    bool IsOpen() const { return m_things >= 0 && m_names >= 0 && m_poll >= 0; }
    // Readable when notices may be ready, for a caller that waits on it
    // beside other descriptors; -1 when closed.
    int Descriptor() const { return m_poll; }
    // Looks at every path: sets up the watches that can be set up now and
    // tells Gone and Back.
    void Refresh(std::vector<Notice>& notices);
    // Reads what is queued without waiting and appends the notices; looks
    // at the paths, as Refresh, when a look is due (NextLookMs is 0).
    void Read(std::vector<Notice>& notices);
    // How long a caller may wait on Descriptor before the next Read must
    // look at the paths: -1 while every path is watched (IsWatched) and
    // none is in a folder every user may write, else the time left until
    // the look is due (0: now).
    int NextLookMs() const;
    // Whether every change of what the path names wakes Descriptor, or is
    // seen by the next look where its folder is every user's: its thing is
    // watched, or is absent and its coming is watched or looked for.
    bool IsWatched(std::size_t path) const;
    // Whether the path names a thing (as of the last Refresh or Read).
    bool IsPresent(std::size_t path) const;

private:
    struct Name
    {
        int descriptor = -1;
        std::string name;
    };
    struct Entry
    {
        std::string path;
        std::uint32_t mask = 0;
        // The watch of the thing; its identity while present.
        int thing = -1;
        bool present = false;
        dev_t device = 0;
        ino_t inode = 0;
        std::vector<Name> names;
        bool complete = false;
        bool refreshed = false;
        // The kernel ended the watch of the thing (it went, or its file
        // system): a thing of the same number is another one.
        bool watchEnded = false;
        // A name of it is in a folder every user may write: looked at.
        bool looked = false;
    };

    // Opens the instances; false (all closed) when the kernel has none.
    bool Open();
    void Close();
    void Look(std::vector<Notice>& notices);

    void RefreshEntry(std::size_t index, std::vector<Notice>& notices);
    void SetNames(std::size_t index);
    void DropThing(std::size_t index);
    // Reads one instance; calls `handle` per event. False when it failed.
    template <class Handler>
    void Drain(int fd, Handler&& handle);
    void Forget(std::map<int, std::vector<std::size_t>>& roles, int fd, int descriptor, std::size_t index);

    // The things' events, and the folders' events of the names: a busy
    // folder that overflows its queue costs a look at the names only.
    int m_things = -1;
    int m_names = -1;
    int m_poll = -1;
    std::vector<Entry> m_entries;
    // Watch descriptor -> the entries using it (one inode is one watch).
    std::map<int, std::vector<std::size_t>> m_thingRoles;
    std::map<int, std::vector<std::size_t>> m_nameRoles;
    const std::shared_ptr<qvtimeutils::IDurationClock> m_clock;
    std::uint64_t m_lastLookMs = 0;
    // The lack of an instance is told once, not at every look.
    bool m_toldClosed = false;
};

}  // namespace qvfileutils
