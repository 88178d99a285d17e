/*
 * Builds protobuf messages and command records byte by byte by appending to a std::string, so the
 * result may hold zero bytes and must be read by size. Varint, BytesField and Le32 are the
 * building blocks. A record wraps an already encoded property message, and a list wraps items that
 * are already encoded, so callers work from the inside out.
 */
#include "tests/support/StandinMDv2Records.h"

namespace qvstandin
{

namespace
{

// Base-128, lowest group first, with the high bit marking that more follows: 300 goes out as 0xAC
// 0x02.
void Varint(std::string& out, std::uint64_t value)
{
    while (value >= 0x80)
    {
        out += static_cast<char>((value & 0x7F) | 0x80);
        value >>= 7;
    }
    out += static_cast<char>(value);
}

// Wire type 2 (length-delimited); proto3 leaves empty values out.
void BytesField(std::string& out, unsigned field, const std::string& value)
{
    if (value.empty())
    {
        return;
    }
    Varint(out, (field << 3) | 2);
    Varint(out, value.size());
    out += value;
}

void Le32(std::string& out, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i)
    {
        out += static_cast<char>((value >> (8 * i)) & 0xFF);
    }
}

}  // namespace

std::string EncodeMDv2Manager(const MDv2ManagerMessage& manager)
{
    std::string out;
    BytesField(out, 1, manager.managerId);
    BytesField(out, 2, manager.keyThumbprint);
    // Zero is the proto3 default and is left out, as BytesField does with empty values.
    if (manager.keyThumbprintType != 0)
    {
        Varint(out, (3 << 3) | 0);
        Varint(out, manager.keyThumbprintType);
    }
    BytesField(out, 4, manager.rightsBits);
    for (const std::string& right : manager.rights)
    {
        // A repeated string keeps its empty elements.
        Varint(out, (5 << 3) | 2);
        Varint(out, right.size());
        out += right;
    }
    return out;
}

std::string EncodeMDv2Property(const MDv2PropertyMessage& property)
{
    std::string out;
    BytesField(out, 1, property.propertyId);
    BytesField(out, 2, property.propertyType);
    // One non-empty part is enough to make the Any non-empty, so its length is never zero here.
    if (!property.dataTypeUrl.empty() || !property.dataValue.empty())
    {
        std::string any;
        BytesField(any, 1, property.dataTypeUrl);
        BytesField(any, 2, property.dataValue);
        Varint(out, (3 << 3) | 2);
        Varint(out, any.size());
        out += any;
    }
    return out;
}

std::string EncodeMDv2PropertyRecord(const std::string& propertyMessage, const std::optional<std::string>& attachedId)
{
    // Command type 1, no class; parameters in ascending order.
    std::string out;
    out += static_cast<char>(1);
    // The parameter count must match the parameters written below.
    out += static_cast<char>(attachedId ? 2 : 1);
    out += static_cast<char>(1);
    Le32(out, static_cast<std::uint32_t>(propertyMessage.size()));
    out += propertyMessage;
    if (attachedId)
    {
        out += static_cast<char>(2);
        Le32(out, static_cast<std::uint32_t>(attachedId->size()));
        out += *attachedId;
    }
    return out;
}

std::string EncodeMDv2List(const std::vector<std::string>& items)
{
    std::string out;
    for (const std::string& item : items)
    {
        // An empty item still takes four zero bytes; an empty list gives an empty string.
        Le32(out, static_cast<std::uint32_t>(item.size()));
        out += item;
    }
    return out;
}

}  // namespace qvstandin
