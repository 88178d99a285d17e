/*
 * Passes each settings key with its default and flag word to the declarer and keeps nothing
 * itself. The two functions share no key.
 */
#include "foundation/qvclientbase/ProxyProperties.h"

#include <cstdint>
#include <string>

namespace qvclientbase
{

void RegisterCurlProperties(qvsettingsapi::IPropertyDeclarer& declarer)
{
    declarer.DeclareProperty(L"CurlVerboseLogging", false, 0x1010000609ull);
    // The default is written as std::int32_t so that its type is stated and not left to the
    // literal.
    declarer.DeclareProperty(L"EnabledProxyAuthMethods", std::int32_t{-1}, 0x210001929ull);
}

void RegisterProxyProperties(qvsettingsapi::IPropertyDeclarer& declarer)
{
    declarer.DeclareProperty(L"NetworkAvail", true, 0x104000060Cull);
    // Text settings start as empty wide strings, so each has a value of the right type before
    // anything is configured.
    declarer.DeclareProperty(L"ProxyUsername", std::wstring(), 0x84000190Dull);
    declarer.DeclareProperty(L"Proxy_Type", std::int32_t{0}, 0x22000190Dull);
    declarer.DeclareProperty(L"Proxy_IP", std::wstring(), 0x82000190Dull);
    declarer.DeclareProperty(L"ProxyPasswordAES", std::wstring(), 0x884000190Dull);
}

}  // namespace qvclientbase
