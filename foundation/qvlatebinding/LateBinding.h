#pragma once

// Base of every table of functions taken by name from a library opened at
// run time (libdbus-1, the X11 libraries), so the service runs on machines
// without them. A function that cannot be found gets a stub returning 0 or
// nothing, so no caller calls through null; the table then reports itself
// invalid, and users switch their feature off.
//
// Thread safety: built in one thread and read-only afterwards except for the
// valid flag, which any thread may read.

#include <atomic>
#include <string>
#include <vector>

namespace qvlatebinding
{

class LateBinding
{
public:
    explicit LateBinding(const std::string& fileName);
    explicit LateBinding(const std::vector<std::string>& candidates);
    virtual ~LateBinding();
    LateBinding(const LateBinding&) = delete;
    LateBinding& operator=(const LateBinding&) = delete;

    bool Load(const std::string& fileName);
    void* GetSymbol(const char* name) const;
    bool HasLibrary() const { return m_handle != nullptr; }
    bool IsValid() const { return m_handle != nullptr && m_valid.load(); }
    void SetValid(bool valid) { m_valid.store(valid); }
    const std::string& LibraryName() const { return m_libraryName; }
    void ReportMissingRequiredFunction(const char* name) const;

protected:
    // Fills `destination` with the named function, or with `stub` (and
    // reports the name) when the library lacks it; clears the valid flag
    // on a miss.
    template <class Function>
    bool Resolve(Function& destination, const char* name, Function stub)
    {
        void* const address = GetSymbol(name);
        bool found = address != nullptr;
        if (found)
        {
            destination = reinterpret_cast<Function>(address);
        }
        else
        {
            destination = stub;
            ReportMissingRequiredFunction(name);
        }
        bool expected = m_valid.load();
        while (!m_valid.compare_exchange_weak(expected, expected && found))
        {
        }
        return found;
    }

private:
    void* m_handle = nullptr;
    std::string m_libraryName;
    std::wstring m_lastError;
    std::atomic<bool> m_valid{false};
};

}  // namespace qvlatebinding
