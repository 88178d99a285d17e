#pragma once

// The machinery of the check-settings table (CheckSchema.cpp holds the
// table itself): a setting's kind (how it is read from a policy's
// "Configuration" and written), a field (a key, the member that holds it,
// its kind) and a type's entry. Here so that a table can be built over any
// definition class, the tests' included.
//
// What a policy must carry for a check to be kept: the base fields the
// parser reads ("CheckID", a UUID text; "CheckType", a whole number with a
// table entry; "EMailAccount", an array), "Configuration" as the type's
// rule below wants it, and every setting its entry lists with Setting, in a
// form its kind reads. A check that lacks one is left out of the policy
// (logged at the Verbose level, with the reason; ParseChecks adds one
// Warning line per type and reason of a policy). So a setting added later,
// which the policies of older main daemons do not carry, goes in with
// OptionalSetting and its default: a policy without it keeps the check.
//
// Stateless; thread-safe.

#include <json/value.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "foundation/qvjson/JsonHelper.h"
#include "monitoringdata/qvmonitoringlayer/Check.h"
#include "monitoringdata/qvmonitoringlayer/CheckSchema.h"

namespace qvmonitoringlayer::schema
{

// A member of an object, or nullptr. jsoncpp's find asserts on values that
// are not objects, so the type is tested first.
inline const Json::Value* SettingMember(const Json::Value& object, const char* key)
{
    if (!object.isObject())
    {
        return nullptr;
    }
    return object.find(key, key + std::strlen(key));
}

template <class T>
bool ReadFound(const std::pair<bool, T>& found, T& out)
{
    if (!found.first)
    {
        return false;
    }
    out = found.second;
    return true;
}

// Kinds of settings: how one is read from "Configuration" (false when
// its rule fails) and written. Equality is the value's own.

// A whole or real number from 0 to 4294967295 (fraction cut), a bool or
// null (0).
struct UInt32Kind
{
    static bool Read(const Json::Value& config, const char* key, std::uint32_t& out)
    {
        const Json::Value* member = SettingMember(config, key);
        if (member == nullptr || !member->isConvertibleTo(Json::uintValue))
        {
            return false;
        }
        out = member->asUInt();
        return true;
    }
    static Json::Value Write(std::uint32_t value) { return Json::Value(static_cast<Json::UInt>(value)); }
};

struct UInt64Kind
{
    static bool Read(const Json::Value& config, const char* key, std::uint64_t& out)
    {
        return ReadFound(JsonHelper::GetOptionalUInt64(config, key), out);
    }
    static Json::Value Write(std::uint64_t value) { return Json::Value(static_cast<Json::UInt64>(value)); }
};

// Above 255 is refused rather than cut to its low byte.
struct UInt8Kind
{
    static bool Read(const Json::Value& config, const char* key, std::uint8_t& out)
    {
        return ReadFound(JsonHelper::GetOptionalUInt8(config, key), out);
    }
    static Json::Value Write(std::uint8_t value) { return Json::Value(static_cast<Json::UInt>(value)); }
};

struct StringKind
{
    static bool Read(const Json::Value& config, const char* key, std::string& out)
    {
        return ReadFound(JsonHelper::GetOptionalString(config, key), out);
    }
    static Json::Value Write(const std::string& value) { return Json::Value(value); }
};

// A whole number in the int range; nothing else.
struct StrictInt32Kind
{
    static bool Read(const Json::Value& config, const char* key, std::int32_t& out)
    {
        const Json::Value* member = SettingMember(config, key);
        if (member == nullptr || !member->isInt())
        {
            return false;
        }
        out = member->asInt();
        return true;
    }
    static Json::Value Write(std::int32_t value) { return Json::Value(static_cast<Json::Int>(value)); }
};

// true or false; nothing else.
struct StrictBoolKind
{
    static bool Read(const Json::Value& config, const char* key, bool& out)
    {
        return ReadFound(JsonHelper::GetOptionalBool(config, key), out);
    }
    static Json::Value Write(bool value) { return Json::Value(value); }
};

// ---- The table.

// One setting that a policy must carry: its key in "Configuration", the
// member of the definition class that holds it, and its kind.
template <class Kind, class Owner, class Value>
struct Field
{
    const char* key;
    Value Owner::*member;

