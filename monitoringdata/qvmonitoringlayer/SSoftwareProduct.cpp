/*
 * Compares two product lists without regard to order and turns a product into text.
 * IsSameSoftwareList sorts pointers to the products of both lists by CompareKey, then compares the
 * two sequences position by position with operator==. The key and the equality operator cover the
 * same five fields, so a change to one needs the same change to the other.
 */
#include "monitoringdata/qvmonitoringlayer/SSoftwareProduct.h"

#include <algorithm>
#include <tuple>

#include "foundation/qvstd/StringConversion.h"
#include "monitoringdata/qvproviderapi/IsoTime.h"

namespace qvmonitoringlayer
{

bool operator==(const SSoftwareProduct& a, const SSoftwareProduct& b)
{
    return a.Id == b.Id && a.Name == b.Name && a.UpdateType == b.UpdateType && a.Vendor == b.Vendor &&
           a.Version == b.Version;
}

namespace
{

// The compared fields in one order, so both lists can be sorted and walked
// once: a machine has thousands of packages, and a pairwise search over them
// on every collection would cost quadratic time.
auto CompareKey(const SSoftwareProduct& product)
{
    return std::tie(product.Id, product.Name, product.Vendor, product.Version, product.UpdateType);
}

// Sorts pointers instead of products, so no strings are copied; the view must not outlive
// `products` or a change to its size.
std::vector<const SSoftwareProduct*> SortedView(const SSoftwareProducts& products)
{
    std::vector<const SSoftwareProduct*> view;
    view.reserve(products.size());
    for (const auto& product : products)
    {
        view.push_back(&product);
    }
    std::sort(view.begin(), view.end(),
              [](const SSoftwareProduct* x, const SSoftwareProduct* y) { return CompareKey(*x) < CompareKey(*y); });
    return view;
}

}  // namespace

bool IsSameSoftwareList(const SSoftwareProducts& a, const SSoftwareProducts& b)
{
    // Equal sizes also keep right[i] within bounds in the loop below.
    if (a.size() != b.size())
    {
        return false;
    }
    const auto left = SortedView(a);
    const auto right = SortedView(b);
    for (std::size_t i = 0; i < left.size(); ++i)
    {
        // Duplicates count: {A, A, B} against {A, B, B} differs at index 1.
        if (!(*left[i] == *right[i]))
        {
            return false;
        }
    }
    return true;
}

std::wstring ToString(const SSoftwareProduct& product)
{
    std::wstring text = L"ID: " + qvstd::UuidToWString(product.Id, qvstd::UuidStyleBraces) + L", Name: " +
                        qvstd::Utf8ToWide(product.Name) + L", Vendor: " + qvstd::Utf8ToWide(product.Vendor) +
                        L", Version: " + qvstd::Utf8ToWide(product.Version);
    // Without a date the whole part is left out, so Update follows Version directly.
    if (product.Date)
    {
        text += L", Date: " + qvstd::Utf8ToWide(qvproviderapi::MonitoringData::ToIsoBasicString(*product.Date));
    }
    return text + L", Update: " + std::to_wstring(product.UpdateType);
}

}  // namespace qvmonitoringlayer
