#pragma once

// The hardware record from lshw's JSON ("lshw -quiet -json"). The tree is
// walked breadth-first; nodes are recognised by "class" and "id":
//   class "system"                      system manufacturer and product
//   id "core", class "bus"              the base board
//   class "processor", id "cpu..."      one CPU (ProcessCpuElement)
//   id "memory", class "memory"         physical memory (a later one wins)
//   class "display"                     a video controller
//   class "network"                     a network adapter
//   class "disk" (not a "cdrom"), or
//   id "disk", class "volume"           a disk drive
// Devices go by class, not by id: lshw names a device after the bus it
// found it on ("virtio1" is a virtual machine's disk, "usb:1" a USB
// adapter) and numbers siblings that share an id ("network:0").
// A device inside a device of the same kind is part of it (a disk's
// "medium"). A device without a logical name that holds one of its kind
// with a logical name is the bus side of a pair (the PCI function of a
// virtio adapter, whose child is the interface): the child is the device,
// taking "vendor" and "product" from the bus side when it has none.
// A disk lshw gives no size (a virtio disk) has its block device's size
// from the kernel.
// Members of the wrong JSON type count as absent; a node that still cannot
// be read is skipped, never the whole record. Sizes and clock rates are
// read as 64-bit numbers.
//
// Thread safety: stateless apart from its runner; one Read at a time per
// object is enough for the single collection worker.

#include <json/value.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "assettracking/qvassettracking/IToolRunner.h"
#include "assettracking/qvassettracking/ToolSettings.h"
#include "monitoringdata/qvmonitoringlayer/SHardwareInformation.h"

namespace qvassettracking
{

// The root object of lshw's output: the object itself or the first element
// of an array (lshw prints an array when filtered by class); nullopt, with
// a log line, for text that is no JSON or whose root is no object, and
// without one for empty text.
std::optional<Json::Value> GetLsHwRoot(const std::string& output);

// One physical package as /proc/cpuinfo describes it ("cpu cores",
// "siblings"); 0 where it does not say.
struct CpuPackage
{
    std::uint32_t cores = 0;
    std::uint32_t logicalProcessors = 0;
};

// The packages of /proc/cpuinfo in the order their "physical id" first
// appears, which is how lshw numbers its processor nodes ("cpu@0", ...).
std::vector<CpuPackage> ParseCpuInfo(std::string_view text);

// A processor whose "configuration" lacks "cores" or "threads" (lshw has no
// DMI data for it, as in a virtual machine, where one node stands for all
// virtual CPUs and the configuration holds at most the microcode revision)
// takes each missing count from its package in `packages` (by its
// "businfo" "cpu@N"), else 1.
void ProcessCpuElement(const Json::Value& node, qvmonitoringlayer::SHardwareInformation& info,
                       const std::vector<CpuPackage>& packages = {});

// The record of lshw's output; every part absent when there is no root.
// `cpuInfo` is the text of /proc/cpuinfo. A disk without "size" (lshw has
// none for a virtio disk) takes the size of its block device in
// `blockDevices` (the kernel's /sys/class/block; empty: 0).
qvmonitoringlayer::SHardwareInformation ParseLsHwOutput(const std::string& output, std::string_view cpuInfo = {},
                                                        const std::string& blockDevices = {});

class LsHwReader
{
public:
    LsHwReader(std::shared_ptr<IToolRunner> runner, ToolSettings tools, std::string cpuInfoFile = "/proc/cpuinfo",
               std::string blockDevices = "/sys/class/block");

    // The record of this run; nullopt when lshw is missing, fails or times
    // out, or when /proc/cpuinfo or a disk's size in the block devices is
    // there and cannot be read (the record would lack what the machine has).
    std::optional<qvmonitoringlayer::SHardwareInformation> Collect() const;
    // As far as it could be read: every part absent when lshw is missing,
    // fails or times out.
    qvmonitoringlayer::SHardwareInformation Read() const;

private:
    struct Reading
    {
        std::optional<qvmonitoringlayer::SHardwareInformation> info;  // nullopt: lshw failed
        bool complete;
    };
    Reading ReadAll() const;

    const std::shared_ptr<IToolRunner> m_runner;
    const ToolSettings m_tools;
    const std::string m_cpuInfoFile;
    const std::string m_blockDevices;
};

}  // namespace qvassettracking
