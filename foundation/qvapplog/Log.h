#pragma once

// The one header every log call site includes.
//
//   QV_LOG(qvapplog::LogLevel::Error, L"Foo::Bar(): open failed for %1%", path);
//
// QV_LOG writes its text as given: for the lines whose exact text others
// rely on. The program's own lines name their function through QV_LOG_FN,
// which puts "Class::Method(): " in front of the text from the compiler's
// name of the enclosing function (a lambda counts as the function that holds
// it), so the name cannot drift from the code:
//
//   QV_LOG_FN(qvapplog::LogLevel::Error, L"open failed for %1%", path);
//
// Some lines others rely on write the name without the parentheses
// ("Class::Method: text"); QV_LOG_FN_BARE writes that form. An exception
// caught on the way is written as "<context> exception: <what>" at level
// 300:
//
//   QV_LOG_EXCEPTION(L"Foo::Receive()", e);
//
// Whatever reaches a line is made safe here, for every site alike: each
// argument and the exception's message are escaped and capped as
// SafeLogText says (kMaxLogArgumentCharacters), and the logger does the same
// for the whole line (kMaxLogLineCharacters). Numbers are formatted as the
// pattern says.
//
// Every site has a budget of lines (qvlogging::kDefaultLogBudget: a burst,
// then one line a second), so no peer, file, bus or local user can make a
// site flood the log and rotate its history away; the next line a site
// writes after some were left out says how many ("-- N previous log entries
// omitted --"). Two other forms exist:
//   - the ..._RETRY forms (qvlogging::kRetryLogBudget) for a retry that may
//     go on failing for good: said once, then at a slow pace;
//   - the ..._UNLIMITED forms only for lines that must never be dropped:
//     the start and the stop of the service, crash reports, and lines that
//     tests and scripts count;
//   - the ..._OUTCOME forms (qvlogging::kOutcomeLogBudget) for the lines
//     that say what became of a user's data: a check result, an inventory
//     entry, a network node or a store file made, reported, failed, set
//     aside or lost, with its counts. No budget drops them (see
//     qvlogging::LogLineClass).
//
// The level test comes first: below the current level neither the arguments
// are evaluated nor the text is formatted, and no budget is spent. Past the
// level, a line over its site's budget is not formatted either. errno is
// kept from before the arguments are evaluated, so an error line reports the
// failure it is about and the caller's errno is unchanged afterwards. Format
// errors (more placeholders than arguments) propagate as boost::io
// exceptions.

#include <boost/format.hpp>
#include <cstdint>
#include <exception>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>

#include "foundation/qvapplog/FunctionName.h"
#include "foundation/qvapplog/LogFormat.h"
#include "foundation/qvapplog/LogText.h"
#include "foundation/qvlogging/Logging.h"

namespace qvapplog::detail
{

template <class T>
inline constexpr bool kIsCharacter =
    std::is_same_v<T, char> || std::is_same_v<T, signed char> || std::is_same_v<T, unsigned char> ||
    std::is_same_v<T, wchar_t> || std::is_same_v<T, char8_t> || std::is_same_v<T, char16_t> ||
    std::is_same_v<T, char32_t>;

// An argument as it goes into the line: numbers as they are (the pattern may
// format them), everything else as its text, escaped and capped.
template <class T>
decltype(auto) SafeArgument(const T& value)
{
    using Plain = std::remove_cv_t<T>;
    using Decayed = std::decay_t<T>;
    if constexpr ((std::is_arithmetic_v<Plain> && !kIsCharacter<Plain>) || std::is_enum_v<Plain>)
    {
        return (value);
    }
    else if constexpr (std::is_same_v<Decayed, const wchar_t*> || std::is_same_v<Decayed, wchar_t*>)
    {
        const wchar_t* text = value;
        return SafeLogText(text != nullptr ? std::wstring_view(text) : std::wstring_view(), kMaxLogArgumentCharacters);
    }
    else if constexpr (std::is_convertible_v<const T&, std::wstring_view>)
    {
        return SafeLogText(std::wstring_view(value), kMaxLogArgumentCharacters);
    }
    else
    {
        std::wostringstream out;
        out << value;
        return SafeLogText(out.str(), kMaxLogArgumentCharacters);
    }
}

template <class Pattern, class... Args>
void LogAt(const qvlogging::ErrnoGuard& guard, int level, const qvlogging::LogSite& site, std::uint64_t leftOut,
           const Pattern& pattern, const Args&... args)
{
    boost::wformat format(pattern);
    ((void)(format % SafeArgument(args)), ...);
    guard.Restore();
    LogSiteFormat(level, site, leftOut, format);
}

// "Class::Method", the separator, then the pattern.
template <class Pattern>
std::wstring PrefixedPattern(const FunctionName& function, const wchar_t* separator, const Pattern& pattern)
{
    const std::string_view name = function.View();
    std::wstring text(name.begin(), name.end());
    text += separator;
    text += pattern;
    return text;
}

}  // namespace qvapplog::detail

