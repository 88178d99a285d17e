/*
 * Turns inotify events and periodic stat calls into notices about what each added path currently
 * names. One inotify instance watches the things themselves and a second watches the folders
 * holding their names; one epoll descriptor covers both, and two maps lead from a watch descriptor
 * to the entries that share it. Read drains both queues, marks the entries that need a look, and
 * then lets RefreshEntry compare device and inode with what was recorded before. A path that lacks
 * a watch falls back to Look, whose timing NextLookMs gives. An added path has no watches until
 * Refresh or a due Read reaches it.
 */
#include "foundation/qvfileutils/PathWatch.h"

#include <sys/epoll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "foundation/qvapplog/Log.h"

namespace qvfileutils
{

namespace
{

// The thing itself went: removed, renamed, its watch ended.
constexpr std::uint32_t kSelfEvents = IN_DELETE_SELF | IN_MOVE_SELF;
// The kernel reports these two without being asked, so they are tested for in Read but not
// requested when a watch is added.
constexpr std::uint32_t kWatchEnded = IN_IGNORED | IN_UNMOUNT;
// A name of a folder made, removed or renamed; the folder itself going.
constexpr std::uint32_t kNameEvents =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
// Reads per Read and instance: a churned folder cannot hold its reader for
// good; what is left wakes the next round.
constexpr int kMaxReads = 16;

// "/a/b" gives "/a", "/a" gives "/", and a bare "b" gives ".", so the result can be passed to stat
// or inotify_add_watch as it is.
std::string FolderOf(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
    {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Must match the name the kernel puts in a folder event, which is the last component alone: "/a/b"
// gives "b".
std::string NameOf(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The paths whose entries decide what `path` names: its own and, for a
// link, its target's.
std::vector<std::string> EntriesOf(const std::string& path)
{
    std::vector<std::string> entries{path};
    struct stat record
    {
    };
    // When lstat fails, the path's own entry is still returned, so the coming of a missing path
    // can be noticed.
    if (::lstat(path.c_str(), &record) == 0 && S_ISLNK(record.st_mode))
    {
        if (char* resolved = ::realpath(path.c_str(), nullptr))
        {
            entries.emplace_back(resolved);
            std::free(resolved);
        }
        else
        {
            // realpath fails for a link whose target is missing, so the link's text is read to
            // learn where the target would appear. A relative text counts from the link's folder:
            // "/d/l" pointing to "x" gives "/d/x". readlink adds no terminator, hence the string
            // built from the returned length.
            std::array<char, PATH_MAX> target{};
            const ssize_t length = ::readlink(path.c_str(), target.data(), target.size() - 1);
            if (length > 0)
            {
                const std::string text(target.data(), static_cast<std::size_t>(length));
                entries.push_back(text.front() == '/' ? text : FolderOf(path) + "/" + text);
            }
        }
    }
    return entries;
}

}  // namespace

PathWatch::PathWatch(std::shared_ptr<qvtimeutils::IDurationClock> clock)
    : m_clock(clock ? std::move(clock) : std::make_shared<qvtimeutils::DurationClock>())
{
    // A failure here is tolerated: IsOpen is then false and each later Look tries again.
    Open();
    m_lastLookMs = m_clock->GetCurrentTickMs();
}

PathWatch::~PathWatch()
{
    Close();
}

// Ends with all three descriptors open or all closed, so no other method meets a half-open state.
bool PathWatch::Open()
{
    // Close-on-exec from the start: a child started by another thread in
    // between must not get them.
    m_things = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    m_names = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    m_poll = ::epoll_create1(EPOLL_CLOEXEC);
    bool ok = m_things >= 0 && m_names >= 0 && m_poll >= 0;
    // The registration is level-triggered: events left unread after a Drain that hit its read
    // limit keep the epoll descriptor readable.
    for (const int fd : {m_things, m_names})
    {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = fd;
        ok = ok && ::epoll_ctl(m_poll, EPOLL_CTL_ADD, fd, &event) == 0;
    }
    if (!ok)
    {
        // Logged before Close, whose system calls could overwrite errno.
        if (!m_toldClosed)
        {
            QV_LOG(qvapplog::LogLevel::Warning, L"PathWatch: no inotify instance (error %1%), looking on a timer",
                   errno);
            m_toldClosed = true;
        }
        Close();
        return false;
    }
    if (m_toldClosed)
    {
        QV_LOG(qvapplog::LogLevel::Info, L"PathWatch: inotify instance open again");
        m_toldClosed = false;
    }
    return true;
}

// May be called repeatedly, since each descriptor becomes -1. The entries and role maps keep their
// old watch numbers; Look clears those after the next successful Open.
void PathWatch::Close()
{
    for (int* fd : {&m_things, &m_names, &m_poll})
    {
        if (*fd >= 0)
        {
            ::close(*fd);
        }
        *fd = -1;
    }
}

// Entries are never removed, so an index stays valid for the object's lifetime. Adding the same
// path twice makes two entries that share the kernel's watch and are each told separately.
std::size_t PathWatch::Add(const std::string& path, std::uint32_t mask)
{
    Entry entry;
    entry.path = path;
    entry.mask = mask;
    m_entries.push_back(std::move(entry));
    return m_entries.size() - 1;
}

bool PathWatch::IsWatched(std::size_t path) const
{
    return path < m_entries.size() && IsOpen() && m_entries[path].complete;
}

// A path added but not yet refreshed answers false, whether or not something exists there.
bool PathWatch::IsPresent(std::size_t path) const
{
    return path < m_entries.size() && m_entries[path].present;
}

// Takes one entry off a shared watch and ends the watch only when no entry uses it any more. The
// IN_IGNORED event that the removal queues finds no role in Read and is skipped there.
void PathWatch::Forget(std::map<int, std::vector<std::size_t>>& roles, int fd, int descriptor, std::size_t index)
{
    const auto found = roles.find(descriptor);
    if (found == roles.end())
    {
        return;
    }
    auto& users = found->second;
    users.erase(std::remove(users.begin(), users.end(), index), users.end());
    if (users.empty())
    {
        roles.erase(found);
        if (fd >= 0)
        {
            // Fails harmlessly for a watch the kernel ended itself.
            ::inotify_rm_watch(fd, descriptor);
        }
    }
}

// Leaves present, device and inode alone, so a later look can still tell whether the path names
// the same thing.
void PathWatch::DropThing(std::size_t index)
{
    Entry& entry = m_entries[index];
    if (entry.thing >= 0)
    {
        Forget(m_thingRoles, m_things, entry.thing, index);
        entry.thing = -1;
    }
}

// Rebuilds the folder watches from what the path resolves to now, as a link may have been pointed
// elsewhere since the last look.
void PathWatch::SetNames(std::size_t index)
{
    Entry& entry = m_entries[index];
    std::vector<Name> names;
    bool complete = true;
    bool looked = false;
    if (IsOpen())
    {
        for (const std::string& path : EntriesOf(entry.path))
        {
            // A folder every user may write (/tmp) is looked at, not
            // watched: each file anyone makes there would wake the watcher.
            struct stat folder
            {
            };
            if (::stat(FolderOf(path).c_str(), &folder) == 0 && (folder.st_mode & S_IWOTH) != 0)
            {
                looked = true;
                continue;
            }
            // One watch per folder: the same descriptor again while the
            // folder is the same one.
            const int descriptor = ::inotify_add_watch(m_names, FolderOf(path).c_str(), kNameEvents);
            // A missing folder or an exhausted watch limit ends up here; the entry then counts as
            // incomplete, which puts it on the timed look.
            if (descriptor < 0)
            {
                complete = false;
                continue;
            }
            names.push_back({descriptor, NameOf(path)});
            auto& users = m_nameRoles[descriptor];
            if (std::find(users.begin(), users.end(), index) == users.end())
            {
                users.push_back(index);
            }
        }
    }
    // Old watches are released only after the new ones are registered. A folder that stays in use
    // keeps its descriptor and its queued events instead of being removed and added again.
    for (const Name& old : entry.names)
    {
        const bool kept = std::any_of(names.begin(), names.end(),
                                      [&old](const Name& name) { return name.descriptor == old.descriptor; });
        if (!kept)
        {
            Forget(m_nameRoles, m_names, old.descriptor, index);
        }
    }
    entry.names = std::move(names);
    entry.complete = complete && IsOpen();
    entry.looked = looked;
}

void PathWatch::RefreshEntry(std::size_t index, std::vector<Notice>& notices)
{
    // Whether the thing's events came since the last look: if not, what it
    // holds may have changed unseen.
    const bool followed = m_entries[index].thing >= 0 && IsOpen();
    // The folder watches come before the stat below: a name made or replaced after the stat then
    // leaves an event in the queue. In the other order, a change between the two steps would go
    // unnoticed.
    SetNames(index);
    Entry& entry = m_entries[index];
    struct stat record
    {
    };
    const bool present = ::stat(entry.path.c_str(), &record) == 0;
    // A number the kernel gave again after the thing was deleted is not the
    // same thing: a watch the kernel ended tells it went. A thing that could
    // not be watched is known by its numbers alone.
    const bool same =
        present && entry.present && record.st_dev == entry.device && record.st_ino == entry.inode && !entry.watchEnded;
    entry.watchEnded = false;
    const bool wasPresent = entry.present;
    // Entered for a new, changed or vanished thing, and also for an unchanged one that still has
    // no watch, so that watching is retried at each look. For example, a file with inode 10
    // replaced by one with inode 11 loses its old watch here, gets a new one, and is told as Back.
    if (!same || (entry.thing < 0 && IsOpen()))
    {
        if (!same)
        {
            DropThing(index);
        }
        entry.present = present;
        if (present)
        {
            entry.device = record.st_dev;
            entry.inode = record.st_ino;
            if (IsOpen() && entry.thing < 0)
            {
                // Two entries naming one inode receive the same descriptor. IN_MASK_ADD joins
                // their masks; without it the second call would replace the events the first entry
                // asked for.
                const int descriptor =
                    ::inotify_add_watch(m_things, entry.path.c_str(), entry.mask | kSelfEvents | IN_MASK_ADD);
                struct stat after
                {
                };
                if (descriptor >= 0)
                {
                    entry.thing = descriptor;
                    auto& users = m_thingRoles[descriptor];
                    if (std::find(users.begin(), users.end(), index) == users.end())
                    {
                        users.push_back(index);
                    }
                    // Replaced between the look and the watch: the next
                    // look sees the new one.
                    if (::stat(entry.path.c_str(), &after) != 0 || after.st_ino != record.st_ino ||
                        after.st_dev != record.st_dev)
                    {
                        DropThing(index);
                    }
                }
            }
        }
    }
    // A present thing needs its own watch to count as followed, while for an absent one the folder
    // watches are enough.
    entry.complete = entry.complete && (!entry.present || entry.thing >= 0);
    // At most one notice per refresh, and none on the first. Look is told even when the watch was
    // set up just now, because changes before that moment raised no event.
    if (entry.refreshed && wasPresent && !present)
    {
        notices.push_back({index, Change::Gone, 0, {}});
    }
    else if (entry.refreshed && present && !same)
    {
        notices.push_back({index, Change::Back, 0, {}});
    }
    else if (entry.refreshed && present && !followed)
    {
        notices.push_back({index, Change::Look, 0, {}});
    }
    entry.refreshed = true;
}

void PathWatch::Refresh(std::vector<Notice>& notices)
{
    Look(notices);
}

void PathWatch::Look(std::vector<Notice>& notices)
{
    m_lastLookMs = m_clock->GetCurrentTickMs();
    if (!IsOpen() && Open())
    {
        // The watches of the lost instance went with it.
        m_thingRoles.clear();
        // New inotify instances number their watches afresh, so an old number kept in a map or
        // entry could match an unrelated watch. The recorded identity is kept, which lets the loop
        // below still tell Gone or Back for changes made while closed.
        m_nameRoles.clear();
        for (Entry& entry : m_entries)
        {
            entry.thing = -1;
            entry.names.clear();
            entry.complete = false;
        }
    }
    for (std::size_t index = 0; index < m_entries.size(); ++index)
    {
        RefreshEntry(index, notices);
    }
}

// With the last look at 1000 ms, the next is due at 11000: at 4000 the answer is 7000, and from
// 11000 on it is 0. Comparing first keeps the unsigned subtraction from wrapping. Without any
// paths the answer is -1.
int PathWatch::NextLookMs() const
{
    bool followed = true;
    for (std::size_t index = 0; index < m_entries.size(); ++index)
    {
        followed = followed && IsWatched(index) && !m_entries[index].looked;
    }
    if (followed)
    {
        return -1;
    }
    const std::uint64_t now = m_clock->GetCurrentTickMs();
    const std::uint64_t due = m_lastLookMs + static_cast<std::uint64_t>(kLookInterval.count());
    return now >= due ? 0 : static_cast<int>(due - now);
}

template <class Handler>
void PathWatch::Drain(int fd, Handler&& handle)
{
    if (fd < 0)
    {
        return;
    }
    // Aligned as struct inotify_event requires; not cleared: only what a
    // read filled is used, and a busy folder may wake this often.
    alignas(inotify_event) std::array<char, 65536> buffer;
    for (int reads = 0; reads < kMaxReads; ++reads)
    {
        const ssize_t length = ::read(fd, buffer.data(), buffer.size());
        // An empty queue ends the loop here, as the non-blocking read then fails with EAGAIN.
        if (length <= 0)
        {
            return;
        }
        // One read can return several records of differing length. Each step covers the header
        // plus event.len, which includes the zero bytes padding the name; strnlen cuts those off,
        // and an event without a name yields an empty string.
        for (std::size_t offset = 0; offset + sizeof(inotify_event) <= static_cast<std::size_t>(length);)
        {
            inotify_event event{};
            std::memcpy(&event, buffer.data() + offset, sizeof event);
            const char* name = buffer.data() + offset + sizeof(inotify_event);
            const std::size_t size =
                std::min<std::size_t>(event.len, static_cast<std::size_t>(length) - offset - sizeof(inotify_event));
            handle(event, std::string(name, ::strnlen(name, size)));
            offset += sizeof(inotify_event) + event.len;
        }
    }
}

void PathWatch::Read(std::vector<Notice>& notices)
{
    // Looks are only marked while draining and done afterwards, so a burst of events costs one
    // refresh per entry, and the role maps are not changed by a refresh while a handler walks
    // them.
    std::vector<bool> look(m_entries.size(), false);
    bool overflow = false;
    Drain(m_things, [&](const inotify_event& event, const std::string& name) {
        if ((event.mask & IN_Q_OVERFLOW) != 0)
        {
            overflow = true;
            return;
        }
        const auto found = m_thingRoles.find(event.wd);
        if (found == m_thingRoles.end())
        {
            return;
        }
        const std::vector<std::size_t> users = found->second;
        for (const std::size_t index : users)
        {
            Entry& entry = m_entries[index];
            // The watch may carry the joined masks of several entries, so each is told only what
            // it asked for: if one wants IN_MODIFY and another IN_CREATE, a modify reaches the
            // first alone. Self and ended events are not passed on; they lead to a look, which
            // decides between Gone and Back.
            if ((event.mask & entry.mask & ~(kSelfEvents | kWatchEnded)) != 0)
            {
                notices.push_back({index, Change::Event, event.mask, name});
            }
            if ((event.mask & (kSelfEvents | kWatchEnded)) != 0)
            {
                look[index] = true;
            }
            if ((event.mask & IN_IGNORED) != 0 && entry.thing == event.wd)
            {
                // The kernel ended it: never removed again.
                entry.thing = -1;
                entry.watchEnded = true;
            }
        }
        // Erased after the loop, once each user has been marked as having lost its watch.
        if ((event.mask & IN_IGNORED) != 0)
        {
            m_thingRoles.erase(event.wd);
        }
    });
    // Lost thing events concern the callers and are told as Overflow further down; lost name
    // events only make every entry be looked at.
    bool lookAll = overflow;
    Drain(m_names, [&](const inotify_event& event, const std::string& name) {
        if ((event.mask & IN_Q_OVERFLOW) != 0)
        {
            lookAll = true;
            return;
        }
        const auto found = m_nameRoles.find(event.wd);
        if (found == m_nameRoles.end())
        {
            return;
        }
        for (const std::size_t index : found->second)
        {
            Entry& entry = m_entries[index];
            // Events about the folder itself affect each entry registered on it, whatever its
            // name. Other events count only when the name matches, so unrelated files in a busy
            // folder cause no stat calls.
            const bool folderWent = (event.mask & (kSelfEvents | kWatchEnded)) != 0;
            const bool named = std::any_of(entry.names.begin(), entry.names.end(), [&](const Name& watched) {
                return watched.descriptor == event.wd && watched.name == name;
            });
            if (folderWent || named)
            {
                look[index] = true;
            }
            if ((event.mask & IN_IGNORED) != 0)
            {
                entry.names.erase(std::remove_if(entry.names.begin(), entry.names.end(),
                                                 [&](const Name& watched) { return watched.descriptor == event.wd; }),
                                  entry.names.end());
                // Makes NextLookMs stop answering -1 until SetNames has a working folder watch
                // again.
                entry.complete = false;
            }
        }
        if ((event.mask & IN_IGNORED) != 0)
        {
            m_nameRoles.erase(event.wd);
        }
    });
    // Worked out after draining, since an ended folder watch can make a look due. When it is, Look
    // covers every entry, so the single refreshes are skipped to avoid looking twice.
    const bool due = NextLookMs() == 0;
    for (std::size_t index = 0; index < m_entries.size(); ++index)
    {
        if (overflow)
        {
            notices.push_back({index, Change::Overflow, 0, {}});
        }
        if (!due && (lookAll || look[index]))
        {
            RefreshEntry(index, notices);
        }
    }
    if (due)
    {
        Look(notices);
    }
}

}  // namespace qvfileutils
