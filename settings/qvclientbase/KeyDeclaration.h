#pragma once

// One settings key as data: its name, flag word and default. The default's
// kind follows the flag word's type bits, so the two cannot disagree.

#include <cstdint>
#include <span>
#include <string>

#include "settings/qvsettings/IPropertyInitialization.h"
#include "settings/qvsettings/PropertyFlags.h"
#include "settings/qvsettings/PropertyValue.h"

namespace qvclientbase
{

struct KeyDefault
{
    enum Kind : int
    {
        // 0, false, the empty text, byte array or list.
        Zero,
        False,
        True,
        Number,
        Text,
        // Filled in by the registration function itself.
        Computed,
    };
    Kind kind = Zero;
    std::int64_t number = 0;
    const wchar_t* text = nullptr;
};

struct KeyDeclaration
{
    const wchar_t* key;
    qvsettings::PropertyFlags flags;
    KeyDefault defaultValue;
};

// The default as a value of the kind the flags name. A Computed default is
// the zero value; a default that does not fit the type raises
// std::logic_error (a fault in a table).
qvsettings::PropertyValue MakeDefaultValue(const KeyDeclaration& declaration);

// Declares every key in table order.
void DeclareKeys(qvsettings::IPropertyInitialization& init, std::span<const KeyDeclaration> keys);

}  // namespace qvclientbase
