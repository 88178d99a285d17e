#pragma once

// The two 16-byte constants of the mutual authentication with the main
// daemon. Both programs must use the same pair; the defaults are the values
// both ship with. They are secrets: never log them (SecretByteArray prints
// only the length).

#include "foundation/qvstd/ByteArray.h"

namespace qvinterprocessbase
{

struct IpcAuthSettings
{
    // Constant A: the main daemon answers our challenge with
    // MD5(challenge || A).
    qvstd::SecretByteArray serviceAnswerConstant;
    // Constant B: we answer the daemon's challenge with MD5(challenge || B).
    qvstd::SecretByteArray clientAnswerConstant;

    static IpcAuthSettings Defaults();
};

}  // namespace qvinterprocessbase
