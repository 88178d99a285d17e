#pragma once

// Turns a flag word's type code into the value kind and the storage
// operations that load and save it. Codes without an entry are held in
// memory only.

#include <cstdint>
#include <optional>
#include <string>

#include "settings/qvsettings/IStorage.h"
#include "settings/qvsettings/PropertyFlags.h"
#include "settings/qvsettings/PropertyValue.h"

namespace qvsettings
{

enum class StorageOperation
{
    Double,
    Int,
    Int64,
    String,
    BoolAsInt,
    Binary,
    IntVector,
    Int64Vector,
    StringVector,
    BoolVector,
    BinaryVector,
    CryptedString,
    CryptedByteArray,
    CryptedIntVector,
    CryptedStringVector,
    CryptedBinaryVector,
    ExternalCryptedString,
    ExternalCryptedBinaryVector,
};

struct StorageTypeEntry
{
    int kind = KindUndefined;
    StorageOperation operation = StorageOperation::Int;
};

class PropertyTypeTable
{
public:
    // The entry of the flags' type code, or none when it is not storable.
    static std::optional<StorageTypeEntry> Lookup(PropertyFlags flags) noexcept;

    // The kind a property of these flags holds, judged by the type bits
    // (32 to 38) alone; -1 when they name no single kind (no type bit, two
    // type bits, or a vector of doubles).
    static int ExpectedKind(PropertyFlags flags) noexcept;

    // Reads the value with the load operation of the flags' entry; none when
    // there is no entry or no stored value.
    static std::optional<PropertyValue> Load(IStorage& storage, const std::wstring& name, PropertyFlags flags);

    enum class SaveResult
    {
        Saved,
        NotStorable,   // no entry for the type code: nothing written
        KindMismatch,  // the value's kind is not the entry's: nothing written
    };
    static SaveResult Save(IStorage& storage, const std::wstring& name, const PropertyValue& value,
                           PropertyFlags flags);
};

}  // namespace qvsettings
