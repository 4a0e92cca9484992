// The transport settings of one request: where it is posted, through which
// proxy, with which credentials, and what the last exchange answered.
#pragma once

#include <quorvex/CRequest.h>
#include <quorvex/platform/crypt.h>
#include <quorvex/base/wintypes.h>

#include <openssl/crypto.h>

#include <string>
#include <string_view>

namespace Velkaro::PKI::OCSP::Client {

// Overwrites a secret's characters before the string lets go of them, so a
// password does not linger in freed memory.
inline void WipeSecret(std::wstring& secret) noexcept
{
    if (!secret.empty())
        OPENSSL_cleanse(secret.data(), secret.size() * sizeof(wchar_t));
    secret.clear();
}

class CHttpSettings {
public:
    CHttpSettings() = default;
    // Copies every setting; an open session is never shared, the copy opens
    // its own when it first sends.
    CHttpSettings(const CHttpSettings& other) = default;
    CHttpSettings& operator=(const CHttpSettings& other)
    {
        if (this != &other) {
            // The session (once the transport keeps one) is closed here and
            // not taken from `other`.
            responderAddress = other.responderAddress;
            authType = other.authType;
            userName = other.userName;
            AssignSecret(password, other.password);
            clientCertificate = other.clientCertificate;
            proxyAddress = other.proxyAddress;
            proxyAddressSet = other.proxyAddressSet;
            proxyBypass = other.proxyBypass;
            proxyAuthType = other.proxyAuthType;
            proxyUserName = other.proxyUserName;
            AssignSecret(proxyPassword, other.proxyPassword);
            httpStatus = other.httpStatus;
        }
        return *this;
    }
    ~CHttpSettings()
    {
        WipeSecret(password);
        WipeSecret(proxyPassword);
    }

    // Replaces a secret, wiping the old characters.
    static void AssignSecret(std::wstring& target, std::wstring fresh) noexcept
    {
        WipeSecret(target);
        target.swap(fresh);
    }

    std::wstring responderAddress;
    enumAuthTypes authType = AuthAnonym;
    std::wstring userName;
    std::wstring password;
    PCCERT_CONTEXT clientCertificate = nullptr;  // the caller's, not owned
    std::wstring proxyAddress;
    bool proxyAddressSet = false;
    // Filled only in the working copy of one exchange, by proxy discovery.
    std::wstring proxyBypass;
    enumAuthTypes proxyAuthType = AuthAnonym;
    std::wstring proxyUserName;
    std::wstring proxyPassword;
    DWORD httpStatus = 0;
    // The transport's open session goes here.
};

}  // namespace Velkaro::PKI::OCSP::Client
