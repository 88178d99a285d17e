#pragma once

// One login session: an X11 display, a Wayland session, a text terminal or
// the framebuffer console. Created by an observer, kept in the manager's
// table, changed in place by its observer or by the provider bound to it.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/qvsystem/Environment.h"
#include "ossession/qvossession/SysSessionBase.h"

namespace qvossession
{

class SysSession : public SysSessionBase
{
public:
    // infoSource 1: the creating observer keeps the information itself; 0:
    // the manager binds an information provider.
    SysSession(std::uint32_t id, SysSessionType type, int infoSource);
    SysSession(const SysSession& other);
    ~SysSession() override = default;

    std::string ToString() const override;
    void Reset() override;
    virtual std::shared_ptr<SysSession> Clone() const;
    virtual bool IsType(SysSessionType type) const { return type == m_type; }
    virtual bool IsSameSession(const SysSession& other) const { return IsType(other.GetType()); }
    virtual std::wstring GetName() const;
    virtual bool IsAccessible(const qvsystem::SysUser& user) const;
    virtual std::vector<int> GetSessionProcesses(const qvsystem::SysUser& user) const;
    virtual bool IsSessionBusAvailable() const;
    virtual void FillEnvironment(qvsystem::Environment& environment, const qvsystem::SysUser& user) const = 0;

    // X11 sessions: the display number (-1 otherwise), its name, and the VT
    // that the X server reports (none otherwise). The X11 kind fills them.
    virtual int GetDisplayNumber() const { return -1; }
    virtual std::string GetDisplayName() const { return {}; }
    virtual std::uint32_t QueryVT() const { return kNoVT; }
    // X11 sessions: whether the creating observer is still asking the X
    // server for its VT (a provider that binds by VT waits for the answer).
    virtual bool IsVTPending() const { return false; }
    // Terminal sessions: the login service (empty otherwise).
    virtual std::string GetServiceName() const { return {}; }
    // X11 sessions: forgets the cached X authority pair.
    virtual void ClearXAuth() {}

    int GetId() const { return static_cast<int>(m_id); }
    std::uint32_t GetUnsignedId() const { return m_id; }
    SysSessionType GetType() const { return m_type; }
    int GetInfoSource() const { return m_infoSource; }

    std::uint32_t GetVT() const;
    std::string GetTty() const;
    bool IsPseudoTty() const;
    bool HasInfo() const;

    // Stores n; pseudoTty is then (n is none). Reports whether the VT changed.
    bool SetVT(std::uint32_t vt);
    bool SetTty(const std::string& tty);
    void SetHasInfo(bool hasInfo);

private:
    const std::uint32_t m_id;
    const SysSessionType m_type;
    std::uint32_t m_vt = kNoVT;
    std::string m_tty;
    bool m_pseudoTty = true;
    bool m_hasInfo = false;
    const int m_infoSource;
};

}  // namespace qvossession
