/*
 * Builds the default settings by wrapping two fixed 16-byte arrays, one for each direction of the
 * exchange, in SecretByteArray.
 */
#include "ipc/qvinterprocessbase/IpcAuthSettings.h"

#include <cstdint>

namespace qvinterprocessbase
{

IpcAuthSettings IpcAuthSettings::Defaults()
{
    static const std::uint8_t kServiceAnswer[16] = {0xE1, 0x97, 0xA7, 0xDB, 0x4F, 0x9E, 0x92, 0x88,
                                                    0xB3, 0x07, 0x19, 0x5F, 0xA3, 0x0B, 0x94, 0x0E};
    static const std::uint8_t kClientAnswer[16] = {0x63, 0xF8, 0x05, 0x96, 0x52, 0xE8, 0xD4, 0x81,
                                                   0x40, 0x6F, 0xEA, 0xAF, 0xE4, 0xF6, 0x3F, 0xA2};
    IpcAuthSettings settings;
    // sizeof gives the full 16 bytes because kServiceAnswer is an array here; through a pointer it
    // would give the pointer's size.
    settings.serviceAnswerConstant = qvstd::SecretByteArray(qvstd::ByteArray(kServiceAnswer, sizeof(kServiceAnswer)));
    settings.clientAnswerConstant = qvstd::SecretByteArray(qvstd::ByteArray(kClientAnswer, sizeof(kClientAnswer)));
    return settings;
}

}  // namespace qvinterprocessbase
