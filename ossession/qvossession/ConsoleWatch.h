#pragma once

// Waits until a console file may have changed, so that the console sources
// read the console only then instead of on a timer:
// - the active-VT attribute: sysfs wakes pollers of it (POLLPRI|POLLERR) on
//   every VT switch; a file elsewhere (or one that sysfs also reports to
//   inotify) wakes through an inotify watch of the file;
// - a device file (optional): its appearing, going, renaming and change of
//   owner or mode (a watch of its folder, filtered by its name), and the
//   close of a descriptor that had it open for writing (a program that
//   changed its mode). The device's own settings can also change through a
//   read-only descriptor, which tells nobody: callers look again on the
//   other events they know of.
// Both are followed by name (the file removed, made again, renamed,
// replaced by a link), and a queue overflow ends the wait as a change.
// Where a file cannot be watched (no inotify, the folder or the attribute
// missing: the active VT is then read through the console device), the wait
// ends after the fallback interval, as a timed poll would; where the watch
// looks at a file's name on its timer (a folder every user may write), it
// ends for that look too.
//
// Use: Arm, read what the watch covers, Wait, and again: a change after the
// Arm is never lost, even one made while the reading ran.
//
// Threads: Arm and Wait from one thread at a time; Wake from any thread.

#include <chrono>
#include <string>

#include "foundation/qvfileutils/PathWatch.h"

namespace qvossession
{

class ConsoleWatch
{
public:
    // `devicePath` empty: no device is watched.
    ConsoleWatch(std::string activeTtyFile, std::string devicePath);
    ~ConsoleWatch();
    ConsoleWatch(const ConsoleWatch&) = delete;
    ConsoleWatch& operator=(const ConsoleWatch&) = delete;

    // Blocks until a watched file may have changed since the last Arm or
    // Wake was called, or, while a file that is needed cannot be watched,
    // until `fallback` has passed. `needActiveVT` false: changes of the active VT do not end the
    // wait and, unwatchable, do not shorten it. Returns true when it ended
    // on an event or Wake, false on the fallback interval.
    bool Wait(std::chrono::milliseconds fallback, bool needActiveVT = true);
    // Ends the current Wait, or the next one when none runs.
    void Wake();

    // Sets up the watches that can be set up now (again those of files that
    // were replaced or appeared).
    void Arm();
    // After an Arm: whether Wait needs no time-out (every file that is
    // needed is watched).
    bool Watching(bool needActiveVT = true) const;

private:
    bool ReadAttribute();
    void CloseAttribute();
    // Reads the queued inotify events; true when one is about a watched file.
    bool Drain(bool needActiveVT);

    const std::string m_activeTtyFile;
    const std::string m_devicePath;
    const int m_wake;
    qvfileutils::PathWatch m_watch;
    // Their indexes in m_watch; kNone when not watched.
    static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    std::size_t m_attributeIndex = kNone;
    std::size_t m_deviceIndex = kNone;
    // The attribute, open for its POLLPRI wake-up (sysfs only).
    int m_attribute = -1;
    bool m_attributeOnSysfs = false;
};

}  // namespace qvossession
