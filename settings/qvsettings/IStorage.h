/*
 * Sets the contract between the persistent settings layer and the medium that keeps its values: a
 * save and a load for each value kind, addressed by name. The caller picks the pair from the
 * property's type and encryption bits, since nothing in the interface reports the kind of what is
 * stored. Saves return nothing, so a caller cannot tell from them whether a value was written. A
 * load that finds nothing hands back an empty optional, which the layer above can treat as not set
 * and leave to the defaults.
 */
#pragma once

// Typed value store beneath the persistent settings domain. Loads give no
// value when the name is absent or its text does not convert; failures are
// logged, never thrown. The encrypted operations get the property's whole
// flag word so that the storage can choose the cipher.
//
// Thread safety: implementations serialise their own file access; a storage
// object may be shared between threads.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "foundation/qvstd/ByteArray.h"
#include "settings/qvsettings/PropertyFlags.h"

namespace qvsettings
{

class IStorage
{
public:
    virtual ~IStorage() = default;

    virtual void Open() = 0;
    virtual void Close() = 0;
    virtual bool CheckAccess() = 0;

    virtual void SaveInt(const std::wstring& name, std::int32_t value) = 0;
    // The optional keeps a stored 0 apart from no entry. With a plain int, a missing name would
    // read as 0 and hide a registered default of, say, 30.
    virtual std::optional<std::int32_t> LoadInt(const std::wstring& name) = 0;
    virtual void SaveInt64(const std::wstring& name, std::int64_t value) = 0;
    virtual std::optional<std::int64_t> LoadInt64(const std::wstring& name) = 0;
    virtual void SaveDouble(const std::wstring& name, double value) = 0;
    virtual std::optional<double> LoadDouble(const std::wstring& name) = 0;
    virtual void SaveString(const std::wstring& name, const std::wstring& value) = 0;
    virtual std::optional<std::wstring> LoadString(const std::wstring& name) = 0;
    // Pass the same encryption bits here and to the load: the flags choose the cipher, so a value
    // written under EncryptedBuiltInKey cannot be expected back under EncryptedNameKey.
    virtual void SaveCryptedString(const std::wstring& name, const std::wstring& value, PropertyFlags flags) = 0;
    virtual std::optional<std::wstring> LoadCryptedString(const std::wstring& name, PropertyFlags flags) = 0;
    virtual void SaveBinary(const std::wstring& name, const qvstd::ByteArray& value) = 0;
    virtual std::optional<qvstd::ByteArray> LoadBinary(const std::wstring& name) = 0;
    virtual void SaveCryptedByteArray(const std::wstring& name, const qvstd::ByteArray& value, PropertyFlags flags) = 0;
    virtual std::optional<qvstd::ByteArray> LoadCryptedByteArray(const std::wstring& name, PropertyFlags flags) = 0;
    virtual std::optional<std::vector<std::int32_t>> LoadCryptedIntVector(const std::wstring& name,
                                                                          PropertyFlags flags) = 0;
    virtual void SaveCryptedIntVector(const std::wstring& name, const std::vector<std::int32_t>& value,
                                      PropertyFlags flags) = 0;
    virtual std::optional<std::vector<std::wstring>> LoadCryptedStringVector(const std::wstring& name,
                                                                             PropertyFlags flags) = 0;
    virtual void SaveCryptedStringVector(const std::wstring& name, const std::vector<std::wstring>& value,
                                         PropertyFlags flags) = 0;
    // A pair apart from the Crypted one, offered for a single string and for a list of byte arrays
    // only; other kinds have no external form in this interface.
    virtual std::optional<std::wstring> LoadExternalCryptedString(const std::wstring& name, PropertyFlags flags) = 0;
    virtual void SaveExternalCryptedString(const std::wstring& name, const std::wstring& value,
                                           PropertyFlags flags) = 0;
    virtual std::optional<std::vector<qvstd::ByteArray>> LoadExternalCryptedBinaryVector(const std::wstring& name,
                                                                                         PropertyFlags flags) = 0;
    virtual void SaveExternalCryptedBinaryVector(const std::wstring& name, const std::vector<qvstd::ByteArray>& value,
                                                 PropertyFlags flags) = 0;
    virtual std::optional<std::vector<qvstd::ByteArray>> LoadCryptedBinaryVector(const std::wstring& name,
                                                                                 PropertyFlags flags) = 0;
    virtual void SaveCryptedBinaryVector(const std::wstring& name, const std::vector<qvstd::ByteArray>& value,
                                         PropertyFlags flags) = 0;
    virtual void SaveStringVector(const std::wstring& name, const std::vector<std::wstring>& value) = 0;
    virtual void SaveIntVector(const std::wstring& name, const std::vector<std::int32_t>& value) = 0;
    virtual void SaveInt64Vector(const std::wstring& name, const std::vector<std::int64_t>& value) = 0;
    // A vector of bool packs its items and has no bool array behind it, so an implementation must
    // go through them item by item rather than through a pointer.
    virtual void SaveBoolVector(const std::wstring& name, const std::vector<bool>& value) = 0;
    virtual void SaveBinaryVector(const std::wstring& name, const std::vector<qvstd::ByteArray>& value) = 0;
    virtual std::optional<std::vector<std::wstring>> LoadStringVector(const std::wstring& name) = 0;
    virtual std::optional<std::vector<std::int32_t>> LoadIntVector(const std::wstring& name) = 0;
    virtual std::optional<std::vector<std::int64_t>> LoadInt64Vector(const std::wstring& name) = 0;
    virtual std::optional<std::vector<bool>> LoadBoolVector(const std::wstring& name) = 0;
    virtual std::optional<std::vector<qvstd::ByteArray>> LoadBinaryVector(const std::wstring& name) = 0;
    virtual std::vector<std::wstring> GetValueNames() = 0;
    virtual bool DeleteValue(const std::wstring& name) = 0;
    virtual void Flush() = 0;
    // On a storage shared between threads the answer may be out of date by the next call. Where
    // the value is wanted anyway, one load serves for both, though its empty result also covers
    // text that does not convert.
    virtual bool HasValue(const std::wstring& name) = 0;
    virtual int GetStorageKind() = 0;
};

}  // namespace qvsettings
