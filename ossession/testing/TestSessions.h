#pragma once

// Sessions of the X11 kind for tests, as the X socket observer makes them
// (information from the providers), with a display number and the VT the
// X server would report.

#include <memory>

#include "foundation/qvencrypt/Crc32.h"
#include "ossession/qvossession/SysSession.h"

namespace qvossessiontest
{

class TestXSession : public qvossession::SysSession
{
public:
    TestXSession(std::uint32_t id, int display, std::uint32_t serverVT = qvossession::kNoVT, int infoSource = 0)
        : SysSession(id, qvossession::kSessionTypeX11, infoSource), m_display(display), m_serverVT(serverVT)
    {
    }
    std::shared_ptr<SysSession> Clone() const override { return std::make_shared<TestXSession>(*this); }
    void FillEnvironment(qvsystem::Environment&, const qvsystem::SysUser&) const override {}
    int GetDisplayNumber() const override { return m_display; }
    std::string GetDisplayName() const override { return ":" + std::to_string(m_display); }
    std::uint32_t QueryVT() const override { return m_serverVT; }

private:
    int m_display;
    std::uint32_t m_serverVT;
};

}  // namespace qvossessiontest
