/*
 * Holds a command as a type byte plus a map from one-byte ids to values, and converts it to and
 * from a little-endian binary form. That form is type, parameter count, then per parameter its id,
 * a 32-bit length and the bytes. Incoming bytes go through Scan, which checks the structure, and
 * then BuildParams, which trusts that check and fills the map the getters read. Outgoing values
 * pass from the setters through StoreValue into the same map, which SerializeTo walks. Getters
 * report a missing or ill-sized parameter as size 0; Deserialize throws on a bad payload, while
 * TryDeserialize returns 0 or false.
 */
#include "ipc/qvbcommand/BCommand.h"

#include <algorithm>
#include <bitset>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <ostream>
#include <sstream>

#include "foundation/qvapplog/Log.h"
#include "foundation/qvstd/CException.h"
#include "foundation/qvstd/HeapCost.h"
#include "foundation/qvstd/StringConversion.h"
#include "ipc/qvbcommand/ByteArrayHelper.h"

namespace qvbcommand
{

namespace
{

constexpr std::size_t kHeaderSize = 2;        // type, count
constexpr std::size_t kRecordHeaderSize = 5;  // id, 32-bit length

// Writes the low `width` bytes of the value, lowest first, whatever the byte order of the host;
// higher bytes are dropped. The value 0x0102 with width 4 becomes 02 01 00 00.
void PutLe(std::uint8_t* out, std::uint64_t value, std::size_t width) noexcept
{
    for (std::size_t i = 0; i < width; ++i)
    {
        out[i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

// Inverse of PutLe. The caller guarantees `width` readable bytes and a width of at most 8, since a
// shift by 64 or more is undefined.
std::uint64_t GetLe(const std::uint8_t* in, std::size_t width) noexcept
{
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < width; ++i)
    {
        // The byte is widened before the shift: left as an int, it could not be shifted by 32 or
        // more for the upper half of an 8-byte value.
        value |= static_cast<std::uint64_t>(in[i]) << (8 * i);
    }
    return value;
}

// Brings a number into its wire form at once, so serializing only has to copy bytes. Width becomes
// the stored length, which ReadExact later compares with the width its caller asks for.
template <std::size_t Width>
ParamValue InlineValue(std::uint64_t value)
{
    std::uint8_t bytes[Width];
    PutLe(bytes, value, Width);
    return ParamValue::CopyOf(bytes, Width);
}

// The limit is exclusive: a length equal to kMaxParamLength is refused too. The argument is 64
// bits wide so that sums can be checked before they are narrowed to size_t.
void CheckLength(std::uint64_t length)
{
    if (length >= BCommand::kMaxParamLength)
    {
        throw qvstd::CException("parameter too long");
    }
}

// The byte-array text form, widened for a log line. A value too long to be
// printed whole shows its size only, and is not copied for that: a line
// within its site's budget is formatted once per command a peer sends, and
// a malformed value may be megabytes long.
std::wstring PrintBytes(const std::uint8_t* data, std::size_t length)
{
    std::ostringstream os;
    if (length > qvstd::ByteArray::kMaxPrintedBytes)
    {
        os << '{' << length << " bytes}";
    }
    else
    {
        qvstd::ByteArray(data, length).Print(os);
    }
    return qvstd::Utf8ToWide(os.str());
}

// A byte of a peer's command as one character of a log line: printable
// ASCII as it is, anything else (line ends, terminal escapes, C1 controls,
// the backslash itself) as "\xNN", so the peer can neither end the line
// nor forge the next one.
void AppendEscapedByte(std::wstring& text, std::uint8_t byte)
{
    if (byte >= 0x20 && byte < 0x7f && byte != '\\')
    {
        text.push_back(static_cast<wchar_t>(byte));
        return;
    }
    static constexpr wchar_t kDigits[] = L"0123456789abcdef";
    text += L"\\x";
    // High half first: the escape byte 0x1b comes out as \x1b, a line feed as \x0a.
    text.push_back(kDigits[byte >> 4]);
    text.push_back(kDigits[byte & 15]);
}

// A parameter id for a log line: the character of that byte value, escaped.
std::wstring IdAsCharacter(std::uint8_t id)
{
    std::wstring text;
    AppendEscapedByte(text, id);
    return text;
}

// The bytes left behind a command, for a log line: escaped, and no more of
// them than a line should hold (the total says how many there were).
constexpr std::size_t kMaxDumpedCharacters = 256;

std::wstring BytesAsCharacters(const std::uint8_t* data, std::size_t length)
{
    std::wstring text;
    // The cap counts input bytes, not output characters: 256 bytes that all need escaping give
    // 1024 characters. For 300 bytes the first 256 are shown, followed by the total of 300.
    const std::size_t shown = std::min(length, kMaxDumpedCharacters);
    text.reserve(shown);
    for (std::size_t i = 0; i < shown; ++i)
    {
        AppendEscapedByte(text, data[i]);
    }
    if (shown < length)
    {
        text += L"... (" + std::to_wstring(length) + L" bytes in all)";
    }
    return text;
}

// Record list with one allocation: `itemSize(i)` and `itemData(i)` describe
// the items.
template <typename Size, typename Data>
ParamValue BuildRecordList(std::size_t count, Size itemSize, Data itemData)
{
    // Two passes over the items: the first adds up the sizes, the second fills the array, so
    // itemSize must give the same answer both times. Each item is a 4-byte length and its bytes:
    // "ab" and "" give 02 00 00 00 61 62 00 00 00 00, a total of 10.
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < count; ++i)
    {
        total += 4 + static_cast<std::uint64_t>(itemSize(i));
        // Checked after each item, so an oversized list is refused before anything is allocated
        // and the total is known to be in range when it is cast to size_t.
        CheckLength(total);
    }
    qvstd::ByteArray list(static_cast<std::size_t>(total), qvstd::ByteArray::Uninitialized);
    std::uint8_t* out = list.Data();
    for (std::size_t i = 0; i < count; ++i)
    {
        const std::size_t size = itemSize(i);
        PutLe(out, size, 4);
        out += 4;
        // An empty item may have a null data pointer, which memcpy must not be given even for zero
        // bytes. Its zero length has already been written, so it still counts as an item.
        if (size != 0)
        {
            std::memcpy(out, itemData(i), size);
            out += size;
        }
    }
    return ParamValue::ShareOf(list);
}

// The reasons for which Scan stops. Deserialize turns them into exception texts; TryDeserialize
// only asks whether the result is None.
enum class ParseError
{
    None,
    NoCommandType,
    NoParamCount,
    NoParamId,
    NoParamLength,
    NoParamBytes,
    DuplicateParam,
};

const char* ParseErrorText(ParseError error)
{
    // With no default label, a compiler can warn when a new enumerator has no text here. The
    // results are string literals, so the pointer stays valid for good.
    switch (error)
    {
        case ParseError::NoCommandType:
            return "not enough data commandtype";
        case ParseError::NoParamCount:
            return "not enough data paramcount";
        case ParseError::NoParamId:
            return "not enough data paramtype";
        case ParseError::NoParamLength:
            return "not enough data paramLen";
        case ParseError::NoParamBytes:
            return "not enough data paramptr";
        case ParseError::DuplicateParam:
            return "more than one parameter of the same type";
        case ParseError::None:
            break;
    }
    return "";
}

// `end` means something only when `error` is None; on failure it stays 0.
struct ScanResult
{
    ParseError error = ParseError::None;
    std::size_t end = 0;  // offset just past the last parameter
};

// Checks the whole structure without copying anything, so a bad payload
// costs no allocation and a good one is copied exactly once afterwards. All
// offsets are size_t and every length is compared against the bytes left,
// never added to an offset first, so no length can wrap past the buffer.
ScanResult Scan(const std::uint8_t* data, std::size_t length) noexcept
{
    // Tested before the first read, so a null pointer with length 0 is reported as an error
    // without being touched.
    if (length < 1)
    {
        return {ParseError::NoCommandType};
    }
    if (length < kHeaderSize)
    {
        return {ParseError::NoParamCount};
    }
    const std::size_t count = data[1];
    // From here on pos never exceeds length, which keeps every `length - pos` below from wrapping
    // around.
    std::size_t pos = kHeaderSize;
    std::bitset<256> seen;
    for (std::size_t i = 0; i < count; ++i)
    {
        if (length - pos < 1)
        {
            return {ParseError::NoParamId};
        }
        const std::uint8_t id = data[pos];
        pos += 1;
        if (length - pos < 4)
        {
            return {ParseError::NoParamLength};
        }
        const std::uint64_t valueLength = GetLe(data + pos, 4);
        pos += 4;
        if (valueLength > length - pos)
        {
            return {ParseError::NoParamBytes};
        }
        // An id may occur once only, because the map holds one value per id. The test comes after
        // the length checks, so a repeated id whose value is also cut short is reported as
        // NoParamBytes.
        if (seen.test(id))
        {
            return {ParseError::DuplicateParam};
        }
        seen.set(id);
        pos += static_cast<std::size_t>(valueLength);
    }
    // Bytes behind the last parameter are no error here; each caller judges them by comparing
    // `end` with the length it passed in.
    return {ParseError::None, pos};
}

// Builds the parameters of a payload that Scan accepted. With an owner (the
// array the payload lies in, `ownerLength` bytes), a value of at least half
// of it shares the owner's block.
BCommand::ParamMap BuildParams(const std::uint8_t* data, const qvstd::ByteArray::Block* owner = nullptr,
                               std::size_t ownerLength = 0)
{
    BCommand::ParamMap params;
    const std::size_t count = data[1];
    std::size_t pos = kHeaderSize;
    for (std::size_t i = 0; i < count; ++i)
    {
        const std::uint8_t id = data[pos];
        // Read without bounds checks: Scan has walked the same bytes and proved that every record
        // lies inside the payload. Calling this on unscanned data could read past its end.
        const std::size_t valueLength = static_cast<std::size_t>(GetLe(data + pos + 1, 4));
        pos += kRecordHeaderSize;
        // A shared slice keeps the whole payload alive, so only a value that makes up about half
        // of it or more may do so; a small one is copied and lets the payload go. In a payload of
        // 1000 bytes a value of 500 is shared and one of 499 is copied, provided both exceed the
        // inline capacity.
        if (owner != nullptr && valueLength > ParamValue::kInlineCapacity && valueLength >= ownerLength / 2)
        {
            // Blocks are never written once filled: the slice is as
            // immutable as the value's own block would be.
            qvstd::ByteArray::Block slice(*owner, const_cast<std::uint8_t*>(data + pos));
            params.emplace(id, ParamValue::Adopt(valueLength, std::move(slice)));
        }
        else
        {
            params.emplace(id, ParamValue::CopyOf(data + pos, valueLength));
        }
        pos += valueLength;
    }
    return params;
}

}  // namespace

// ---- construction ----------------------------------------------------------

BCommand::BCommand(std::uint8_t commandType) : m_commandType(commandType) {}

// Builds a command that can answer `request`: the request's CommandNumber is stored as
// AnsweredCommandNumber, and nothing else is taken from it. If the request has no valid number, 0
// is stored. A class of 0 is not written at all, since GetCommandClass reads a missing class as 0
// anyway.
BCommand::BCommand(std::uint8_t commandType, std::uint8_t commandClass, const BCommandPtr& request)
    : m_commandType(commandType)
{
    if (commandClass != 0)
    {
        SetParamUInt8(ParamId::CommandClass, commandClass);
    }
    if (request)
    {
        SetParamUInt32(ParamId::AnsweredCommandNumber, request->GetParamUInt32(ParamId::CommandNumber).second);
    }
}

// The attached objects are duplicated, not shared: the IPC parameter through Clone, the nested
// command by this same constructor, which recurses through any commands nested deeper. Changing
// the nested command of a copy therefore leaves the source alone.
BCommand::BCommand(const BCommand& other)
    : m_commandType(other.m_commandType),
      m_params(other.m_params),
      m_ipcParameter(other.m_ipcParameter ? other.m_ipcParameter->Clone() : nullptr),
      m_nestedCommand(other.m_nestedCommand ? std::make_shared<BCommand>(*other.m_nestedCommand) : nullptr)
{
}

BCommand& BCommand::operator=(const BCommand& other)
{
    if (this != &other)
    {
        // Everything that can throw happens while the local copy is built; the move after it is
        // noexcept. If copying fails, this command keeps its old content.
        BCommand copy(other);
        *this = std::move(copy);
    }
    return *this;
}

// Leaves the source as an empty command of type 0. The explicit clear is needed because the
// standard promises only a valid, unspecified state for a moved-from container.
BCommand::BCommand(BCommand&& other) noexcept
    : m_commandType(other.m_commandType),
      m_params(std::move(other.m_params)),
      m_ipcParameter(std::move(other.m_ipcParameter)),
      m_nestedCommand(std::move(other.m_nestedCommand))
{
    other.m_commandType = 0;
    other.m_params.clear();
}

BCommand& BCommand::operator=(BCommand&& other) noexcept
{
    // Without this test a self-move would run into the resets below and wipe the command.
    if (this != &other)
    {
        m_commandType = other.m_commandType;
        m_params = std::move(other.m_params);
        m_ipcParameter = std::move(other.m_ipcParameter);
        m_nestedCommand = std::move(other.m_nestedCommand);
        other.m_commandType = 0;
        other.m_params.clear();
        other.m_ipcParameter.reset();
        other.m_nestedCommand.reset();
    }
    return *this;
}

BCommand::~BCommand() = default;

// ---- queries ---------------------------------------------------------------

std::uint8_t BCommand::GetCommandClass() const
{
    // The answer 0 covers three cases that cannot be told apart here: no class parameter, one that
    // is not exactly one byte long, and a stored 0.
    const auto it = m_params.find(ParamId::CommandClass);
    if (it == m_params.end() || it->second.Length() != 1)
    {
        return 0;
    }
    return it->second.Data()[0];
}

// Returns a view of the stored bytes, not a copy: replacing the parameter, parsing into the
// command or destroying it can leave the pointer dangling. A missing id gives a null pointer and
// length 0, which the typed getters build on.
std::pair<const std::uint8_t*, std::size_t> BCommand::GetParamData(std::uint8_t id) const
{
    const auto it = m_params.find(id);
    if (it == m_params.end())
    {
        return {nullptr, 0};
    }
    return {it->second.Data(), static_cast<std::size_t>(it->second.Length())};
}

qvstd::ByteArray BCommand::GetParamByteArray(std::uint8_t id) const
{
    const auto it = m_params.find(id);
    return it == m_params.end() ? qvstd::ByteArray() : it->second.ToByteArray();
}

qvstd::ByteArray BCommand::GetParamByteArrayCopy(std::uint8_t id) const
{
    const auto it = m_params.find(id);
    return it == m_params.end() ? qvstd::ByteArray() : it->second.ToByteArrayCopy();
}

namespace
{

// (width, little-endian value) when the stored length is exactly `width`.
std::pair<std::size_t, std::uint64_t> ReadExact(const BCommand& command, std::uint8_t id, std::size_t width)
{
    const auto [data, length] = command.GetParamData(id);
    // A wrong length is treated like a missing parameter, with no widening or cutting: a value
    // stored by SetParamUInt32 and read with GetParamUInt64 gives {0, 0}.
    if (data == nullptr || length != width)
    {
        return {0, 0};
    }
    return {width, GetLe(data, width)};
}

}  // namespace

// As in the other fixed-width getters, the first member is the width on success and 0 on failure.
// Callers need it to tell a stored 0 from a parameter that is missing or has another length.
std::pair<std::size_t, std::uint8_t> BCommand::GetParamUInt8(std::uint8_t id) const
{
    const auto [size, value] = ReadExact(*this, id, 1);
    return {size, static_cast<std::uint8_t>(value)};
}

std::pair<std::size_t, bool> BCommand::GetParamBool(std::uint8_t id) const
{
    const auto [size, value] = ReadExact(*this, id, 1);
    // Any non-zero byte counts as true, although SetParamBool writes only 0 or 1.
    return {size, value != 0};
}

std::pair<std::size_t, std::int32_t> BCommand::GetParamInt32(std::uint8_t id) const
{
    const auto [size, value] = ReadExact(*this, id, 4);
    // Goes through the unsigned 32-bit type so that the bit pattern is kept and the top bit
    // becomes the sign: fe ff ff ff reads as -2.
    return {size, static_cast<std::int32_t>(static_cast<std::uint32_t>(value))};
}

std::pair<std::size_t, std::uint32_t> BCommand::GetParamUInt32(std::uint8_t id) const
{
    const auto [size, value] = ReadExact(*this, id, 4);
    return {size, static_cast<std::uint32_t>(value)};
}

std::pair<std::size_t, std::int64_t> BCommand::GetParamInt64(std::uint8_t id) const
{
    const auto [size, value] = ReadExact(*this, id, 8);
    return {size, static_cast<std::int64_t>(value)};
}

std::pair<std::size_t, std::uint64_t> BCommand::GetParamUInt64(std::uint8_t id) const
{
    return ReadExact(*this, id, 8);
}

std::pair<std::size_t, double> BCommand::GetParamDouble(std::uint8_t id) const
{
    const auto [size, bits] = ReadExact(*this, id, 8);
    double value = 0.0;
    if (size != 0)
    {
        // The bit pattern is copied, not converted: a cast of the integer would change the number,
        // and reading it through a double pointer would break the aliasing rules.
        std::memcpy(&value, &bits, sizeof value);
    }
    return {size, value};
}

// Takes the 16 bytes in stored order, with no swapping of fields. Any other length gives size 0
// and the nil uuid.
std::pair<std::size_t, boost::uuids::uuid> BCommand::GetParamUuid(std::uint8_t id) const
{
    boost::uuids::uuid uuid{};
    const auto [data, length] = GetParamData(id);
    if (data == nullptr || length != uuid.size())
    {
        return {0, uuid};
    }
    std::copy(data, data + length, uuid.begin());
    return {length, uuid};
}

std::pair<std::size_t, std::string> BCommand::GetParamUtf8String(std::uint8_t id) const
{
    const auto [data, length] = GetParamData(id);
    if (data == nullptr)
    {
        return {0, std::string()};
    }
    // The explicit length keeps embedded zero bytes, and the bytes are not checked for valid
    // UTF-8. A stored empty string gives {0, ""} just like a missing one; HasParam tells them
    // apart.
    return {length, std::string(reinterpret_cast<const char*>(data), length)};
}

// Reads little-endian UTF-16 that must end in a zero unit. With sizeInBytes the size is the stored
// length including that terminator, otherwise the length of the returned text. "Hi" is stored as
// 48 00 69 00 00 00 and reports 6 or 2; a stored empty string reports 2 or 0.
std::pair<std::size_t, std::wstring> BCommand::GetParamString(std::uint8_t id, bool sizeInBytes) const
{
    const auto [data, length] = GetParamData(id);
    if (data == nullptr)
    {
        return {0, std::wstring()};
    }
    // The length test comes first, since with fewer than two bytes the indices behind it would
    // wrap below zero.
    if (length < 2 || data[length - 1] != 0 || data[length - 2] != 0)
    {
        // The peer's bytes: a line per command it sends.
        QV_LOG_FN(qvapplog::LogLevel::Critical, L"string not null-terminated, BCmd: %1%, Param: %2% (%3%)", ToString(),
                  IdAsCharacter(id), PrintBytes(data, length));
        return {0, std::wstring()};
    }
    // Decoded unit by unit, so the bytes' alignment does not matter.
    const std::size_t units = (length - 2) / 2;
    std::u16string utf16(units, u'\0');
    for (std::size_t i = 0; i < units; ++i)
    {
        utf16[i] = static_cast<char16_t>(GetLe(data + 2 * i, 2));
    }
    std::wstring text = qvstd::Utf16ToWide(utf16);
    // Taken before the return statement moves the text away.
    const std::size_t size = sizeInBytes ? length : text.size();
    return {size, std::move(text)};
}

// A malformed list does not reach the caller as an exception derived from std::exception: it is
// logged and answered with {0, {}}, the same as a missing parameter.
std::pair<std::size_t, std::vector<std::string>> BCommand::GetParamVectorOfUtf8String(std::uint8_t id) const
{
    if (!HasParam(id))
    {
        return {0, {}};
    }
    // Declared outside the try block so that the handler can still print the bytes that failed.
    const qvstd::ByteArray list = GetParamByteArray(id);
    try
    {
        return ByteArrayHelper::ByteArrayTupleToVector(list,
                                                       [](const qvstd::ByteArray& item) { return item.ToString(); });
    }
    catch (const std::exception& e)
    {
        QV_LOG_FN(qvapplog::LogLevel::Critical, L"Caught exception: %1% for Bcmd: %2% Param: %3% (%4%)",
                  qvstd::Utf8ToWide(e.what()), ToString(), IdAsCharacter(id), PrintBytes(list.Data(), list.size()));
    }
    return {0, {}};
}

// Same contract as the string version: a missing parameter and a list that fails to parse both
// give {0, {}}, the latter with a log line.
std::pair<std::size_t, std::vector<qvstd::ByteArray>> BCommand::GetParamVectorOfByteArray(std::uint8_t id) const
{
    if (!HasParam(id))
    {
        return {0, {}};
    }
    const qvstd::ByteArray list = GetParamByteArray(id);
    try
    {
        // Each item is already a fresh copy; hand it on without a second one.
        return ByteArrayHelper::ByteArrayTupleToVector(
            list, [](const qvstd::ByteArray& item) { return qvstd::ByteArray::Share(item); });
    }
    catch (const std::exception& e)
    {
        QV_LOG(qvapplog::LogLevel::Critical,
               L"BCommand::GetParamVectorOfByteArray): Caught exception: %1% for Bcmd: %2% Param: %3% (%4%)",
               qvstd::Utf8ToWide(e.what()), ToString(), IdAsCharacter(id), PrintBytes(list.Data(), list.size()));
    }
    return {0, {}};
}

// ---- setters ---------------------------------------------------------------

void BCommand::StoreValue(std::uint8_t id, ParamValue value)
{
    // The setters store through this function, so the length limit holds for whatever they put in.
    // It throws before the map is touched, which leaves an earlier value of the same id in place.
    CheckLength(value.Length());
    // Replaces an earlier value, so an id occurs once in the serialized form, as Scan demands.
    m_params.insert_or_assign(id, std::move(value));
}

void BCommand::SetParamData(std::uint8_t id, const void* data, std::size_t length)
{
    // Null or empty input changes nothing: an earlier value stays, it is not removed.
    // SetParamEmpty is the way to store a value of length 0.
    if (data == nullptr || length == 0)
    {
        return;
    }
    // StoreValue checks again, but only after the copy exists; this check refuses an oversized
    // buffer before it is copied.
    CheckLength(length);
    StoreValue(id, ParamValue::CopyOf(data, length));
}

void BCommand::SetParamUInt8(std::uint8_t id, std::uint8_t value)
{
    StoreValue(id, InlineValue<1>(value));
}

void BCommand::SetParamBool(std::uint8_t id, bool value)
{
    StoreValue(id, InlineValue<1>(value ? 1 : 0));
}

void BCommand::SetParamInt32(std::uint8_t id, std::int32_t value)
{
    // The conversion to unsigned is modulo 2^32, so -2 is stored as fe ff ff ff, which
    // GetParamInt32 turns back into -2.
    StoreValue(id, InlineValue<4>(static_cast<std::uint32_t>(value)));
}

void BCommand::SetParamUInt32(std::uint8_t id, std::uint32_t value)
{
    StoreValue(id, InlineValue<4>(value));
}

void BCommand::SetParamInt64(std::uint8_t id, std::int64_t value)
{
    StoreValue(id, InlineValue<8>(static_cast<std::uint64_t>(value)));
}

void BCommand::SetParamUInt64(std::uint8_t id, std::uint64_t value)
{
    StoreValue(id, InlineValue<8>(value));
}

void BCommand::SetParamDouble(std::uint8_t id, double value)
{
    std::uint64_t bits = 0;
    // Moved as an integer so that PutLe fixes the byte order. With IEEE doubles 1.0 is
    // 0x3ff0000000000000 and is stored as 00 00 00 00 00 00 f0 3f.
    std::memcpy(&bits, &value, sizeof bits);
    StoreValue(id, InlineValue<8>(bits));
}

void BCommand::SetParamUuid(std::uint8_t id, const boost::uuids::uuid& value)
{
    StoreValue(id, ParamValue::CopyOf(value.data, value.size()));
}

void BCommand::SetParamUtf8String(std::uint8_t id, const std::string& value)
{
    // Inherits the rule of SetParamData: an empty string sets nothing and leaves an earlier value
    // standing. Use SetParamUtf8StringOrEmpty where the receiver must see the parameter even when
    // it is empty.
    SetParamData(id, value.data(), value.size());
}

void BCommand::SetParamUtf8StringOrEmpty(std::uint8_t id, const std::string& value)
{
    CheckLength(value.size());
    StoreValue(id, ParamValue::CopyOf(value.data(), value.size()));
}

// Stores a value of length 0, so the parameter is present and is sent, while the fixed-width
// getters still report size 0 for it.
void BCommand::SetParamEmpty(std::uint8_t id)
{
    StoreValue(id, ParamValue());
}

void BCommand::SetParamString(std::uint8_t id, const std::wstring& value)
{
    const std::u16string utf16 = qvstd::WideToUtf16(value);
    // Two bytes per UTF-16 unit plus two for the terminator, computed in 64 bits before the check:
    // "Hi" needs 6. An empty text still gives 2 bytes, so unlike SetParamUtf8String this always
    // sets the parameter.
    const std::uint64_t length = 2 * static_cast<std::uint64_t>(utf16.size()) + 2;
    CheckLength(length);
    qvstd::ByteArray bytes(static_cast<std::size_t>(length), qvstd::ByteArray::Uninitialized);
    std::uint8_t* out = bytes.Data();
    for (const char16_t unit : utf16)
    {
        PutLe(out, unit, 2);
        out += 2;
    }
    // The array was allocated uninitialized, so the terminator has to be written by hand;
    // GetParamString rejects a value without it.
    out[0] = 0;
    out[1] = 0;
    StoreValue(id, ParamValue::ShareOf(bytes));
}

void BCommand::SetParamByteArray(std::uint8_t id, const qvstd::ByteArray& value)
{
    StoreValue(id, ParamValue::ShareOf(value));
}

void BCommand::SetParamByteArrayCopy(std::uint8_t id, const qvstd::ByteArray& value)
{
    // Checked ahead of the copy for the same reason as in SetParamData.
    CheckLength(value.Size());
    StoreValue(id, ParamValue::CopyOf(value.Data(), value.size()));
}

void BCommand::SetParamVectorOfUtf8String(std::uint8_t id, const std::vector<std::string>& values)
{
    // An empty vector sets nothing, here and in the other vector setters, so an earlier list under
    // this id stays.
    if (values.empty())
    {
        return;
    }
    StoreValue(id, BuildRecordList(
                       values.size(), [&](std::size_t i) { return values[i].size(); },
                       [&](std::size_t i) { return values[i].data(); }));
}

void BCommand::SetParamVectorOfInt32(std::uint8_t id, const std::vector<std::int32_t>& values)
{
    if (values.empty())
    {
        return;
    }
    // Holds the little-endian items while BuildRecordList copies from them, so it must outlive
    // that call. Each number takes 8 bytes in the list, 4 for its length and 4 for itself: {1, -1}
    // gives 16 bytes.
    std::vector<std::uint8_t> encoded(values.size() * 4);
    for (std::size_t i = 0; i < values.size(); ++i)
    {
        PutLe(encoded.data() + 4 * i, static_cast<std::uint32_t>(values[i]), 4);
    }
    StoreValue(id, BuildRecordList(
                       values.size(), [](std::size_t) { return std::size_t{4}; },
                       [&](std::size_t i) { return encoded.data() + 4 * i; }));
}

void BCommand::SetParamVectorOfByteArray(std::uint8_t id, const std::vector<qvstd::ByteArray>& values)
{
    if (values.empty())
    {
        return;
    }
    // An empty array becomes an item of length 0 and is not skipped, so the items keep their
    // positions in the list.
    StoreValue(
        id, BuildRecordList(
                values.size(), [&](std::size_t i) { return values[i].IsEmpty() ? std::size_t{0} : values[i].size(); },
                [&](std::size_t i) { return values[i].Data(); }));
}

void BCommand::SetParamVectorOfUuid(std::uint8_t id, const std::vector<boost::uuids::uuid>& values)
{
    if (values.empty())
    {
        return;
    }
    // Every item takes 20 bytes, a 4-byte length and the 16 bytes of the uuid, so two uuids give a
    // value of 40 bytes.
    StoreValue(id, BuildRecordList(
                       values.size(), [&](std::size_t i) { return values[i].size(); },
                       [&](std::size_t i) { return values[i].data; }));
}

// ---- binary form -----------------------------------------------------------

std::size_t BCommand::GetSerializedSize() const
{
    // Must match what SerializeTo emits, because Serialize allocates exactly this much without
    // initializing it. One parameter of 4 bytes gives 2 + 5 + 4 = 11.
    std::size_t size = kHeaderSize;
    for (const auto& [id, value] : m_params)
    {
        size += kRecordHeaderSize + static_cast<std::size_t>(value.Length());
    }
    return size;
}

std::size_t BCommand::GetMemoryFootprint() const
{
    // The object shares its chunk with the counts of make_shared (a vtable
    // pointer and two counters); a tree node holds three links, its colour
    // and the (id, value) pair.
    std::size_t bytes = qvstd::HeapChunkBytes(sizeof(BCommand) + 2 * sizeof(void*));
    constexpr std::size_t kNodeBytes = qvstd::HeapChunkBytes(4 * sizeof(void*) + sizeof(ParamMap::value_type));
    for (const auto& [id, value] : m_params)
    {
        bytes += kNodeBytes;
        // An inline value lies inside the tree node and is already counted there; only a value
        // with a block of its own adds to the sum. A slice of a shared payload is counted by its
        // own length, not by that of the whole payload.
        if (!value.IsInline())
        {
            bytes += qvstd::SharedBlockBytes(static_cast<std::size_t>(value.Length()));
        }
    }
    return bytes;
}

qvstd::ByteArray BCommand::Serialize() const
{
    const std::size_t size = GetSerializedSize();
    qvstd::ByteArray bytes(size, qvstd::ByteArray::Uninitialized);
    SerializeTo(bytes.Data(), 0, size);
    return bytes;
}

// Writes the part of the binary form that starts at offset `skip`, at most `capacity` bytes, and
// returns how many it wrote. A caller can thus send a large command through a small buffer: a form
// of 11 bytes with capacity 8 gives 8 bytes at skip 0 and 3 at skip 8. The command must not change
// between such calls, or the pieces will not fit together.
std::size_t BCommand::SerializeTo(std::uint8_t* out, std::size_t skip, std::size_t capacity) const
{
    // The count byte would wrap and the frame would lie about its content.
    if (m_params.size() > kMaxSerializableParams)
    {
        throw qvstd::CException("BCommand::Serialize(): too many parameters (" + std::to_string(m_params.size()) +
                                "), at most " + std::to_string(kMaxSerializableParams) + " fit");
    }

    // Streams the form piece by piece and keeps only the window
    // [skip, skip + capacity).
    std::size_t pos = 0;
    std::size_t written = 0;
    const auto emit = [&](const std::uint8_t* piece, std::size_t length) {
        const std::size_t pieceEnd = pos + length;
        // Pieces wholly before the window only advance pos. Because the end of the piece lies past
        // skip, `from` below cannot exceed the length and the subtraction cannot wrap.
        if (written < capacity && pieceEnd > skip)
        {
            // Non-zero only for the piece in which the window begins: with skip 4, the first
            // record header covers offsets 2 to 6, so its first 2 bytes are left out and up to 3
            // are copied.
            const std::size_t from = skip > pos ? skip - pos : 0;
            const std::size_t count = std::min(length - from, capacity - written);
            std::memcpy(out + written, piece + from, count);
            written += count;
        }
        pos = pieceEnd;
    };

    const std::uint8_t header[kHeaderSize] = {m_commandType, static_cast<std::uint8_t>(m_params.size())};
    emit(header, kHeaderSize);
    for (const auto& [id, value] : m_params)
    {
        // A length without data means the value itself is corrupt. Copying would read through a
        // null pointer, so the process logs which parameter it was and stops.
        if (value.Length() != 0 && value.Data() == nullptr)
        {
            QV_LOG(qvapplog::LogLevel::Critical,
                   L"CRASH in BCommand::Serialize: inbuf = NULL with param.len = %1%, paramID = %2%, "
                   L"m_CommandType = %3%",
                   value.Length(), static_cast<unsigned>(id), static_cast<unsigned>(m_commandType));
            std::abort();
        }
        std::uint8_t record[kRecordHeaderSize];
        record[0] = id;
        PutLe(record + 1, value.Length(), 4);
        emit(record, kRecordHeaderSize);
        emit(value.Data(), static_cast<std::size_t>(value.Length()));
        // The window is full, so the remaining parameters could add nothing.
        if (written == capacity)
        {
            break;
        }
    }
    return written;
}

// Resets just what the binary form carries. The IPC parameter and the nested command are not part
// of that form and stay as they are.
void BCommand::ClearForParse() noexcept
{
    m_commandType = 0;
    m_params.clear();
}

void BCommand::Deserialize(const char* data, std::size_t length)
{
    Deserialize(data, length, nullptr);
}

void BCommand::Deserialize(const qvstd::ByteArray& bytes)
{
    // An empty array takes the null path, where Scan reports the missing command type and the call
    // throws; its block is not asked for.
    if (bytes.IsEmpty())
    {
        Deserialize(nullptr, 0, nullptr);
        return;
    }
    // Handing the block along lets BuildParams share large values with this array instead of
    // copying them.
    const qvstd::ByteArray::Block& block = bytes.GetBlock();
    Deserialize(reinterpret_cast<const char*>(bytes.Data()), bytes.size(), &block);
}

void BCommand::Deserialize(const char* data, std::size_t length, const qvstd::ByteArray::Block* owner)
{
    // Cleared before the scan, so after an exception the command is empty and does not still show
    // its previous content.
    ClearForParse();
    if (data == nullptr)
    {
        // A null pointer counts as an empty payload, whatever length came with it.
        length = 0;
    }
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
    const ScanResult scan = Scan(bytes, length);
    if (scan.error != ParseError::None)
    {
        throw qvstd::CException(ParseErrorText(scan.error));
    }
    m_params = BuildParams(bytes, owner, length);
    m_commandType = bytes[0];

    const std::size_t left = length - scan.end;
    // Bytes left over do not fail the parse, they are only logged. When critical lines are
    // switched off, the work of building the dump is saved as well.
    if (left == 0 || qvlogging::GetLogLevel() > qvapplog::LogLevel::Critical)
    {
        return;
    }
    const std::uint8_t* rest = bytes + scan.end;
    const bool notZero =
        std::any_of(rest, rest + std::min<std::size_t>(left, 16), [](std::uint8_t b) { return b != 0; });
    // Up to 15 zero bytes pass silently as padding. Only the first 16 bytes are examined: 20 zero
    // bytes give just the "too many" line, 2 bytes 00 01 just the "not NULL" line, and 20 bytes
    // beginning with 01 give both.
    if (!notZero && left < 16)
    {
        return;
    }
    const std::wstring dump = BytesAsCharacters(rest, left);
    if (notZero)
    {
        QV_LOG_FN_BARE(qvapplog::LogLevel::Critical, L"Not all bytes left are NULL. Dump: %1%", dump);
    }
    if (left >= 16)
    {
        QV_LOG_FN_BARE(qvapplog::LogLevel::Critical, L"Too many bytes left %1% Dump: %2%", left, dump);
    }
}

std::uint32_t BCommand::TryDeserialize(const std::uint8_t* data, std::size_t length) noexcept
{
    return TryDeserialize(data, length, nullptr);
}

// Returns the number of bytes the command took, or 0 on failure; the two cannot be confused, as an
// accepted command has at least its 2 header bytes. Bytes behind it are allowed, so a caller can
// continue at the returned offset.
std::uint32_t BCommand::TryDeserialize(const std::uint8_t* data, std::size_t length,
                                       const qvstd::ByteArray::Block* owner) noexcept
{
    ClearForParse();
    if (data == nullptr || length == 0)
    {
        return 0;
    }
    const ScanResult scan = Scan(data, length);
    // The result is a 32-bit count: a command that does not fit in it
    // cannot be reported and counts as malformed.
    if (scan.error != ParseError::None || scan.end > std::numeric_limits<std::uint32_t>::max())
    {
        return 0;
    }
    // The function is noexcept, so an exception that escaped from here would end the process.
    try
    {
        m_params = BuildParams(data, owner, length);
    }
    catch (...)
    {
        // Out of memory for a value: report failure like any bad payload.
        ClearForParse();
        return 0;
    }
    // Set last, so a failed parse leaves type 0 and no parameters.
    m_commandType = data[0];
    return static_cast<std::uint32_t>(scan.end);
}

// Stricter than the pointer overload: the command must fill the array exactly. An array of 12
// bytes holding a command of 11 is refused.
bool BCommand::TryDeserialize(const qvstd::ByteArray& data) noexcept
{
    const std::size_t length = data.IsEmpty() ? 0 : data.size();
    if (length != 0 && TryDeserialize(data.Data(), length, &data.GetBlock()) == length)
    {
        return true;
    }
    // Needed even though the inner call clears on failure: if it succeeded but bytes were left
    // over, the command is already filled.
    ClearForParse();
    return false;
}

// Names only the class and the type. It calls none of the getters that log, so they can use it in
// their own error lines without recursing.
std::wstring BCommand::ToString() const
{
    return L"CC=" + std::to_wstring(GetCommandClass()) + L" CT=" + std::to_wstring(m_commandType);
}

// ---- element converters ----------------------------------------------------

std::int64_t BCommand::DeserializeInteger64(const qvstd::ByteArray& bytes)
{
    // The converters for single elements throw on a wrong size, where the parameter getters would
    // report size 0.
    if (bytes.IsEmpty() || bytes.Size() != 8)
    {
        throw qvstd::CException("BCommand::DeserializeInteger64(): buffer size does not fit");
    }
    return static_cast<std::int64_t>(GetLe(bytes.Data(), 8));
}

bool BCommand::DeserializeBool(const qvstd::ByteArray& bytes)
{
    if (bytes.IsEmpty() || bytes.Size() != 1)
    {
        throw qvstd::CException("BCommand::DeserializeBool(): buffer size does not fit");
    }
    return bytes.Data()[0] != 0;
}

// Gives the same 4 bytes that SetParamVectorOfInt32 writes for an item, without the length in
// front; DeserializeInteger reads them back.
qvstd::ByteArray BCommand::SerializeInteger(std::int32_t value)
{
    qvstd::ByteArray bytes(4, qvstd::ByteArray::Uninitialized);
    PutLe(bytes.Data(), static_cast<std::uint32_t>(value), 4);
    return bytes;
}

qvstd::ByteArray BCommand::SerializeInteger64(std::int64_t value)
{
    qvstd::ByteArray bytes(8, qvstd::ByteArray::Uninitialized);
    PutLe(bytes.Data(), static_cast<std::uint64_t>(value), 8);
    return bytes;
}

std::int32_t DeserializeInteger(const qvstd::ByteArray& bytes)
{
    if (bytes.IsEmpty() || bytes.Size() != 4)
    {
        throw qvstd::CException("DeserializeInteger(): buffer size does not fit");
    }
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(GetLe(bytes.Data(), 4)));
}

std::uint32_t DeserializeUnsignedInteger(const qvstd::ByteArray& bytes)
{
    if (bytes.IsEmpty() || bytes.Size() != 4)
    {
        throw qvstd::CException("DeserializeUnsignedInteger(): buffer size does not fit");
    }
    return static_cast<std::uint32_t>(GetLe(bytes.Data(), 4));
}

qvstd::ByteArray Serialize(const BCommand& command)
{
    return command.Serialize();
}

qvstd::ByteArray Serialize(const BCommandPtr& command)
{
    // A null command is an error and not an empty result, since even a command without parameters
    // serializes to 2 bytes.
    if (!command)
    {
        throw qvstd::CException("Serialize(): no command");
    }
    return command->Serialize();
}

// Prints the short text of ToString as UTF-8, not the binary form.
std::ostream& operator<<(std::ostream& os, const BCommand& command)
{
    return os << qvstd::WideToUtf8(command.ToString());
}

}  // namespace qvbcommand
