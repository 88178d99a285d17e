#pragma once

// The rights a remote partner gets in an incoming remote-control session:
// an access type standing for a preset, or the custom type 3 with one value
// per right. Parsed from the received setting "AccessControlIncoming" and
// turned into the access-control keys; it lives for one conversion only.

#include <cstdint>
#include <functional>
#include <string>

namespace qvclientbase
{

class RCAccessControl
{
public:
    // Access values.
    enum Access : std::int32_t
    {
        Allowed = 0,
        AfterConfirmation = 1,
        Denied = 2,
    };

    enum Type : std::int32_t
    {
        FullAccess = 0,
        ConfirmAll = 1,
        ViewAndShow = 2,
        Custom = 3,
        NoAccess = 10,
    };

    using KeyValueCallback = std::function<void(const std::wstring& key, std::int32_t value)>;

    explicit RCAccessControl(std::int32_t accessType = FullAccess);

    // Whether the text has the member "AccessType" as an integer; updates
    // `record`. An "AccessType" of another kind counts as absent and leaves
    // the record as it was.
    static bool ParseFromJson(const std::wstring& text, RCAccessControl& record);

    std::wstring ToString() const;

    // ("AccessControl\AC_Server_AccessControlType", type).
    void ForAccessType(const KeyValueCallback& callback) const;
    // The fourteen custom keys in their fixed order (SessionRecording has
    // none).
    void ForEachCustomValue(const KeyValueCallback& callback) const;

    std::int32_t GetType() const { return m_type; }

    // Setters act only on the custom type.
    void SetRemoteControl(std::int32_t value);
    void SetFileTransfer(std::int32_t value);
    void SetAllowDisableRemoteInput(std::int32_t value);
    void SetSwitchSides(std::int32_t value);
    void SetControlRemoteQV(std::int32_t value);
    void SetAllowVPN(std::int32_t value);
    void SetAllowPartnerViewDesktop(std::int32_t value);
    void SetShareMyFiles(std::int32_t value);
    void SetShareFilesWithMe(std::int32_t value);
    void SetPrintOnMyPrinters(std::int32_t value);
    void SetPrintOnRemotePrinters(std::int32_t value);
    void SetExecuteScripts(std::int32_t value);
    void SetRemoteTerminal(std::int32_t value);
    void SetInSessionChat(std::int32_t value);

    std::int32_t m_type = FullAccess;
    std::int32_t RemoteControl = Allowed;
    std::int32_t FileTransfer = Allowed;
    std::int32_t AllowDisableRemoteInput = Allowed;
    std::int32_t SwitchSides = Allowed;
    std::int32_t ControlRemoteQV = Allowed;
    std::int32_t AllowVPN = Allowed;
    std::int32_t AllowPartnerViewDesktop = Allowed;
    std::int32_t ShareMyFiles = Allowed;
    std::int32_t ShareFilesWithMe = Allowed;
    std::int32_t PrintOnMyPrinters = Allowed;
    std::int32_t PrintOnRemotePrinters = Allowed;
    std::int32_t SessionRecording = Allowed;
    std::int32_t ExecuteScripts = AfterConfirmation;
    std::int32_t RemoteTerminal = Allowed;
    std::int32_t InSessionChat = Allowed;
};

}  // namespace qvclientbase
