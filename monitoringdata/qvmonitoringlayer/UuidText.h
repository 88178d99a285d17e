#pragma once

// UUID text as the policy writes it: 32 hexadecimal digits in either case,
// either without dashes or with dashes after the 8th, 12th, 16th and 20th
// digit, optionally enclosed in braces. Never throws.

#include <boost/uuid/uuid.hpp>
#include <optional>
#include <string_view>

namespace qvmonitoringlayer
{

// nullopt for anything else; the nil UUID text gives the nil UUID.
std::optional<boost::uuids::uuid> ParseUuidText(std::string_view text);

}  // namespace qvmonitoringlayer
