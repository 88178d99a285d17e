/*
 * Defines the value records for checked network devices: a base that holds the address, and
 * derived types that add what one check measured. Text output is virtual and builds on the base
 * text, while the conversions to commands and bytes are free functions chosen by the static type
 * of the record. One macro declares those functions for a record and its vector. Through
 * ValueReaders.h the readers can also be called in a form that returns the value.
 */
#pragma once

// Additional data of the checks that watch network devices (check types 20
// to 26): one record per device address. Each record has a text form for log
// lines and the four conversions of CheckResultData.h (element / list
// command types): router port 158/157, printer toner 160/159, printer paper
// 162/161, NAS disk space 164/163, NAS disk health 166/165, UPS battery
// capacity 168/167, UPS battery time 170/169. Parameter 1 is always the
// address text; an address text that does not parse reads as 0.0.0.0.
//
// Records are values, held by value in lists. Stateless conversions;
// thread-safe.

#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/qvstd/ByteArray.h"
#include "ipc/qvbcommand/BCommand.h"
#include "monitoringdata/qvproviderapi/ValueReaders.h"

namespace qvproviderapi::MonitoringData
{

// Base of the device records. No conversion is declared for this type itself, so a record has to
// be converted through its derived type; copying one into a base object keeps only the address.
class SNMPCheckResultData
{
public:
    // The readers and list templates create a record first and fill it afterwards, so every
    // derived type needs a default constructor as well.
    SNMPCheckResultData() = default;
    // Explicit, so that an address is not silently turned into a record where one is expected.
    explicit SNMPCheckResultData(const boost::asio::ip::address& ipAddress) : IPAddress(ipAddress) {}
    SNMPCheckResultData(const SNMPCheckResultData&) = default;
    SNMPCheckResultData& operator=(const SNMPCheckResultData&) = default;
    // Virtual so that a derived record can be deleted through a base pointer. Declaring it also
    // means no move operations are generated, here or in the derived types that declare theirs, so
    // moving a record copies it.
    virtual ~SNMPCheckResultData() = default;

    // "IP Address : <address>", UTF-8.
    virtual std::string ToString() const;

    // Compares the address only. Two different derived records seen through base references are
    // therefore equal when their addresses are.
    bool operator==(const SNMPCheckResultData&) const = default;

    boost::asio::ip::address IPAddress;
};

class RouterPortStateCheckResultData : public SNMPCheckResultData
{
public:
    RouterPortStateCheckResultData() = default;
    RouterPortStateCheckResultData(const boost::asio::ip::address& ipAddress, std::uint32_t port)
        : SNMPCheckResultData(ipAddress), Port(port)
    {
    }
    ~RouterPortStateCheckResultData() override = default;
    std::string ToString() const override;
    // Compares the base part first and then the port. Each derived type has its own version, which
    // also lets whole vectors of records be compared.
    bool operator==(const RouterPortStateCheckResultData&) const = default;

    // Stays 0 when a command of another type is read.
    std::uint32_t Port = 0;
};

class PrinterTonerCheckResultData : public SNMPCheckResultData
{
public:
    PrinterTonerCheckResultData() = default;
    // The text is taken by value and moved into the member, so a temporary string is not copied
    // again.
    PrinterTonerCheckResultData(const boost::asio::ip::address& ipAddress, std::string tonerDescription,
                                std::uint8_t level)
        : SNMPCheckResultData(ipAddress), TonerDescription(std::move(tonerDescription)), Level(level)
    {
    }
    ~PrinterTonerCheckResultData() override = default;
    std::string ToString() const override;
    bool operator==(const PrinterTonerCheckResultData&) const = default;

    std::string TonerDescription;
    // Holds 0 to 255 as given; the constructor applies no limit.
    std::uint8_t Level = 0;
};

class PrinterPaperCheckResultData : public SNMPCheckResultData
{
public:
    PrinterPaperCheckResultData() = default;
    PrinterPaperCheckResultData(const boost::asio::ip::address& ipAddress, std::string inputName)
        : SNMPCheckResultData(ipAddress), InputName(std::move(inputName))
    {
    }
    ~PrinterPaperCheckResultData() override = default;
    std::string ToString() const override;
    bool operator==(const PrinterPaperCheckResultData&) const = default;

