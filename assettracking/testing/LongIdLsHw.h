/*
 * Builds the lshw output from a template and puts it behind a script that can be run in place of
 * the tool. LsHwWithLongIds copies the template and replaces its three marks with ids of the
 * wanted length; WriteLsHwScript stores any text as a data file and writes a script named lshw
 * that prints it. The two are independent, so a test can change the text in between or pass output
 * of its own. ToolSettings::Find picks the script up once the folder is among its folders. The
 * template must keep each mark exactly once, and the marks must stay inside JSON strings.
 */
#pragma once

// A stand-in for lshw that prints the output of a desktop machine (lshw's
// JSON form: system, board, memory, one processor with its three caches, a
// network device behind the PCI bridge) in which the processor's id and
// two of its caches' ids are stretched to a length no real machine has.
// Such ids must be read like their short forms: the processor is still a
// CPU and the caches still give their sizes.

#include <sys/stat.h>

#include <boost/filesystem.hpp>
#include <fstream>
#include <string>

namespace assettest
{

// Characters appended to each stretched id.
constexpr std::size_t kLongIdPadding = 100000;

// The output with the ids @CPU@, @L2@ and @L3@ to fill in.
constexpr const char* kDesktopLsHw = R"lshw({
  "id" : "pelmora-ws",
  "class" : "system",
  "claimed" : true,
  "handle" : "DMI:0001",
  "description" : "Desktop Computer",
  "product" : "OptiPlex 7060 (085A)",
  "vendor" : "Dell Inc.",
  "serial" : "4R7XK53",
  "width" : 64,
  "configuration" : {
    "boot" : "normal",
    "chassis" : "desktop",
    "family" : "OptiPlex",
    "sku" : "085A",
    "uuid" : "4c4c4544-0052-3710-8058-b4c04f4b3533"
  },
  "capabilities" : {
    "smbios-3.1.1" : "SMBIOS version 3.1.1",
    "dmi-3.1.1" : "DMI version 3.1.1",
    "smp" : "Symmetric Multi-Processing",
    "vsyscall32" : "32-bit processes"
  },
  "children" : [    {
      "id" : "core",
      "class" : "bus",
      "claimed" : true,
      "handle" : "DMI:0002",
      "description" : "Motherboard",
      "product" : "0C96W1",
      "vendor" : "Dell Inc.",
      "physid" : "0",
      "version" : "A00",
      "serial" : "/4R7XK53/CNFCW0089200B9/",
      "children" : [        {
          "id" : "memory",
          "class" : "memory",
          "claimed" : true,
          "handle" : "DMI:003C",
          "description" : "System Memory",
          "physid" : "3c",
          "slot" : "System board or motherboard",
          "units" : "bytes",
          "size" : 17179869184
        },
        {
          "id" : "@CPU@",
          "class" : "processor",
          "claimed" : true,
          "handle" : "DMI:0047",
          "description" : "CPU",
          "product" : "Intel(R) Core(TM) i5-8500 CPU @ 3.00GHz",
          "vendor" : "Intel Corp.",
          "physid" : "47",
          "businfo" : "cpu@0",
          "version" : "6.158.10",
          "slot" : "U3E1",
          "units" : "Hz",
          "size" : 3800000000,
          "capacity" : 4100000000,
          "width" : 64,
          "clock" : 100000000,
          "configuration" : {
            "cores" : "6",
            "enabledcores" : "6",
            "microcode" : "240",
            "threads" : "6"
          },
          "capabilities" : {
            "lm" : "64bits extensions (x86-64)",
            "fpu" : "mathematical co-processor",
            "x86-64" : "64bits extensions (x86-64)",
            "sse4_2" : true,
            "avx2" : true,
            "cpufreq" : "CPU Frequency scaling"
          },
          "children" : [
            {
              "id" : "cache:0",
              "class" : "memory",
              "claimed" : true,
              "handle" : "DMI:0044",
              "description" : "L1 cache",
              "physid" : "44",
              "slot" : "L1 Cache",
              "units" : "bytes",
              "size" : 393216,
              "capacity" : 393216,
              "capabilities" : {
                "synchronous" : "Synchronous",
                "internal" : "Internal",
                "write-back" : "Write-back",
                "unified" : "Unified cache"
              },
              "configuration" : {
                "level" : "1"
              }
            },
            {
              "id" : "@L2@",
              "class" : "memory",
              "claimed" : true,
              "handle" : "DMI:0045",
              "description" : "L2 cache",
              "physid" : "45",
              "slot" : "L2 Cache",
              "units" : "bytes",
              "size" : 1572864,
              "capacity" : 1572864,
              "capabilities" : {
                "synchronous" : "Synchronous",
                "internal" : "Internal",
                "write-back" : "Write-back",
                "unified" : "Unified cache"
              },
              "configuration" : {
                "level" : "2"
              }
            },
            {
              "id" : "@L3@",
              "class" : "memory",
              "claimed" : true,
              "handle" : "DMI:0046",
              "description" : "L3 cache",
              "physid" : "46",
              "slot" : "L3 Cache",
              "units" : "bytes",
              "size" : 9437184,
              "capacity" : 9437184,
              "capabilities" : {
                "synchronous" : "Synchronous",
                "internal" : "Internal",
                "write-back" : "Write-back",
                "unified" : "Unified cache"
              },
              "configuration" : {
                "level" : "3"
              }
            }
          ]
        },
        {
          "id" : "pci",
          "class" : "bridge",
          "claimed" : true,
          "handle" : "PCIBUS:0000:00",
          "description" : "Host bridge",
          "product" : "8th Gen Core Processor Host Bridge/DRAM Registers",
          "vendor" : "Intel Corporation",
          "physid" : "100",
          "businfo" : "pci@0000:00:00.0",
          "version" : "07",
          "width" : 32,
          "clock" : 33000000,
          "children" : [            {
              "id" : "network",
              "class" : "network",
              "claimed" : true,
              "handle" : "PCI:0000:00:1f.6",
              "description" : "Ethernet interface",
              "product" : "Ethernet Connection (7) I219-LM",
              "vendor" : "Intel Corporation",
              "physid" : "1f.6",
              "businfo" : "pci@0000:00:1f.6",
              "logicalname" : "eno1",
              "version" : "10",
              "serial" : "d8:9e:f3:41:7c:02",
              "units" : "bit/s",
              "size" : 1000000000,
              "capacity" : 1000000000,
              "width" : 32,
              "clock" : 33000000,
              "configuration" : {
                "autonegotiation" : "on",
                "driver" : "e1000e",
                "duplex" : "full",
                "ip" : "192.168.1.20",
                "link" : "yes",
                "speed" : "1Gbit/s"
              }
            }
          ]
        }
      ]
    }
  ]
}
)lshw";

