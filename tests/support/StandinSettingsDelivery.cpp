/*
 * Turns settings into the bytes and commands that carry them. SerializeByHand writes the one
 * layout that is used at both levels: SerializeContainer calls it for each entry and again for the
 * container around them, with values made by the byte helpers. MakeSettingsCommand then wraps the
 * finished bytes in a command, while MakeSetProperty sends a single value without a container.
 * Nothing here keeps state between calls.
 */
#include "tests/support/StandinSettingsDelivery.h"

#include <algorithm>

namespace qvstandin
{
namespace
{

// Shifting, rather than copying memory, puts the lowest byte first on any host: 258 becomes 02 01
// 00 00.
void Append32(Bytes& out, std::uint32_t value)
{
    for (int shift = 0; shift < 32; shift += 8)
    {
        out.push_back(static_cast<std::uint8_t>(value >> shift));
    }
}

Bytes Uint64Bytes(std::uint64_t value)
{
    Bytes out;
    for (int shift = 0; shift < 64; shift += 8)
    {
        out.push_back(static_cast<std::uint8_t>(value >> shift));
    }
    return out;
}

}  // namespace

Bytes Int32Bytes(std::int32_t value)
{
    Bytes out;
    Append32(out, static_cast<std::uint32_t>(value));
    return out;
}

Bytes BoolBytes(bool value)
{
    return Bytes{static_cast<std::uint8_t>(value ? 1 : 0)};
}

Bytes Utf16Bytes(const std::u16string& text)
{
    Bytes out;
    for (const char16_t unit : text)
    {
        out.push_back(static_cast<std::uint8_t>(unit & 0xff));
        out.push_back(static_cast<std::uint8_t>(unit >> 8));
    }
    // The terminator is written even for an empty text, which gives 00 00; "A" gives 41 00 00 00.
    out.push_back(0);
    out.push_back(0);
    return out;
}

Bytes SerializeByHand(std::uint8_t type, std::vector<std::pair<std::uint8_t, Bytes>> params)
{
    // Sorts its own copy, so callers may pass parameters in any order. The count is one byte,
    // which limits a command to 255 parameters. Type 0 with parameter 1 holding the byte 01 gives
    // 00 01 01 01 00 00 00 01.
    std::sort(params.begin(), params.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    Bytes out{type, static_cast<std::uint8_t>(params.size())};
    for (const auto& [id, bytes] : params)
    {
        out.push_back(id);
        Append32(out, static_cast<std::uint32_t>(bytes.size()));
        out.insert(out.end(), bytes.begin(), bytes.end());
    }
    return out;
}

Bytes SerializeContainer(const SettingsContainer& container)
{
    std::vector<std::pair<std::uint8_t, Bytes>> params;
    if (container.id)
    {
        params.emplace_back(1, Bytes(container.id->begin(), container.id->end()));
    }
    // Tests for presence, not value: a priority of 0 is still written.
    if (container.priority)
    {
        params.emplace_back(2, Int32Bytes(static_cast<std::int32_t>(*container.priority)));
    }
    if (!container.name.empty())
    {
        params.emplace_back(3, Bytes(container.name.begin(), container.name.end()));
    }
    if (!container.entries.empty())
    {
        Bytes list;
        for (const ContainerEntry& entry : container.entries)
        {
            std::vector<std::pair<std::uint8_t, Bytes>> item{{1, Utf16Bytes(entry.key)}, {2, entry.value}};
            if (entry.typeFlags != 0)
            {
                item.emplace_back(3, Uint64Bytes(entry.typeFlags));
            }
            // An unset flag is left out, while false is written as a 0 byte, so the two stay
            // distinct.
            if (entry.enforced)
            {
                item.emplace_back(4, BoolBytes(*entry.enforced));
            }
            const Bytes serialized = SerializeByHand(0, item);
            // The list has no entry count; each entry's length in front of it is what separates it
            // from the next.
            Append32(list, static_cast<std::uint32_t>(serialized.size()));
            list.insert(list.end(), serialized.begin(), serialized.end());
        }
        params.emplace_back(4, list);
    }
    if (container.versionId)
    {
        params.emplace_back(5, Bytes(container.versionId->begin(), container.versionId->end()));
    }
    return SerializeByHand(0, params);
}

qvbcommand::BCommand MakeSettingsCommand(std::uint8_t type, const Bytes& payload)
{
    qvbcommand::BCommand command(type, 1, nullptr);
    command.SetParamData(1, payload.data(), payload.size());
    return command;
}

qvbcommand::BCommand MakeSetProperty(const std::u16string& key, const Bytes& value, std::uint64_t typeFlags)
{
    // Type 3 comes first, then class 1.
    qvbcommand::BCommand command(3, 1, nullptr);
    const Bytes keyBytes = Utf16Bytes(key);
    command.SetParamData(1, keyBytes.data(), keyBytes.size());
    command.SetParamData(2, value.data(), value.size());
    const Bytes flags = Uint64Bytes(typeFlags);
    command.SetParamData(5, flags.data(), flags.size());
    return command;
}

}  // namespace qvstandin
