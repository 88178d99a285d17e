#pragma once

// A named, prioritised layer of property values. Policy domains are filled
// before they are handed to a settings object and not changed afterwards.
//
// Thread safety: every operation may be called from any thread.

#include <boost/uuid/uuid.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "settings/qvsettings/PropertyValue.h"

namespace qvsettings
{

enum SettingsDomainType : int
{
    DomainTypeDefaults = 0,
    DomainTypePersistent = 1,
    DomainTypeEnforced = 2,
};

class ISettingsDomain
{
public:
    // Accepts the keys a dump shows; an empty function accepts all.
    using KeyFilter = std::function<bool(const std::wstring& key)>;
    // True for keys whose values must never be shown (encrypted ones).
    using SecretKeyTest = std::function<bool(const std::wstring& key)>;
    using Visitor = std::function<void(const std::wstring& key, const PropertyValue& value)>;

    virtual ~ISettingsDomain() = default;

    virtual void SetProperty(const std::wstring& key, const PropertyValue& value) = 0;
    // Undefined when the key is absent.
    virtual PropertyValue GetProperty(const std::wstring& key) const = 0;
    virtual std::string GetName() const = 0;
    virtual int GetType() const = 0;
    // Compared as unsigned; higher comes first.
    virtual std::uint32_t GetPriority() const = 0;
    virtual boost::uuids::uuid GetUUID() const = 0;
    virtual bool IsEmpty() const = 0;
    // What the keys and values take in memory, roughly (their characters,
    // bytes and items, and a share per entry); for bounds on what a peer
    // may make us hold.
    virtual std::size_t GetMemoryBytes() const = 0;
    // Diagnostic text (UTF-8). Values of keys the secret test accepts are
    // masked.
    virtual std::string ToString(bool withValues, const KeyFilter& filter = {}) const = 0;
    // Visits the keys in key order. The walk works on a copy taken under the
    // domain's lock (`lock` true) or without it, so the visitor runs with no
    // lock held and may use the domain.
    virtual void ForEachProperty(const Visitor& visitor, bool lock) const = 0;
    // Installs the test that ToString masks values with; the settings object
    // sets it on every domain it takes.
    virtual void SetSecretKeyTest(SecretKeyTest test) = 0;
};

}  // namespace qvsettings
