#pragma once

// The X extensions a client may use, one wrapper each over its library
// table. A wrapper is bound to the display of its client when the display
// opens and learns the extension's numbers only in Initialize, which asks
// the server; until then (and on a closed client) every number is -1.
//
// Thread safety: as the client that holds them, one thread at a time.

#include <cstdint>
#include <memory>
#include <utility>

#include "ossession/qvx11client/XLibTypes.h"

namespace qvx11client
{

class XExtension
{
public:
    XExtension() = default;
    explicit XExtension(std::weak_ptr<Display> display) : m_display(std::move(display)) {}
    virtual ~XExtension() = default;
    XExtension(const XExtension&) = default;
    XExtension& operator=(const XExtension&) = default;

    // The extension's library is loaded with every function it needs.
    virtual bool IsAvailable() const = 0;
    // Asks the server for the extension; true when it serves it.
    virtual bool Initialize() = 0;

    std::int32_t GetEventBase() const { return m_eventBase; }
    std::int32_t GetErrorBase() const { return m_errorBase; }
    std::int32_t GetMajorVersion() const { return m_majorVersion; }
    std::int32_t GetMinorVersion() const { return m_minorVersion; }

protected:
    // The display while it is open, else empty.
    std::shared_ptr<Display> LockDisplay() const { return m_display.lock(); }

    std::int32_t m_eventBase = -1;
    std::int32_t m_errorBase = -1;
    std::int32_t m_majorVersion = -1;
    std::int32_t m_minorVersion = -1;

private:
    std::weak_ptr<Display> m_display;
};

class XFixes : public XExtension
{
public:
    using XExtension::XExtension;
    bool IsAvailable() const override;
    bool Initialize() override;
};

class XInput : public XExtension
{
public:
    using XExtension::XExtension;
    bool IsAvailable() const override;
    bool Initialize() override;
};

class XTest : public XExtension
{
public:
    using XExtension::XExtension;
    bool IsAvailable() const override;
    bool Initialize() override;
};

class XShape : public XExtension
{
public:
    using XExtension::XExtension;
    bool IsAvailable() const override;
    bool Initialize() override;
    std::int32_t GetMajorOpcode() const { return m_majorOpcode; }

private:
    std::int32_t m_majorOpcode = 0;
};

class XShm : public XExtension
{
public:
    using XExtension::XExtension;
    bool IsAvailable() const override;
    bool Initialize() override;
    std::int32_t GetMajorOpcode() const { return m_majorOpcode; }

private:
    std::int32_t m_majorOpcode = 0;
};

class XKb : public XExtension
{
public:
    using XExtension::XExtension;
    bool IsAvailable() const override;
    bool Initialize() override;
};

class XDamage : public XExtension
{
public:
    using XExtension::XExtension;
    bool IsAvailable() const override;
    bool Initialize() override;
};

class XRandR : public XExtension
{
public:
    using XExtension::XExtension;
    bool IsAvailable() const override;
    bool Initialize() override;
    // The protocol version as 0x10000 + minor * 0x100, capped at 1.4.
    std::int32_t GetVersionCode() const { return m_versionCode; }

    static std::int32_t VersionCode(int major, int minor);

private:
    std::int32_t m_versionCode = 0;
};

}  // namespace qvx11client
