/*
 * Turns the category name and value sent by a peer into an error code over this process's own
 * category object. Two categories arrive at run time through atomic pointers that other threads
 * may set or read; the rest come from fixed accessors. ParseCategoryName tries the registered ones
 * first, and MakeErrorCodeFromCategoryName builds on it, so an unknown name throws from both.
 */
#include "ipc/qvclientbase/CategoryParseError.h"

#include <atomic>
#include <boost/format.hpp>
#include <cstring>

#include "foundation/qvedition/Edition.h"
#include "ipc/qvrcmd/ErrorCategory.h"
#include "ipc/qvsecurenetwork/AsyncMessagingErrorCategory.h"
#include "ipc/qvsecurenetwork/SecureNetworkErrorCode.h"
#include "ipc/qvsecurenetwork/TransportErrorCategory.h"

namespace qvclientbase
{

namespace
{

// Null means not registered, and the lookup then skips the category. Only the address is kept;
// nothing here owns the object.
std::atomic<const boost::system::error_category*> g_managedDeviceCategory{nullptr};
std::atomic<const boost::system::error_category*> g_remoteManagementCategory{nullptr};

bool SameName(const boost::system::error_category& category, const std::string& name)
{
    return name == category.name();
}

}  // namespace

// The name is a format argument, not part of the format string, so a percent sign in it prints
// unchanged.
CategoryParseError::CategoryParseError(const std::string& name)
    : qvstd::CException((boost::format("Unknown error_category %1%") % name).str())
{
}

void SetManagedDeviceErrorCategory(const boost::system::error_category* category)
{
    g_managedDeviceCategory.store(category);
}

const boost::system::error_category* GetManagedDeviceErrorCategory()
{
    return g_managedDeviceCategory.load();
}

void SetRemoteManagementErrorCategory(const boost::system::error_category* category)
{
    g_remoteManagementCategory.store(category);
}

const boost::system::error_category& ParseCategoryName(const std::string& name)
{
    // The managed-device switch of this edition.
    if (qvedition::EditionSwitchF())
    {
        // Loaded once into a local, so a withdrawal by another thread between the test and the use
        // cannot make the pointer null.
        if (const boost::system::error_category* managedDevice = g_managedDeviceCategory.load())
        {
            if (SameName(*managedDevice, name))
            {
                return *managedDevice;
            }
        }
    }
    // A refusal of the monitoring side: without it the refusal would count
    // as a failed transport and the refused report would go out again.
    if (const boost::system::error_category* remoteManagement = g_remoteManagementCategory.load())
    {
        if (SameName(*remoteManagement, name))
        {
            return *remoteManagement;
        }
    }
    const boost::system::error_category* const candidates[] = {
        &qvsecurenetwork::GetAsyncMessagingErrorCategory(),
        &qvsecurenetwork::SecureNetworkErrorCode::GetErrorCategory(),
        &qvsecurenetwork::GetTransportErrorCategory(),
        &qvrcmd::GetErrorCategory(),
    };
    for (const boost::system::error_category* category : candidates)
    {
        if (SameName(*category, name))
        {
            return *category;
        }
    }
    if (name == "system")
    {
        return boost::system::system_category();
    }
    if (name == "generic")
    {
        return boost::system::generic_category();
    }
    throw CategoryParseError(name);
}

boost::system::error_code MakeErrorCodeFromCategoryName(const std::string& name, std::int32_t value)
{
    // The error code refers to the category object, which must therefore outlive it. For example,
    // ("generic", 2) compares equal to errc::no_such_file_or_directory.
    return boost::system::error_code(value, ParseCategoryName(name));
}

}  // namespace qvclientbase