// With the default padding the three ids have 100004, 100005 and 100006 characters, so the result
// is about 300000 characters longer than the template. A padding of 0 leaves the bare prefixes
// "cpu:", "cache" and "cache:", which still makes valid JSON. The "cache:0" entry of the L1 cache
// is fixed text and stays short at any padding.
inline std::string LsHwWithLongIds(std::size_t padding = kLongIdPadding)
{
    // A copy, since the template is a constant that later calls need with its marks intact.
    std::string output = kDesktopLsHw;
    // Captures the output by reference, so the three calls below work on the same string one after
    // the other. Their order does not matter, because no inserted id contains a mark.
    const auto fill = [&output](const std::string& mark, const std::string& id) {
        // Replaces the first occurrence only. If the mark were missing, find would give npos and
        // replace would throw std::out_of_range, so a template that lost a mark ends the test
        // instead of silently passing with a short id.
        output.replace(output.find(mark), mark.size(), id);
    };
    // The form of a numbered processor: the prefix, a colon and then digits only. With a padding
    // of 3 it would be "cpu:000".
    fill("@CPU@", "cpu:" + std::string(padding, '0'));
    // Has no colon and goes on with letters, so this cache is not in the numbered form. With a
    // padding of 3 it would be "cachexxx". A reader has to recognise it by the start of the id or
    // by its other fields, such as the class and the level.
    fill("@L2@", "cache" + std::string(padding, 'x'));
    // The numbered form again. As a number, the digits are far beyond what any integer type holds,
    // so a reader that converts the part after the colon would overflow.
    fill("@L3@", "cache:" + std::string(padding, '2'));
    return output;
}

// An executable "lshw" in `folder` that prints `output`, whatever its
// arguments.
inline void WriteLsHwScript(const boost::filesystem::path& folder, const std::string& output)
{
    // The output lives in a file of its own so that its quotes and its length never pass through
    // the shell. The folder must exist already, because opening the stream does not create it and
    // a failure is not reported here.
    const auto data = folder / "lshw.json";
    // The stream is a temporary, closed at the end of this statement, so the data is complete on
    // disk before the script can run. An earlier file of that name is overwritten, which lets a
    // second call change the answer.
    std::ofstream(data.string()) << output;
    const auto script = folder / "lshw";
    // With exec, cat takes over the shell's process, so the pid the caller started is the one that
    // writes the output. The single quotes let the path contain spaces; it must not contain a
    // single quote itself. A relative folder would be resolved against the working directory of
    // whoever runs the script.
    std::ofstream(script.string()) << "#!/bin/sh\nexec cat '" << data.string() << "'\n";
    ::chmod(script.c_str(), 0755);
}

}  // namespace assettest
