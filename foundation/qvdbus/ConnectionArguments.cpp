// Reading values out of messages and writing them in (Connection's static
// conversions). libdbus ends the process on a malformed append (a bare value
// where a variant belongs, an invalid signature, a string that is not
// UTF-8), so every value is checked completely before the first append.

#include <cstring>
#include <variant>

#include "foundation/qvapplog/Log.h"
#include "foundation/qvdbus/Connection.h"
#include "foundation/qvdbus/DBusException.h"
#include "foundation/qvdbus/Names.h"
#include "foundation/qvstd/StringConversion.h"

namespace qvdbus
{

namespace
{

// Pointers are 64-bit at most; libdbus writes basic values into 8 bytes.
union BasicValue
{
    // A D-Bus boolean is four bytes wide in libdbus, so a C++ bool could not receive it.
    libdbus::dbus_bool_t boolean;
    std::uint8_t byte;
    std::int16_t int16;
    std::uint16_t uint16;
    std::int32_t int32;
    std::uint32_t uint32;
    std::int64_t int64;
    std::uint64_t uint64;
    double number;
    // Points into the message's own memory, so the text has to be copied before the message is
    // released.
    const char* text;
};

// ReadArgument calls this for every code that IsBasicCode accepts. The union is zeroed first
// because libdbus fills only as many bytes as the type needs, and the switch then reads the one
// member that matches the code.
Variant ReadBasic(const DBusVTable& dbus, libdbus::DBusMessageIter* iterator, int code)
{
    BasicValue value;
    std::memset(&value, 0, sizeof(value));
    dbus.dbus_message_iter_get_basic(iterator, &value);
    // Copies the text out of the message, so the Variant stays usable after the message is gone. A
    // null pointer becomes an empty string.
    const auto text = [&] { return std::string(value.text != nullptr ? value.text : ""); };
    switch (code)
    {
        case 'b':
            return Variant(value.boolean != 0);
        case 'y':
            return Variant(value.byte);
        case 'n':
            return Variant(value.int16);
        case 'q':
            return Variant(value.uint16);
        case 'i':
            return Variant(value.int32);
        case 'h':
            // Shares its four-byte storage with 'i', but libdbus hands out a duplicate descriptor
            // that the receiver has to close, so it takes a separate factory instead of the plain
            // integer constructor.
            return Variant::FromReceivedDescriptor(value.int32);
        case 'u':
            return Variant(value.uint32);
        case 'x':
            return Variant(value.int64);
        case 't':
            return Variant(value.uint64);
        case 'd':
            return Variant(value.number);
        case 's':
            return Variant(text());
        case 'o':
            return Variant(ObjectPath(text()));
        case 'g':
            return Variant(Signature(text()));
        default:
            return Variant();
    }
}

bool IsBasicCode(int code)
{
    // strchr also finds the terminating zero of the list, so code 0 (no more arguments) would
    // count as basic without the second test.
    return std::strchr("ynqiuxtdsogbh", code) != nullptr && code != 0;
}

// The kind a variant's content is written as.
std::int32_t ContentIndex(const Variant& value)
{
    // Decides by what is held, not by the type index, since a value marked TypeVariant does not
    // say what is inside. A held list is therefore written as an array. SignatureIn and Append
    // both ask this function, so the check and the write agree on the content.
    switch (value.GetKindIndex())
    {
        case 12:
            return TypeArray;
        case 13:
            return TypeInvalid;  // a dictionary entry lives only in an array
        case 14:
            return TypeDictionary;
        default:
            return value.GetTypeIndex() == TypeUnixFd ? TypeUnixFd : value.GetKindIndex();
    }
}

// Declared ahead because EntrySignature and SignatureIn call each other for nested values.
std::string SignatureIn(const Variant& value, bool insideArray);

// Gives the signature of one dictionary entry, or an empty string if its value cannot be written.
// With the int32 value 5, wrapValue false gives "{si}" and true gives "{sv}". Maps use the wrapped
// form so that values of different types can share one element type.
std::string EntrySignature(const VariantPair& pair, bool wrapValue)
{
    const std::string valueSignature =
        wrapValue ? SignatureIn(Variant(pair.second, TypeVariant), false) : SignatureIn(pair.second, false);
    return valueSignature.empty() ? std::string() : "{s" + valueSignature + "}";
}

// Builds the D-Bus signature and checks the value in the same pass; an empty string means that it
// cannot be written. Containers recurse, and one bad element empties the whole result. insideArray
// matters only for a dictionary entry, which D-Bus allows nowhere but directly in an array.
std::string SignatureIn(const Variant& value, bool insideArray)
{
    const std::int32_t index = value.GetTypeIndex();
    const Variant::Held& held = value.GetHeld();
    if (index >= 0 && index <= 11)
    {
        // The type index and the held alternative must agree, because Append later picks its
        // std::get by the type index alone. Throwing here happens before anything has been
        // written.
        if (static_cast<std::int32_t>(held.index()) != index)
        {
            // Same error a typed read of the wrong kind gives.
            throw std::bad_variant_access();
        }
        if (index == TypeString && !names::IsValidUtf8(std::get<std::string>(held)))
        {
            return {};
        }
        if (index == TypeObjectPath && !names::IsValidObjectPath(std::get<ObjectPath>(held)))
        {
            return {};
        }
        if (index == TypeSignature && !names::IsValidSignature(std::get<Signature>(held)))
        {
            return {};
        }
        return std::string(1, kTypeCodes[index]);
    }
    switch (index)
    {
        // The std::get is there for its exception: a descriptor value not held as an int32 fails
        // now, not in the middle of an append.
        case TypeUnixFd:
            (void)std::get<std::int32_t>(held);
            return "h";
        case TypeVariant:
        {
            const std::int32_t content = ContentIndex(value);
            if (content == TypeInvalid || content == TypeVariant)
            {
                return {};
            }
            // The content's own signature is only tested here, since the outer signature is "v"
            // whatever it holds. Append works it out again, because libdbus wants it when the
            // variant is opened.
            return SignatureIn(Variant(value, content), false).empty() ? std::string() : "v";
        }
        case TypeStruct:
        {
            const VariantList& list = VariantCast<VariantList>(value);
            std::string inner;
            for (const Variant& element : list)
            {
                const std::string signature = SignatureIn(element, false);
                if (signature.empty())
                {
                    return {};
                }
                inner += signature;
            }
            // D-Bus has no empty struct, so "()" is never produced. An int32 and a string give
            // "(is)".
            return list.empty() ? std::string() : "(" + inner + ")";
        }
        case TypeArray:
        {
            const VariantList& list = VariantCast<VariantList>(value);
            if (list.empty())
            {
                return {};
            }
            // The first element fixes the element type for the whole array, which is why an empty
            // array has no signature and is refused above.
            const std::string element = SignatureIn(list.front(), true);
            if (element.empty())
            {
                return {};
            }
            for (const Variant& item : list)
            {
                // Both tests are needed. Equal type indexes are not enough for nested values: two
                // inner arrays with signatures "ai" and "as" are both TypeArray but cannot share
                // an outer array. The signature call also checks each item's content, so a later
                // string that is not UTF-8 gives an empty signature and fails the comparison.
                if (item.GetTypeIndex() != list.front().GetTypeIndex() || SignatureIn(item, true) != element)
                {
                    return {};
                }
            }
            return "a" + element;
        }
        case TypeDictEntry:
            return insideArray ? EntrySignature(VariantCast<VariantPair>(value), false) : std::string();
        case TypeDictionary:
        {
            const VariantMap& map = VariantCast<VariantMap>(value);
            for (const auto& [key, item] : map)
            {
                if (!names::IsValidUtf8(key) || EntrySignature(VariantPair(key, item), true).empty())
                {
                    return {};
                }
            }
            // An empty map is accepted, unlike an empty array, because its element type is fixed
            // and need not be taken from an element.
            return "a{sv}";
        }
        default:
            return {};
    }
}

// Writes a value already checked by SignatureIn.
bool Append(const DBusVTable& dbus, libdbus::DBusMessageIter* iterator, const Variant& value)
{
    // Returns false when libdbus reports a failure, which for a checked value means it ran out of
    // memory. The message may then hold part of the value. The std::get calls rely on SignatureIn
    // having matched the type index with the held kind.
    const std::int32_t index = value.GetTypeIndex();
    const Variant::Held& held = value.GetHeld();
    switch (index)
    {
        case TypeBoolean:
        {
            // libdbus reads four bytes through the pointer, so the bool is widened first; passing
            // its own address would read past it.
            const libdbus::dbus_bool_t flag = std::get<bool>(held) ? 1 : 0;
            return dbus.dbus_message_iter_append_basic(iterator, 'b', &flag) != 0;
        }
        case TypeByte:
            return dbus.dbus_message_iter_append_basic(iterator, 'y', &std::get<std::uint8_t>(held)) != 0;
        case TypeInt16:
            return dbus.dbus_message_iter_append_basic(iterator, 'n', &std::get<std::int16_t>(held)) != 0;
        case TypeUInt16:
            return dbus.dbus_message_iter_append_basic(iterator, 'q', &std::get<std::uint16_t>(held)) != 0;
        case TypeInt32:
            return dbus.dbus_message_iter_append_basic(iterator, 'i', &std::get<std::int32_t>(held)) != 0;
        case TypeUnixFd:
            return dbus.dbus_message_iter_append_basic(iterator, 'h', &std::get<std::int32_t>(held)) != 0;
        case TypeUInt32:
            return dbus.dbus_message_iter_append_basic(iterator, 'u', &std::get<std::uint32_t>(held)) != 0;
        case TypeInt64:
            return dbus.dbus_message_iter_append_basic(iterator, 'x', &std::get<std::int64_t>(held)) != 0;
        case TypeUInt64:
            return dbus.dbus_message_iter_append_basic(iterator, 't', &std::get<std::uint64_t>(held)) != 0;
        case TypeDouble:
            return dbus.dbus_message_iter_append_basic(iterator, 'd', &std::get<double>(held)) != 0;
        case TypeString:
        case TypeObjectPath:
        case TypeSignature:
        {
            // The casts give all three branches the same type, so the reference binds to the held
            // string without a copy.
            const std::string& text = index == TypeString ? std::get<std::string>(held)
                                      : index == TypeObjectPath
                                          ? static_cast<const std::string&>(std::get<ObjectPath>(held))
                                          : static_cast<const std::string&>(std::get<Signature>(held));
            const char* pointer = text.c_str();
            // For text types libdbus expects the address of the char pointer, not the pointer
            // itself.
            return dbus.dbus_message_iter_append_basic(iterator, kTypeCodes[index], &pointer) != 0;
        }
        case TypeVariant:
        {
            // Gives the same value the type index of its content; without this step the call below
            // would open variant after variant without end.
            const Variant content(value, ContentIndex(value));
            const std::string signature = SignatureIn(content, false);
            libdbus::DBusMessageIter sub;
            if (dbus.dbus_message_iter_open_container(iterator, 'v', signature.c_str(), &sub) == 0)
            {
                return false;
            }
            const bool ok = Append(dbus, &sub, content);
            // The close stands before ok so that it runs even if the content failed; the other way
            // round, && would skip it and leave the container open. The other containers below
            // follow the same order.
            return dbus.dbus_message_iter_close_container(iterator, &sub) != 0 && ok;
        }
        case TypeStruct:
        {
            libdbus::DBusMessageIter sub;
            // Structs and dictionary entries are opened without a signature, since libdbus derives
            // it from what is appended. Only arrays and variants must state theirs up front.
            if (dbus.dbus_message_iter_open_container(iterator, 'r', nullptr, &sub) == 0)
            {
                return false;
            }
            bool ok = true;
            for (const Variant& element : VariantCast<VariantList>(value))
            {
                if (!(ok = Append(dbus, &sub, element)))
                {
                    break;
                }
            }
            return dbus.dbus_message_iter_close_container(iterator, &sub) != 0 && ok;
        }
        case TypeArray:
        {
            const VariantList& list = VariantCast<VariantList>(value);
            // front() relies on SignatureIn having refused empty lists. An array of int32 is
            // opened with "i", the element's signature without the leading "a".
            const std::string element = SignatureIn(list.front(), true);
            libdbus::DBusMessageIter sub;
            if (dbus.dbus_message_iter_open_container(iterator, 'a', element.c_str(), &sub) == 0)
            {
                return false;
            }
            bool ok = true;
            for (const Variant& item : list)
            {
                if (!(ok = Append(dbus, &sub, item)))
                {
                    break;
                }
            }
            return dbus.dbus_message_iter_close_container(iterator, &sub) != 0 && ok;
        }
        case TypeDictEntry:
        {
            const VariantPair& pair = VariantCast<VariantPair>(value);
            libdbus::DBusMessageIter sub;
            if (dbus.dbus_message_iter_open_container(iterator, 'e', nullptr, &sub) == 0)
            {
                return false;
            }
            // The key must go in before the value, and && keeps the value out if the key failed.
            const bool ok = Append(dbus, &sub, Variant(pair.first)) && Append(dbus, &sub, pair.second);
            return dbus.dbus_message_iter_close_container(iterator, &sub) != 0 && ok;
        }
        case TypeDictionary:
        {
            libdbus::DBusMessageIter sub;
            if (dbus.dbus_message_iter_open_container(iterator, 'a', "{sv}", &sub) == 0)
            {
                return false;
            }
            bool ok = true;
            for (const auto& [key, item] : VariantCast<VariantMap>(value))
            {
                libdbus::DBusMessageIter entry;
                if (dbus.dbus_message_iter_open_container(&sub, 'e', nullptr, &entry) == 0)
                {
                    ok = false;
                    break;
                }
                // Each value goes inside a variant: the element type is {sv}.
                ok = Append(dbus, &entry, Variant(key)) && Append(dbus, &entry, Variant(item, TypeVariant));
                // The entry is closed before the next one is opened and before the array itself is
                // closed, as libdbus needs containers closed innermost first.
                ok = dbus.dbus_message_iter_close_container(&sub, &entry) != 0 && ok;
                if (!ok)
                {
                    break;
                }
            }
            return dbus.dbus_message_iter_close_container(iterator, &sub) != 0 && ok;
        }
        default:
            return false;
    }
}

// Elements of all containers in one argument together; a peer's message
// may hold millions, and each would cost a value of its own.
constexpr std::size_t kMaxArgumentElements = 100000;

// Reads one argument; `budget` counts down per element and, once 0, ends
// every loop (the caller drops what was read).
Variant ReadArgument(const DBusVTable& dbus, libdbus::DBusMessageIter* iterator, std::size_t& budget)
{
    // The budget is charged once per call, so containers and variant wrappers count as well as
    // their contents. A map "a{sv}" with one simple value costs 5: the map, the entry, the key,
    // the variant and the value.
    if (budget == 0)
    {
        return Variant();
    }
    --budget;
    const int code = dbus.dbus_message_iter_get_arg_type(iterator);
    switch (code)
    {
        case 0:
            return Variant();
        case 'v':
        {
            libdbus::DBusMessageIter inner;
            dbus.dbus_message_iter_recurse(iterator, &inner);
            // The wrapper is dropped and the caller gets the content directly, so a received
            // variant holding an int32 looks the same as a bare int32.
            return ReadArgument(dbus, &inner, budget);
        }
        case 'a':
        case 'r':
        {
            // libdbus allocates this string, so it is released with dbus_free after both
            // comparisons. It is null when memory runs out, and the container is then read as a
            // plain list. A struct's signature starts with "(", so neither test matches it.
            char* signature = dbus.dbus_message_iter_get_signature(iterator);
            const bool isDictionary = signature != nullptr && std::strncmp(signature, "a{", 2) == 0;
            const bool isBytes = signature != nullptr && std::strcmp(signature, "ay") == 0;
            dbus.dbus_free(signature);
            libdbus::DBusMessageIter inner;
            dbus.dbus_message_iter_recurse(iterator, &inner);
            if (isBytes)
            {
                // One copy of the bytes, not a value per byte.
                const char* bytes = nullptr;
                int count = 0;
                // An empty array reports type 0 here. The fixed-array call is then skipped, and
                // the result is an empty string.
                if (dbus.dbus_message_iter_get_arg_type(&inner) != 0)
                {
                    dbus.dbus_message_iter_get_fixed_array(&inner, static_cast<void*>(&bytes), &count);
                }
                // The explicit count keeps zero bytes inside the data. The block costs one unit of
                // budget however long it is.
                Variant value(std::string(bytes != nullptr ? bytes : "", bytes != nullptr ? count : 0));
                // The bytes are held as a std::string but marked TypeArray, so the kind index and
                // the type index differ for this value.
                return Variant(value, TypeArray);
            }
            if (isDictionary)
            {
                VariantMap map;
                while (budget != 0 && dbus.dbus_message_iter_get_arg_type(&inner) != 0)
                {
                    const Variant entry = ReadArgument(dbus, &inner, budget);
                    // Keys other than text have no place in the map: skipped.
                    if (entry.GetKindIndex() == 13)
                    {
                        const VariantPair& pair = VariantCast<VariantPair>(entry);
                        map.emplace(pair.first, pair.second);
                    }
                    dbus.dbus_message_iter_next(&inner);
                }
                return Variant(std::move(map));
            }
            VariantList list;
            while (budget != 0 && dbus.dbus_message_iter_get_arg_type(&inner) != 0)
            {
                list.push_back(ReadArgument(dbus, &inner, budget));
                dbus.dbus_message_iter_next(&inner);
            }
            // Structs and arrays both end up as a VariantList here, so the reader cannot tell from
            // the list which one the peer sent.
            return Variant(std::move(list));
        }
        case 'e':
        {
            libdbus::DBusMessageIter inner;
            dbus.dbus_message_iter_recurse(iterator, &inner);
            Variant key = ReadArgument(dbus, &inner, budget);
            dbus.dbus_message_iter_next(&inner);
            // The value is read before the key is judged, so a skipped entry still uses up budget
            // and a flood of such entries also runs into the limit.
            Variant value = ReadArgument(dbus, &inner, budget);
            if (key.GetKindIndex() != TypeString)
            {
                return Variant();
            }
            return Variant(VariantPair(VariantCast<std::string>(key), std::move(value)));
        }
        default:
            if (IsBasicCode(code))
            {
                return ReadBasic(dbus, iterator, code);
            }
            QV_LOG(qvapplog::LogLevel::Error, L"DBus: unexpected complex value %1%", static_cast<wchar_t>(code));
            return Variant();
    }
}

}  // namespace

// Returns an empty string for a value that cannot be written, and throws std::bad_variant_access
// when a basic value's type index does not match what it holds. A dictionary entry on its own
// counts as not writable.
std::string Connection::SignatureOf(const Variant& value)
{
    return SignatureIn(value, false);
}

// Reads the argument under the iterator without moving on; stepping to the next one is left to the
// caller. The budget is fresh for each call.
Variant Connection::MessageGetArgument(libdbus::DBusMessageIter* iterator)
{
    const DBusVTable& dbus = DBusVTable::Instance();
    if (!dbus.IsValid())
    {
        QV_LOG(qvapplog::LogLevel::Error, L"DBus Library not found");
        return Variant();
    }
    std::size_t budget = kMaxArgumentElements;
    Variant value = ReadArgument(dbus, iterator, budget);
    // A budget of exactly 0 is refused too, because it cannot tell a complete read from one that
    // was cut off. An array of 99998 integers costs 99999 and passes; with one more it is dropped.
    if (budget == 0)
    {
        QV_LOG(qvapplog::LogLevel::Error, L"DBus: a value of more than %1% elements is not read", kMaxArgumentElements);
        return Variant();
    }
    return value;
}

// All arguments draw on one budget, so many medium-sized arguments hit the limit just as one huge
// one does. An empty list can mean no arguments, a null message, no library or an exceeded limit,
// and the caller cannot tell these apart.
VariantList Connection::MessageGetArguments(libdbus::DBusMessage* message)
{
    const DBusVTable& dbus = DBusVTable::Instance();
    VariantList arguments;
    libdbus::DBusMessageIter iterator;
    if (!dbus.IsValid() || message == nullptr || dbus.dbus_message_iter_init(message, &iterator) == 0)
    {
        return arguments;
    }
    std::size_t budget = kMaxArgumentElements;
    while (budget != 0 && dbus.dbus_message_iter_get_arg_type(&iterator) != 0)
    {
        arguments.push_back(ReadArgument(dbus, &iterator, budget));
        dbus.dbus_message_iter_next(&iterator);
    }
    if (budget == 0)
    {
        QV_LOG(qvapplog::LogLevel::Error, L"DBus: arguments of more than %1% elements are not read",
               kMaxArgumentElements);
        // Drops everything instead of returning a shortened list, whose last value might be
        // incomplete.
        arguments.clear();
    }
    return arguments;
}

// Checks the whole value with SignatureIn before Append writes anything, so a refused value leaves
// the message as it was. A basic value whose type index does not match its content throws instead
// of returning false.
bool Connection::MessageAppendArgument(libdbus::DBusMessageIter* iterator, const Variant& value)
{
    const std::int32_t index = value.GetTypeIndex();
    if (index == TypeInvalid || index < 0 || index > TypeInvalid)
    {
        QV_LOG(qvapplog::LogLevel::Error, L"qvdbus::ConnectionError: Received a (%1%)", index);
        return false;
    }
    // Tested ahead of SignatureIn, which would refuse an empty array too, to log the precise
    // reason. It also makes front() valid in the loop below.
    if (index == TypeArray && VariantCast<VariantList>(value).empty())
    {
        QV_LOG(qvapplog::LogLevel::Error, L"qvdbus::Connection::MessageAppendArgument: Got an empty array.");
        return false;
    }
    if (SignatureIn(value, false).empty())
    {
        // The value is already refused at this point; the loop only finds out whether mixed
        // element types are the reason, to choose the message.
        if (index == TypeArray)
        {
            const VariantList& list = VariantCast<VariantList>(value);
            for (const Variant& item : list)
            {
                if (item.GetTypeIndex() != list.front().GetTypeIndex())
                {
                    QV_LOG(qvapplog::LogLevel::Error,
                           L"qvdbus::Connection::MessageAppendArgument: All elements of "
                           L"an Array need to be of the same type.");
                    return false;
                }
            }
        }
        QV_LOG(qvapplog::LogLevel::Error,
               L"qvdbus::Connection::MessageAppendArgument: value of type %1% cannot be written", index);
        return false;
    }
    const DBusVTable& dbus = DBusVTable::Instance();
    return dbus.IsValid() && Append(dbus, iterator, value);
}

bool Connection::MessageAppendArguments(libdbus::DBusMessage* message, const VariantList& arguments)
{
    if (message == nullptr || arguments.empty())
    {
        return true;
    }
    const DBusVTable& dbus = DBusVTable::Instance();
    libdbus::DBusMessageIter iterator;
    dbus.dbus_message_iter_init_append(message, &iterator);
    // Stops at the first argument that fails. Those before it are already in the message, so after
    // a false result the message holds an incomplete argument list.
    for (const Variant& argument : arguments)
    {
        if (!MessageAppendArgument(&iterator, argument))
        {
            return false;
        }
    }
    return true;
}

}  // namespace qvdbus
