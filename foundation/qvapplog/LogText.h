#pragma once

// What the logger makes of text before it goes into a line, whoever wrote
// the text (another process, a file, a tool, the bus): printable characters
// as they are; every control character (C0 with the line ends and tab, DEL,
// C1 with NEL) as "\xNN" and the Unicode line and paragraph separators as
// "\uNNNN", so the text can neither end the line nor forge the next one,
// nor steer a terminal that shows the log. Longer than the bound, it is cut
// and says how long it was: "... (N characters in all)", within the bound.
//
// Applying it again changes nothing (a backslash stays as it is), so text
// that some code escaped already is not escaped twice.

#include <cstddef>
#include <string>
#include <string_view>

namespace qvapplog
{

// Each argument of a line, and a whole line.
inline constexpr std::size_t kMaxLogArgumentCharacters = 2048;
inline constexpr std::size_t kMaxLogLineCharacters = 8192;

std::wstring SafeLogText(std::wstring_view text, std::size_t maxCharacters);

// A line the program writes to its standard error for whoever started it,
// made as a log line is: an argument, a path or an error text in it can
// neither forge another line nor steer the terminal, and bytes that are no
// UTF-8 show as U+FFFD. Without the line end.
std::string SafeStderrLine(std::string_view utf8);
// Writes that line and its end, and flushes.
void WriteStderrLine(std::string_view utf8);

}  // namespace qvapplog
