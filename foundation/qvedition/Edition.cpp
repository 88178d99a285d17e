#include "foundation/qvedition/Edition.h"

#include "foundation/qvedition/EditionState.h"

namespace qvedition
{
namespace
{

EditionState& ProcessEdition()
{
    static EditionState state;
    return state;
}

bool IsEdition(std::int32_t id)
{
    return IsEditionSet() && GetEditionId() == id;
}

}  // namespace

void InitPelmoraServiceEdition()
{
    SetEditionId(kPelmoraServiceEditionId);
}

void SetEditionId(std::int32_t id)
{
    ProcessEdition().SetEditionId(id);
}

std::int32_t GetEditionId()
{
    return ProcessEdition().GetEditionId();
}

bool IsEditionSet()
{
    return ProcessEdition().IsEditionSet();
}

std::wstring GetEditionShortName()
{
    // The product line's table of edition codes is not part of this service;
    // its own edition has no short name.
    return {};
}

bool IsPelmoraServiceEdition()
{
    return IsEdition(kPelmoraServiceEditionId);
}

// Editions of other products of the line; none of them can be this program.
bool IsFullEdition()
{
    return false;
}
bool IsHostEdition()
{
    return false;
}
bool IsHelvaneEdition()
{
    return false;
}
bool IsMerovanEdition()
{
    return false;
}

bool IsEdition23()
{
    return IsEdition(23);
}
bool IsEdition25()
{
    return IsEdition(25);
}
bool IsEdition27()
{
    return IsEdition(27);
}
bool IsEdition28()
{
    return IsEdition(28);
}
bool IsEdition29()
{
    return IsEdition(29);
}
bool IsEdition33()
{
    return IsEdition(33);
}
bool IsEdition34()
{
    return IsEdition(34);
}
bool IsEdition35()
{
    return IsEdition(35);
}

// Behaviour switches, fixed for this service's edition.
bool EditionSwitchA()
{
    return false;
}
bool EditionSwitchB()
{
    return true;
}
bool EditionSwitchC()
{
    return false;
}
bool EditionSwitchD()
{
    return false;
}
bool EditionSwitchE()
{
    return false;
}
bool EditionSwitchF()
{
    return true;
}
bool EditionSwitchG()
{
    return false;
}
bool EditionSwitchH()
{
    return false;
}
bool EditionSwitchI()
{
    return false;
}
bool EditionSwitchJ()
{
    return false;
}

bool CapabilityBit32()
{
    return true;
}
bool CapabilityBit38()
{
    return false;
}
bool CapabilityBit45()
{
    return false;
}
bool CapabilityBit56()
{
    return false;
}

bool LogLevelResetEnabled()
{
    return true;
}

}  // namespace qvedition
