#pragma once

// The reply values with which the stand-in main daemon answers the second
// managed-device protocol's requests for managers (functions 7 and 8) and
// properties (functions 9, 10 and 11), written out byte by byte from the
// protobuf wire format and the command layout, not with the service's
// generated classes or its record code:
//
//   Manager:  1 managerId (string), 2 keyThumbprint (bytes),
//             3 keyThumbprintType (enum, 0 SHA256), 4 rightsBits (bytes),
//             5 rights (repeated string)
//   Property: 1 propertyId (string), 2 propertyType (string),
//             3 data (google.protobuf.Any: 1 type_url, 2 value)
//   property record: a command of type 1, parameter 1 the Property
//             message, parameter 2 the attached id (16 bytes, optional)
//   list:     items of a 32-bit little-endian length and the bytes
//
// Thread safety: plain functions.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qvstandin
{

struct MDv2ManagerMessage
{
    std::string managerId;
    std::string keyThumbprint;
    std::uint32_t keyThumbprintType = 0;
    std::string rightsBits;
    std::vector<std::string> rights;
};
std::string EncodeMDv2Manager(const MDv2ManagerMessage& manager);

struct MDv2PropertyMessage
{
    std::string propertyId;
    std::string propertyType;
    // The Any message; absent when neither is set.
    std::string dataTypeUrl;
    std::string dataValue;
};
std::string EncodeMDv2Property(const MDv2PropertyMessage& property);
// attachedId: the parameter's bytes as they go out (16 for a UUID).
std::string EncodeMDv2PropertyRecord(const std::string& propertyMessage, const std::optional<std::string>& attachedId);

std::string EncodeMDv2List(const std::vector<std::string>& items);

}  // namespace qvstandin
