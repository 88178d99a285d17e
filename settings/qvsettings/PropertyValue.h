#pragma once

// The value of a settings property: a variant of twelve kinds whose index
// order is fixed (command-message helpers and stored data rely on it).
//
// Equality is the settings core's own, not the variant's: byte arrays compare
// by content, doubles within an absolute bound of the machine epsilon.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "foundation/qvstd/ByteArray.h"
#include "ipc/qvsettings/PropertyValue.h"

namespace qvsettings
{

class PropertyValue : public PropertyVariant
{
public:
    using PropertyVariant::PropertyVariant;
    using PropertyVariant::operator=;

    PropertyValue() noexcept = default;
    // From the bare variant the command helpers fill.
    PropertyValue(const PropertyVariant& value) : PropertyVariant(value) {}
    PropertyValue(PropertyVariant&& value) noexcept : PropertyVariant(std::move(value)) {}

    const PropertyVariant& AsVariant() const noexcept { return *this; }
    int Kind() const noexcept { return static_cast<int>(index()); }
    bool IsDefined() const noexcept { return index() != KindUndefined; }

    // The contained value when it is of type T, else null.
    template <typename T>
    const T* GetIf() const noexcept
    {
        return std::get_if<T>(static_cast<const PropertyVariant*>(this));
    }

    template <typename T>
    std::optional<T> TryGet() const
    {
        if (const T* value = GetIf<T>())
        {
            return *value;
        }
        return std::nullopt;
    }

    friend bool operator==(const PropertyValue& a, const PropertyValue& b);
    friend bool operator!=(const PropertyValue& a, const PropertyValue& b) { return !(a == b); }
};

// Doubles closer than this are equal (an absolute bound).
inline constexpr double kDoubleEqualityBound = 2.220446049250313e-16;

bool AreDoublesEqual(double a, double b) noexcept;

// "int32", "string", ... for log lines.
const wchar_t* KindName(int kind) noexcept;

// The value as the domain dumps print it: numbers (bools as 1 or 0), strings
// as text, byte arrays as "Length=" and the size, vector elements each on a
// continuation line, nothing for an undefined value. UTF-8.
std::string ToDumpText(const PropertyValue& value);

}  // namespace qvsettings

using qvsettings::EVariantUndefined;
using qvsettings::PropertyValue;
