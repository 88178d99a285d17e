#pragma once

// Declarations of the proxy and transfer-logging settings keys with their
// defaults and flag words.

#include "foundation/qvsettingsapi/IPropertyDeclarer.h"

namespace qvclientbase
{

// "CurlVerboseLogging", "EnabledProxyAuthMethods".
void RegisterCurlProperties(qvsettingsapi::IPropertyDeclarer& declarer);
// "NetworkAvail", "ProxyUsername", "Proxy_Type", "Proxy_IP",
// "ProxyPasswordAES" (stored encrypted).
void RegisterProxyProperties(qvsettingsapi::IPropertyDeclarer& declarer);

}  // namespace qvclientbase