    template <class Definition>
    bool Read(const Json::Value& config, Definition& definition) const
    {
        return Kind::Read(config, key, definition.*member);
    }
    template <class Definition>
    void Write(const Definition& definition, Json::Value& config) const
    {
        Json::Value value = Kind::Write(definition.*member);
        if (!value.isNull())
        {
            config[key] = std::move(value);
        }
    }
    template <class Definition>
    bool Equal(const Definition& a, const Definition& b) const
    {
        return a.*member == b.*member;
    }
};

// One setting that a policy may leave out (or set to null): it then takes
// `fallback`; when it is there, its kind's rule holds as for Field.
template <class Kind, class Owner, class Value>
struct OptionalField : Field<Kind, Owner, Value>
{
    Value fallback;

    template <class Definition>
    bool Read(const Json::Value& config, Definition& definition) const
    {
        const Json::Value* member = SettingMember(config, this->key);
        if (member == nullptr || member->isNull())
        {
            definition.*(this->member) = fallback;
            return true;
        }
        return Field<Kind, Owner, Value>::Read(config, definition);
    }
};

template <class Kind, class Owner, class Value>
constexpr Field<Kind, Owner, Value> Setting(const char* key, Value Owner::*member)
{
    return {key, member};
}

template <class Kind, class Owner, class Value>
constexpr OptionalField<Kind, Owner, Value> OptionalSetting(const char* key, Value Owner::*member, Value fallback)
{
    return {{key, member}, fallback};
}

// When a check of the type needs a "Configuration".
enum class Configuration
{
    // Not looked at (the types without settings).
    Ignored,
    // An object with the settings.
    Object,
    // There, of any JSON type; settings are read from an object only.
    Present,
    // Left out (or null): the settings keep their defaults; there: an
    // object with the settings.
    OptionalObject,
};

// The entry of a type: its class, the rule for "Configuration", whether
// ToJson writes its settings, and the settings in the order they are read
// (the first rule that fails drops the check, so addresses, whose faults
// are logged, come last).
template <class Definition, Configuration rule, bool written, const auto& fields>
struct Entry
{
    static std::shared_ptr<Check> Parse(const Json::Value* configuration, std::string* why)
    {
        auto refuse = [why](std::string reason) -> std::shared_ptr<Check> {
            if (why != nullptr)
            {
                *why = std::move(reason);
            }
            return nullptr;
        };
        auto definition = std::make_shared<Definition>();
        switch (rule)
        {
            case Configuration::Ignored:
                return definition;
            case Configuration::Object:
                if (configuration == nullptr || !configuration->isObject())
                {
                    return refuse("its \"Configuration\" is no object");
                }
                break;
            case Configuration::Present:
                if (configuration == nullptr)
                {
                    return refuse("it has no \"Configuration\"");
                }
                break;
            case Configuration::OptionalObject:
                if (configuration == nullptr)
                {
                    return definition;
                }
                if (!configuration->isObject())
                {
                    return refuse("its \"Configuration\" is no object");
                }
                break;
        }
        const char* failed = nullptr;
        auto readOne = [&](const auto& field) {
            if (field.Read(*configuration, *definition))
            {
                return true;
            }
            failed = field.key;
            return false;
        };
        const bool read = std::apply([&](const auto&... field) { return (readOne(field) && ...); }, fields);
        if (!read)
        {
            return refuse(std::string("its setting \"") + failed + "\" is missing or not valid");
        }
        return definition;
    }

    static void Write(const Check& check, Json::Value& config)
    {
        const auto* definition = dynamic_cast<const Definition*>(&check);
        if (!written || definition == nullptr)
        {
            return;
        }
        std::apply([&](const auto&... field) { (field.Write(*definition, config), ...); }, fields);
    }

    static bool Equal(const Check& a, const Check& b)
    {
        const auto* typedA = dynamic_cast<const Definition*>(&a);
        const auto* typedB = dynamic_cast<const Definition*>(&b);
        if (typedA == nullptr || typedB == nullptr)
        {
            return typedA == nullptr && typedB == nullptr;
        }
        return std::apply([&](const auto&... field) { return (field.Equal(*typedA, *typedB) && ...); }, fields);
    }

    static std::vector<std::string> Keys()
    {
        return std::apply([](const auto&... field) { return std::vector<std::string>{field.key...}; }, fields);
    }

    static constexpr CheckSchema kSchema{&Parse, &Write, &Equal, &Keys};
};

}  // namespace qvmonitoringlayer::schema
