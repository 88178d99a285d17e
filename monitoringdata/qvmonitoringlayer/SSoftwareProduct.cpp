#include "monitoringdata/qvmonitoringlayer/SSoftwareProduct.h"

#include <algorithm>

#include "foundation/qvstd/StringConversion.h"
#include "monitoringdata/qvproviderapi/IsoTime.h"

namespace qvmonitoringlayer
{

bool operator==(const SSoftwareProduct& a, const SSoftwareProduct& b)
{
    return a.Id == b.Id && a.Name == b.Name && a.UpdateType == b.UpdateType && a.Vendor == b.Vendor &&
           a.Version == b.Version;
}

bool IsSameSoftwareList(const SSoftwareProducts& a, const SSoftwareProducts& b)
{
    return a.size() == b.size() && std::is_permutation(a.begin(), a.end(), b.begin());
}

std::wstring ToString(const SSoftwareProduct& product)
{
    std::wstring text = L"ID: " + qvstd::UuidToWString(product.Id, qvstd::UuidStyleBraces) + L", Name: " +
                        qvstd::Utf8ToWide(product.Name) + L", Vendor: " + qvstd::Utf8ToWide(product.Vendor) +
                        L", Version: " + qvstd::Utf8ToWide(product.Version);
    if (product.Date)
    {
        text +=
            L", Date: " + qvstd::Utf8ToWide(qvproviderapi::MonitoringData::ToIsoBasicString(*product.Date));
    }
    return text + L", Update: " + std::to_wstring(product.UpdateType);
}

}  // namespace qvmonitoringlayer
