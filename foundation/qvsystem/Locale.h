#pragma once

// The user's locale name from the environment and its parts.
//
// Thread safety: the functions hold no state; GetCurrentLocaleName() reads
// the process environment.

#include <string>

#include "foundation/qvsystem/Environment.h"

namespace qvsystem
{

// The first non-empty one of "LC_CTYPE", "LC_ALL", "LANG"; "C" when none.
std::string GetCurrentLocaleName();
std::string GetCurrentLocaleName(const Environment& environment);

// The text before the first of "_.@-" (all of it when none occurs):
// "en_US.UTF-8" gives "en".
std::string GetLocaleLanguage(const std::string& localeName);
// The text after the first '_' up to the next of ".@-": "en_US.UTF-8" gives
// "US"; empty without '_'.
std::string GetLocaleTerritory(const std::string& localeName);

}  // namespace qvsystem
