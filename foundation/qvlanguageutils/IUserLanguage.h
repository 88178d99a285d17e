#pragma once

#include <string>

namespace qvlanguageutils
{

// The user-interface language of the process.
class IUserLanguage
{
public:
    virtual ~IUserLanguage() = default;

    // A language code such as "en", "de" or "zhTW".
    virtual std::wstring ResolveLanguage() = 0;
};

}  // namespace qvlanguageutils
