/*
 * Reads one large JSON object in a single forward pass: the named array entry by entry, the rest
 * as one object. Scanner finds where each value ends and how many values it holds; StrictParser
 * turns slices of the text into Json::Value trees. Read drives both, handing array entries to the
 * callback at once and copying the other members' text into a string that is parsed at the end.
 * The callback may thus have run already when the text turns out malformed, so a caller must check
 * `read` before it keeps what it was given.
 */
#include "foundation/qvjson/JsonStoreReader.h"

#include <json/reader.h>

#include <memory>
#include <string>
#include <vector>

#include "foundation/qvapplog/Log.h"
#include "foundation/qvstd/StringConversion.h"

namespace qvjson
{

namespace
{

// As deep as JsonHelper::ReadFromString lets a document nest.
constexpr std::size_t kMaxDepth = 100;

bool IsSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool EndsScalar(char c)
{
    return IsSpace(c) || c == ',' || c == ':' || c == ']' || c == '}' || c == '[' || c == '{' || c == '"';
}

// Finds where values begin and end and counts them, building nothing. It
// only has to be right for valid JSON and never read past the text: every
// value it delimits is parsed strictly afterwards.
class Scanner
{
public:
    // Keeps a view, not a copy: the text must outlive the scanner and the slices it gives.
    explicit Scanner(std::string_view text) : m_text(text) {}

    void SkipSpace()
    {
        while (m_pos < m_text.size() && IsSpace(m_text[m_pos]))
        {
            ++m_pos;
        }
    }
    bool AtEnd() const { return m_pos >= m_text.size(); }
    // At the end: a character no value starts with.
    char Peek() const { return AtEnd() ? '\0' : m_text[m_pos]; }
    void Advance() { ++m_pos; }
    std::size_t Position() const { return m_pos; }
    std::string_view Slice(std::size_t from) const { return m_text.substr(from, m_pos - from); }

    // At '"': past the closing quote.
    bool SkipString()
    {
        ++m_pos;
        while (m_pos < m_text.size())
        {
            const char c = m_text[m_pos++];
            // An escape takes the next character with it, so `\"` does not end the string.
            if (c == '\\')
            {
                if (m_pos >= m_text.size())
                {
                    return false;
                }
                ++m_pos;
            }
            else if (c == '"')
            {
                return true;
            }
        }
        return false;
    }

    void SkipScalar()
    {
        while (m_pos < m_text.size() && !EndsScalar(m_text[m_pos]))
        {
            ++m_pos;
        }
    }

    // One value, adding the values in it to `values`.
    bool SkipValue(std::size_t& values)
    {
        SkipSpace();
        const char first = Peek();
        if (first == '"')
        {
            ++values;
            return SkipString();
        }
        if (first != '{' && first != '[')
        {
            const std::size_t start = m_pos;
            SkipScalar();
            ++values;
            // Nothing consumed means that no value stands here: after the comma of `[1,]` the scan
            // is at ']' and this fails.
            return m_pos > start;
        }
        // The closers still awaited, innermost last. `{"a":[1,2]}` counts five values: the object,
        // the name, the array and two numbers.
        std::vector<char> closers;
        while (m_pos < m_text.size())
        {
            const char c = m_text[m_pos];
            if (c == '"')
            {
                ++values;
                if (!SkipString())
                {
                    return false;
                }
            }
            else if (c == '{' || c == '[')
            {
                ++values;
                if (closers.size() >= kMaxDepth)
                {
                    return false;
                }
                closers.push_back(c == '{' ? '}' : ']');
                ++m_pos;
            }
            else if (c == '}' || c == ']')
            {
                if (closers.empty() || closers.back() != c)
                {
                    return false;
                }
                closers.pop_back();
                ++m_pos;
                if (closers.empty())
                {
                    return true;
                }
            }
            else if (IsSpace(c) || c == ',' || c == ':')
            {
                // Separators are passed over wherever they stand: `[1,,2]` counts three values
                // here (the array and two numbers) and is left to the strict parse to refuse.
                ++m_pos;
            }
            else
            {
                ++values;
                // No character that ends a scalar reaches this branch, so SkipScalar moves on by
                // at least one and the loop cannot stall.
                SkipScalar();
            }
        }
        return false;
    }

private:
    std::string_view m_text;
    std::size_t m_pos = 0;
};

class StrictParser
{
public:
    StrictParser()
    {
        Json::CharReaderBuilder builder;
        Json::CharReaderBuilder::strictMode(&builder.settings_);
        // strictMode sets a stackLimit of its own, so this has to come after it.
        builder["stackLimit"] = static_cast<int>(kMaxDepth);
        m_reader.reset(builder.newCharReader());
    }

