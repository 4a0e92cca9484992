// Policy hives stated as .reg text, for the policy tests.
#pragma once

#include "platform/registry/hive.h"

#include "support/test_support.h"

#include <optional>
#include <string>

namespace policytest {

// The text of a hive whose policy key holds `body` (value lines; further
// key sections may follow). std::nullopt stands for a hive without the key.
inline std::string MachineHive(const std::string& body)
{
    return "Windows Registry Editor Version 5.00\r\n\r\n"
           "[HKEY_LOCAL_MACHINE\\Software\\Policies\\Velkaro\\OCSP]\r\n" +
           body;
}

inline std::string UserHive(const std::string& body)
{
    return "Windows Registry Editor Version 5.00\r\n\r\n"
           "[HKEY_CURRENT_USER\\Software\\Policies\\Velkaro\\OCSP]\r\n" +
           body;
}

// A subkey section of the policy key in either hive.
inline std::string MachineList(const std::string& name, const std::string& body)
{
    return "[HKEY_LOCAL_MACHINE\\Software\\Policies\\Velkaro\\OCSP\\" + name + "]\r\n" + body;
}
inline std::string UserList(const std::string& name, const std::string& body)
{
    return "[HKEY_CURRENT_USER\\Software\\Policies\\Velkaro\\OCSP\\" + name + "]\r\n" + body;
}

// The two policy keys opened from .reg texts, as the policy loads open
// them. A hive given no text has no policy key (its handle is null).
class PolicyKeys {
public:
    PolicyKeys(const std::optional<std::string>& machine, const std::optional<std::string>& user)
    {
        Open(machine, Velkaro::Registry::HiveKind::Machine, m_machineRoot, m_machine);
        Open(user, Velkaro::Registry::HiveKind::User, m_userRoot, m_user);
    }
    Velkaro::HKEY machine() const { return m_machine; }
    Velkaro::HKEY user() const { return m_user; }
    Velkaro::HKEY* machinePtr() { return &m_machine.m_hKey; }
    Velkaro::HKEY* userPtr() { return &m_user.m_hKey; }

private:
    static void Open(const std::optional<std::string>& text, Velkaro::Registry::HiveKind kind,
                     Velkaro::CRegKey& root, Velkaro::CRegKey& key)
    {
        if (!text)
            return;
        std::vector<Velkaro::BYTE> bytes(text->begin(), text->end());
        Velkaro::HKEY handle = nullptr;
        ASSERT_EQ(Velkaro::Registry::OpenHiveRoot(Velkaro::Registry::ParseHive(bytes, kind), &handle),
                  Velkaro::ERROR_SUCCESS)
            << *text;
        root.Attach(handle);
        const Velkaro::LONG status =
            key.Open(root, L"Software\\Policies\\Velkaro\\OCSP", Velkaro::KEY_QUERY_VALUE);
        ASSERT_TRUE(status == Velkaro::ERROR_SUCCESS || status == Velkaro::ERROR_FILE_NOT_FOUND) << status;
    }

    Velkaro::CRegKey m_machineRoot, m_userRoot, m_machine, m_user;
};

}  // namespace policytest
