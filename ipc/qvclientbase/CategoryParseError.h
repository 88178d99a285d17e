#pragma once

// Error categories by name: a peer sends an error value together with the
// name of its category, and these turn the pair back into an error code.
//
// The "ManagedDevice" and "RemoteManagement" categories belong to the
// monitoring-data layer, which sits above IPC; it registers them here at
// start-up. Until it has, those names are unknown.
//
// Thread safety: all functions may be called from any thread.

#include <boost/system/error_code.hpp>
#include <cstdint>
#include <string>

#include "foundation/qvstd/CException.h"

namespace qvclientbase
{

// "Unknown error_category <name>".
class CategoryParseError : public qvstd::CException
{
public:
    explicit CategoryParseError(const std::string& name);
};

// Registers (or, with null, withdraws) the process-wide "ManagedDevice"
// category; the category must live until the process ends.
void SetManagedDeviceErrorCategory(const boost::system::error_category* category);
const boost::system::error_category* GetManagedDeviceErrorCategory();

// Registers (or, with null, withdraws) the process-wide "RemoteManagement"
// category, with which the main daemon names a refusal of the monitoring
// side in its acknowledgement; the category must live until the process
// ends.
void SetRemoteManagementErrorCategory(const boost::system::error_category* category);

// The registered managed-device category (only while the edition's
// managed-device switch is on), the registered "RemoteManagement" category,
// "AsyncMessaging", "SecureNetwork", "SecureNetworkTransport", "RCommand",
// "system", "generic"; names compare exactly. Throws CategoryParseError for
// any other name.
const boost::system::error_category& ParseCategoryName(const std::string& name);

// The value in the named category; throws CategoryParseError.
boost::system::error_code MakeErrorCodeFromCategoryName(const std::string& name, std::int32_t value);

}  // namespace qvclientbase
