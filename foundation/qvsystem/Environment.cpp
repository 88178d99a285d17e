/*
 * Collects environment variables in a map and can write them back to the process. Arrays, streams
 * and another process's environ file all pass through ParseEntry, so the same rules on names and
 * newlines hold for each source. Later entries replace earlier ones of the same name, unless the
 * caller asks for the map to be cleared first.
 */
#include "foundation/qvsystem/Environment.h"

#include <cstdlib>
#include <string>

#include "foundation/qvsystem/File.h"

namespace qvsystem
{

Environment::Environment(char** entries)
{
    AddEntries(entries, false);
}

Environment::Environment(pid_t processId)
{
    ReadFromProcess(processId, true);
}

bool Environment::ParseEntry(const std::string& entry)
{
    // Only the first equals sign splits: "A=b=c" stores "b=c" under "A".
    const auto equals = entry.find('=');
    if (equals == std::string::npos)
    {
        return false;
    }
    std::string name = entry.substr(0, equals);
    if (name == "_")
    {
        return false;
    }
    std::string value = entry.substr(equals + 1);
    if (!value.empty() && value.back() == '\n')
    {
        value.pop_back();
    }
    entries_[std::move(name)] = std::move(value);
    return true;
}

void Environment::AddEntries(char** entries, bool clearFirst)
{
    // Clearing comes before the null check, so a null array with clearFirst still leaves the map
    // empty.
    if (clearFirst)
    {
        Clear();
    }
    if (entries == nullptr)
    {
        return;
    }
    for (char** entry = entries; *entry != nullptr; ++entry)
    {
        ParseEntry(*entry);
    }
}

bool Environment::ReadFromStream(std::FILE* stream, char separator, bool clearFirst)
{
    if (stream == nullptr)
    {
        return false;
    }
    if (clearFirst)
    {
        Clear();
    }
    char* buffer = nullptr;
    std::size_t capacity = 0;
    ssize_t length = 0;
    // getdelim allocates the buffer and enlarges it as needed, so one buffer serves the whole loop
    // and is freed once after it. A last piece without a separator is still returned and parsed.
    while ((length = ::getdelim(&buffer, &capacity, separator, stream)) > 0)
    {
        std::string piece(buffer, static_cast<std::size_t>(length));
        // The separator ends the piece; a newline is dropped by ParseEntry.
        if (separator != '\n' && piece.back() == separator)
        {
            piece.pop_back();
        }
        ParseEntry(piece);
    }
    std::free(buffer);
    return true;
}

bool Environment::ReadFromProcess(pid_t processId, bool clearFirst, const std::string& procRoot)
{
    // The local File keeps ownership of the stream and closes it on return; ReadFromStream only
    // borrows the handle.
    File file(procRoot + "/" + std::to_string(processId) + "/environ", File::ModeRead);
    if (!file.IsOpen())
    {
        return false;
    }
    return ReadFromStream(file.GetHandle(), '\0', clearFirst);
}

void Environment::Apply(bool clearFirst) const
{
    if (clearFirst)
    {
        ::clearenv();
    }
    for (const auto& [name, value] : entries_)
    {
        ::setenv(name.c_str(), value.c_str(), 1);
    }
}

Environment& Environment::Merge(const Environment& other)
{
    for (const auto& [name, value] : other.entries_)
    {
        entries_[name] = value;
    }
    return *this;
}

const std::string& Environment::Get(const std::string& name) const
{
    // Static, so the returned reference stays valid after the call when the name is absent.
    static const std::string empty;
    const auto it = entries_.find(name);
    return it == entries_.end() ? empty : it->second;
}

bool Environment::Contains(const std::string& name) const
{
    return entries_.count(name) != 0;
}

std::string& Environment::operator[](const std::string& name)
{
    // Inserts an empty value for an absent name, after which Contains reports true; Get leaves the
    // map alone.
    return entries_[name];
}

void Environment::Clear()
{
    entries_.clear();
}

}  // namespace qvsystem
