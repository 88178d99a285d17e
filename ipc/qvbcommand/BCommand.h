#pragma once

// The command message: a one-byte command type and parameters keyed by a
// one-byte id, plus its binary form (the payload of one frame).
//
// Binary form, little-endian, no padding:
//   type (1) | count n (1) | n records of: id (1), length L (4), L bytes
// records in ascending id order.
//
// Thread safety: none inside. One thread builds a command; once it is handed
// on as BCommandPtr it is only read. Copies share long value blocks, which are
// immutable, so copies may be read and dropped on different threads.

#include <boost/uuid/uuid.hpp>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "foundation/qvstd/ByteArray.h"
#include "ipc/qvbcommand/IPCParameter.h"
#include "ipc/qvbcommand/ParamValue.h"

namespace qvbcommand
{

class BCommand;
using BCommandPtr = std::shared_ptr<BCommand>;

// Parameter ids owned by the IPC layer (240 to 255).
namespace ParamId
{
inline constexpr std::uint8_t DeliverAsCommand = 240;
inline constexpr std::uint8_t SenderProcessType = 243;
inline constexpr std::uint8_t RoutingBlob = 247;
inline constexpr std::uint8_t AnsweredCommandNumber = 250;
inline constexpr std::uint8_t DestinationMask = 253;
inline constexpr std::uint8_t CommandClass = 254;
inline constexpr std::uint8_t CommandNumber = 255;
}  // namespace ParamId

class BCommand
{
public:
    using ParamMap = std::map<std::uint8_t, ParamValue>;

    // The count byte of the binary form limits a command to this many.
    static constexpr std::size_t kMaxSerializableParams = 255;
    // Setters refuse values of this many bytes or more.
    static constexpr std::uint64_t kMaxParamLength = 0x80000000ULL;

    BCommand() = default;
    explicit BCommand(std::uint8_t commandType);
    // An answer (or any classed command): parameter 254 = class when not 0;
    // with a request, parameter 250 = the request's number (0 when it has none).
    BCommand(std::uint8_t commandType, std::uint8_t commandClass, const BCommandPtr& request);

    // Deep copy; long values keep sharing their blocks.
    BCommand(const BCommand& other);
    BCommand& operator=(const BCommand& other);
    // The source is left with type 0 and nothing else.
    BCommand(BCommand&& other) noexcept;
    BCommand& operator=(BCommand&& other) noexcept;
    virtual ~BCommand();

    // ---- queries ---------------------------------------------------------
    std::uint8_t GetCommandType() const noexcept { return m_commandType; }
    // Parameter 254 when it is exactly one byte long, else 0.
    std::uint8_t GetCommandClass() const;

    bool HasParam(std::uint8_t id) const { return m_params.count(id) != 0; }
    bool RemoveParam(std::uint8_t id) { return m_params.erase(id) != 0; }
    std::size_t GetParamCount() const noexcept { return m_params.size(); }
    const ParamMap& GetParams() const noexcept { return m_params; }

    // (bytes, length) without copying; (nullptr, 0) when absent. The pointer
    // stays valid until the parameter is replaced or removed.
    std::pair<const std::uint8_t*, std::size_t> GetParamData(std::uint8_t id) const;
    // Shares a long value's block, copies a short one; empty when absent.
    qvstd::ByteArray GetParamByteArray(std::uint8_t id) const;
    qvstd::ByteArray GetParamByteArrayCopy(std::uint8_t id) const;

    // Typed getters: (width, value) when the stored length is exactly the
    // width, else (0, zero). Callers test the size, not the value.
    std::pair<std::size_t, std::uint8_t> GetParamUInt8(std::uint8_t id) const;
    std::pair<std::size_t, bool> GetParamBool(std::uint8_t id) const;
    std::pair<std::size_t, std::int32_t> GetParamInt32(std::uint8_t id) const;
    std::pair<std::size_t, std::uint32_t> GetParamUInt32(std::uint8_t id) const;
    std::pair<std::size_t, std::int64_t> GetParamInt64(std::uint8_t id) const;
    std::pair<std::size_t, std::uint64_t> GetParamUInt64(std::uint8_t id) const;
    std::pair<std::size_t, double> GetParamDouble(std::uint8_t id) const;
    std::pair<std::size_t, boost::uuids::uuid> GetParamUuid(std::uint8_t id) const;

    // The raw bytes, no terminator expected.
    std::pair<std::size_t, std::string> GetParamUtf8String(std::uint8_t id) const;
    // UTF-16LE text ending in two zero bytes. The size is the stored byte
    // length when sizeInBytes is set, else the number of characters. A value
    // without the terminator is logged and read as (0, empty).
    std::pair<std::size_t, std::wstring> GetParamString(std::uint8_t id, bool sizeInBytes = false) const;
    // Record lists; the size is the value's length. A malformed list is
    // logged and read as (0, empty).
    std::pair<std::size_t, std::vector<std::string>> GetParamVectorOfUtf8String(std::uint8_t id) const;
    std::pair<std::size_t, std::vector<qvstd::ByteArray>> GetParamVectorOfByteArray(std::uint8_t id) const;

