#pragma once

// The process-wide product edition and the predicates the shared code base
// decides behaviour by. This service always runs as edition 26, so each
// predicate has one fixed value here. The id is set first thing in the
// process; the predicates may be called from any thread.

#include <cstdint>
#include <string>

namespace qvedition
{

inline constexpr std::int32_t kPelmoraServiceEditionId = 26;

// Sets edition 26; the entry code calls it before anything else.
void InitPelmoraServiceEdition();
// Stores the id; a 0 after an id was set changes nothing.
void SetEditionId(std::int32_t id);
std::int32_t GetEditionId();
bool IsEditionSet();
// Empty for this service's edition.
std::wstring GetEditionShortName();

bool IsPelmoraServiceEdition();
bool IsFullEdition();
bool IsHostEdition();
bool IsHelvaneEdition();
bool IsMerovanEdition();
bool IsEdition23();
bool IsEdition25();
bool IsEdition27();
bool IsEdition28();
bool IsEdition29();
bool IsEdition33();
bool IsEdition34();
bool IsEdition35();

bool EditionSwitchA();
bool EditionSwitchB();
bool EditionSwitchC();
bool EditionSwitchD();
bool EditionSwitchE();
bool EditionSwitchF();
bool EditionSwitchG();
bool EditionSwitchH();
bool EditionSwitchI();
bool EditionSwitchJ();

bool CapabilityBit32();
bool CapabilityBit38();
bool CapabilityBit45();
bool CapabilityBit56();

// Whether the logger puts a raised log level back after a week.
bool LogLevelResetEnabled();

}  // namespace qvedition
