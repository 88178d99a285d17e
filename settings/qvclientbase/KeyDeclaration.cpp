/*
 * Turns rows of a key table into registrations. DeclareKeys walks the table and, for each row,
 * lets MakeDefaultValue build a typed default from the flag word before it registers the key. A
 * row whose default does not fit its type throws, so a table mistake shows up when the keys are
 * declared.
 */
#include "settings/qvclientbase/KeyDeclaration.h"

#include <stdexcept>
#include <vector>

namespace qvclientbase
{

qvsettings::PropertyValue MakeDefaultValue(const KeyDeclaration& declaration)
{
    namespace flag = qvsettings::PropertyFlag;
    const qvsettings::PropertyFlags type = declaration.flags & flag::ValueTypeBits;
    const bool isVector = (declaration.flags & flag::TypeVector) != 0;
    const KeyDefault& value = declaration.defaultValue;
    // Computed counts as zero here; the registration function supplies the real value.
    const bool zero = value.kind == KeyDefault::Zero || value.kind == KeyDefault::Computed;
    const auto misfit = [&] { return std::logic_error("settings key table: default does not fit the type"); };

    if (isVector)
    {
        // List keys can only start empty, so any explicit default is a misfit.
        if (!zero)
        {
            throw misfit();
        }
        switch (type)
        {
            case flag::TypeInt32:
                return std::vector<std::int32_t>();
            case flag::TypeInt64:
                return std::vector<std::int64_t>();
            case flag::TypeString:
                return std::vector<std::wstring>();
            case flag::TypeBool:
                return std::vector<bool>();
            case flag::TypeBinary:
                return std::vector<qvstd::ByteArray>();
            // Double has no list form and ends up here.
            default:
                throw misfit();
        }
    }
    switch (type)
    {
        case flag::TypeInt32:
            if (!zero && value.kind != KeyDefault::Number)
            {
                throw misfit();
            }
            // The number is held in 64 bits, so an Int32 default must lie within the 32-bit range
            // to keep its value.
            return static_cast<std::int32_t>(zero ? 0 : value.number);
        case flag::TypeInt64:
            if (!zero && value.kind != KeyDefault::Number)
            {
                throw misfit();
            }
            return static_cast<std::int64_t>(zero ? 0 : value.number);
        case flag::TypeString:
            if (!zero && value.kind != KeyDefault::Text)
            {
                throw misfit();
            }
            // A Text default with a null pointer becomes the empty text, as constructing a wstring
            // from null is undefined.
            return std::wstring(zero || value.text == nullptr ? L"" : value.text);
        case flag::TypeBool:
            if (value.kind == KeyDefault::True)
            {
                return true;
            }
            // Numbers are not read as bools: a Number 1 throws.
            if (!zero && value.kind != KeyDefault::False)
            {
                throw misfit();
            }
            return false;
        case flag::TypeBinary:
            if (!zero)
            {
                throw misfit();
            }
            return qvstd::ByteArray();
        case flag::TypeDouble:
            if (!zero && value.kind != KeyDefault::Number)
            {
                throw misfit();
            }
            return static_cast<double>(zero ? 0 : value.number);
        default:
            throw misfit();
    }
}

void DeclareKeys(qvsettings::IPropertyInitialization& init, std::span<const KeyDeclaration> keys)
{
    // If a row throws, the rows before it have already been registered.
    for (const KeyDeclaration& key : keys)
    {
        init.RegisterProperty(key.key, MakeDefaultValue(key), key.flags);
    }
}

}  // namespace qvclientbase