    // ---- setters (each replaces the value under the id) --------------------
    // Copies `length` bytes; nothing for null data or length 0. Throws
    // qvstd::CException "parameter too long" from 2^31 bytes on.
    void SetParamData(std::uint8_t id, const void* data, std::size_t length);
    void SetParamUInt8(std::uint8_t id, std::uint8_t value);
    void SetParamBool(std::uint8_t id, bool value);
    void SetParamInt32(std::uint8_t id, std::int32_t value);
    void SetParamUInt32(std::uint8_t id, std::uint32_t value);
    void SetParamInt64(std::uint8_t id, std::int64_t value);
    void SetParamUInt64(std::uint8_t id, std::uint64_t value);
    void SetParamDouble(std::uint8_t id, double value);
    void SetParamUuid(std::uint8_t id, const boost::uuids::uuid& value);
    // Nothing for an empty string.
    void SetParamUtf8String(std::uint8_t id, const std::string& value);
    // An empty string stores a present value of length 0.
    void SetParamUtf8StringOrEmpty(std::uint8_t id, const std::string& value);
    void SetParamEmpty(std::uint8_t id);
    // UTF-16LE plus two zero bytes.
    void SetParamString(std::uint8_t id, const std::wstring& value);
    // Shares the array's block when longer than 8 bytes.
    void SetParamByteArray(std::uint8_t id, const qvstd::ByteArray& value);
    void SetParamByteArrayCopy(std::uint8_t id, const qvstd::ByteArray& value);
    // Record lists. An empty vector stores nothing (an earlier value stays):
    // readers take an absent list as empty.
    void SetParamVectorOfUtf8String(std::uint8_t id, const std::vector<std::string>& values);
    void SetParamVectorOfInt32(std::uint8_t id, const std::vector<std::int32_t>& values);
    void SetParamVectorOfByteArray(std::uint8_t id, const std::vector<qvstd::ByteArray>& values);
    void SetParamVectorOfUuid(std::uint8_t id, const std::vector<boost::uuids::uuid>& values);

    // ---- IPC parameter and nested command --------------------------------
    const IPCParameter* GetIPCParameter() const noexcept { return m_ipcParameter.get(); }
    IPCParameter* GetIPCParameter() noexcept { return m_ipcParameter.get(); }
    void SetIPCParameter(std::unique_ptr<IPCParameter> parameter) noexcept { m_ipcParameter = std::move(parameter); }
    const BCommandPtr& GetNestedCommand() const noexcept { return m_nestedCommand; }
    void SetNestedCommand(BCommandPtr command) noexcept { m_nestedCommand = std::move(command); }

    // ---- binary form -----------------------------------------------------
    std::size_t GetSerializedSize() const;
    // What the command holds in memory as a shared command (make_shared),
    // the allocator's share included: the object, one tree node per
    // parameter and the block of each long value; the routing data and a
    // nested command are not counted (a received command has neither before
    // it is dispatched). For bounds on queues of commands: a flood of small
    // commands holds several times their binary form.
    std::size_t GetMemoryFootprint() const;
    // Exactly GetSerializedSize() bytes, allocated once. Throws
    // qvstd::CException when the command holds more than 255 parameters.
    qvstd::ByteArray Serialize() const;
    // Writes the binary form minus its first `skip` bytes, at most `capacity`
    // bytes, into `out`; returns the number written. Throws like Serialize.
    std::size_t SerializeTo(std::uint8_t* out, std::size_t skip, std::size_t capacity) const;

    // Strict parser. Throws qvstd::CException (code 0) for malformed data;
    // then the command holds type 0 and no parameters. Trailing bytes are
    // accepted (and logged when they are not zero padding).
    void Deserialize(const char* data, std::size_t length);
    // The same from an array: a value of at least half the array's bytes
    // shares the array's block instead of being copied (the command a
    // record or a packet carries), so a command taken out of another costs
    // no second copy of it; smaller values are copied, so no small value
    // keeps the whole block alive.
    void Deserialize(const qvstd::ByteArray& bytes);
    // Lenient parser for received frames: the number of bytes the command at
    // the start of `data` occupies, or 0 on any error (the command then holds
    // type 0 and no parameters). Never throws.
    std::uint32_t TryDeserialize(const std::uint8_t* data, std::size_t length) noexcept;
    // True only when one command occupies exactly the whole array; on false
    // the command holds type 0 and no parameters. Large values share the
    // array's block as in Deserialize(const qvstd::ByteArray&).
    bool TryDeserialize(const qvstd::ByteArray& data) noexcept;

    // "CC=<class> CT=<type>".
    std::wstring ToString() const;

    // ---- element converters ----------------------------------------------
    static std::int64_t DeserializeInteger64(const qvstd::ByteArray& bytes);
    static bool DeserializeBool(const qvstd::ByteArray& bytes);
    static qvstd::ByteArray SerializeInteger(std::int32_t value);
    static qvstd::ByteArray SerializeInteger64(std::int64_t value);

private:
    void StoreValue(std::uint8_t id, ParamValue value);
    // Deserialize; with an owner, as the array form does.
    void Deserialize(const char* data, std::size_t length, const qvstd::ByteArray::Block* owner);
    std::uint32_t TryDeserialize(const std::uint8_t* data, std::size_t length,
                                 const qvstd::ByteArray::Block* owner) noexcept;
    void ClearForParse() noexcept;

    std::uint8_t m_commandType = 0;
    ParamMap m_params;
    std::unique_ptr<IPCParameter> m_ipcParameter;
    BCommandPtr m_nestedCommand;
};

// Element converters for 4-byte items; throw qvstd::CException on any other size.
std::int32_t DeserializeInteger(const qvstd::ByteArray& bytes);
std::uint32_t DeserializeUnsignedInteger(const qvstd::ByteArray& bytes);

// Element writers for record lists of commands.
qvstd::ByteArray Serialize(const BCommand& command);
qvstd::ByteArray Serialize(const BCommandPtr& command);

// The ToString text, UTF-8.
std::ostream& operator<<(std::ostream& os, const BCommand& command);

}  // namespace qvbcommand
