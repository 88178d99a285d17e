/*
 * Maps the type code of a flag word to a value kind and a storage call, then makes that call. Load
 * and Save both start from Lookup, so a code is read and written by matching operations, and a
 * code missing there reaches no storage. Load wraps what the storage returns, while Save compares
 * the value's kind with the entry before it unpacks the value. ExpectedKind works without the
 * table, from the type bits alone. No state is kept between calls.
 */
#include "settings/qvsettings/PropertyTypeTable.h"

namespace qvsettings
{
namespace
{

using Op = StorageOperation;

// An empty optional stays empty, while a loaded 0, empty string or empty vector is still a value
// and comes back as one.
template <typename T>
std::optional<PropertyValue> Wrap(std::optional<T> loaded)
{
    if (!loaded)
    {
        return std::nullopt;
    }
    // The variant picks its kind from T, so a loaded value's kind follows the type the storage
    // call returns; Load does not look at the entry's kind.
    return PropertyValue(std::move(*loaded));
}

}  // namespace

std::optional<StorageTypeEntry> PropertyTypeTable::Lookup(PropertyFlags flags) noexcept
{
    // The whole code has to match. A combination that is not listed ends in the default branch
    // even when its parts are known.
    switch (GetTypeCode(flags))
    {
        case 0x1:
            return StorageTypeEntry{KindDouble, Op::Double};
        case 0x2:
            return StorageTypeEntry{KindInt, Op::Int};
        case 0x4:
            return StorageTypeEntry{KindInt64, Op::Int64};
        case 0x8:
            return StorageTypeEntry{KindString, Op::String};
        case 0x10:
            return StorageTypeEntry{KindBool, Op::BoolAsInt};
        case 0x20:
            return StorageTypeEntry{KindByteArray, Op::Binary};
        // A vector code is the element's code plus 0x40: 0x2 for an int gives 0x42, 0x20 for a
        // byte array gives 0x60. The double's 0x1 has no such partner, so 0x41 finds no entry.
        case 0x42:
            return StorageTypeEntry{KindIntVector, Op::IntVector};
        case 0x44:
            return StorageTypeEntry{KindInt64Vector, Op::Int64Vector};
        case 0x48:
            return StorageTypeEntry{KindStringVector, Op::StringVector};
        case 0x50:
            return StorageTypeEntry{KindBoolVector, Op::BoolVector};
        case 0x60:
            return StorageTypeEntry{KindByteArrayVector, Op::BinaryVector};
        // The crypted codes add 0x80, 0x100 or 0x200 to a plain code: 0x88 is 0x8 + 0x80, 0x108 is
        // 0x8 + 0x100. Codes sharing an entry use one operation, but Load and Save pass the full
        // flags along, so the storage can still tell them apart.
        case 0x88:
        case 0x108:
            return StorageTypeEntry{KindString, Op::CryptedString};
        case 0xa0:
        case 0x120:
        case 0x220:
            return StorageTypeEntry{KindByteArray, Op::CryptedByteArray};
        case 0xc2:
        case 0x142:
            return StorageTypeEntry{KindIntVector, Op::CryptedIntVector};
        case 0xc8:
        case 0x148:
            return StorageTypeEntry{KindStringVector, Op::CryptedStringVector};
        case 0x160:
            return StorageTypeEntry{KindByteArrayVector, Op::CryptedBinaryVector};
        case 0x208:
            return StorageTypeEntry{KindString, Op::ExternalCryptedString};
        case 0x260:
            return StorageTypeEntry{KindByteArrayVector, Op::ExternalCryptedBinaryVector};
        default:
            return std::nullopt;
    }
}

int PropertyTypeTable::ExpectedKind(PropertyFlags flags) noexcept
{
    // With the other bits masked out, a case matches only when a single type bit is left. The
    // result does not tell whether the value can be stored: flags without an entry in Lookup can
    // still get a kind here.
    const PropertyFlags type = flags & PropertyFlag::ValueTypeBits;
    const bool vector = (flags & PropertyFlag::TypeVector) != 0;
    switch (type)
    {
        case PropertyFlag::TypeDouble:
            // No variant that holds a value has the index -1, so a comparison with it fails.
            // KindUndefined would not do, since an undefined value has that kind.
            return vector ? -1 : KindDouble;
        case PropertyFlag::TypeInt32:
            return vector ? KindIntVector : KindInt;
        case PropertyFlag::TypeInt64:
            return vector ? KindInt64Vector : KindInt64;
        case PropertyFlag::TypeString:
            return vector ? KindStringVector : KindString;
        case PropertyFlag::TypeBool:
            return vector ? KindBoolVector : KindBool;
        case PropertyFlag::TypeBinary:
            return vector ? KindByteArrayVector : KindByteArray;
        default:
            return -1;
    }
}

std::optional<PropertyValue> PropertyTypeTable::Load(IStorage& storage, const std::wstring& name, PropertyFlags flags)
{
    const auto entry = Lookup(flags);
    if (!entry)
    {
        return std::nullopt;
    }
    switch (entry->operation)
    {
        case Op::Double:
            return Wrap(storage.LoadDouble(name));
        case Op::Int:
            return Wrap(storage.LoadInt(name));
        case Op::Int64:
            return Wrap(storage.LoadInt64(name));
        case Op::String:
            return Wrap(storage.LoadString(name));
        case Op::BoolAsInt:
        {
            // Bools are stored as ints. Wrap would give an int value here, which Save would then
            // refuse as a KindMismatch. Any non-zero int counts as true, so a stored 2 loads as
            // true and is saved again as 1.
            const auto loaded = storage.LoadInt(name);
            if (!loaded)
            {
                return std::nullopt;
            }
            return PropertyValue(*loaded != 0);
        }
        case Op::Binary:
            return Wrap(storage.LoadBinary(name));
        case Op::IntVector:
            return Wrap(storage.LoadIntVector(name));
        case Op::Int64Vector:
            return Wrap(storage.LoadInt64Vector(name));
        case Op::StringVector:
            return Wrap(storage.LoadStringVector(name));
        case Op::BoolVector:
            return Wrap(storage.LoadBoolVector(name));
        case Op::BinaryVector:
            return Wrap(storage.LoadBinaryVector(name));
        case Op::CryptedString:
            return Wrap(storage.LoadCryptedString(name, flags));
        case Op::CryptedByteArray:
            return Wrap(storage.LoadCryptedByteArray(name, flags));
        case Op::CryptedIntVector:
            return Wrap(storage.LoadCryptedIntVector(name, flags));
        case Op::CryptedStringVector:
            return Wrap(storage.LoadCryptedStringVector(name, flags));
        case Op::CryptedBinaryVector:
            return Wrap(storage.LoadCryptedBinaryVector(name, flags));
        case Op::ExternalCryptedString:
            return Wrap(storage.LoadExternalCryptedString(name, flags));
        case Op::ExternalCryptedBinaryVector:
            return Wrap(storage.LoadExternalCryptedBinaryVector(name, flags));
    }
    // Every operation in the enum returns inside the switch; a value without a case would read as
    // nothing stored.
    return std::nullopt;
}

PropertyTypeTable::SaveResult PropertyTypeTable::Save(IStorage& storage, const std::wstring& name,
                                                      const PropertyValue& value, PropertyFlags flags)
{
    const auto entry = Lookup(flags);
    if (!entry)
    {
        return SaveResult::NotStorable;
    }
    // The dereferences below rely on this check, as GetIf gives null for any other type. The kind
    // of an entry in Lookup must therefore agree with the type that its case here unpacks. Nothing
    // is converted: an int32 value for an int64 property is a mismatch.
    if (value.Kind() != entry->kind)
    {
        return SaveResult::KindMismatch;
    }
    switch (entry->operation)
    {
        case Op::Double:
            storage.SaveDouble(name, *value.GetIf<double>());
            break;
        case Op::Int:
            storage.SaveInt(name, *value.GetIf<std::int32_t>());
            break;
        case Op::Int64:
            storage.SaveInt64(name, *value.GetIf<std::int64_t>());
            break;
        case Op::String:
            storage.SaveString(name, *value.GetIf<std::wstring>());
            break;
        case Op::BoolAsInt:
            storage.SaveInt(name, *value.GetIf<bool>() ? 1 : 0);
            break;
        case Op::Binary:
            storage.SaveBinary(name, *value.GetIf<qvstd::ByteArray>());
            break;
        case Op::IntVector:
            storage.SaveIntVector(name, *value.GetIf<std::vector<std::int32_t>>());
            break;
        case Op::Int64Vector:
            storage.SaveInt64Vector(name, *value.GetIf<std::vector<std::int64_t>>());
            break;
        case Op::StringVector:
            storage.SaveStringVector(name, *value.GetIf<std::vector<std::wstring>>());
            break;
        case Op::BoolVector:
            storage.SaveBoolVector(name, *value.GetIf<std::vector<bool>>());
            break;
        case Op::BinaryVector:
            storage.SaveBinaryVector(name, *value.GetIf<std::vector<qvstd::ByteArray>>());
            break;
        case Op::CryptedString:
            storage.SaveCryptedString(name, *value.GetIf<std::wstring>(), flags);
            break;
        case Op::CryptedByteArray:
            storage.SaveCryptedByteArray(name, *value.GetIf<qvstd::ByteArray>(), flags);
            break;
        case Op::CryptedIntVector:
            storage.SaveCryptedIntVector(name, *value.GetIf<std::vector<std::int32_t>>(), flags);
            break;
        case Op::CryptedStringVector:
            storage.SaveCryptedStringVector(name, *value.GetIf<std::vector<std::wstring>>(), flags);
            break;
        case Op::CryptedBinaryVector:
            storage.SaveCryptedBinaryVector(name, *value.GetIf<std::vector<qvstd::ByteArray>>(), flags);
            break;
        case Op::ExternalCryptedString:
            storage.SaveExternalCryptedString(name, *value.GetIf<std::wstring>(), flags);
            break;
        case Op::ExternalCryptedBinaryVector:
            storage.SaveExternalCryptedBinaryVector(name, *value.GetIf<std::vector<qvstd::ByteArray>>(), flags);
            break;
    }
    // Getting here means the save call returned without throwing. A new operation needs its own
    // case above, because without one it would reach this line with nothing written and still
    // report Saved.
    return SaveResult::Saved;
}

}  // namespace qvsettings