    // A value of any kind: a bare scalar or string goes inside an array,
    // as a strict root must be one.
    bool Parse(std::string_view text, Json::Value& value)
    {
        std::string errors;
        if (!text.empty() && (text.front() == '{' || text.front() == '['))
        {
            return m_reader->parse(text.data(), text.data() + text.size(), &value, &errors);
        }
        std::string wrapped;
        wrapped.reserve(text.size() + 2);
        wrapped += '[';
        wrapped += text;
        wrapped += ']';
        Json::Value array;
        // Empty text becomes `[]`, which parses well but holds no value; the size test refuses it.
        if (!m_reader->parse(wrapped.data(), wrapped.data() + wrapped.size(), &array, &errors) || array.size() != 1)
        {
            return false;
        }
        value = std::move(array[0]);
        return true;
    }

private:
    std::unique_ptr<Json::CharReader> m_reader;
};

// A member name (with its quotes) against a plain one.
bool NameIs(StrictParser& parser, std::string_view quoted, std::string_view name)
{
    if (quoted.find('\\') == std::string_view::npos)
    {
        return quoted.substr(1, quoted.size() - 2) == name;
    }
    Json::Value decoded;
    return parser.Parse(quoted, decoded) && decoded.isString() && decoded.asString() == name;
}

}  // namespace

JsonStoreReader::Outcome JsonStoreReader::Read(std::string_view text, std::string_view arrayName, const Limits& limits,
                                               const std::function<void(const Json::Value&)>& entry,
                                               Json::Value& others)
{
    Outcome outcome;
    // Set first, so each early return leaves an empty object behind rather than the caller's old
    // value.
    others = Json::Value(Json::objectValue);
    StrictParser parser;
    Scanner scan(text);
    std::string othersText = "{";
    std::size_t othersValues = 0;
    std::size_t entriesTooLarge = 0;
    bool arraySeen = false;

    // Reads from '[' to past its ']'; false on malformed text or too many entries. What was handed
    // over before a failure stays handed over.
    const auto readEntries = [&]() {
        scan.Advance();  // '['
        scan.SkipSpace();
        if (scan.Peek() == ']')
        {
            scan.Advance();
            return true;
        }
        for (;;)
        {
            scan.SkipSpace();
            const std::size_t start = scan.Position();
            std::size_t values = 0;
            if (!scan.SkipValue(values))
            {
                return false;
            }
            // With maxEntries 3 the fourth entry is scanned but not parsed: three have been handed
            // over and `entries` is 4.
            if (++outcome.entries > limits.maxEntries)
            {
                QV_LOG_FN(qvapplog::LogLevel::Error,
                          L"\"%1%\" holds more than %2% entries, more than any store of its kind: not read",
                          qvstd::Utf8ToWide(std::string(arrayName)), limits.maxEntries);
                return false;
            }
            // An entry over the bound is never parsed; one log line at the end covers them all.
            if (values > limits.maxValues)
            {
                ++entriesTooLarge;
            }
            else
            {
                Json::Value value;
                if (!parser.Parse(scan.Slice(start), value))
                {
                    return false;
                }
                entry(value);
            }
            scan.SkipSpace();
            if (scan.Peek() == ',')
            {
                scan.Advance();
                continue;
            }
            if (scan.Peek() == ']')
            {
                scan.Advance();
                return true;
            }
            return false;
        }
    };

    scan.SkipSpace();
    if (scan.Peek() != '{')
    {
        return outcome;
    }
    scan.Advance();
    scan.SkipSpace();
    if (scan.Peek() == '}')
    {
        scan.Advance();
    }
    else
    {
        for (;;)
        {
            scan.SkipSpace();
            if (scan.Peek() != '"')
            {
                return outcome;
            }
            const std::size_t memberStart = scan.Position();
            if (!scan.SkipString())
            {
                return outcome;
            }
            const bool isArrayName = NameIs(parser, scan.Slice(memberStart), arrayName);
            scan.SkipSpace();
            if (scan.Peek() != ':')
            {
                return outcome;
            }
            scan.Advance();
            scan.SkipSpace();
            // Tested here because an array of entries never reaches `othersText`, where the strict
            // parse would notice the repeated name.
            if (isArrayName && arraySeen)
            {
                // Strictly read, a name given twice is no JSON object.
                return outcome;
            }
            // Set even when the member is no array: it then goes to `others`, and a second member
            // of that name still ends the read.
            arraySeen = arraySeen || isArrayName;
            if (isArrayName && scan.Peek() == '[')
            {
                outcome.arrayFound = true;
                if (!readEntries())
                {
                    return outcome;
                }
            }
            else
            {
                // Starts at 1 for the member's name: `"a":[1,2]` comes to 4.
                std::size_t values = 1;
                if (!scan.SkipValue(values))
                {
                    return outcome;
                }
                // The other members share one bound: with maxValues 10 and 8 used, a member of 4
                // is left out, yet a later one of 2 still goes in.
                if (othersValues + values > limits.maxValues)
                {
                    ++outcome.tooLarge;
                    QV_LOG_FN(qvapplog::LogLevel::Error, L"member %1% of %2% values left out",
                              qvstd::Utf8ToWide(std::string(text.substr(memberStart, 64))), values);
                }
                else
                {
                    othersValues += values;
                    // More than the opening '{' means that a member precedes. Going by the text
                    // avoids a stray comma when the first member was left out or was the array.
                    if (othersText.size() > 1)
                    {
                        othersText += ',';
                    }
                    othersText += scan.Slice(memberStart);
                }
            }
            scan.SkipSpace();
            if (scan.Peek() == ',')
            {
                scan.Advance();
                continue;
            }
            if (scan.Peek() == '}')
            {
                scan.Advance();
                break;
            }
            return outcome;
        }
    }
    scan.SkipSpace();
    if (!scan.AtEnd())
    {
        return outcome;
    }
    othersText += '}';
    if (!parser.Parse(othersText, others))
    {
        // A failed parse may have filled part of `others`.
        others = Json::Value(Json::objectValue);
        return outcome;
    }
    if (entriesTooLarge > 0)
    {
        QV_LOG_FN(qvapplog::LogLevel::Error, L"%1% of %2% entries of \"%3%\" held more than %4% values: left out",
                  entriesTooLarge, outcome.entries, qvstd::Utf8ToWide(std::string(arrayName)), limits.maxValues);
    }
    outcome.tooLarge += entriesTooLarge;
    // The only place that sets it: every return above reports the text as unread.
    outcome.read = true;
    return outcome;
}

}  // namespace qvjson
