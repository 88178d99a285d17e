/*
 * Opens a shared library with dlopen, keeps its handle for the life of the object and looks
 * functions up in it. Both constructors go through Load, and failures are logged with the loader's
 * text rather than thrown. dlerror gives an error only once, so the order matters: GetSymbol
 * clears it before dlsym, and ReportMissingRequiredFunction has to follow before another dl call.
 */
#include "foundation/qvlatebinding/LateBinding.h"

#include <dlfcn.h>

#include "foundation/qvapplog/Log.h"
#include "foundation/qvstd/StringConversion.h"

namespace qvlatebinding
{

namespace
{

std::wstring LoaderError()
{
    const char* text = ::dlerror();
    return text != nullptr ? qvstd::Utf8ToWide(text) : std::wstring();
}

}  // namespace

LateBinding::LateBinding(const std::string& fileName)
{
    if (!Load(fileName))
    {
        // Load logged the reason at 70 and consumed it.
        QV_LOG(qvapplog::LogLevel::Error, L"LateBinding [%2%]: Could not open library (%1%)", m_lastError,
               qvstd::Utf8ToWide(fileName));
    }
}

LateBinding::LateBinding(const std::vector<std::string>& candidates)
{
    // The first candidate that opens wins, so their order is the order of preference.
    for (const std::string& name : candidates)
    {
        if (Load(name))
        {
            return;
        }
    }
    std::string joined;
    for (const std::string& name : candidates)
    {
        joined += joined.empty() ? name : ", " + name;
    }
    QV_LOG(qvapplog::LogLevel::Error, L"LateBinding [%1%]: Could not open libraries", qvstd::Utf8ToWide(joined));
}

LateBinding::~LateBinding()
{
    // Function pointers taken from the library must not be called after this.
    m_valid.store(false);
    if (m_handle != nullptr)
    {
        ::dlclose(m_handle);
        m_handle = nullptr;
    }
}

bool LateBinding::Load(const std::string& fileName)
{
    m_handle = ::dlopen(fileName.c_str(), RTLD_LAZY);
    if (m_handle == nullptr)
    {
        m_lastError = LoaderError();
        QV_LOG(qvapplog::LogLevel::Verbose, L"LateBinding [%2%]: Could not open library (%1%)", m_lastError,
               qvstd::Utf8ToWide(fileName));
        return false;
    }
    m_libraryName = fileName;
    m_valid.store(true);
    QV_LOG(qvapplog::LogLevel::Verbose, L"LateBinding [%1%]: Loaded library", qvstd::Utf8ToWide(fileName));
    return true;
}

void* LateBinding::GetSymbol(const char* name) const
{
    // With glibc a null handle is RTLD_DEFAULT, and dlsym would search the whole process instead
    // of failing.
    if (m_handle == nullptr)
    {
        return nullptr;
    }
    ::dlerror();
    return ::dlsym(m_handle, name);
}

void LateBinding::ReportMissingRequiredFunction(const char* name) const
{
    std::wstring reason = LoaderError();
    // Without a library GetSymbol returns before dlsym, so the loader may have no text to give.
    if (reason.empty() && m_handle == nullptr)
    {
        reason = L"library not loaded";
    }
    QV_LOG(qvapplog::LogLevel::Error, L"LateBinding [%3%]: Could not resolve required function '%1%' (%2%)",
           qvstd::Utf8ToWide(name), reason, qvstd::Utf8ToWide(m_libraryName));
}

}  // namespace qvlatebinding
