#pragma once

// The value every D-Bus argument, answer, property and signal argument is
// held in: one of fifteen kinds plus the D-Bus type it is to be written as.
// Values read from a message carry the index of their kind (containers:
// lists 12, dictionary entries 13, dictionaries 14), so a read container
// is for reading, not for writing back unchanged. A read byte array holds
// its bytes as a narrow string (kind 9) with type index 14 (array).
//
// A file descriptor received in a message is owned by the value it was
// read into and by every copy of it: it is closed when the last copy goes.
//
// Plain data: one thread at a time; copies may cross threads.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace qvdbus
{

class Variant;

struct ObjectPath : std::string
{
    using std::string::string;
    ObjectPath() = default;
    explicit ObjectPath(std::string text) : std::string(std::move(text)) {}
};

struct Signature : std::string
{
    using std::string::string;
    Signature() = default;
    explicit Signature(std::string text) : std::string(std::move(text)) {}
};

using VariantList = std::vector<Variant>;
using VariantPair = std::pair<std::string, Variant>;
using VariantMap = std::map<std::string, Variant>;

// D-Bus type indexes; the code of index i is kTypeCodes[i].
enum TypeIndex : std::int32_t
{
    TypeBoolean = 0,
    TypeByte = 1,
    TypeInt16 = 2,
    TypeUInt16 = 3,
    TypeInt32 = 4,
    TypeUInt32 = 5,
    TypeInt64 = 6,
    TypeUInt64 = 7,
    TypeDouble = 8,
    TypeString = 9,
    TypeObjectPath = 10,
    TypeSignature = 11,
    TypeVariant = 12,
    TypeStruct = 13,
    TypeArray = 14,
    TypeDictEntry = 15,
    TypeDictionary = 16,
    TypeUnixFd = 17,
    TypeInvalid = 18,
};

inline constexpr char kTypeCodes[] = "bynqiuxtdsogvraeah";

class Variant
{
public:
    using Held = std::variant<bool, std::uint8_t, std::int16_t, std::uint16_t, std::int32_t, std::uint32_t,
                              std::int64_t, std::uint64_t, double, std::string, ObjectPath, Signature,
                              std::shared_ptr<VariantList>, std::shared_ptr<VariantPair>, std::shared_ptr<VariantMap>>;

    Variant() = default;
    Variant(bool value) : m_held(value), m_type(TypeBoolean) {}
    Variant(std::uint8_t value) : m_held(value), m_type(TypeByte) {}
    Variant(std::int16_t value) : m_held(value), m_type(TypeInt16) {}
    Variant(std::uint16_t value) : m_held(value), m_type(TypeUInt16) {}
    Variant(std::int32_t value) : m_held(value), m_type(TypeInt32) {}
    Variant(std::uint32_t value) : m_held(value), m_type(TypeUInt32) {}
    Variant(std::int64_t value) : m_held(value), m_type(TypeInt64) {}
    Variant(std::uint64_t value) : m_held(value), m_type(TypeUInt64) {}
    Variant(double value) : m_held(value), m_type(TypeDouble) {}
    Variant(std::string value) : m_held(std::move(value)), m_type(TypeString) {}
    Variant(const char* value) : m_held(std::string(value != nullptr ? value : "")), m_type(TypeString) {}
    Variant(ObjectPath value) : m_held(std::move(value)), m_type(TypeObjectPath) {}
    Variant(Signature value) : m_held(std::move(value)), m_type(TypeSignature) {}
    Variant(VariantList value);
    Variant(VariantPair value);
    Variant(VariantMap value);
    // The same value, to be written as `typeIndex` (a variant, structure,
    // array, dictionary entry or dictionary, or a descriptor).
    Variant(const Variant& other, std::int32_t typeIndex);

    Variant(const Variant&) = default;
    Variant(Variant&&) noexcept = default;
    Variant& operator=(const Variant&) = default;
    Variant& operator=(Variant&&) noexcept = default;

    // The held kind's position (0 to 14).
    std::int32_t GetKindIndex() const { return static_cast<std::int32_t>(m_held.index()); }
    // The D-Bus type index (0 to 18).
    std::int32_t GetTypeIndex() const { return m_type; }
    char GetTypeCode() const { return TypeCodeForIndex(m_type); }
    bool IsEmpty() const { return m_type == TypeInvalid; }
    const Held& GetHeld() const { return m_held; }

    static char TypeCodeForIndex(std::int32_t index);
    static std::int32_t TypeIndexForCode(char code);
    static std::string TypeSignatureText(std::int32_t index);

    // A received descriptor: the value owns it from now on.
    static Variant FromReceivedDescriptor(int fd);

private:
    struct DescriptorOwner;

    Held m_held{false};
    std::int32_t m_type = TypeInvalid;
    std::shared_ptr<DescriptorOwner> m_descriptor;
};

// The held value when the held kind is T; otherwise throws
// BadVariantCastException.
template <class T>
const T& VariantCast(const Variant& value);

}  // namespace qvdbus