// One body for every form: the level test, the site's budget, then the
// line. `budget` is a qvlogging::LogBudget constant.
#define QV_LOG_WITH_BUDGET_(budget, level, pattern, ...)                                       \
    do                                                                                         \
    {                                                                                          \
        const int qvLogLevel_ = (level);                                                       \
        if (::qvlogging::GetLogLevel() <= qvLogLevel_)                                         \
        {                                                                                      \
            const ::qvlogging::ErrnoGuard qvLogErrno_;                                         \
            static constinit ::qvlogging::LogSite qvLogSite_{budget};                          \
            std::uint64_t qvLogLeftOut_ = 0;                                                   \
            if (::qvlogging::TakeLogBudget(qvLogSite_, qvLogLeftOut_))                         \
            {                                                                                  \
                ::qvapplog::detail::LogAt(qvLogErrno_, qvLogLevel_, qvLogSite_, qvLogLeftOut_, \
                                          (pattern)__VA_OPT__(, ) __VA_ARGS__);                \
            }                                                                                  \
        }                                                                                      \
    } while (0)

// The function-naming forms; `separator` goes between the name and the text.
#define QV_LOG_FN_WITH_BUDGET_(budget, level, separator, pattern, ...)                                              \
    do                                                                                                              \
    {                                                                                                               \
        const int qvLogLevel_ = (level);                                                                            \
        if (::qvlogging::GetLogLevel() <= qvLogLevel_)                                                              \
        {                                                                                                           \
            const ::qvlogging::ErrnoGuard qvLogErrno_;                                                              \
            static constinit ::qvlogging::LogSite qvLogSite_{budget};                                               \
            std::uint64_t qvLogLeftOut_ = 0;                                                                        \
            if (::qvlogging::TakeLogBudget(qvLogSite_, qvLogLeftOut_))                                              \
            {                                                                                                       \
                static constexpr ::qvapplog::detail::FunctionName qvLogFunction_ =                                  \
                    ::qvapplog::detail::TrimFunctionName(__PRETTY_FUNCTION__);                                      \
                ::qvapplog::detail::LogAt(qvLogErrno_, qvLogLevel_, qvLogSite_, qvLogLeftOut_,                      \
                                          ::qvapplog::detail::PrefixedPattern(qvLogFunction_, separator, (pattern)) \
                                              __VA_OPT__(, ) __VA_ARGS__);                                          \
            }                                                                                                       \
        }                                                                                                           \
    } while (0)

#define QV_LOG_EXCEPTION_WITH_BUDGET_(budget, context, exception)                                \
    do                                                                                           \
    {                                                                                            \
        if (::qvlogging::GetLogLevel() <= ::qvapplog::LogLevel::Error)                           \
        {                                                                                        \
            const ::qvlogging::ErrnoGuard qvLogErrno_;                                           \
            static constinit ::qvlogging::LogSite qvLogSite_{budget};                            \
            std::uint64_t qvLogLeftOut_ = 0;                                                     \
            if (::qvlogging::TakeLogBudget(qvLogSite_, qvLogLeftOut_))                           \
            {                                                                                    \
                qvLogErrno_.Restore();                                                           \
                ::qvapplog::LogSiteException(qvLogSite_, qvLogLeftOut_, (context), (exception)); \
            }                                                                                    \
        }                                                                                        \
    } while (0)

