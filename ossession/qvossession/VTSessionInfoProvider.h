#pragma once

// The active virtual terminal as session information: X11 sessions that no
// trusted source describes are active while their VT is in front. It reads
// the active VT when the kernel says it changed (sysfs wakes pollers of the
// attribute on a switch) and polls only where the attribute cannot be
// watched.

#include <atomic>
#include <cstdint>
#include <memory>

#include "foundation/qvsystem/UnixVT.h"
#include "ossession/qvossession/ConsoleWatch.h"
#include "ossession/qvossession/SysSessionInfoProvider.h"

namespace qvossession
{

class VTSessionInfo : public SysSessionInfo
{
public:
    VTSessionInfo();
    // Not reliable and on the active VT.
    bool Matches(const SysSession& session) const override;
    std::uint32_t GetActiveVT() const;
    void SetActiveVT(std::uint32_t vt);

private:
    std::uint32_t m_activeVT = kNoVT;
};

class VTSessionInfoProvider : public SysSessionInfoProvider
{
public:
    VTSessionInfoProvider();

    bool IsAvailable() override { return true; }
    bool IsReliable() override { return false; }
    int ApplySessionInformation(const std::shared_ptr<SysSession>& session) override;
    void Start() override {}
    void Run() override;
    void Stop() override;

    // One reading of the active VT; emits the information when it changed.
    void Poll();
    std::shared_ptr<VTSessionInfo> GetInfo() const { return m_info; }

private:
    std::atomic<bool> m_running{true};
    std::atomic<bool> m_started{false};
    std::atomic<bool> m_failureLogged{false};
    const std::shared_ptr<VTSessionInfo> m_info;
    const qvsystem::UnixVT m_vt;
    const int m_pollMs;
    const std::unique_ptr<ConsoleWatch> m_watch;
};

}  // namespace qvossession
