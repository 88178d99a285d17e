#pragma once

// "Class::Method" of the enclosing function, cut at compile time out of the
// compiler's pretty function name, for log lines that name their function.
// GCC and Clang spell the text differently ("{anonymous}" or "(anonymous
// namespace)", "<lambda(int)>" or "(anonymous class)::operator()", "T&" or
// "T &"); both reduce to the same name: the return type, the parameters,
// template arguments, the namespaces in front (the lower-case qualifiers) and
// lambdas go, so a line in a lambda names the function that holds the lambda.

#include <cstddef>
#include <string_view>

namespace qvapplog::detail
{

struct FunctionName
{
    static constexpr std::size_t kCapacity = 120;
    char text[kCapacity] = {};
    std::size_t size = 0;

    constexpr std::string_view View() const { return {text, size}; }
};

constexpr bool IsIdentifierChar(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Where the keyword "operator" starts at `at`, the position behind the
// operator's symbol ("()", "<<", "->", "[]" ...), so its brackets are not
// taken for template or parameter brackets; otherwise `at`. A conversion
// operator ("operator bool") ends at the space, the type is read as a name.
constexpr std::size_t SkipOperatorSymbol(std::string_view pretty, std::size_t at)
{
    constexpr std::string_view keyword = "operator";
    if (!pretty.substr(at).starts_with(keyword) || (at > 0 && IsIdentifierChar(pretty[at - 1])))
    {
        return at;
    }
    std::size_t i = at + keyword.size();
    if (i < pretty.size() && IsIdentifierChar(pretty[i]))
    {
        return at;  // a name that merely starts with "operator"
    }
    if (pretty.substr(i).starts_with("()") || pretty.substr(i).starts_with("[]"))
    {
        return i + 2;
    }
    while (i < pretty.size() && std::string_view("<>=!+-*/%^&|~,").find(pretty[i]) != std::string_view::npos)
    {
        ++i;
    }
    return i;
}

// Clang's names for places without one: "(anonymous namespace)",
// "(anonymous class)", "(lambda at file:line:column)".
constexpr bool IsPlaceholderAt(std::string_view pretty, std::size_t at)
{
    return pretty.substr(at).starts_with("(anonymous ") || pretty.substr(at).starts_with("(lambda at ");
}

// The end of the outermost function's qualified name: the '(' that opens its
// parameters, or the end of the text.
constexpr std::size_t FindParameterList(std::string_view pretty)
{
    int angleDepth = 0;
    int parenDepth = 0;
    for (std::size_t i = 0; i < pretty.size(); ++i)
    {
        const std::size_t behindOperator = SkipOperatorSymbol(pretty, i);
        if (behindOperator != i)
        {
            i = behindOperator - 1;
            continue;
        }
        const char c = pretty[i];
        if (c == '<')
        {
            ++angleDepth;
        }
        else if (c == '>' && angleDepth > 0)
        {
            --angleDepth;
        }
        else if (c == '(' && (angleDepth > 0 || parenDepth > 0 || IsPlaceholderAt(pretty, i)))
        {
            ++parenDepth;  // inside a template argument such as function<void(int)>, or a placeholder
        }
        else if (c == ')' && parenDepth > 0)
        {
            --parenDepth;
        }
        else if (c == '(')
        {
            return i;
        }
    }
    return pretty.size();
}

// The start of the qualified name within `qualified`: behind the last space,
// '&' or '*' of the return type at the outermost level, and in front of the
// operator keyword, whose symbol may hold these characters itself.
constexpr std::size_t FindNameStart(std::string_view qualified)
{
    std::size_t start = 0;
    int angleDepth = 0;
    int parenDepth = 0;
    for (std::size_t i = 0; i < qualified.size(); ++i)
    {
        if (SkipOperatorSymbol(qualified, i) != i)
        {
            break;
        }
        const char c = qualified[i];
        if (c == '<')
        {
            ++angleDepth;
        }
        else if (c == '>' && angleDepth > 0)
        {
            --angleDepth;
        }
        else if (c == '(')
        {
            ++parenDepth;
        }
        else if (c == ')' && parenDepth > 0)
        {
            --parenDepth;
        }
        else if ((c == ' ' || c == '&' || c == '*') && angleDepth == 0 && parenDepth == 0)
        {
            start = i + 1;
        }
    }
    return start;
}

constexpr bool IsNamespaceSegment(std::string_view segment)
{
    return segment.empty() || (segment[0] >= 'a' && segment[0] <= 'z' && !segment.starts_with("operator")) ||
           segment[0] == '{' || segment[0] == '(';
}

constexpr void Append(FunctionName& name, std::string_view text)
{
    for (const char c : text)
    {
        if (name.size + 1 < FunctionName::kCapacity)
        {
            name.text[name.size++] = c;
        }
    }
}

constexpr FunctionName TrimFunctionName(std::string_view pretty)
{
    std::string_view qualified = pretty.substr(0, FindParameterList(pretty));
    qualified = qualified.substr(FindNameStart(qualified));

    // Split on "::" outside brackets; each segment loses its template
    // arguments; namespaces in front of the first class or function go.
    FunctionName result;
    bool keep = false;
    std::size_t segmentStart = 0;
    int angleDepth = 0;
    int parenDepth = 0;
    for (std::size_t i = 0; i <= qualified.size(); ++i)
    {
        const bool atEnd = i == qualified.size();
        if (!atEnd)
        {
            const std::size_t behindOperator = SkipOperatorSymbol(qualified, i);
            if (behindOperator != i)
            {
                i = behindOperator - 1;
                continue;
            }
            const char c = qualified[i];
            angleDepth += c == '<' ? 1 : (c == '>' && angleDepth > 0 ? -1 : 0);
            parenDepth += c == '(' ? 1 : (c == ')' && parenDepth > 0 ? -1 : 0);
            if (angleDepth != 0 || parenDepth != 0 || !qualified.substr(i).starts_with("::"))
            {
                continue;
            }
        }
        std::string_view segment = qualified.substr(segmentStart, i - segmentStart);
        if (!segment.starts_with("operator"))
        {
            segment = segment.substr(0, segment.find('<'));
        }
        keep = keep || !IsNamespaceSegment(segment) || atEnd;
        if (keep)
        {
            if (result.size != 0)
            {
                Append(result, "::");
            }
            Append(result, segment);
        }
        segmentStart = i + 2;
        ++i;
    }
    return result;
}

}  // namespace qvapplog::detail
