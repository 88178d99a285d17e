#pragma once

// Text conversions and small text helpers. Every function is reentrant and
// none of them throws for bad input: conversions skip invalid sequences (the
// ...Checked forms also report them), parsers return their default.
// GenerateRandomUuid is the exception: it throws boost::uuids::entropy_error
// when /dev/urandom cannot be read.

#include <boost/system/error_code.hpp>
#include <boost/uuid/uuid.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qvstd
{

// Error category of the checked conversions. Its only failure value is 1: an
// invalid sequence was found.
class StringConversionErrorCategory : public boost::system::error_category
{
public:
    enum Value : int
    {
        Success = 0,
        ConversionError = 1
    };

    const char* name() const noexcept override;
    std::string message(int value) const override;

    static const StringConversionErrorCategory& Instance();
};

const boost::system::error_category& GetStringConversionErrorCategory();

// ---- UTF-8 / wide (UTF-32) / UTF-16 ---------------------------------------
// Plain forms skip invalid sequences silently.
std::wstring Utf8ToWide(std::string_view text);
std::string WideToUtf8(std::wstring_view text);
std::wstring Utf16ToWide(std::u16string_view text);
std::u16string WideToUtf16(std::wstring_view text);
std::u16string Utf8ToUtf16(std::string_view text);
std::string Utf16ToUtf8(std::u16string_view text);

// The text with every byte that does not belong to a valid UTF-8 sequence
// replaced by U+FFFD (overlong forms, surrogates and code points above
// U+10FFFF are invalid); valid text is returned unchanged. For text from
// outside (tool output, files) that is to be kept as UTF-8: nothing after
// an invalid byte is lost, and the result is the same every time.
std::string ToValidUtf8(std::string_view text);

// Checked forms: on an invalid sequence `ec` becomes
// (StringConversionErrorCategory, 1) and the result is empty, or, when
// keepOnError is true, the text with the invalid parts skipped. The result is
// cut at its first NUL character.
std::wstring Utf8ToWideChecked(std::string_view text, boost::system::error_code& ec, bool keepOnError = false);
std::wstring Utf8ToWideChecked(std::string_view text, bool keepOnError = false);
std::string WideToUtf8Checked(std::wstring_view text, boost::system::error_code& ec, bool keepOnError = false);
std::string WideToUtf8Checked(std::wstring_view text, bool keepOnError = false);

// ---- hex, Base64, integers ------------------------------------------------
// L"0x" and two lower-case digits per byte (last byte first when reversed);
// an empty input gives an empty text.
std::wstring ToHexString(const void* bytes, std::size_t length, bool reversed = false);
// 0 to 15 for a hex digit of either case, -1 for any other character.
constexpr int HexDigitValue(char c) noexcept
{
    if (c >= '0' && c <= '9')
    {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f')
    {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F')
    {
        return c - 'A' + 10;
    }
    return -1;
}

// Accepts the standard and the URL-safe alphabet, skips white space, stops
// silently at '=' or at any other character.
std::vector<unsigned char> Base64Decode(std::string_view text);

// A decimal 32-bit integer with an optional sign and nothing else, or
// `defaultValue`. A sign with no digits gives 0.
std::int32_t ParseIntOr(std::string_view text, std::int32_t defaultValue);
std::int32_t ParseIntOr(std::wstring_view text, std::int32_t defaultValue);
std::int32_t ParseIntOr(const char* text, std::int32_t defaultValue);
std::int32_t ParseIntOr(const wchar_t* text, std::int32_t defaultValue);

std::wstring FormatLong(std::int64_t value);

// ---- UUIDs ----------------------------------------------------------------
enum UuidStyle : int
{
    UuidStyleBraces = 0,      // {00112233-4455-6677-8899-aabbccddeeff}
    UuidStyleDigitsOnly = 1,  // 00112233445566778899aabbccddeeff
    UuidStyleDashes = 2,      // 00112233-4455-6677-8899-aabbccddeeff (any other value too)
};

// `bytes` points at 16 bytes.
std::wstring UuidToWString(const unsigned char* bytes, int style);
std::wstring UuidToWString(const boost::uuids::uuid& uuid, int style);
std::string UuidToString(const unsigned char* bytes, int style);
std::string UuidToString(const boost::uuids::uuid& uuid, int style);

// A version-4 UUID from /dev/urandom.
boost::uuids::uuid GenerateRandomUuid();

}  // namespace qvstd
