#pragma once

// "Class::Method" of the enclosing function, cut at compile time out of the
// compiler's pretty function name, for log lines that name their function.
// GCC and Clang spell the text differently ("{anonymous}" or "(anonymous
// namespace)", "<lambda()>" or "(lambda at ...)"); both reduce to the same
// name: the return type, the parameters, template arguments, namespaces (the
// lower-case qualifiers) and lambdas go, so a line in a lambda names the
// function that holds the lambda.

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

constexpr bool IsNamespaceSegment(std::string_view segment)
{
    return segment.empty() || (segment[0] >= 'a' && segment[0] <= 'z') || segment[0] == '{' ||
           segment[0] == '(';
}

// The position of the '(' that opens the parameters of the outermost
// function, or npos.
constexpr std::size_t FindParameterList(std::string_view pretty)
{
    int angleDepth = 0;
    for (std::size_t i = 0; i < pretty.size(); ++i)
    {
        const char c = pretty[i];
        if (c == '<')
        {
            // "operator<" and "operator<<" are names, not template brackets.
            if (pretty.substr(0, i).ends_with("operator") || pretty.substr(0, i).ends_with("operator<"))
            {
                continue;
            }
            ++angleDepth;
        }
        else if (c == '>' && angleDepth > 0 && !pretty.substr(0, i).ends_with("-"))
        {
            --angleDepth;
        }
        else if (c == '(' && angleDepth == 0)
        {
            if (pretty.substr(i).starts_with("(anonymous namespace)"))
            {
                i += std::string_view("(anonymous namespace)").size() - 1;
                continue;
            }
            if (pretty.substr(0, i).ends_with("operator") && pretty.substr(i).starts_with("()("))
            {
                return i + 2;
            }
            return i;
        }
    }
    return std::string_view::npos;
}

constexpr FunctionName TrimFunctionName(std::string_view pretty)
{
    FunctionName result;
    const std::size_t end = FindParameterList(pretty);
    std::string_view qualified = pretty.substr(0, end);

    // The return type ends at the last space outside template brackets.
    int angleDepth = 0;
    for (std::size_t i = qualified.size(); i > 0; --i)
    {
        const char c = qualified[i - 1];
        if (c == '>')
        {
            ++angleDepth;
        }
        else if (c == '<' && angleDepth > 0)
        {
            --angleDepth;
        }
        else if (c == ' ' && angleDepth == 0 && !qualified.substr(0, i - 1).ends_with("operator"))
        {
            qualified = qualified.substr(i);
            break;
        }
    }

    // Split on "::" outside template brackets, drop template arguments, and
    // drop the namespaces in front of the first class or function name.
    bool keep = false;
    std::size_t start = 0;
    angleDepth = 0;
    for (std::size_t i = 0; i <= qualified.size(); ++i)
    {
        const bool atEnd = i == qualified.size();
        if (!atEnd && qualified[i] == '<' && !qualified.substr(0, i).ends_with("operator"))
        {
            ++angleDepth;
            continue;
        }
        if (!atEnd && qualified[i] == '>' && angleDepth > 0)
        {
            --angleDepth;
            continue;
        }
        if (!atEnd && !(angleDepth == 0 && qualified.substr(i).starts_with("::")))
        {
            continue;
        }
        std::string_view segment = qualified.substr(start, i - start);
        const std::size_t bracket = segment.find('<');
        if (bracket != std::string_view::npos && bracket != 0 && !segment.starts_with("operator"))
        {
            segment = segment.substr(0, bracket);
        }
        keep = keep || !IsNamespaceSegment(segment) || atEnd;
        if (keep)
        {
            if (result.size != 0 && result.size + 2 < FunctionName::kCapacity)
            {
                result.text[result.size++] = ':';
                result.text[result.size++] = ':';
            }
            for (const char c : segment)
            {
                if (result.size + 1 < FunctionName::kCapacity)
                {
                    result.text[result.size++] = c;
                }
            }
        }
        start = i + 2;
        ++i;
    }
    return result;
}

}  // namespace qvapplog::detail
