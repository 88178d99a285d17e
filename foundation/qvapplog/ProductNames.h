#pragma once

// Names derived from the product short name, built once on first use.
// Thread-safe.

#include <string>

namespace qvapplog
{

class ProductNames
{
public:
    // "PelmoraMonitoringService"
    static std::wstring GetServiceName();
    // "<product> Monitoring & Asset Management service"
    static std::wstring GetServiceDisplayName();

private:
    struct Names
    {
        std::wstring serviceName;
        std::wstring serviceDisplayName;
    };
    static const Names& Get();
};

}  // namespace qvapplog
