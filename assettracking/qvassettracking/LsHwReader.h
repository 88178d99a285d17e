#pragma once

// The hardware record from lshw's JSON ("lshw -quiet -json"). The tree is
// walked breadth-first; nodes are recognised by "class" and "id":
//   class "system"                      system manufacturer and product
//   id "core", class "bus"              the base board
//   class "processor", id "cpu..."      one CPU (ProcessCpuElement)
//   id "memory", class "memory"         physical memory (a later one wins)
//   id "display", class "display"       a video controller
//   id "network", class "network"       a network adapter
//   id "disk", class "disk" or "volume" a disk drive
// lshw numbers siblings that share an id ("network:0", "network:1"), so
// display, network and disk also match their id followed by ":" and digits;
// matched exactly, every adapter of a machine with two would be lost.
// Members of the wrong JSON type count as absent; a node that still cannot
// be read is skipped, never the whole record. Sizes and clock rates are
// read as 64-bit numbers.
//
// Thread safety: stateless apart from its runner; one Read at a time per
// object is enough for the single collection worker.

#include <json/value.h>

#include <memory>
#include <optional>
#include <string>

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

void ProcessCpuElement(const Json::Value& node, qvmonitoringlayer::SHardwareInformation& info);

// The record of lshw's output; every part absent when there is no root.
qvmonitoringlayer::SHardwareInformation ParseLsHwOutput(const std::string& output);

class LsHwReader
{
public:
    LsHwReader(std::shared_ptr<IToolRunner> runner, ToolSettings tools);

    // Every part absent when lshw is missing, fails or times out.
    qvmonitoringlayer::SHardwareInformation Read() const;

private:
    const std::shared_ptr<IToolRunner> m_runner;
    const ToolSettings m_tools;
};

}  // namespace qvassettracking