    std::string InputName;
};

class NASDiskSpaceCheckResultData : public SNMPCheckResultData
{
public:
    NASDiskSpaceCheckResultData() = default;
    NASDiskSpaceCheckResultData(const boost::asio::ip::address& ipAddress, std::string diskDescription,
                                std::uint64_t totalSpaceMB, std::uint64_t freeSpaceMB)
        : SNMPCheckResultData(ipAddress),
          DiskDescription(std::move(diskDescription)),
          TotalSpaceMB(totalSpaceMB),
          FreeSpaceMB(freeSpaceMB)
    {
    }
    ~NASDiskSpaceCheckResultData() override = default;
    std::string ToString() const override;
    bool operator==(const NASDiskSpaceCheckResultData&) const = default;

    std::string DiskDescription;
    // The sizes are stored and sent independently of each other; neither is derived from the
    // other.
    std::uint64_t TotalSpaceMB = 0;
    std::uint64_t FreeSpaceMB = 0;
};

class NASDiskHealthCheckResultData : public SNMPCheckResultData
{
public:
    NASDiskHealthCheckResultData() = default;
    NASDiskHealthCheckResultData(const boost::asio::ip::address& ipAddress, std::string diskDescription)
        : SNMPCheckResultData(ipAddress), DiskDescription(std::move(diskDescription))
    {
    }
    ~NASDiskHealthCheckResultData() override = default;
    std::string ToString() const override;
    bool operator==(const NASDiskHealthCheckResultData&) const = default;

    std::string DiskDescription;
};

class UPSBatteryCapacityCheckResultData : public SNMPCheckResultData
{
public:
    UPSBatteryCapacityCheckResultData() = default;
    UPSBatteryCapacityCheckResultData(const boost::asio::ip::address& ipAddress, std::uint8_t remainingCapacityPercent)
        : SNMPCheckResultData(ipAddress), RemainingCapacityPercent(remainingCapacityPercent)
    {
    }
    ~UPSBatteryCapacityCheckResultData() override = default;
    std::string ToString() const override;
    bool operator==(const UPSBatteryCapacityCheckResultData&) const = default;

    // A whole number of percent in one byte, kept as given.
    std::uint8_t RemainingCapacityPercent = 0;
};

class UPSBatteryTimeCheckResultData : public SNMPCheckResultData
{
public:
    UPSBatteryTimeCheckResultData() = default;
    UPSBatteryTimeCheckResultData(const boost::asio::ip::address& ipAddress, std::uint32_t remainingTimeMinutes)
        : SNMPCheckResultData(ipAddress), RemainingTimeMinutes(remainingTimeMinutes)
    {
    }
    ~UPSBatteryTimeCheckResultData() override = default;
    std::string ToString() const override;
    bool operator==(const UPSBatteryTimeCheckResultData&) const = default;

    // Whole minutes; any fraction has to be settled before the record is built.
    std::uint32_t RemainingTimeMinutes = 0;
};

// Declares eight overloads for a record: to and from a command and to and from bytes, each for one
// record and for a vector. They live in the namespace of the records so that argument-dependent
// lookup finds them from the templates, for vectors as well, because the element type counts in
// that lookup.
#define QV_SNMP_CONVERSIONS(Record)                                                   \
    qvbcommand::BCommand ToBCommand(const Record& data);                              \
    qvstd::ByteArray ToByteArray(const Record& data);                                 \
    void FromBCommand(const qvbcommand::BCommand& command, Record& out);              \
    void FromByteArray(const qvstd::ByteArray& bytes, Record& out);                   \
    qvbcommand::BCommand ToBCommand(const std::vector<Record>& list);                 \
    qvstd::ByteArray ToByteArray(const std::vector<Record>& list);                    \
    void FromBCommand(const qvbcommand::BCommand& command, std::vector<Record>& out); \
    void FromByteArray(const qvstd::ByteArray& bytes, std::vector<Record>& out);

// A new record needs a line here and one in the matching list of the source file, plus its own
// hand-written pair of single-record command conversions there.
QV_SNMP_CONVERSIONS(RouterPortStateCheckResultData)
QV_SNMP_CONVERSIONS(PrinterTonerCheckResultData)
QV_SNMP_CONVERSIONS(PrinterPaperCheckResultData)
QV_SNMP_CONVERSIONS(NASDiskSpaceCheckResultData)
QV_SNMP_CONVERSIONS(NASDiskHealthCheckResultData)
QV_SNMP_CONVERSIONS(UPSBatteryCapacityCheckResultData)
QV_SNMP_CONVERSIONS(UPSBatteryTimeCheckResultData)

#undef QV_SNMP_CONVERSIONS

}  // namespace qvproviderapi::MonitoringData
