/*
 * Converts text between UTF-8, UTF-16 and wide strings, and holds small helpers for hex, Base64,
 * integers and UUIDs. The conversions share one decode and encode loop that drops invalid input;
 * the checked forms wrap it, turn a found error into an error code and cut the result at the first
 * NUL. ToValidUtf8 has its own sequence check, because it marks invalid bytes instead of dropping
 * them. UUID text is built wide first and narrowed through a checked conversion. The one object
 * the functions share is the constant error category instance.
 */
#include "foundation/qvstd/StringConversion.h"

#include <fcntl.h>
#include <unistd.h>

#include <boost/locale/utf.hpp>
#include <boost/throw_exception.hpp>
#include <boost/uuid/entropy_error.hpp>
#include <cerrno>
#include <cstdio>
#include <cwctype>
#include <iterator>

namespace qvstd
{

namespace
{

namespace utf = boost::locale::utf;

// Decodes with Boost.Locale's UTF traits (its rules decide what is invalid:
// malformed or overlong UTF-8, surrogates and values above 10FFFF in wide
// text, unpaired surrogates in UTF-16) and drops what is invalid.
// After a broken sequence decoding resumes at the next code unit, not where
// the decoder gave up: a truncated sequence must not swallow the valid
// character that follows it ("\xC3a" keeps the 'a').
template <typename To, typename From>
std::basic_string<To> ConvertSkipping(std::basic_string_view<From> text, bool* sawInvalid = nullptr)
{
    std::basic_string<To> out;
    // A first guess, not a bound: one wide character can become four UTF-8 bytes, and the string
    // then grows by itself.
    out.reserve(text.size());
    const From* p = text.data();
    const From* const end = p + text.size();
    auto inserter = std::back_inserter(out);
    while (p != end)
    {
        // decode takes p by reference and moves it even when it fails, so the start is kept as the
        // point to resume from.
        const From* const start = p;
        const utf::code_point c = utf::utf_traits<From>::decode(p, end);
        if (c == utf::illegal || c == utf::incomplete)
        {
            if (sawInvalid != nullptr)
            {
                *sawInvalid = true;
            }
            p = start + 1;
            continue;
        }
        inserter = utf::utf_traits<To>::encode(c, inserter);
    }
    return out;
}

// Runs ConvertSkipping over the whole text before looking for a NUL, so an invalid sequence behind
// the first NUL still sets the error. With keepOnError the skipped text goes through the same NUL
// cut as valid text.
template <typename To, typename From>
std::basic_string<To> ConvertChecked(std::basic_string_view<From> text, boost::system::error_code& ec, bool keepOnError)
{
    ec.clear();
    bool sawInvalid = false;
    std::basic_string<To> converted = ConvertSkipping<To>(text, &sawInvalid);
    if (sawInvalid)
    {
        ec.assign(StringConversionErrorCategory::ConversionError, StringConversionErrorCategory::Instance());
        if (!keepOnError)
        {
            return {};
        }
    }
    const auto nul = converted.find(To(0));
    if (nul != std::basic_string<To>::npos)
    {
        converted.resize(nul);
    }
    return converted;
}

// Goes through unsigned char because a plain char may be signed: byte 0xE9 would otherwise turn
// into a huge wint_t, which is outside what iswspace accepts.
wint_t ToWint(char c)
{
    return static_cast<wint_t>(static_cast<unsigned char>(c));
}
wint_t ToWint(wchar_t c)
{
    return static_cast<wint_t>(c);
}

template <typename Char>
std::int32_t ParseIntImpl(std::basic_string_view<Char> text, std::int32_t defaultValue)
{
    // The empty test must come first, since front() needs a character. Trailing white space needs
    // no test here: in "5 " the blank fails the digit check below.
    if (text.empty() || std::iswspace(ToWint(text.front())))
    {
        return defaultValue;
    }
    std::size_t pos = 0;
    bool negative = false;
    if (text[0] == Char('-') || text[0] == Char('+'))
    {
        negative = text[0] == Char('-');
        pos = 1;
    }
    // Accumulate as a magnitude in 64 bits and compare against the limit of
    // the sign before every digit, so nothing can overflow.
    const std::int64_t limit = negative ? 2147483648LL : 2147483647LL;
    std::int64_t value = 0;
    for (; pos < text.size(); ++pos)
    {
        const Char c = text[pos];
        if (c < Char('0') || c > Char('9'))
        {
            return defaultValue;
        }
        value = value * 10 + (c - Char('0'));
        // The two limits differ by one: "-2147483648" is accepted, while "2147483648" gives the
        // default.
        if (value > limit)
        {
            return defaultValue;
        }
    }
    // The sign is applied while the value still has 64 bits, as 2147483648 has no positive 32-bit
    // form.
    return static_cast<std::int32_t>(negative ? -value : value);
}

// Maps a character of either alphabet to its six-bit value, 0 to 63, and gives -1 for the rest,
// which includes the padding character '='.
int Base64Value(unsigned int c)
{
    if (c >= 'A' && c <= 'Z')
        return static_cast<int>(c - 'A');
    if (c >= 'a' && c <= 'z')
        return static_cast<int>(c - 'a') + 26;
    if (c >= '0' && c <= '9')
        return static_cast<int>(c - '0') + 52;
    if (c == '+' || c == '-')
        return 62;
    if (c == '/' || c == '_')
        return 63;
    return -1;
}

}  // namespace

// ---- error category --------------------------------------------------------

const char* StringConversionErrorCategory::name() const noexcept
{
    return "string conversion error";
}

std::string StringConversionErrorCategory::message(int value) const
{
    switch (value)
    {
        case Success:
            return "success";
        case ConversionError:
            return "boost::locale::conv::conversion_error";
        default:
            return "unknown error value in StringConversionErrorCategory::message";
    }
}

const StringConversionErrorCategory& StringConversionErrorCategory::Instance()
{
    // There must be one instance: Boost compares categories like this one by address. It is built
    // on first use, and the language makes that initialisation thread-safe.
    static const StringConversionErrorCategory instance;
    return instance;
}

const boost::system::error_category& GetStringConversionErrorCategory()
{
    return StringConversionErrorCategory::Instance();
}

// ---- conversions -----------------------------------------------------------

std::wstring Utf8ToWide(std::string_view text)
{
    // The plain forms do not cut at a NUL, so embedded NUL characters survive here but not in the
    // checked forms.
    return ConvertSkipping<wchar_t>(text);
}
std::string WideToUtf8(std::wstring_view text)
{
    return ConvertSkipping<char>(text);
}
std::wstring Utf16ToWide(std::u16string_view text)
{
    return ConvertSkipping<wchar_t>(text);
}
std::u16string WideToUtf16(std::wstring_view text)
{
    return ConvertSkipping<char16_t>(text);
}
std::u16string Utf8ToUtf16(std::string_view text)
{
    return ConvertSkipping<char16_t>(text);
}
std::string Utf16ToUtf8(std::u16string_view text)
{
    return ConvertSkipping<char>(text);
}

namespace
{

// The length of the valid UTF-8 sequence at the start of `text`, 0 when
// there is none.
std::size_t ValidSequenceLength(std::string_view text)
{
    // Needs a non-empty text; the loop in ToValidUtf8 guarantees that.
    const auto lead = static_cast<unsigned char>(text[0]);
    if (lead < 0x80)
    {
        return 1;
    }
    std::size_t length = 0;
    std::uint32_t value = 0;
    // The high bits of the lead byte give the length and its low bits start the value. Lead 0xC3
    // matches the two-byte pattern and leaves 3.
    if ((lead & 0xE0) == 0xC0)
    {
        length = 2;
        value = lead & 0x1F;
    }
    else if ((lead & 0xF0) == 0xE0)
    {
        length = 3;
        value = lead & 0x0F;
    }
    else if ((lead & 0xF8) == 0xF0)
    {
        length = 4;
        value = lead & 0x07;
    }
    else
    {
        return 0;
    }
    // A sequence cut off by the end of the text is invalid and must be caught before the loop
    // reads past the view.
    if (text.size() < length)
    {
        return 0;
    }
    for (std::size_t i = 1; i < length; ++i)
    {
        const auto next = static_cast<unsigned char>(text[i]);
        if ((next & 0xC0) != 0x80)
        {
            return 0;
        }
        // Each continuation byte adds six bits: for C3 A9, 3 shifted by six plus 0x29 gives 0xE9.
        value = (value << 6) | (next & 0x3F);
    }
    // The smallest value that needs this length. A lower one is an overlong form: C0 80 decodes to
    // 0, below 0x80, and is refused.
    const std::uint32_t minimum = length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
    {
        return 0;
    }
    return length;
}

}  // namespace

// Replaces one byte at a time and then tests again from the next, so E2 82 41 becomes two U+FFFD
// followed by 'A'. A replacement takes three bytes, so the result can be longer than the input.
std::string ToValidUtf8(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    while (!text.empty())
    {
        const std::size_t length = ValidSequenceLength(text);
        if (length == 0)
        {
            out += "\xEF\xBF\xBD";
            text.remove_prefix(1);
        }
        else
        {
            out.append(text.data(), length);
            text.remove_prefix(length);
        }
    }
    return out;
}

std::wstring Utf8ToWideChecked(std::string_view text, boost::system::error_code& ec, bool keepOnError)
{
    return ConvertChecked<wchar_t>(text, ec, keepOnError);
}

std::wstring Utf8ToWideChecked(std::string_view text, bool keepOnError)
{
    // The code is dropped here, so a caller cannot tell an empty input from an invalid one by the
    // empty result.
    boost::system::error_code ec;
    return ConvertChecked<wchar_t>(text, ec, keepOnError);
}

std::string WideToUtf8Checked(std::wstring_view text, boost::system::error_code& ec, bool keepOnError)
{
    return ConvertChecked<char>(text, ec, keepOnError);
}

std::string WideToUtf8Checked(std::wstring_view text, bool keepOnError)
{
    boost::system::error_code ec;
    return ConvertChecked<char>(text, ec, keepOnError);
}

// ---- hex, Base64, integers -------------------------------------------------

std::wstring ToHexString(const void* bytes, std::size_t length, bool reversed)
{
    if (length == 0 || bytes == nullptr)
    {
        return {};
    }
    static constexpr wchar_t kDigits[] = L"0123456789abcdef";
    const auto* p = static_cast<const unsigned char*>(bytes);
    std::wstring out;
    out.reserve(2 + 2 * length);
    out += L"0x";
    for (std::size_t i = 0; i < length; ++i)
    {
        // Reversing changes the order of the bytes, not of the two digits within one: 01 A2 gives
        // 0xa201.
        const unsigned char b = reversed ? p[length - 1 - i] : p[i];
        out += kDigits[b >> 4];
        out += kDigits[b & 15];
    }
    return out;
}

// Collects four six-bit values and packs them into three bytes. "TWFu" gives 19, 22, 5, 46 and so
// the bytes 77, 97, 110, which is "Man". Padding is not required, since the end of the text is
// handled like '='.
std::vector<unsigned char> Base64Decode(std::string_view text)
{
    std::vector<unsigned char> out;
    // An upper bound, as skipped white space and padding only make the result shorter.
    out.reserve((text.size() + 3) / 4 * 3);
    unsigned int group[4] = {0, 0, 0, 0};
    int count = 0;
    for (const char ch : text)
    {
        const auto c = static_cast<unsigned char>(ch);
        if (std::iswspace(static_cast<wint_t>(c)))
        {
            continue;
        }
        const int v = Base64Value(c);
        if (v < 0)
        {
            break;  // '=' or a foreign character ends the input
        }
        group[count++] = static_cast<unsigned int>(v);
        if (count == 4)
        {
            out.push_back(static_cast<unsigned char>((group[0] << 2) | (group[1] >> 4)));
            out.push_back(static_cast<unsigned char>(((group[1] & 15) << 4) | (group[2] >> 2)));
            out.push_back(static_cast<unsigned char>(((group[2] & 3) << 6) | group[3]));
            count = 0;
        }
    }
    // A partial group of n values yields n - 1 bytes: "TWE=" leaves three values and gives "Ma". A
    // single left-over value holds only six bits, too few for a byte, and is dropped.
    if (count > 1)
    {
        for (int i = count; i < 4; ++i)
        {
            group[i] = 0;
        }
        const unsigned char bytes[3] = {
            static_cast<unsigned char>((group[0] << 2) | (group[1] >> 4)),
            static_cast<unsigned char>(((group[1] & 15) << 4) | (group[2] >> 2)),
            static_cast<unsigned char>(((group[2] & 3) << 6) | group[3]),
        };
        out.insert(out.end(), bytes, bytes + (count - 1));
    }
    return out;
}

std::int32_t ParseIntOr(std::string_view text, std::int32_t defaultValue)
{
    return ParseIntImpl(text, defaultValue);
}

std::int32_t ParseIntOr(std::wstring_view text, std::int32_t defaultValue)
{
    return ParseIntImpl(text, defaultValue);
}

std::int32_t ParseIntOr(const char* text, std::int32_t defaultValue)
{
    // The null test must stay ahead of the view, whose constructor would read through the pointer
    // to find the length.
    return text == nullptr ? defaultValue : ParseIntImpl(std::string_view(text), defaultValue);
}

std::int32_t ParseIntOr(const wchar_t* text, std::int32_t defaultValue)
{
    return text == nullptr ? defaultValue : ParseIntImpl(std::wstring_view(text), defaultValue);
}

std::wstring FormatLong(std::int64_t value)
{
    // Room to spare: the longest 64-bit value takes a sign, 19 digits and the terminator. swprintf
    // returns a negative number on failure, which gives an empty text.
    wchar_t buffer[32];
    const int n = std::swprintf(buffer, sizeof(buffer) / sizeof(buffer[0]), L"%ld", static_cast<long>(value));
    return std::wstring(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
}

// ---- UUIDs -----------------------------------------------------------------

std::wstring UuidToWString(const unsigned char* bytes, int style)
{
    static constexpr wchar_t kDigits[] = L"0123456789abcdef";
    std::wstring out;
    // 32 digits, four dashes and two braces, the longest style.
    out.reserve(38);
    if (style == UuidStyleBraces)
    {
        out += L'{';
    }
    for (int i = 0; i < 16; ++i)
    {
        // Dashes before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 grouping. Testing against the
        // digits-only style lets unknown style values fall through to dashes.
        if (style != UuidStyleDigitsOnly && (i == 4 || i == 6 || i == 8 || i == 10))
        {
            out += L'-';
        }
        out += kDigits[bytes[i] >> 4];
        out += kDigits[bytes[i] & 15];
    }
    if (style == UuidStyleBraces)
    {
        out += L'}';
    }
    return out;
}

std::wstring UuidToWString(const boost::uuids::uuid& uuid, int style)
{
    return UuidToWString(uuid.data, style);
}

std::string UuidToString(const unsigned char* bytes, int style)
{
    // The text holds only hex digits, dashes and braces, so this conversion meets neither an
    // invalid sequence nor a NUL.
    return WideToUtf8Checked(UuidToWString(bytes, style), false);
}

std::string UuidToString(const boost::uuids::uuid& uuid, int style)
{
    return UuidToString(uuid.data, style);
}

boost::uuids::uuid GenerateRandomUuid()
{
    boost::uuids::uuid uuid{};
    // O_CLOEXEC keeps the descriptor from leaking into a program started by another thread
    // meanwhile.
    const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
    {
        BOOST_THROW_EXCEPTION(boost::uuids::entropy_error(static_cast<std::intmax_t>(errno), "open /dev/urandom"));
    }
    std::size_t got = 0;
    // read may deliver fewer bytes than asked for, so it repeats until all 16 are there.
    while (got < sizeof(uuid.data))
    {
        const ssize_t n = ::read(fd, uuid.data + got, sizeof(uuid.data) - got);
        if (n < 0 && errno == EINTR)
        {
            continue;
        }
        if (n <= 0)
        {
            // Saved before close, which may overwrite errno. An end of file sets no errno, so EIO
            // stands in for it.
            const int err = n < 0 ? errno : EIO;
            ::close(fd);
            BOOST_THROW_EXCEPTION(boost::uuids::entropy_error(static_cast<std::intmax_t>(err), "read"));
        }
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    // Done after the whole buffer is filled, or the read would overwrite the fixed bits. The masks
    // keep the other bits random: 0xFF becomes 0xBF here and 0x4F in byte 6.
    uuid.data[8] = static_cast<unsigned char>((uuid.data[8] & 0x3F) | 0x80);  // variant 10
    uuid.data[6] = static_cast<unsigned char>((uuid.data[6] & 0x0F) | 0x40);  // version 4
    return uuid;
}

}  // namespace qvstd
