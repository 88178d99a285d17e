/*
 * Converts a list of writer-and-save-count stamps to and from one quoted, space-separated string,
 * and draws the random writer ids that go into it. Format writes what Parse reads, so the two must
 * change together. Zero is never a valid writer: NewWriter does not return it and parsing rejects
 * it.
 */
#include "settings/qvsettings/TextfileSaveMark.h"

#include <sys/random.h>

#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <cstdio>

namespace qvsettings
{
namespace
{

constexpr std::size_t kWriterDigits = 16;
// Far more saves than a run makes, and no overflow while reading.
constexpr std::size_t kMostSaveDigits = 18;

bool IsHex(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

// Needs a character that IsHex has accepted; digits sort below letters, so 'b' gives 11.
std::uint64_t HexValue(char c)
{
    return c <= '9' ? static_cast<std::uint64_t>(c - '0') : static_cast<std::uint64_t>(c - 'a' + 10);
}

// "<16 hex>:<decimal>"; false for anything else.
bool ParseStamp(std::string_view token, TextfileSaveMark::Stamp& stamp)
{
    if (token.size() < kWriterDigits + 2 || token.size() > kWriterDigits + 1 + kMostSaveDigits ||
        token[kWriterDigits] != ':')
    {
        return false;
    }
    // From here on a failure leaves the stamp partly filled, so callers must ignore it when the
    // result is false.
    stamp = {};
    for (std::size_t i = 0; i < kWriterDigits; ++i)
    {
        if (!IsHex(token[i]))
        {
            return false;
        }
        stamp.writer = stamp.writer << 4 | HexValue(token[i]);
    }
    for (std::size_t i = kWriterDigits + 1; i < token.size(); ++i)
    {
        if (token[i] < '0' || token[i] > '9')
        {
            return false;
        }
        stamp.save = stamp.save * 10 + static_cast<std::uint64_t>(token[i] - '0');
    }
    return stamp.writer != 0;
}

}  // namespace

std::vector<TextfileSaveMark::Stamp> TextfileSaveMark::Parse(std::string_view text)
{
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"')
    {
        text = text.substr(1, text.size() - 2);
    }
    std::vector<Stamp> stamps;
    std::size_t at = 0;
    while (at < text.size() && stamps.size() < kStampsKept)
    {
        // Without a further space, find returns npos and min cuts it to the text's end. Doubled
        // spaces give an empty token, which ParseStamp rejects; bad tokens are skipped without
        // ending the loop.
        const std::size_t end = std::min(text.find(' ', at), text.size());
        Stamp stamp;
        if (ParseStamp(text.substr(at, end - at), stamp))
        {
            stamps.push_back(stamp);
        }
        at = end + 1;
    }
    return stamps;
}

std::string TextfileSaveMark::Format(const std::vector<Stamp>& stamps)
{
    std::string text = "\"";
    for (const Stamp& stamp : stamps)
    {
        char token[64];
        // Writer 0x2a with save 7 becomes 000000000000002a:7. The zero padding matters because
        // ParseStamp expects the colon at index 16.
        std::snprintf(token, sizeof(token), "%s%016llx:%llu", text.size() > 1 ? " " : "",
                      static_cast<unsigned long long>(stamp.writer), static_cast<unsigned long long>(stamp.save));
        text += token;
    }
    return text + "\"";
}

std::uint64_t TextfileSaveMark::NewWriter()
{
    std::uint64_t writer = 0;
    while (writer == 0)
    {
        if (::getrandom(&writer, sizeof(writer), 0) != static_cast<ssize_t>(sizeof(writer)))
        {
            // No entropy to be had: unique enough with the process and time.
            writer = static_cast<std::uint64_t>(::getpid()) << 40 ^
                     static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
        }
    }
    return writer;
}

}  // namespace qvsettings
