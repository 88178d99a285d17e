/*
 * Derives the interface language code from a locale name: its language part, English when there is
 * none usable, and for Chinese the territory appended.
 */
#include "foundation/qvlanguageutils/UserLanguage.h"

#include <utility>

#include "foundation/qvapplog/Log.h"
#include "foundation/qvstd/StringConversion.h"
#include "foundation/qvsystem/Locale.h"

namespace qvlanguageutils
{

UserLanguage::UserLanguage(LocaleNameFunction localeName) : localeName_(std::move(localeName)) {}

std::wstring UserLanguage::ResolveLanguage()
{
    std::wstring language = L"en";
    // An empty std::function throws when called, so the process locale is asked instead.
    const std::string localeName = localeName_ ? localeName_() : qvsystem::GetCurrentLocaleName();
    const std::string part = qvsystem::GetLocaleLanguage(localeName);
    if (!part.empty() && part != "C" && part != "POSIX")
    {
        language = qvstd::Utf8ToWide(part);
        // For Chinese the territory tells Traditional from Simplified characters, so `zh` with
        // `TW` becomes `zhTW`; other languages go without it.
        if (part == "zh")
        {
            language += qvstd::Utf8ToWide(qvsystem::GetLocaleTerritory(localeName));
        }
    }
    QV_LOG(qvapplog::LogLevel::Verbose, L"Resolved language from current locale: \"%1%\" (env: \"%2%\")", language,
           qvstd::Utf8ToWide(localeName));
    return language;
}

std::unique_ptr<IUserLanguage> CreateUserLanguage()
{
    return std::make_unique<UserLanguage>();
}

void RegisterLanguageProperties(qvsettingsapi::IPropertyDeclarer& declarer)
{
    declarer.DeclareProperty(L"LastSelectedLanguage", std::wstring(), 0x840000009ull);
}

}  // namespace qvlanguageutils
