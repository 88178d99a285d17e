/*
 * Turns the name of a kind into the bytes of one complete frame. MakeHostileFrame compares the
 * name with each branch in turn; the branches build a BCommand and pass it through Frame, and
 * "trailing" then goes on to edit the framed bytes. Values that must be malformed go in through
 * SetParamByteArray as raw bytes, while the text that is merely unpleasant uses the ordinary
 * string setter. The list in HostileCommandKinds and the branches have to be kept in step by hand.
 */
#include "tests/support/StandinHostileCommands.h"

#include "ipc/qvprocessconnector/IpcFrame.h"

namespace qvstandin
{

namespace
{

using qvbcommand::BCommand;

constexpr std::uint8_t kControlClass = 1;
// A name or key that ends the line and starts a forged one.
constexpr const wchar_t* kForgedText = L"x\r\n2099-01-01 00:00:00 !!! forged line\x1b[2J";

// Copies the frame into a plain vector, which "trailing" needs in order to append to it and patch
// its header.
std::vector<std::uint8_t> Frame(const BCommand& command)
{
    const qvstd::ByteArray frame = qvprocessconnector::BuildFrame(command);
    return std::vector<std::uint8_t>(frame.begin(), frame.end());
}

// Shared by two kinds: "controlcenter" sends it as it is, "badrecord" adds an unreadable parameter
// 2. The acknowledgement id of 0 asks for none.
BCommand ControlCenterPacketWithoutRecord()
{
    BCommand packet(71, kControlClass, nullptr);
    packet.SetParamInt32(1, 6);
    packet.SetParamUInt32(3, 0);
    return packet;
}

}  // namespace

const std::vector<std::string>& HostileCommandKinds()
{
    // Built once, on the first call, so the returned reference stays valid afterwards. A name
    // added here without a branch in MakeHostileFrame would yield an empty frame.
    static const std::vector<std::string> kinds{"unhandled", "accessdenied", "acknowledge", "controlcenter",
                                                "settings",  "badrecord",    "trailing",    "badstring",
                                                "reanswer",  "owntype",      "forgedname",  "setproperty"};
    return kinds;
}

std::vector<std::uint8_t> MakeHostileFrame(const std::string& kind)
{
    if (kind == "unhandled")
    {
        return Frame(BCommand(200, 3, nullptr));
    }
    if (kind == "accessdenied")
    {
        return Frame(BCommand(146, kControlClass, nullptr));
    }
    if (kind == "acknowledge")
    {
        BCommand acknowledgement(76, kControlClass, nullptr);
        acknowledgement.SetParamInt32(3, 0);
        return Frame(acknowledgement);
    }
    if (kind == "controlcenter")
    {
        return Frame(ControlCenterPacketWithoutRecord());
    }
    if (kind == "settings")
    {
        BCommand settings(82, kControlClass, nullptr);
        // The length of 7 leaves out the literal's terminating zero.
        settings.SetParamByteArray(1, qvstd::ByteArray(reinterpret_cast<const unsigned char*>("garbage"), 7));
        return Frame(settings);
    }
    if (kind == "badrecord")
    {
        BCommand packet = ControlCenterPacketWithoutRecord();
        // A record that announces more parameters than it holds.
        const unsigned char record[] = {6, 3, 1, 4, 0, 0, 0};
        packet.SetParamByteArray(2, qvstd::ByteArray(record, sizeof(record)));
        return Frame(packet);
    }
    if (kind == "trailing")
    {
        std::vector<std::uint8_t> frame = Frame(BCommand(200, 3, nullptr));
        const std::string extra = "\r\n2099-01-01 00:00:00 !!! forged line\x1b[2J";
        frame.insert(frame.end(), extra.begin(), extra.end());
        // The length in the header has to cover the added bytes too; otherwise a reader would take
        // them for the start of the next frame.
        const std::uint32_t payload = static_cast<std::uint32_t>(frame.size() - qvprocessconnector::kFrameHeaderSize);
        for (std::size_t i = 0; i < 4; ++i)
        {
            // Writes the length in little-endian order to bytes 4 to 7 of the header: a payload of
            // 300 (0x12C) becomes 2C 01 00 00.
            frame[4 + i] = static_cast<std::uint8_t>(payload >> (8 * i));
        }
        return frame;
    }
    if (kind == "badstring")
    {
        BCommand disconnect(22, kControlClass, nullptr);
        // "x" in UTF-16 without the two zero bytes that end it.
        const unsigned char name[] = {'x', 0, '\n', 0};
        // Set as raw bytes so that exactly these four go out, with no terminator added.
        disconnect.SetParamByteArray(7, qvstd::ByteArray(name, sizeof(name)));
        return Frame(disconnect);
    }
    if (kind == "reanswer")
    {
        BCommand response(2, kControlClass, nullptr);
        response.SetParamUInt32(1, 1);
        // Parameters 1, 3, 4, 5 and 7 match what ScriptRegistration sends by default, so the
        // repeated response differs from the first by its timing and the missing parameter 13.
        response.SetParamUInt32(3, 0x8001);
        response.SetParamInt32(4, 4242);
        response.SetParamBool(5, true);
        response.SetParamBool(7, false);
        return Frame(response);
    }
    if (kind == "owntype")
    {
        return Frame(MakeInitIpcOfType(0x8000, 4242));
    }
    if (kind == "forgedname")
    {
        BCommand disconnect(22, kControlClass, nullptr);
        disconnect.SetParamString(7, kForgedText);
        return Frame(disconnect);
    }
    if (kind == "setproperty")
    {
        BCommand property(3, kControlClass, nullptr);
        property.SetParamString(1, kForgedText);
        // A list of texts (flags: vector, text) whose only item has an odd
        // number of bytes: no UTF-16.
        const unsigned char list[] = {3, 0, 0, 0, 'a', 'b', 'c'};
        property.SetParamByteArray(2, qvstd::ByteArray(list, sizeof(list)));
        // Both flags lie above bit 31, so the shifts need a 64-bit operand; together they give
        // 0x4800000000.
        property.SetParamUInt64(5, (1ull << 38) | (1ull << 35));
        return Frame(property);
    }
    return {};
}

BCommand MakeInitIpcOfType(std::uint32_t processType, std::int32_t pid)
{
    // The pid goes into parameter 1 and the process type into parameter 2, the reverse of the
    // argument order.
    BCommand init(1, kControlClass, nullptr);
    init.SetParamInt32(1, pid);
    init.SetParamUInt32(2, processType);
    return init;
}

}  // namespace qvstandin
