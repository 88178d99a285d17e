#pragma once

// The byte forms of the manager and property messages. Hashes are taken of
// these bytes, so they are written deterministically: the same message
// gives the same bytes in every run and every process.

#include <google/protobuf/message_lite.h>

#include <boost/uuid/uuid.hpp>
#include <string>

#include "foundation/qvstd/ByteArray.h"

namespace MDv2
{

// False when the message cannot be serialised.
bool SerializeDeterministic(const google::protobuf::MessageLite& message, qvstd::ByteArray& bytes);
// SHA-256 of the deterministic bytes; empty when they cannot be made.
qvstd::ByteArray HashOfMessage(const google::protobuf::MessageLite& message);
// A UUID text with or without braces and dashes; nil when it is none.
boost::uuids::uuid UuidFromText(const std::string& text);

}  // namespace MDv2
