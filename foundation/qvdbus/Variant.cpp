/*
 * Builds values that pair a held C++ value with a D-Bus type index, translates between indexes and
 * type codes, and hands held values back by exact kind. Lists, pairs and maps sit behind shared
 * pointers, so copies of a value share one container. A received descriptor travels as its number
 * together with a shared owner that closes it.
 */
#include "foundation/qvdbus/Variant.h"

#include <unistd.h>

#include <cstring>
#include <typeinfo>

#include "foundation/qvdbus/DBusException.h"

namespace qvdbus
{

// Not copyable, since a second owner would close the same number again, by then perhaps reused for
// another file. Variants share one owner through a shared_ptr instead.
struct Variant::DescriptorOwner
{
    explicit DescriptorOwner(int descriptor) : fd(descriptor) {}
    ~DescriptorOwner()
    {
        if (fd >= 0)
        {
            ::close(fd);
        }
    }
    DescriptorOwner(const DescriptorOwner&) = delete;
    DescriptorOwner& operator=(const DescriptorOwner&) = delete;
    const int fd;
};

Variant::Variant(VariantList value) : m_held(std::make_shared<VariantList>(std::move(value))), m_type(TypeVariant) {}

Variant::Variant(VariantPair value) : m_held(std::make_shared<VariantPair>(std::move(value))), m_type(TypeStruct) {}

Variant::Variant(VariantMap value) : m_held(std::make_shared<VariantMap>(std::move(value))), m_type(TypeArray) {}

// Shares the container and the descriptor owner with the other value. The index is stored
// unchecked, so it must suit the held kind.
Variant::Variant(const Variant& other, std::int32_t typeIndex)
    : m_held(other.m_held), m_type(typeIndex), m_descriptor(other.m_descriptor)
{
}

char Variant::TypeCodeForIndex(std::int32_t index)
{
    return index >= 0 && index <= 17 ? kTypeCodes[index] : '\0';
}

// The code 'a' stands at both 14 and 16 in kTypeCodes and maps back to 14.
std::int32_t Variant::TypeIndexForCode(char code)
{
    switch (code)
    {
        case 'a':
            return TypeArray;
        case 'b':
            return TypeBoolean;
        case 'd':
            return TypeDouble;
        case 'e':
            return TypeDictionary;
        case 'g':
            return TypeSignature;
        case 'h':
            return TypeUnixFd;
        case 'i':
            return TypeInt32;
        case 'n':
            return TypeInt16;
        case 'o':
            return TypeObjectPath;
        case 'q':
            return TypeUInt16;
        case 'r':
            return TypeStruct;
        case 's':
            return TypeString;
        case 't':
            return TypeUInt64;
        case 'u':
            return TypeUInt32;
        case 'v':
            return TypeVariant;
        case 'x':
            return TypeInt64;
        case 'y':
            return TypeByte;
        default:
            return TypeInvalid;
    }
}

std::string Variant::TypeSignatureText(std::int32_t index)
{
    if ((index >= 0 && index <= 15) || index == TypeUnixFd)
    {
        return std::string(1, kTypeCodes[index]);
    }
    return {};
}

Variant Variant::FromReceivedDescriptor(int fd)
{
    // This constructor marks the number as TypeInt32, so the type is overwritten next.
    // VariantCast<std::int32_t> still reads the number, which is to be used only while a copy of
    // the value lives.
    Variant value(static_cast<std::int32_t>(fd));
    value.m_type = TypeUnixFd;
    value.m_descriptor = std::make_shared<DescriptorOwner>(fd);
    return value;
}

namespace
{

// Maps the type a caller asks for to the alternative Held stores; only the three containers
// differ.
template <class T>
struct HeldAs
{
    using Type = T;
};
template <>
struct HeldAs<VariantList>
{
    using Type = std::shared_ptr<VariantList>;
};
template <>
struct HeldAs<VariantPair>
{
    using Type = std::shared_ptr<VariantPair>;
};
template <>
struct HeldAs<VariantMap>
{
    using Type = std::shared_ptr<VariantMap>;
};

template <class T>
const T& Unwrap(const T& value)
{
    return value;
}
template <class T>
const T& Unwrap(const std::shared_ptr<T>& value)
{
    return *value;
}

}  // namespace

template <class T>
const T& VariantCast(const Variant& value)
{
    using Stored = typename HeldAs<T>::Type;
    // Only the held kind counts, not the type index, and nothing is converted: a std::uint32_t 5
    // asked for as std::int32_t throws. A default-built value holds false, so asking it for bool
    // succeeds.
    const Stored* held = std::get_if<Stored>(&value.GetHeld());
    if (held == nullptr)
    {
        throw BadVariantCastException(value.GetTypeCode(), typeid(T).name());
    }
    return Unwrap(*held);
}

// The template body is visible only here, so a new kind needs its own line or its users fail to
// link.
template const bool& VariantCast<bool>(const Variant&);
template const std::uint8_t& VariantCast<std::uint8_t>(const Variant&);
template const std::int16_t& VariantCast<std::int16_t>(const Variant&);
template const std::uint16_t& VariantCast<std::uint16_t>(const Variant&);
template const std::int32_t& VariantCast<std::int32_t>(const Variant&);
template const std::uint32_t& VariantCast<std::uint32_t>(const Variant&);
template const std::int64_t& VariantCast<std::int64_t>(const Variant&);
template const std::uint64_t& VariantCast<std::uint64_t>(const Variant&);
template const double& VariantCast<double>(const Variant&);
template const std::string& VariantCast<std::string>(const Variant&);
template const ObjectPath& VariantCast<ObjectPath>(const Variant&);
template const Signature& VariantCast<Signature>(const Variant&);
template const VariantList& VariantCast<VariantList>(const Variant&);
template const VariantPair& VariantCast<VariantPair>(const Variant&);
template const VariantMap& VariantCast<VariantMap>(const Variant&);

}  // namespace qvdbus
