/*
 * Picks the locale name from a fixed list of variables, either of this process or of a given
 * Environment, and cuts language and territory out of such a name by its separators alone, without
 * checking that the locale exists.
 */
#include "foundation/qvsystem/Locale.h"

#include <cstdlib>

namespace qvsystem
{
namespace
{

constexpr const char* kLocaleVariables[] = {"LC_CTYPE", "LC_ALL", "LANG"};

}  // namespace

std::string GetCurrentLocaleName()
{
    for (const char* name : kLocaleVariables)
    {
        const char* value = std::getenv(name);
        // A variable set to an empty text counts as unset, so the search goes on to the next name.
        if (value != nullptr && *value != '\0')
        {
            return value;
        }
    }
    return "C";
}

std::string GetCurrentLocaleName(const Environment& environment)
{
    for (const char* name : kLocaleVariables)
    {
        const std::string& value = environment.Get(name);
        if (!value.empty())
        {
            return value;
        }
    }
    return "C";
}

std::string GetLocaleLanguage(const std::string& localeName)
{
    return localeName.substr(0, localeName.find_first_of("_.@-"));
}

std::string GetLocaleTerritory(const std::string& localeName)
{
    const auto underscore = localeName.find('_');
    if (underscore == std::string::npos)
    {
        return {};
    }
    const auto start = underscore + 1;
    // "sr_RS@latin" has its underscore at 2, so start is 3, end is 5 and "RS" results; "de_AT" has
    // no end mark and gives the rest.
    const auto end = localeName.find_first_of(".@-", start);
    return localeName.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

}  // namespace qvsystem
