#pragma once

// A thin watcher over the kernel's inotify interface: watches by path,
// waits for readability and reads events with the path they belong to.
//
// Thread safety: one thread at a time uses an object.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace qvsystem
{

class INotify
{
public:
    struct Event
    {
        std::uint32_t mask = 0;
        // Empty when the event has none.
        std::string name;
        // The path the watch was added for; empty when unknown.
        std::string path;
    };

    INotify();
    ~INotify();
    INotify(const INotify&) = delete;
    INotify& operator=(const INotify&) = delete;

    bool IsOpen() const { return m_fd != kClosed; }
    // For a caller that waits on it beside other descriptors (readable:
    // events are ready); negative when closed.
    int Descriptor() const { return m_fd; }
    // Replaces an existing watch of the same path.
    bool AddWatch(const std::string& path, int mask);
    bool RemoveWatch(const std::string& path);
    bool IsWatched(const std::string& path) const;
    // True when events are ready within the time-out; false when closed, on
    // time-out and on error.
    bool WaitForEvents(unsigned int timeoutMicroseconds);
    // Reads once and appends what was read.
    bool ReadEvents(std::vector<Event>& events);

private:
    // 0 is a valid descriptor (a daemon closes its standard input).
    static constexpr int kClosed = -1;

    void Close();

    int m_fd = kClosed;
    std::map<int, std::string> m_watches;
};

}  // namespace qvsystem
