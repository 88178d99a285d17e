/*
 * Puts encryption on top of plain binary storage. A save turns the value into bytes, has the
 * encrypter encrypt them under the setting's name and flags, and hands the result to SaveBinary or
 * SaveBinaryVector; a load runs the same path backwards. Each value type has its own byte layout,
 * so a value must be read with the load method that matches its save method. Failed encryption
 * stores nothing, and a failed decryption gives an empty optional.
 */
#include "settings/qvsettings/StorageEncrypted.h"

#include <cstring>

#include "foundation/qvapplog/Log.h"
#include "foundation/qvstd/StringConversion.h"

namespace qvsettings
{
namespace
{

using qvapplog::LogLevel::Error;
using qvapplog::LogLevel::Warning;

// Tells the UTF-8 form of a string from the older form when reading. Stored strings begin with it,
// so a change would make them unreadable.
constexpr unsigned char kUtf8Marker[] = {0xEF, 0xBB, 0xBF};
// With this limit 4 + 4 * count is at most 0xFFFFFFFC, which still fits in 32 unsigned bits.
constexpr std::int32_t kMaxIntVectorCount = 0x3FFFFFFE;

// The external operations use the external cipher whatever other bits the
// flags carry.
PropertyFlags ExternalFlags(PropertyFlags flags)
{
    return (flags & ~PropertyFlag::EncryptedNameKey) | PropertyFlag::EncryptedExternal;
}

// Shifting instead of copying memory keeps the stored order the same on every host: 0x01020304 is
// written as 04 03 02 01.
void AppendLe32(std::string& out, std::uint32_t value)
{
    out += static_cast<char>(value & 0xff);
    out += static_cast<char>((value >> 8) & 0xff);
    out += static_cast<char>((value >> 16) & 0xff);
    out += static_cast<char>((value >> 24) & 0xff);
}

// The caller must make sure that four bytes are readable. Each byte is widened to unsigned first,
// so shifting the top one by 24 cannot overflow a signed int.
std::uint32_t ReadLe32(const unsigned char* bytes)
{
    return static_cast<std::uint32_t>(bytes[0]) | (static_cast<std::uint32_t>(bytes[1]) << 8) |
           (static_cast<std::uint32_t>(bytes[2]) << 16) | (static_cast<std::uint32_t>(bytes[3]) << 24);
}

// Writes the low byte first, with no marker, length or terminator: "A" becomes 41 00.
qvstd::ByteArray Utf16LeBytes(const std::wstring& value)
{
    const std::u16string units = qvstd::WideToUtf16(value);
    std::string bytes;
    bytes.reserve(units.size() * 2);
    for (char16_t unit : units)
    {
        bytes += static_cast<char>(unit & 0xff);
        bytes += static_cast<char>((unit >> 8) & 0xff);
    }
    return qvstd::ByteArray::FromString(bytes);
}

std::wstring FromUtf16LeBytes(const qvstd::ByteArray& bytes)
{
    std::u16string units;
    units.reserve(bytes.size() / 2);
    // Stops before an incomplete pair, so 5 bytes give two units and the last byte is ignored.
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
    {
        units += static_cast<char16_t>(bytes.Data()[i] | (bytes.Data()[i + 1] << 8));
    }
    return qvstd::Utf16ToWide(units);
}

}  // namespace

// The encrypter must not be null, since the save and load methods use it without a test.
StorageEncrypted::StorageEncrypted(std::shared_ptr<const IStorageEncrypter> encrypter)
    : m_encrypter(std::move(encrypter))
{
}

// Layout: marker, UTF-8 text, one zero byte. "AB" gives EF BB BF 41 42 00. The zero lets
// PlainBytesToString find the end even if more bytes follow after decryption.
qvstd::ByteArray StorageEncrypted::StringToPlainBytes(const std::wstring& value)
{
    std::string bytes(reinterpret_cast<const char*>(kUtf8Marker), sizeof(kUtf8Marker));
    bytes += qvstd::WideToUtf8(value);
    bytes += '\0';
    return qvstd::ByteArray::FromString(bytes);
}

std::wstring StorageEncrypted::PlainBytesToString(const qvstd::ByteArray& bytes)
{
    const unsigned char* data = bytes.Data();
    const std::size_t size = bytes.size();
    // A size of exactly three does not count as the UTF-8 form; it falls through and gives an
    // empty string, as it holds no complete 4-byte unit.
    if (size > sizeof(kUtf8Marker) && std::memcmp(data, kUtf8Marker, sizeof(kUtf8Marker)) == 0)
    {
        const char* text = reinterpret_cast<const char*>(data) + sizeof(kUtf8Marker);
        const std::size_t available = size - sizeof(kUtf8Marker);
        const void* zero = std::memchr(text, 0, available);
        // The text ends at the first zero byte, or at the end of the data if there is none.
        // Characters after an embedded zero are therefore not read back.
        const std::size_t length = zero != nullptr ? static_cast<const char*>(zero) - text : available;
        return qvstd::Utf8ToWide(std::string_view(text, length));
    }
    // The older form: 4-byte units whose last complete unit is a
    // terminator.
    const std::size_t units = size / 4;
    std::wstring text;
    // The last complete unit is never read: 12 bytes are 3 units, of which at most the first 2
    // become text. Writing i + 1 < units also copes with 0 units, where units - 1 would wrap
    // around.
    for (std::size_t i = 0; i + 1 < units; ++i)
    {
        const std::uint32_t unit = ReadLe32(data + 4 * i);
        if (unit == 0)
        {
            break;
        }
        text += static_cast<wchar_t>(unit);
    }
    return text;
}

// Puts the element count before the elements: {7, -1} becomes 02 00 00 00, 07 00 00 00, FF FF FF
// FF. The count lets the loader tell elements from bytes that follow them.
qvstd::ByteArray StorageEncrypted::IntVectorToPlainBytes(const std::vector<std::int32_t>& value)
{
    std::string bytes;
    bytes.reserve(4 + 4 * value.size());
    AppendLe32(bytes, static_cast<std::uint32_t>(value.size()));
    for (std::int32_t element : value)
    {
        AppendLe32(bytes, static_cast<std::uint32_t>(element));
    }
    return qvstd::ByteArray::FromString(bytes);
}

void StorageEncrypted::SaveCryptedByteArray(const std::wstring& name, const qvstd::ByteArray& value,
                                            PropertyFlags flags)
{
    // LoadCryptedByteArray passes name and flags to Decrypt in the same way, so a value should be
    // loaded with those it was saved with.
    const auto encrypted = m_encrypter->Encrypt(name, value, flags);
    if (!encrypted)
    {
        QV_LOG_FN(Error, L"'%1%' could not be encrypted and is not stored", name);
        // Nothing is written, so whatever was stored under the name before stays there.
        return;
    }
    SaveBinary(name, *encrypted);
}

// An empty result means that nothing is stored, that decryption failed, or that Decrypt threw a
// CException; only the last two are logged. An exception from LoadBinary lies outside the try
// block and reaches the caller.
std::optional<qvstd::ByteArray> StorageEncrypted::LoadCryptedByteArray(const std::wstring& name, PropertyFlags flags)
{
    const auto stored = LoadBinary(name);
    if (!stored)
    {
        return std::nullopt;
    }
    try
    {
        auto decrypted = m_encrypter->Decrypt(name, *stored, flags);
        if (!decrypted)
        {
            QV_LOG_FN(Error, L"'%1%' could not be decrypted", name);
        }
        return decrypted;
    }
    catch (const qvstd::CException& e)
    {
        QV_LOG_EXCEPTION(L"StorageEncrypted::LoadCryptedByteArray: DecryptByteArray()", e);
        return std::nullopt;
    }
}

void StorageEncrypted::SaveCryptedString(const std::wstring& name, const std::wstring& value, PropertyFlags flags)
{
    SaveCryptedByteArray(name, StringToPlainBytes(value), flags);
}

std::optional<std::wstring> StorageEncrypted::LoadCryptedString(const std::wstring& name, PropertyFlags flags)
{
    const auto bytes = LoadCryptedByteArray(name, flags);
    if (!bytes)
    {
        return std::nullopt;
    }
    return PlainBytesToString(*bytes);
}

void StorageEncrypted::SaveCryptedIntVector(const std::wstring& name, const std::vector<std::int32_t>& value,
                                            PropertyFlags flags)
{
    SaveCryptedByteArray(name, IntVectorToPlainBytes(value), flags);
}

std::optional<std::vector<std::int32_t>> StorageEncrypted::LoadCryptedIntVector(const std::wstring& name,
                                                                                PropertyFlags flags)
{
    const auto bytes = LoadCryptedByteArray(name, flags);
    if (!bytes)
    {
        return std::nullopt;
    }
    const std::size_t size = bytes->size();
    // The count alone takes 4 bytes and every element 4 more, so any other size cannot come from
    // IntVectorToPlainBytes.
    if (size <= 3 || size % 4 != 0)
    {
        QV_LOG_FN(Warning, L"invalid length");
        return std::nullopt;
    }
    const auto count = static_cast<std::int32_t>(ReadLe32(bytes->Data()));
    // The negative test comes first, so the cast to size_t cannot wrap. Extra bytes are allowed: a
    // count of 2 needs 12 bytes, and with 16 the last 4 are ignored.
    if (count < 0 || count > kMaxIntVectorCount || size < 4 + 4 * static_cast<std::size_t>(count))
    {
        QV_LOG_FN(Error, L"inconsistent data");
        return std::nullopt;
    }
    std::vector<std::int32_t> value;
    value.reserve(static_cast<std::size_t>(count));
    for (std::int32_t i = 0; i < count; ++i)
    {
        value.push_back(static_cast<std::int32_t>(ReadLe32(bytes->Data() + 4 + 4 * i)));
    }
    return value;
}

// All or nothing: one failed element gives up the whole list, so the callers never store a
// shortened one. The context text names the calling operation in the log.
std::optional<std::vector<qvstd::ByteArray>> StorageEncrypted::EncryptEach(const std::wstring& name,
                                                                           const std::vector<qvstd::ByteArray>& plain,
                                                                           PropertyFlags flags, const wchar_t* context)
{
    std::vector<qvstd::ByteArray> encrypted;
    encrypted.reserve(plain.size());
    for (const auto& element : plain)
    {
        auto one = m_encrypter->Encrypt(name, element, flags);
        if (!one)
        {
            QV_LOG(Error, L"%1%: '%2%' could not be encrypted and is not stored", context, name);
            return std::nullopt;
        }
        encrypted.push_back(std::move(*one));
    }
    return encrypted;
}

// The counterpart of EncryptEach, also all or nothing. An empty input gives an empty list, which
// differs from the empty optional returned on failure.
std::optional<std::vector<qvstd::ByteArray>> StorageEncrypted::DecryptEach(
    const std::wstring& name, const std::vector<qvstd::ByteArray>& encrypted, PropertyFlags flags,
    const wchar_t* context)
{
    std::vector<qvstd::ByteArray> plain;
    plain.reserve(encrypted.size());
    try
    {
        for (const auto& element : encrypted)
        {
            auto one = m_encrypter->Decrypt(name, element, flags);
            if (!one)
            {
                QV_LOG(Error, L"%1%: '%2%' could not be decrypted", context, name);
                return std::nullopt;
            }
            plain.push_back(std::move(*one));
        }
    }
    catch (const qvstd::CException& e)
    {
        QV_LOG_EXCEPTION(context, e);
        return std::nullopt;
    }
    return plain;
}

// Each string is encrypted on its own, so the binary vector keeps their number and borders. The
// elements are UTF-16, unlike the UTF-8 form that SaveCryptedString uses, so the two layouts are
// not interchangeable.
void StorageEncrypted::SaveCryptedStringVector(const std::wstring& name, const std::vector<std::wstring>& value,
                                               PropertyFlags flags)
{
    std::vector<qvstd::ByteArray> plain;
    plain.reserve(value.size());
    for (const auto& element : value)
    {
        plain.push_back(Utf16LeBytes(element));
    }
    const auto encrypted = EncryptEach(name, plain, flags, L"StorageEncrypted::SaveCryptedStringVector()");
    if (encrypted)
    {
        SaveBinaryVector(name, *encrypted);
    }
}

std::optional<std::vector<std::wstring>> StorageEncrypted::LoadCryptedStringVector(const std::wstring& name,
                                                                                   PropertyFlags flags)
{
    const auto stored = LoadBinaryVector(name);
    if (!stored)
    {
        return std::nullopt;
    }
    const auto plain =
        DecryptEach(name, *stored, flags, L"StorageEncrypted::LoadCryptedStringVector(): DecryptByteArray(): ");
    if (!plain)
    {
        return std::nullopt;
    }
    // The built-in-key scheme pads with zero bytes and keeps no length: its
    // zero units are fill, not part of the string.
    const bool zeroFilled = (flags & (PropertyFlag::EncryptedNameKey | PropertyFlag::EncryptedExternal)) == 0;
    std::vector<std::wstring> value;
    value.reserve(plain->size());
    for (const auto& element : *plain)
    {
        std::wstring text = FromUtf16LeBytes(element);
        if (zeroFilled)
        {
            // If "ab" came back filled up to 16 bytes, it would be 8 units, and the 6 zero units
            // at the end are removed here. Zeros at the end of the string itself go too; zeros in
            // the middle stay.
            while (!text.empty() && text.back() == L'\0')
            {
                text.pop_back();
            }
        }
        value.push_back(std::move(text));
    }
    return value;
}

// The elements are already bytes and are encrypted as they are, without marker, count or
// terminator.
void StorageEncrypted::SaveCryptedBinaryVector(const std::wstring& name, const std::vector<qvstd::ByteArray>& value,
                                               PropertyFlags flags)
{
    const auto encrypted = EncryptEach(name, value, flags, L"StorageEncrypted::SaveCryptedBinaryVector()");
    if (encrypted)
    {
        SaveBinaryVector(name, *encrypted);
    }
}

std::optional<std::vector<qvstd::ByteArray>> StorageEncrypted::LoadCryptedBinaryVector(const std::wstring& name,
                                                                                       PropertyFlags flags)
{
    const auto stored = LoadBinaryVector(name);
    if (!stored)
    {
        return std::nullopt;
    }
    // Elements are returned just as decrypted; unlike the string list, no fill is removed.
    return DecryptEach(name, *stored, flags, L"StorageEncrypted::LoadCryptedBinaryVector() DecryptByteArray() failed:");
}

// Writes each character as a 4-byte unit with neither marker nor terminator: "A" becomes 41 00 00
// 00. PlainBytesToString would drop the last character of this layout, so only
// LoadExternalCryptedString fits it.
void StorageEncrypted::SaveExternalCryptedString(const std::wstring& name, const std::wstring& value,
                                                 PropertyFlags flags)
{
    std::string units;
    units.reserve(value.size() * 4);
    for (wchar_t c : value)
    {
        AppendLe32(units, static_cast<std::uint32_t>(c));
    }
    const auto encrypted = m_encrypter->Encrypt(name, qvstd::ByteArray::FromString(units), ExternalFlags(flags));
    if (!encrypted)
    {
        QV_LOG_FN(Error, L"'%1%' could not be encrypted and is not stored", name);
        return;
    }
    SaveBinary(name, *encrypted);
}

std::optional<std::wstring> StorageEncrypted::LoadExternalCryptedString(const std::wstring& name, PropertyFlags flags)
{
    const auto stored = LoadBinary(name);
    if (!stored)
    {
        return std::nullopt;
    }
    std::optional<qvstd::ByteArray> plain;
    try
    {
        // Maps the flags just as the save did, so both sides ask for the same cipher whatever bits
        // the caller passes.
        plain = m_encrypter->Decrypt(name, *stored, ExternalFlags(flags));
    }
    catch (const qvstd::CException& e)
    {
        QV_LOG_EXCEPTION(L"StorageEncrypted::LoadExternalCryptedString()", e);
        return std::nullopt;
    }
    if (!plain)
    {
        return std::nullopt;
    }
    std::wstring text;
    // Reads complete units only: 10 bytes give 2 characters and the last 2 bytes are ignored. Zero
    // units are kept as characters.
    for (std::size_t i = 0; i + 4 <= plain->size(); i += 4)
    {
        text += static_cast<wchar_t>(ReadLe32(plain->Data() + i));
    }
    return text;
}

// Maps the flags once for the whole list; a single failed element leaves the stored list as it
// was.
void StorageEncrypted::SaveExternalCryptedBinaryVector(const std::wstring& name,
                                                       const std::vector<qvstd::ByteArray>& value, PropertyFlags flags)
{
    const auto encrypted =
        EncryptEach(name, value, ExternalFlags(flags), L"StorageEncrypted::SaveExternalCryptedBinaryVector()");
    if (encrypted)
    {
        SaveBinaryVector(name, *encrypted);
    }
}

std::optional<std::vector<qvstd::ByteArray>> StorageEncrypted::LoadExternalCryptedBinaryVector(const std::wstring& name,
                                                                                               PropertyFlags flags)
{
    const auto stored = LoadBinaryVector(name);
    if (!stored)
    {
        return std::nullopt;
    }
    return DecryptEach(name, *stored, ExternalFlags(flags), L"StorageEncrypted::LoadExternalCryptedBinaryVector()");
}

}  // namespace qvsettings
