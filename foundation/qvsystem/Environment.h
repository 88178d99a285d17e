#pragma once

// Environment variables as an ordered map (byte-wise by name, one value per
// name), read from this process, from another process's proc file or from a
// stream of lines, and applied to this process.
//
// A value type without locking. Apply changes the process environment and
// must not race with other threads reading it.

#include <sys/types.h>

#include <cstdio>
#include <map>
#include <string>

namespace qvsystem
{

class Environment
{
public:
    using Map = std::map<std::string, std::string>;

    Environment() = default;
    Environment(const Environment&) = default;
    Environment& operator=(const Environment&) = default;
    // From a null-terminated array of "name=value" entries, e.g. environ.
    explicit Environment(char** entries);
    // From /proc/<pid>/environ; empty when it cannot be read.
    explicit Environment(pid_t processId);

    // Splits at the first '='; drops one trailing newline of a non-empty
    // value. Entries without '=' and the entry named "_" are not stored.
    bool ParseEntry(const std::string& entry);
    void AddEntries(char** entries, bool clearFirst);
    // Parses every piece of the stream up to each separator; false only for
    // a null stream.
    bool ReadFromStream(std::FILE* stream, char separator, bool clearFirst);
    // The map is cleared only once the file is open, so a process that has
    // gone leaves it unchanged.
    bool ReadFromProcess(pid_t processId, bool clearFirst, const std::string& procRoot = "/proc");
    void Apply(bool clearFirst) const;
    Environment& Merge(const Environment& other);

    // An absent name gives an empty string and is not inserted.
    const std::string& Get(const std::string& name) const;
    bool Contains(const std::string& name) const;
    std::string& operator[](const std::string& name);
    void Clear();

    const Map& Entries() const { return entries_; }
    bool IsEmpty() const { return entries_.empty(); }
    std::size_t Size() const { return entries_.size(); }

private:
    Map entries_;
};

}  // namespace qvsystem
