/*
 * Converts settings values between memory and their text form, for strings, byte arrays, integers,
 * flags, doubles and lists. Strings pass through two layers, escaping inside and quotes outside,
 * and reading peels them off in the reverse order. The integer and flag readers share one template
 * that checks sign, digits and range; doubles have a grammar check of their own. Number readers
 * answer nullopt for text they refuse, while string and hexadecimal readers fall back to a value,
 * so their callers cannot tell bad input from an empty or repeated one. List splitting undoes
 * escapes itself, so its elements must not be unescaped again. No state is kept between calls.
 */
#include "settings/qvsettings/TextfileValueFormat.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "foundation/qvstd/StringConversion.h"

namespace qvsettings
{
namespace
{

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

// Strips one sign, demands digits only, then checks the magnitude against the range of T, which
// must be a signed type of at most 64 bits. A second sign, as in "+-5", fails the digit check.
template <typename T>
std::optional<T> ParseInteger(std::string_view text)
{
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-'))
    {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty())
    {
        return std::nullopt;
    }
    for (char c : text)
    {
        if (!IsDigit(c))
        {
            return std::nullopt;
        }
    }
    // Parse the magnitude unsigned so that the minimum value fits.
    std::uint64_t magnitude = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
    // Digits alone can still exceed 64 bits: "18446744073709551616" is refused here, before the
    // range of T is looked at.
    if (error != std::errc() || end != text.data() + text.size())
    {
        return std::nullopt;
    }
    using Limits = std::numeric_limits<T>;
    if (negative)
    {
        // The negative side reaches one further than the positive: for 32 bits 2147483648 passes
        // here and is refused without the minus.
        if (magnitude > static_cast<std::uint64_t>(Limits::max()) + 1)
        {
            return std::nullopt;
        }
        // Negating the magnitude directly would overflow for the minimum. For 64 bits,
        // 9223372036854775808 - 1 is the maximum, whose negative less 1 is the minimum. For "-0"
        // the unsigned subtraction wraps round, the cast gives -1, and -(-1) - 1 is 0 again.
        return static_cast<T>(-static_cast<std::int64_t>(magnitude - 1) - 1);
    }
    if (magnitude > static_cast<std::uint64_t>(Limits::max()))
    {
        return std::nullopt;
    }
    return static_cast<T>(magnitude);
}

// Changes ASCII letters only, so the result does not depend on the process locale.
std::string Lower(std::string_view text)
{
    std::string lower(text);
    for (char& c : lower)
    {
        if (c >= 'A' && c <= 'Z')
        {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return lower;
}

// [digits][.digits][(e|E)[sign]digits] with at least one mantissa digit.
bool IsDecimalNumber(std::string_view text)
{
    std::size_t i = 0;
    std::size_t mantissaDigits = 0;
    while (i < text.size() && IsDigit(text[i]))
    {
        ++i;
        ++mantissaDigits;
    }
    if (i < text.size() && text[i] == '.')
    {
        ++i;
        while (i < text.size() && IsDigit(text[i]))
        {
            ++i;
            ++mantissaDigits;
        }
    }
    // Refuses "." and "e5", while "5." and ".5" pass.
    if (mantissaDigits == 0)
    {
        return false;
    }
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E'))
    {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        {
            ++i;
        }
        std::size_t exponentDigits = 0;
        while (i < text.size() && IsDigit(text[i]))
        {
            ++i;
            ++exponentDigits;
        }
        if (exponentDigits == 0)
        {
            return false;
        }
    }
    return i == text.size();
}

}  // namespace

std::string TextfileValueFormat::EscapeString(std::string_view text)
{
    std::string escaped;
    escaped.reserve(text.size() + 2);
    for (char c : text)
    {
        switch (c)
        {
            // The backslash must be escaped too, or a value holding a backslash followed by n
            // would read back as a line feed.
            case '\\':
                escaped += "\\\\";
                break;
            case '\n':
                escaped += "\\n";
                break;
            case '\r':
                // Kept, so that a value with carriage returns reads back as it
                // was; readers of the escaped form know "\r".
                escaped += "\\r";
                break;
            case '"':
                escaped += "\\\"";
                break;
            default:
                escaped += c;
                break;
        }
    }
    return escaped;
}

std::string TextfileValueFormat::UnescapeString(std::string_view text)
{
    std::string plain;
    plain.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i)
    {
        const char c = text[i];
        // A backslash at the very end has nothing to escape and is kept as it is.
        if (c == '\\' && i + 1 < text.size())
        {
            const char next = text[i + 1];
            switch (next)
            {
                case '"':
                case '\\':
                    plain += next;
                    // Skips the second character of the pair, so that it cannot start another
                    // escape: two backslashes and an n give one backslash and an n, not a line
                    // feed.
                    ++i;
                    continue;
                case 'n':
                    plain += '\n';
                    ++i;
                    continue;
                case 'r':
                    plain += '\r';
                    ++i;
                    continue;
                default:
                    // Leaves only the switch: the backslash is added below, and the character
                    // after it gets its own turn in the loop.
                    break;
            }
        }
        plain += c;
    }
    return plain;
}

std::string TextfileValueFormat::QuoteString(std::string_view escaped)
{
    std::string quoted;
    quoted.reserve(escaped.size() + 2);
    quoted += '"';
    quoted += escaped;
    quoted += '"';
    return quoted;
}

std::string TextfileValueFormat::UnquoteString(std::string_view text)
{
    // Two quotes alone fall through to the same empty result as unquoted text. Quotes further
    // inside are not looked at.
    if (text.size() >= 3 && text.front() == '"' && text.back() == '"')
    {
        return std::string(text.substr(1, text.size() - 2));
    }
    return {};
}

std::string TextfileValueFormat::FormatString(const std::wstring& value)
{
    return QuoteString(EscapeString(qvstd::WideToUtf8(value)));
}

std::wstring TextfileValueFormat::ParseString(std::string_view text)
{
    // The quotes come off before the escapes are undone, so an escaped quote at either end never
    // counts as an enclosing one.
    return qvstd::Utf8ToWideChecked(UnescapeString(UnquoteString(text)), false);
}

std::string TextfileValueFormat::BytesToHex(const qvstd::ByteArray& bytes)
{
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    hex.resize(bytes.size() * 2);
    std::size_t i = 0;
    for (unsigned char byte : bytes)
    {
        // High half first, the order HexToBytes reads: 0x1f gives "1f".
        hex[i++] = kDigits[byte >> 4];
        hex[i++] = kDigits[byte & 0x0f];
    }
    return hex;
}

qvstd::ByteArray TextfileValueFormat::HexToBytes(std::string_view text)
{
    const std::size_t count = text.size() / 2;
    if (count == 0)
    {
        return {};
    }
    // The bytes start without a value; the loop below must set each one, which it does even for a
    // pair it cannot read.
    qvstd::ByteArray bytes(count, qvstd::ByteArray::Uninitialized);
    unsigned char previous = 0;
    for (std::size_t i = 0; i < count; ++i)
    {
        const int high = qvstd::HexDigitValue(text[2 * i]);
        if (high >= 0)
        {
            const int low = qvstd::HexDigitValue(text[2 * i + 1]);
            // A bad second digit leaves the first as the whole byte: "4g" gives 0x04, not 0x40. In
            // "0azz" the second pair leaves this untouched, giving 0x0a twice.
            previous = static_cast<unsigned char>(low >= 0 ? high * 16 + low : high);
        }
        bytes.Data()[i] = previous;
    }
    return bytes;
}

std::string TextfileValueFormat::FormatInt(std::int64_t value)
{
    return std::to_string(value);
}

std::optional<std::int32_t> TextfileValueFormat::ParseInt32(std::string_view text)
{
    return ParseInteger<std::int32_t>(text);
}

std::optional<std::int64_t> TextfileValueFormat::ParseInt64(std::string_view text)
{
    return ParseInteger<std::int64_t>(text);
}

std::optional<bool> TextfileValueFormat::ParseBoolElement(std::string_view text)
{
    const bool negative = !text.empty() && text.front() == '-';
    const auto value = ParseInteger<std::int64_t>(text);
    if (!value || (*value != 0 && *value != 1) || (negative && *value != 0))
    {
        return std::nullopt;
    }
    return *value == 1;
}

std::string TextfileValueFormat::FormatDouble(double value)
{
    char buffer[64];
    // 17 significant digits are enough for any finite double to read back exactly; 0.1 becomes
    // "0.10000000000000001". The longest such text has 24 characters, so the buffer cannot run
    // out.
    const auto result = std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::general, 17);
    return std::string(buffer, result.ptr);
}

std::optional<double> TextfileValueFormat::ParseDouble(std::string_view text)
{
    bool negative = false;
    std::string_view body = text;
    if (!body.empty() && (body.front() == '+' || body.front() == '-'))
    {
        negative = body.front() == '-';
        // The sign is taken off here because std::from_chars does not accept a leading "+".
        body.remove_prefix(1);
    }
    const std::string lower = Lower(body);
    if (lower.rfind("nan", 0) == 0)
    {
        const std::string_view rest = std::string_view(lower).substr(3);
        // What stands between the parentheses is ignored: "nan(1)" is read, "nano" and "nan(" are
        // not.
        if (rest.empty() || (rest.front() == '(' && rest.back() == ')'))
        {
            const double nan = std::numeric_limits<double>::quiet_NaN();
            return negative ? -nan : nan;
        }
        return std::nullopt;
    }
    if (lower == "inf" || lower == "infinity")
    {
        const double inf = std::numeric_limits<double>::infinity();
        return negative ? -inf : inf;
    }
    // Also keeps out a second sign: std::from_chars would accept the "-5" left over from "+-5".
    if (!IsDecimalNumber(body))
    {
        return std::nullopt;
    }
    double value = 0.0;
    const auto [end, error] = std::from_chars(body.data(), body.data() + body.size(), value);
    // A well-formed number can still be out of range, such as "1e999"; it is refused, not turned
    // into infinity.
    if (error != std::errc() || end != body.data() + body.size())
    {
        return std::nullopt;
    }
    return negative ? -value : value;
}

TextfileValueFormat::SplitResult TextfileValueFormat::SplitList(std::string_view text)
{
    SplitResult result;
    if (text.empty())
    {
        // Without this return the push after the loop would turn the empty text into a list of one
        // empty element, which is what a pair of quotes alone stands for.
        return result;
    }
    std::string current;
    bool quoted = false;
    for (std::size_t i = 0; i < text.size(); ++i)
    {
        const char c = text[i];
        if (c == '\\')
        {
            if (i + 1 == text.size())
            {
                result.error = "cannot end with escape";
                return result;
            }
            // Taking the next character here keeps an escaped quote from toggling the quoted state
            // and an escaped blank from ending the element.
            const char next = text[++i];
            switch (next)
            {
                case 'n':
                    current += '\n';
                    break;
                case 'r':
                    current += '\r';
                    break;
                case '\\':
                case '"':
                case ' ':
                    current += next;
                    break;
                default:
                    // Stricter than UnescapeString, which keeps an unknown escape as it stands.
                    result.error = "unknown escape sequence";
                    return result;
            }
        }
        else if (c == '"')
        {
            // Quotes may open and close anywhere in an element: a"b c"d is the single element "ab
            // cd".
            quoted = !quoted;
        }
        else if (c == ' ' && !quoted)
        {
            // Every unquoted blank ends an element, so two in a row leave an empty one between
            // them.
            result.elements.push_back(std::move(current));
            // A moved-from string has an unspecified content, so it is emptied before the next
            // element is gathered.
            current.clear();
        }
        else
        {
            current += c;
        }
    }
    // No blank follows the last element, so it is added here; a text ending in an unquoted blank
    // thus ends with an empty element.
    result.elements.push_back(std::move(current));
    return result;
}

}  // namespace qvsettings
