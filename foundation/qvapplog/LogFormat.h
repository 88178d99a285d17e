#pragma once

// Format and exception helpers on top of the logging front end, plus the
// level names and markers. Call sites normally use QV_LOG from Log.h, which
// makes the level test before any text is built.
//
// Thread safety: all functions may be called from any thread.

#include <boost/format.hpp>
#include <cstdint>
#include <exception>
#include <string>

#include "foundation/qvlogging/Logging.h"

namespace qvapplog
{

// Named levels; a larger number is more severe.
namespace LogLevel
{
inline constexpr int Critical = 400;
inline constexpr int Error = 300;
inline constexpr int Warning = 200;
inline constexpr int Info = 100;
inline constexpr int Verbose = 70;
inline constexpr int Debug = 50;
inline constexpr int LogAll = 0;
}  // namespace LogLevel

// The helpers do not catch: a format with more placeholders than arguments
// throws boost::io::too_few_args and nothing is written.
//
// A line of a call site of Log.h's macros, with the site and how many of
// its lines were left out before this one.
void LogSiteFormat(int level, const qvlogging::LogSite& site, std::uint64_t leftOut, const boost::wformat& format);
// Written at level 300: context + " exception: " + the message (invalid
// UTF-8 in the message is skipped; the message escaped and capped as an
// argument is). QV_LOG_EXCEPTION in Log.h is the call site's form.
void LogSiteException(const qvlogging::LogSite& site, std::uint64_t leftOut, const std::wstring& context,
                      const std::exception& exception);

// Lines of no call site (no budget): for the logger's own set-up.
void LogFormat(const boost::wformat& format, int level);
// The formatted text must be UTF-8; text that is not becomes empty.
void LogNarrowFormat(const boost::format& format, int level);

// Name by ranges ("Critical" for 400 and above ... "Logging deactivated"
// below 0).
std::wstring LogLevelToString(int level);
// Three characters; only the exact named levels have a visible marker.
std::wstring LogLevelMarker(int level);

// The end of a written line that reports the caller's errno: present only
// for lines of level 300 and above with a non-zero errno.
std::wstring ErrorCodeSuffix(int level, int errorNumber);

}  // namespace qvapplog
