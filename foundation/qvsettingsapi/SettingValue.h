#pragma once

// The setting values the foundation reads and writes through its settings
// seams. The alternatives are the first four of the settings object's
// property value, in the same order, so the settings subsystem converts
// between the two by index.

#include <cstdint>
#include <string>
#include <variant>

namespace qvsettingsapi
{

// 0 empty, 1 int32, 2 wide string, 3 bool.
using SettingValue = std::variant<std::monostate, std::int32_t, std::wstring, bool>;

}  // namespace qvsettingsapi
