/*
 * Both getters return copies out of one function-local static that Get fills on first use.
 */
#include "foundation/qvapplog/ProductNames.h"

#include "foundation/qvapplog/ProductInformation.h"

namespace qvapplog
{

const ProductNames::Names& ProductNames::Get()
{
    // The language runs this initializer once even when several threads arrive together; later
    // calls only read.
    static const Names names = [] {
        ProductInformation product;
        const std::wstring shortName = product.GetProductShortName();
        return Names{L"PelmoraMonitoringService", shortName + L" Monitoring & Asset Management service"};
    }();
    return names;
}

std::wstring ProductNames::GetServiceName()
{
    return Get().serviceName;
}

std::wstring ProductNames::GetServiceDisplayName()
{
    return Get().serviceDisplayName;
}

}  // namespace qvapplog
