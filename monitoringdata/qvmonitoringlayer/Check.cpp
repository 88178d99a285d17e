/*
 * Writes a check as JSON and compares two checks, in both cases handling the base fields here and
 * leaving the settings to the entry that FindCheckSchema gives for the check's type. A type
 * without an entry is written with an empty configuration and compared by its base fields alone.
 */
#include "monitoringdata/qvmonitoringlayer/Check.h"

#include "monitoringdata/qvmonitoringlayer/CheckSchema.h"

namespace qvmonitoringlayer
{

namespace
{

// The e-mail accounts are compared in order, so the same accounts listed differently are unequal;
// likewise an unset UseAverageValue differs from false.
bool IsBaseEqual(const Check& a, const Check& b)
{
    return a.CheckID == b.CheckID && a.CheckType == b.CheckType && a.EMailAccounts == b.EMailAccounts &&
           a.DurationMin == b.DurationMin && a.UseAverageValue == b.UseAverageValue;
}

}  // namespace

Check::~Check() = default;
DiskspaceCheckDefinition::~DiskspaceCheckDefinition() = default;
OSUpdateCheck::~OSUpdateCheck() = default;
CPUCheckDefinition::~CPUCheckDefinition() = default;
EventLogCheck::~EventLogCheck() = default;
ServiceCheck::~ServiceCheck() = default;
MemoryCheckDefinition::~MemoryCheckDefinition() = default;
ProcessCheckDefinition::~ProcessCheckDefinition() = default;
MachineOnlineCheckDefinition::~MachineOnlineCheckDefinition() = default;
NetworkTrafficCheck::~NetworkTrafficCheck() = default;
NetworkNodeStateCheck::~NetworkNodeStateCheck() = default;
SNMPCheck::~SNMPCheck() = default;
PrinterTonerCheck::~PrinterTonerCheck() = default;
NASDiskSpaceCheck::~NASDiskSpaceCheck() = default;
UPSBatteryCapacityCheck::~UPSBatteryCapacityCheck() = default;
UPSBatteryTimeCheck::~UPSBatteryTimeCheck() = default;

void Check::ToJson(Json::Value& out) const
{
    out["CheckType"] = Json::Value(static_cast<Json::Int>(CheckType));
    Json::Value& config = out["CheckConfig"];
    // Replaces whatever the key held, so the result is {} when the type has no entry or its entry
    // writes nothing.
    config = Json::Value(Json::objectValue);
    if (const CheckSchema* schema = FindCheckSchema(CheckType))
    {
        schema->write(*this, config);
    }
}

bool IsEqual(const std::shared_ptr<Check>& a, const std::shared_ptr<Check>& b)
{
    // Two empty pointers are unequal as well.
    if (!a || !b)
    {
        return false;
    }
    if (!IsBaseEqual(*a, *b))
    {
        return false;
    }
    // Equal base fields include equal check types.
    const CheckSchema* schema = FindCheckSchema(a->CheckType);
    return schema == nullptr || schema->equal(*a, *b);
}

}  // namespace qvmonitoringlayer
