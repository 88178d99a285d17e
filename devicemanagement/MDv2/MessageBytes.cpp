/*
 * Turns protobuf messages into repeatable bytes, hashes those bytes and parses UUID text. A
 * message that cannot be serialised or a text that cannot be parsed comes back as false, an empty
 * array or a nil UUID.
 */
#include "devicemanagement/MDv2/MessageBytes.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include <boost/uuid/string_generator.hpp>
#include <exception>
#include <limits>

#include "foundation/qvencrypt/CryptoHashSHA2_256.h"

namespace MDv2
{

bool SerializeDeterministic(const google::protobuf::MessageLite& message, qvstd::ByteArray& bytes)
{
    const std::size_t size = message.ByteSizeLong();
    // Protobuf counts bytes in an int, so anything above 2147483647 is refused before writing.
    if (size > static_cast<std::size_t>(std::numeric_limits<int>::max()))
    {
        return false;
    }
    std::string buffer;
    {
        // The coded stream hands back its unused space when destroyed, so buffer has its final
        // length only after this block.
        google::protobuf::io::StringOutputStream stream(&buffer);
        google::protobuf::io::CodedOutputStream coded(&stream);
        // Map fields have no fixed order otherwise, and equal messages could then hash
        // differently.
        coded.SetSerializationDeterministic(true);
        if (!message.SerializeToCodedStream(&coded))
        {
            return false;
        }
    }
    bytes = qvstd::ByteArray::FromString(buffer);
    return true;
}

qvstd::ByteArray HashOfMessage(const google::protobuf::MessageLite& message)
{
    qvstd::ByteArray bytes;
    if (!SerializeDeterministic(message, bytes))
    {
        return {};
    }
    qvencrypt::CryptoHashSHA2_256 hash;
    hash.Update(bytes);
    return hash.Finalize();
}

boost::uuids::uuid UuidFromText(const std::string& text)
{
    try
    {
        return boost::uuids::string_generator()(text);
    }
    catch (const std::exception&)
    {
        return {};
    }
}

}  // namespace MDv2
