#pragma once

#include "foundation/qvstd/ByteArray.h"

namespace qvencrypt
{

// One piecewise encryption or decryption. Belongs to one caller at a time;
// Finish is called once, after which the stream is not fed again. A
// decrypting stream's output is not authentic until Finish has succeeded.
class ICryptoStream
{
public:
    virtual ~ICryptoStream() = default;

    // The output produced so far and not yet returned.
    virtual qvstd::ByteArray Put(const qvstd::ByteArray& data) = 0;
    // Ends the message (appends or checks the tag); the remaining output.
    virtual qvstd::ByteArray Finish() = 0;
};

}  // namespace qvencrypt
