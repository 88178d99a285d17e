#pragma once

// The one header every log call site includes.
//
//   QV_LOG(qvapplog::LogLevel::Error, L"Foo::Bar(): open failed for %1%", path);
//   QV_LOG_RATE_LIMITED(qvapplog::LogLevel::Warning, L"Foo::Poll(): late by %1% ms", late);
//
// QV_LOG writes its text as given: for the lines whose exact text others
// rely on. The program's own lines name their function through QV_LOG_FN,
// which puts "Class::Method(): " in front of the text from the compiler's
// name of the enclosing function (a lambda counts as the function that holds
// it), so the name cannot drift from the code:
//
//   QV_LOG_FN(qvapplog::LogLevel::Error, L"open failed for %1%", path);
//   QV_LOG_FN_RATE_LIMITED(qvapplog::LogLevel::Warning, L"late by %1% ms", late);
//
// Lines that the other end of a link can cause once per command it sends
// (a command nobody handles, a malformed parameter) go through the rate
// limit, so a peer that floods cannot fill the log and rotate its history
// away: a few lines per call site and interval, then one that counts those
// left out. Exceptions caught on such a path are written the same way:
//
//   QV_LOG_EXCEPTION_RATE_LIMITED(L"Foo::Receive()", e);
//
// Some lines others rely on write the name without the parentheses
// ("Class::Method: text"); QV_LOG_FN_BARE and QV_LOG_FN_BARE_RATE_LIMITED
// write that form.
//
// The level test comes first: below the current level neither the arguments
// are evaluated nor the text is formatted. errno is kept from before the
// arguments are evaluated, so an error line reports the failure it is about
// and the caller's errno is unchanged afterwards. Format errors (more
// placeholders than arguments) propagate as boost::io exceptions.

#include <boost/format.hpp>
#include <string>

#include "foundation/qvapplog/FunctionName.h"
#include "foundation/qvapplog/LogFormat.h"
#include "foundation/qvlogging/Logging.h"

namespace qvapplog::detail
{

template <class Pattern, class... Args>
void LogAt(const qvlogging::ErrnoGuard& guard, int level, const Pattern& pattern, const Args&... args)
{
    boost::wformat format(pattern);
    ((void)(format % args), ...);
    guard.Restore();
    LogFormat(format, level);
}

template <class Pattern, class... Args>
void LogRateLimitedAt(const qvlogging::ErrnoGuard& guard, int level, const qvlogging::RateLimitKey& key,
                      const Pattern& pattern, const Args&... args)
{
    boost::wformat format(pattern);
    ((void)(format % args), ...);
    guard.Restore();
    LogRateLimitedFormat(level, key, format);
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

#define QV_LOG(level, pattern, ...)                                                                   \
    do                                                                                                \
    {                                                                                                 \
        const int qvLogLevel_ = (level);                                                              \
        if (::qvlogging::GetLogLevel() <= qvLogLevel_)                                                \
        {                                                                                             \
            const ::qvlogging::ErrnoGuard qvLogErrno_;                                                \
            ::qvapplog::detail::LogAt(qvLogErrno_, qvLogLevel_, (pattern)__VA_OPT__(, ) __VA_ARGS__); \
        }                                                                                             \
    } while (0)

#define QV_LOG_RATE_LIMITED(level, pattern, ...)                                               \
    do                                                                                         \
    {                                                                                          \
        const int qvLogLevel_ = (level);                                                       \
        if (::qvlogging::GetLogLevel() <= qvLogLevel_)                                         \
        {                                                                                      \
            const ::qvlogging::ErrnoGuard qvLogErrno_;                                         \
            static const ::qvlogging::RateLimitKey qvLogKey_ = ::qvlogging::NewRateLimitKey(); \
            ::qvapplog::detail::LogRateLimitedAt(qvLogErrno_, qvLogLevel_, qvLogKey_,          \
                                                 (pattern)__VA_OPT__(, ) __VA_ARGS__);         \
        }                                                                                      \
    } while (0)

// The function-naming forms share one body; `separator` goes between the
// name and the text.
#define QV_LOG_FN_WITH_(level, separator, pattern, ...)                                                         \
    do                                                                                                          \
    {                                                                                                           \
        const int qvLogLevel_ = (level);                                                                        \
        if (::qvlogging::GetLogLevel() <= qvLogLevel_)                                                          \
        {                                                                                                       \
            const ::qvlogging::ErrnoGuard qvLogErrno_;                                                          \
            static constexpr ::qvapplog::detail::FunctionName qvLogFunction_ =                                  \
                ::qvapplog::detail::TrimFunctionName(__PRETTY_FUNCTION__);                                      \
            ::qvapplog::detail::LogAt(qvLogErrno_, qvLogLevel_,                                                 \
                                      ::qvapplog::detail::PrefixedPattern(qvLogFunction_, separator, (pattern)) \
                                          __VA_OPT__(, ) __VA_ARGS__);                                          \
        }                                                                                                       \
    } while (0)

#define QV_LOG_FN_RATE_LIMITED_WITH_(level, separator, pattern, ...)                                                   \
    do                                                                                                                 \
    {                                                                                                                  \
        const int qvLogLevel_ = (level);                                                                               \
        if (::qvlogging::GetLogLevel() <= qvLogLevel_)                                                                 \
        {                                                                                                              \
            const ::qvlogging::ErrnoGuard qvLogErrno_;                                                                 \
            static const ::qvlogging::RateLimitKey qvLogKey_ = ::qvlogging::NewRateLimitKey();                         \
            static constexpr ::qvapplog::detail::FunctionName qvLogFunction_ =                                         \
                ::qvapplog::detail::TrimFunctionName(__PRETTY_FUNCTION__);                                             \
            ::qvapplog::detail::LogRateLimitedAt(                                                                      \
                qvLogErrno_, qvLogLevel_, qvLogKey_,                                                                   \
                ::qvapplog::detail::PrefixedPattern(qvLogFunction_, separator, (pattern)) __VA_OPT__(, ) __VA_ARGS__); \
        }                                                                                                              \
    } while (0)

#define QV_LOG_FN(level, pattern, ...) QV_LOG_FN_WITH_(level, L"(): ", pattern __VA_OPT__(, ) __VA_ARGS__)
#define QV_LOG_FN_RATE_LIMITED(level, pattern, ...) \
    QV_LOG_FN_RATE_LIMITED_WITH_(level, L"(): ", pattern __VA_OPT__(, ) __VA_ARGS__)
#define QV_LOG_FN_BARE(level, pattern, ...) QV_LOG_FN_WITH_(level, L": ", pattern __VA_OPT__(, ) __VA_ARGS__)
#define QV_LOG_FN_BARE_RATE_LIMITED(level, pattern, ...) \
    QV_LOG_FN_RATE_LIMITED_WITH_(level, L": ", pattern __VA_OPT__(, ) __VA_ARGS__)

// qvapplog::LogException's line (level 300, no level test) through the
// call site's rate limit.
#define QV_LOG_EXCEPTION_RATE_LIMITED(context, exception)                                  \
    do                                                                                     \
    {                                                                                      \
        static const ::qvlogging::RateLimitKey qvLogKey_ = ::qvlogging::NewRateLimitKey(); \
        ::qvapplog::LogExceptionRateLimited(qvLogKey_, (context), (exception));            \
    } while (0)
