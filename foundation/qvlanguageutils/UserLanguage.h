#pragma once

// The user-interface language from the process locale ("LC_CTYPE",
// "LC_ALL", "LANG"): its language part, "en" for "C", "POSIX" or none, and
// for Chinese the language followed directly by the territory ("zhTW").
// Stateless; thread-safe.

#include <functional>
#include <memory>
#include <string>

#include "foundation/qvlanguageutils/IUserLanguage.h"
#include "foundation/qvsettingsapi/IPropertyDeclarer.h"

namespace qvlanguageutils
{

class UserLanguage : public IUserLanguage
{
public:
    // Gives the locale name; the process environment's when empty.
    using LocaleNameFunction = std::function<std::string()>;

    explicit UserLanguage(LocaleNameFunction localeName = {});

    std::wstring ResolveLanguage() override;

private:
    const LocaleNameFunction localeName_;
};

std::unique_ptr<IUserLanguage> CreateUserLanguage();

// Declares "LastSelectedLanguage".
void RegisterLanguageProperties(qvsettingsapi::IPropertyDeclarer& declarer);

}  // namespace qvlanguageutils
