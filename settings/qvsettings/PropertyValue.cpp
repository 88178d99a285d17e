/*
 * Compares settings values and turns them into text for dumps and logs. Comparing and dumping both
 * visit the variant with a function object, so the kind held selects the code that runs. Equality
 * checks the indexes before it visits, and its visitor depends on that order.
 */
#include "settings/qvsettings/PropertyValue.h"

#include <cmath>
#include <sstream>

#include "foundation/qvstd/StringConversion.h"

namespace qvsettings
{
namespace
{

template <typename T>
bool ElementEqual(const T& a, const T& b)
{
    if constexpr (std::is_same_v<T, double>)
    {
        return AreDoublesEqual(a, b);
    }
    else
    {
        return a == b;
    }
}

struct EqualVisitor
{
    const PropertyVariant& other;

    template <typename T>
    bool operator()(const T& mine) const
    {
        // Not null, because operator== visits only after both indexes matched.
        return ElementEqual(mine, *std::get_if<T>(&other));
    }
};

constexpr const char* kContinuation = "\n\t\t\t\t ";

struct DumpVisitor
{
    std::ostringstream& out;

    void operator()(const EVariantUndefined&) const {}
    void operator()(std::int32_t v) const { out << v; }
    void operator()(std::int64_t v) const { out << v; }
    void operator()(bool v) const { out << (v ? 1 : 0); }
    // The stream's default of six significant digits applies: 0.1234567 is printed as 0.123457.
    void operator()(double v) const { out << v; }
    void operator()(const std::wstring& v) const { out << qvstd::WideToUtf8(v); }
    void operator()(const qvstd::ByteArray& v) const { out << "Length=" << v.Size(); }
    void operator()(const std::vector<qvstd::ByteArray>& v) const
    {
        for (const auto& element : v)
        {
            out << kContinuation << "Length=" << element.Size();
        }
    }
    template <typename T>
    void operator()(const std::vector<T>& v) const
    {
        // The cast makes a plain bool of a vector<bool> element, so the bool overload prints it.
        // An empty vector adds no text, just like an undefined value.
        for (const auto& element : v)
        {
            out << kContinuation;
            (*this)(static_cast<T>(element));
        }
    }
};

}  // namespace

bool AreDoublesEqual(double a, double b) noexcept
{
    // a == b catches equal infinities, whose difference is not a number;
    // two NaNs count as the same value so that re-setting one is no change.
    if (a == b || (std::isnan(a) && std::isnan(b)))
    {
        return true;
    }
    // The bound does not scale: 1e-17 and 2e-17 are equal, while 1.0 and the next double above it
    // differ by exactly the bound and are not. A single NaN makes the comparison false.
    return std::fabs(a - b) < kDoubleEqualityBound;
}

bool operator==(const PropertyValue& a, const PropertyValue& b)
{
    // Kinds are not converted, so int32 5 and int64 5 differ.
    if (a.index() != b.index())
    {
        return false;
    }
    return std::visit(EqualVisitor{b.AsVariant()}, a.AsVariant());
}

const wchar_t* KindName(int kind) noexcept
{
    switch (kind)
    {
        case KindUndefined:
            return L"undefined";
        case KindInt:
            return L"int32";
        case KindString:
            return L"string";
        case KindBool:
            return L"bool";
        case KindByteArray:
            return L"byte array";
        case KindIntVector:
            return L"int32 vector";
        case KindStringVector:
            return L"string vector";
        case KindBoolVector:
            return L"bool vector";
        case KindInt64:
            return L"int64";
        case KindByteArrayVector:
            return L"byte array vector";
        case KindInt64Vector:
            return L"int64 vector";
        case KindDouble:
            return L"double";
        // Also the name for the -1 that ExpectedKind can return.
        default:
            return L"unknown";
    }
}

std::string ToDumpText(const PropertyValue& value)
{
    std::ostringstream out;
    std::visit(DumpVisitor{out}, value.AsVariant());
    return out.str();
}

}  // namespace qvsettings