#define QV_LOG(level, pattern, ...) \
    QV_LOG_WITH_BUDGET_(::qvlogging::kDefaultLogBudget, level, pattern __VA_OPT__(, ) __VA_ARGS__)
#define QV_LOG_RETRY(level, pattern, ...) \
    QV_LOG_WITH_BUDGET_(::qvlogging::kRetryLogBudget, level, pattern __VA_OPT__(, ) __VA_ARGS__)
#define QV_LOG_UNLIMITED(level, pattern, ...) \
    QV_LOG_WITH_BUDGET_(::qvlogging::kUnlimitedLogBudget, level, pattern __VA_OPT__(, ) __VA_ARGS__)

#define QV_LOG_OUTCOME(level, pattern, ...) \
    QV_LOG_WITH_BUDGET_(::qvlogging::kOutcomeLogBudget, level, pattern __VA_OPT__(, ) __VA_ARGS__)

#define QV_LOG_FN(level, pattern, ...) \
    QV_LOG_FN_WITH_BUDGET_(::qvlogging::kDefaultLogBudget, level, L"(): ", pattern __VA_OPT__(, ) __VA_ARGS__)
#define QV_LOG_FN_RETRY(level, pattern, ...) \
    QV_LOG_FN_WITH_BUDGET_(::qvlogging::kRetryLogBudget, level, L"(): ", pattern __VA_OPT__(, ) __VA_ARGS__)
#define QV_LOG_FN_UNLIMITED(level, pattern, ...) \
    QV_LOG_FN_WITH_BUDGET_(::qvlogging::kUnlimitedLogBudget, level, L"(): ", pattern __VA_OPT__(, ) __VA_ARGS__)

#define QV_LOG_FN_OUTCOME(level, pattern, ...) \
    QV_LOG_FN_WITH_BUDGET_(::qvlogging::kOutcomeLogBudget, level, L"(): ", pattern __VA_OPT__(, ) __VA_ARGS__)

#define QV_LOG_FN_BARE(level, pattern, ...) \
    QV_LOG_FN_WITH_BUDGET_(::qvlogging::kDefaultLogBudget, level, L": ", pattern __VA_OPT__(, ) __VA_ARGS__)
#define QV_LOG_FN_BARE_RETRY(level, pattern, ...) \
    QV_LOG_FN_WITH_BUDGET_(::qvlogging::kRetryLogBudget, level, L": ", pattern __VA_OPT__(, ) __VA_ARGS__)
#define QV_LOG_FN_BARE_UNLIMITED(level, pattern, ...) \
    QV_LOG_FN_WITH_BUDGET_(::qvlogging::kUnlimitedLogBudget, level, L": ", pattern __VA_OPT__(, ) __VA_ARGS__)

#define QV_LOG_FN_BARE_OUTCOME(level, pattern, ...) \
    QV_LOG_FN_WITH_BUDGET_(::qvlogging::kOutcomeLogBudget, level, L": ", pattern __VA_OPT__(, ) __VA_ARGS__)

#define QV_LOG_EXCEPTION(context, exception) \
    QV_LOG_EXCEPTION_WITH_BUDGET_(::qvlogging::kDefaultLogBudget, context, exception)
#define QV_LOG_EXCEPTION_RETRY(context, exception) \
    QV_LOG_EXCEPTION_WITH_BUDGET_(::qvlogging::kRetryLogBudget, context, exception)
#define QV_LOG_EXCEPTION_UNLIMITED(context, exception) \
    QV_LOG_EXCEPTION_WITH_BUDGET_(::qvlogging::kUnlimitedLogBudget, context, exception)
