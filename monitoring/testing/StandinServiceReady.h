#pragma once

// The service's IPC object wired as the service wires it (the control
// center, the channel of managers' commands, a settings store that the
// settings reception writes to, no controller, the fixture's timers), with
// its link to the stand-in main daemon ready ("Control_IPC_Connected") when
// a test starts.
//
// Thread safety: as StandinServiceLink.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "monitoring/testing/StandinServiceLink.h"
#include "settings/qvsettings/Settings.h"

namespace qvtesting
{

class StandinServiceReady : public StandinServiceLink
{
protected:
    void SetUp() override;

    // The registration answers (1/2) the service sent.
    std::size_t RegistrationAnswersSent() const;
    // Sends `bytes`, then a registration the service answers: once the
    // answer is there, everything before it on the link has been handled
    // (received commands run in arrival order).
    bool SendAndWait(std::vector<std::uint8_t> bytes);

    std::shared_ptr<qvsettings::Settings> m_settings = MakeSettings();
};

}  // namespace qvtesting
