/*
 * Reads policy text into check objects and judges such text before it is put to use. ParseChecks
 * tests the envelope and then hands each array entry to ParseCheckGuarded, which wraps
 * ParseCheckUnguarded so that an exception costs one check and not the policy. The settings of a
 * type are read through its entry from FindCheckSchema; the fields common to all types are filled
 * in here. JudgeCheckList runs the same parser silently, so its verdict on an entry follows the
 * same rules as the real parse. No state is kept between calls.
 */
#include "monitoringdata/qvmonitoringlayer/PolicyParser.h"

#include <algorithm>
#include <boost/uuid/uuid_io.hpp>
#include <cstring>
#include <exception>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "foundation/qvapplog/Log.h"
#include "foundation/qvjson/JsonHelper.h"
#include "foundation/qvstd/StringConversion.h"
#include "monitoringdata/qvmonitoringlayer/CheckSchema.h"
#include "monitoringdata/qvmonitoringlayer/UuidText.h"

namespace qvmonitoringlayer
{
namespace
{

using qvapplog::LogLevel::Error;
using qvapplog::LogLevel::Warning;

// A member of an object, or nullptr. jsoncpp's find asserts on values that
// are not objects, so the type is tested first.
const Json::Value* Member(const Json::Value& object, const char* key)
{
    if (!object.isObject())
    {
        return nullptr;
    }
    // The result points into `object`, so it must not be used after that value is changed or
    // destroyed.
    return object.find(key, key + std::strlen(key));
}

// Present and not null.
const Json::Value* PresentMember(const Json::Value& object, const char* key)
{
    // A member written as null counts as missing here, while Member returns it as a value; callers
    // pick the one whose rule they need.
    const Json::Value* member = Member(object, key);
    return member != nullptr && !member->isNull() ? member : nullptr;
}

bool IsConvertibleToUInt(const Json::Value& value)
{
    // jsoncpp also converts null, booleans and fractions within range: null becomes 0, true
    // becomes 1 and 3.7 becomes 3. Texts and negative numbers such as -1 are not convertible, and
    // asUInt would throw for them.
    return value.isConvertibleTo(Json::uintValue);
}

// The subclass object of the check type, its settings read from
// "Configuration" by the type's entry; empty when a rule of the type fails
// or the type has no definition class.
std::shared_ptr<Check> MakeDefinition(std::int32_t checkType, const Json::Value& check, std::string& why)
{
    const CheckSchema* schema = FindCheckSchema(checkType);
    // An absent or null "Configuration" reaches the type's entry as nullptr, so that entry has to
    // cope with it. For a type without an entry `why` stays as it was.
    return schema != nullptr ? schema->parse(PresentMember(check, "Configuration"), &why) : nullptr;
}

// A check the policy names that is not taken, and why: a policy of a
// main daemon that knows a setting this daemon does not (or the other way
// round) loses checks, and the log says which.
void LogCheckLeftOut(const Json::Value& check, const std::string& why)
{
    // The check may be malformed in any way at this point, so both fields are tested again before
    // they are read for the log.
    const Json::Value* id = Member(check, "CheckID");
    const Json::Value* type = Member(check, "CheckType");
    QV_LOG(qvapplog::LogLevel::Verbose, L"ParseCheck(): check %1% (type %2%) left out of the policy: %3%",
           qvstd::Utf8ToWide(id != nullptr && id->isString() ? id->asString() : std::string("without an id")),
           qvstd::Utf8ToWide(type != nullptr && type->isInt() ? std::to_string(type->asInt()) : std::string("?")),
           qvstd::Utf8ToWide(why));
}

bool HasDefinitionClass(std::int32_t checkType)
{
    // Having a schema entry is what makes a type known, both for parsing and for the default
    // platform.
    return FindCheckSchema(checkType) != nullptr;
}

// A check left out by its type's rules (a setting missing or not valid,
// a "Configuration" of the wrong form): its type and why.
struct TypeRefusal
{
    std::int32_t type = 0;
    std::string why;
};

// With `quiet` nothing is logged: the check list is only being judged, and
// the parse that takes it logs what it leaves out.
std::shared_ptr<Check> ParseCheckUnguarded(const Json::Value& check, bool ignoreEMailAccounts,
                                           std::optional<TypeRefusal>* refusal, bool quiet)
{
    // 1. Envelope.
    const Json::Value* checkID = Member(check, "CheckID");
    const Json::Value* checkType = Member(check, "CheckType");
    const Json::Value* eMailAccounts = Member(check, "EMailAccount");
    const Json::Value* contacts = Member(check, "ContactNotificationSettings");
    const Json::Value* durationMin = Member(check, "DurationMin");
    // Everything the later steps read without a test is settled here. "EMailAccount" must be an
    // array even when the accounts are to be ignored. A "DurationMin" of null passes, as it
    // converts to 0.
    if (checkID == nullptr || !checkID->isString() || checkType == nullptr || !checkType->isInt() ||
        eMailAccounts == nullptr || !eMailAccounts->isArray() || (contacts != nullptr && !contacts->isArray()) ||
        (durationMin != nullptr && !IsConvertibleToUInt(*durationMin)))
    {
        if (!quiet)
        {
            LogCheckLeftOut(check,
                            "it lacks a \"CheckID\" text, a whole \"CheckType\" or an \"EMailAccount\" array, or "
                            "its \"ContactNotificationSettings\" or \"DurationMin\" is not valid");
        }
        return nullptr;
    }

    // 2. Class and configuration.
    const std::int32_t type = checkType->asInt();
    // Tested apart from the configuration, so that an unknown type is logged as an error of its
    // own and fills no `refusal`.
    if (!HasDefinitionClass(type))
    {
        if (!quiet)
        {
            QV_LOG(Error, L"ParseCheck(): Check of type %1% has unexpected configuration", type);
        }
        return nullptr;
    }
    std::string why;
    std::shared_ptr<Check> definition = MakeDefinition(type, check, why);
    if (!definition)
    {
        if (!quiet)
        {
            LogCheckLeftOut(check, why);
        }
        // Only a refusal by the type's rules is handed back for counting; the other ways to lose a
        // check leave `refusal` empty. Callers that do not count pass nullptr.
        if (refusal != nullptr)
        {
            *refusal = TypeRefusal{type, why};
        }
        return nullptr;
    }

    // 3. Common fields.
    const std::string idText = checkID->asString();
    // The original text is kept beside the parsed UUID because the later log lines name the check
    // by it.
    const std::optional<boost::uuids::uuid> id = ParseUuidText(idText);
    if (!id)
    {
        if (!quiet)
        {
            QV_LOG(Error, L"ParseCheck(): CheckID %1% is not a valid UUID", qvstd::Utf8ToWide(idText));
        }
        return nullptr;
    }
    definition->CheckID = *id;
    definition->CheckType = type;
    if (durationMin != nullptr)
    {
        // This cannot throw, since the envelope test has shown the value to be convertible.
        // Without the member the value set by the check's class stays.
        definition->DurationMin = durationMin->asUInt();
    }
    if (const Json::Value* useAverage = Member(check, "UseAverageValue"))
    {
        // Null and numbers are accepted besides booleans: null and 0 become false, any other
        // number true. A text, array or object drops the whole check.
        if (!useAverage->isNull() && !useAverage->isBool() && !useAverage->isNumeric())
        {
            if (!quiet)
            {
                QV_LOG(Error, L"ParseCheck(): UseAverageValue of check %1% is not a bool", qvstd::Utf8ToWide(idText));
            }
            return nullptr;
        }
        definition->UseAverageValue = useAverage->asBool();
    }

    // 4. E-mail accounts.
    if (!ignoreEMailAccounts)
    {
        for (Json::ArrayIndex i = 0; i < eMailAccounts->size(); ++i)
        {
            const Json::Value& element = (*eMailAccounts)[i];
            // Entries that are not objects are skipped, but an object with neither field usable is
            // still added, with the defaults of EMailAccount.
            if (!element.isObject())
            {
                continue;
            }
            EMailAccount account;
            const Json::Value* accountID = PresentMember(element, "AccountID");
            // An ID that is a text or negative leaves the default AccountID in place and does not
            // cost the check.
            if (accountID != nullptr && IsConvertibleToUInt(*accountID))
            {
                account.AccountID = accountID->asUInt();
            }
            const Json::Value* email = Member(element, "Email");
            if (email != nullptr && email->isString())
            {
                account.Email = email->asString();
            }
            definition->EMailAccounts.push_back(std::move(account));
        }
    }

    // 5. Contact notification settings.
    if (contacts != nullptr)
    {
        for (Json::ArrayIndex i = 0; i < contacts->size(); ++i)
        {
            const Json::Value& element = (*contacts)[i];
            const Json::Value* contactID = Member(element, "ContactID");
            const Json::Value* types = Member(element, "NotificationTypes");
            // Member gives nullptr for an element that is not an object, so this one test also
            // covers that case. An incomplete entry is merely skipped.
            if (contactID == nullptr || !contactID->isString() || types == nullptr || !types->isArray())
            {
                continue;
            }
            const std::optional<boost::uuids::uuid> contact = ParseUuidText(contactID->asString());
            if (!contact)
            {
                if (!quiet)
                {
                    QV_LOG(Error, L"ParseCheck(): ContactID %1% of check %2% is not a valid UUID",
                           qvstd::Utf8ToWide(contactID->asString()), qvstd::Utf8ToWide(idText));
                }
                // Unlike an incomplete entry, a ContactID that is text but no UUID drops the whole
                // check.
                return nullptr;
            }
            ContactNotificationSetting setting;
            setting.ContactID = *contact;
            for (Json::ArrayIndex t = 0; t < types->size(); ++t)
            {
                const Json::Value& notificationType = (*types)[t];
                // Only whole numbers from 0 to 4 are kept, and others vanish without a log line:
                // [1, 7, "x", 4] becomes {1, 4}. The setting is added even if its list ends up
                // empty.
                if (notificationType.isUInt() && notificationType.asUInt() <= 4)
                {
                    setting.NotificationTypes.push_back(notificationType.asUInt());
                }
            }
            definition->ContactNotificationSettings.push_back(std::move(setting));
        }
    }

    // 6. Platform.
    const Json::Value* platform = Member(check, "Platform");
    // The default applies only when the member is missing or not an array; an empty array gives an
    // empty list.
    if (platform != nullptr && platform->isArray())
    {
        for (Json::ArrayIndex i = 0; i < platform->size(); ++i)
        {
            const Json::Value& element = (*platform)[i];
            // An element that cannot be converted becomes 0 and is not skipped, so positions and
            // length match the policy: [3, "x"] gives {3, 0}.
            definition->Platform.push_back(IsConvertibleToUInt(element) ? element.asUInt() : 0);
        }
    }
    else
    {
        // The type is known to have a schema entry by now, so this call does not end in the {0}
        // answer.
        definition->Platform = GetDefaultPlatform(type);
    }

    // 7. A nil CheckID cannot key a check.
    if (definition->CheckID.is_nil())
    {
        if (!quiet)
        {
            QV_LOG(Error, L"ParseCheck(): CheckID is nil");
        }
        return nullptr;
    }
    return definition;
}

// All parsing of single checks goes through here. `quiet` suppresses the log lines of the parse,
// including the one for an exception.
std::shared_ptr<Check> ParseCheckGuarded(const Json::Value& check, bool ignoreEMailAccounts,
                                         std::optional<TypeRefusal>* refusal, bool quiet = false)
{
    try
    {
        return ParseCheckUnguarded(check, ignoreEMailAccounts, refusal, quiet);
    }
    catch (const std::exception& e)
    {
        // Policy input must never end the caller's work; drop the check.
        if (!quiet)
        {
            QV_LOG_EXCEPTION(L"ParseCheck(): Dropping check,", e);
        }
        return nullptr;
    }
}

}  // namespace

std::shared_ptr<Check> ParseCheck(const Json::Value& check, bool ignoreEMailAccounts)
{
    return ParseCheckGuarded(check, ignoreEMailAccounts, nullptr);
}

std::optional<std::size_t> CountChecks(const std::string& policyText)
{
    Json::Value parsed;
    // The reader's error text is not wanted here, hence the nullptr; the caller just learns that
    // there is no count.
    if (!JsonHelper::ReadFromString(policyText, parsed, nullptr))
    {
        return std::nullopt;
    }
    const Json::Value* list = Member(parsed, "Checks");
    if (list == nullptr || !list->isArray())
    {
        return std::nullopt;
    }
    // Entries are counted unparsed, so duplicates and unreadable ones count too.
    return static_cast<std::size_t>(list->size());
}

CheckListVerdict JudgeCheckList(const std::string& policyText)
{
    Json::Value parsed;
    if (!JsonHelper::ReadFromString(policyText, parsed, nullptr))
    {
        return CheckListVerdict::kNotAPolicy;
    }
    const Json::Value* list = Member(parsed, "Checks");
    if (list == nullptr || !list->isArray())
    {
        return CheckListVerdict::kNotAPolicy;
    }
    // Tested before the version, so an empty list is reported as kEmpty whether or not
    // "PolicyVersionID" is valid.
    if (list->empty())
    {
        return CheckListVerdict::kEmpty;
    }
    // Tested before any entry is parsed, so an oversized list costs no parsing of checks. A list
    // of 500 entries goes on, one of 501 stops here.
    if (list->size() > kMaxChecksPerPolicy)
    {
        return CheckListVerdict::kBeyondBound;
    }
    // Without a version the parser takes no check at all.
    const Json::Value* version = Member(parsed, "PolicyVersionID");
    if (version == nullptr || !version->isString() || !ParseUuidText(version->asString()))
    {
        return CheckListVerdict::kNoneReadable;
    }
    for (Json::ArrayIndex i = 0; i < list->size(); ++i)
    {
        // The first check that parses settles the verdict, so the rest are not looked at. The
        // accounts are ignored because no content of theirs makes the parser refuse a check.
        if (ParseCheckGuarded((*list)[i], true, nullptr, true))
        {
            return CheckListVerdict::kReadable;
        }
    }
    return CheckListVerdict::kNoneReadable;
}

bool WithinCheckBound(const std::string& policyText)
{
    const std::optional<std::size_t> count = CountChecks(policyText);
    // Text without a countable list passes, since this answers only the question of size;
    // JudgeCheckList tells such text apart.
    return !count || *count <= kMaxChecksPerPolicy;
}

CheckMap ParseChecks(const std::string& policyText, boost::uuids::uuid& policyVersionID, bool ignoreEMailAccounts)
{
    // Every early return below hands back this empty map and leaves `policyVersionID` as the
    // caller set it.
    CheckMap checks;
    Json::Value parsed;
    std::string errorText;
    if (!JsonHelper::ReadFromString(policyText, parsed, &errorText))
    {
        // The reader's message spans several lines; keep the log line on one.
        std::replace(errorText.begin(), errorText.end(), '\n', ' ');
        QV_LOG_FN(Error, L"Monitoring policy is not valid JSON: %1%", qvstd::Utf8ToWide(errorText));
        return checks;
    }
    const Json::Value& root = parsed;
    const Json::Value* version = Member(root, "PolicyVersionID");
    const Json::Value* list = Member(root, "Checks");
    if (version == nullptr || !version->isString() || list == nullptr || !list->isArray())
    {
        QV_LOG_FN(Error, L"Monitoring policy has no PolicyVersionID or no Checks array");
        return checks;
    }
    const std::optional<boost::uuids::uuid> versionID = ParseUuidText(version->asString());
    if (!versionID)
    {
        QV_LOG_FN(Error, L"PolicyVersionID %1% is not a valid UUID", qvstd::Utf8ToWide(version->asString()));
        return checks;
    }
    // Set before the checks are parsed, so the version is also reported when every check is then
    // dropped. An empty map alone therefore does not tell whether the envelope was valid.
    policyVersionID = *versionID;

    // Checks that the rules of their type leave out, counted by type and
    // reason: a main daemon that does not send a setting this daemon needs
    // loses every check of that type, which the default log level must
    // show. One line per type and reason, not one per check.
    std::map<std::pair<std::int32_t, std::string>, std::size_t> refused;
    // The number of entries is not limited here; WithinCheckBound and JudgeCheckList apply the
    // bound.
    for (Json::ArrayIndex i = 0; i < list->size(); ++i)
    {
        std::optional<TypeRefusal> refusal;
        std::shared_ptr<Check> check = ParseCheckGuarded((*list)[i], ignoreEMailAccounts, &refusal);
        if (check)
        {
            // The ID is copied out first, so the key does not depend on a pointer that is being
            // moved from.
            const boost::uuids::uuid id = check->CheckID;
            // emplace leaves an existing entry alone, which is what makes the first check with a
            // given ID win.
            checks.emplace(id, std::move(check));
        }
        else if (refusal)
        {
            // A new key starts at 0. Three checks of type 5 refused for one reason and a fourth
            // for another give two entries, with counts 3 and 1.
            ++refused[{refusal->type, std::move(refusal->why)}];
        }
    }
    // The map is ordered by type and then by reason, so the lines for one type stand together.
    for (const auto& [key, count] : refused)
    {
        QV_LOG_FN(Warning, L"%1% check(s) of type %2% of policy %3% not taken: %4% (each named at the Verbose level)",
                  count, key.first, qvstd::Utf8ToWide(version->asString()), qvstd::Utf8ToWide(key.second));
    }
    return checks;
}

std::vector<boost::asio::ip::address> ParseSNMPCheckIPAddresses(const Json::Value& configuration)
{
    return ReadDeviceAddresses(configuration);
}

std::vector<std::uint32_t> GetDefaultPlatform(std::int32_t checkType)
{
    // These three types are answered before the schema lookup, so their list does not depend on
    // it.
    if (checkType == 5 || checkType == 9 || checkType == 11)
    {
        return {3, 2, 1};
    }
    if (!HasDefinitionClass(checkType))
    {
        // ParseCheckUnguarded rejects unknown types earlier, so this line can only stem from a
        // direct call.
        QV_LOG_FN_BARE(Error, L"Encountered unknown check type %1% when checking for default platform!", checkType);
        return {0};
    }
    return {1};
}

}  // namespace qvmonitoringlayer
