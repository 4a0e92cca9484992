// The client policy set: what group policy says about the requests a
// client makes, and the two rule checks a request must pass before it is
// sent.
#pragma once

#include "platform/registry/registry.h"
#include <quorvex/ResultCodes.h>
#include "policy/GroupPolicies.h"

#include <memory>
#include <string_view>

namespace Velkaro::PKI::OCSP::Client {

// The policy key, in the machine hive and in the user hive.
inline constexpr const wchar_t* kPolicyKeyPath = L"Software\\Policies\\Velkaro\\OCSP";

class CClientPolicy {
public:
    // The checks' results are the module's codes (quorvex/ResultCodes.h).

    // The authentication types (scheme bits) the deny flags name.
    static constexpr DWORD kAuthAnonym = 0;
    static constexpr DWORD kAuthBasic = 1;
    static constexpr DWORD kAuthNTLM = 2;
    static constexpr DWORD kAuthDigest = 8;
    static constexpr DWORD kAuthNegotiate = 16;

    // Every value at its default, as with no policy key in either hive.
    CClientPolicy();

    // Loads every value in table order from the two open policy keys
    // (null: the key does not exist in that hive). Strings and lists start
    // from their defaults on every load, so nothing of an earlier load
    // survives. A loader's failure is thrown and leaves this object as it
    // was.
    void Load(HKEY machineKey, HKEY userKey);
    // Opens the policy key of both hives and loads from them.
    void LoadFromRegistry();

    // The values a request loads: read from both hives by the loaders, or,
    // when neither hive has changed since the last such load and the
    // loaders' trace lines are not shown, the values of that load. Values
    // are never changed once loaded, so requests may hold the same ones.
    // Failures are thrown as by LoadFromRegistry.
    static std::shared_ptr<const CClientPolicy> LoadCurrent();

    // Opens kPolicyKeyPath below `root` for querying values into `key`.
    // Absent: `key` stays empty. Any other failure (a hive file that cannot
    // be read or parsed included) is thrown as HResultFromWin32.
    static void OpenPolicyKey(HKEY root, CRegKey& key);

    // The content rules, in order; the first one violated gives its code,
    // S_OK when none is.
    HRESULT CheckContent(bool useNonce, bool isSigned, bool useAcceptableResponses) const;
    // The HTTP rules on the responder address, its authentication type, the
    // proxy address and the proxy's authentication type. Lists compare
    // 16-bit code units exactly; the "https://" and "http://" prefixes are
    // compared exactly, case included.
    HRESULT CheckHttp(std::u16string_view responder, DWORD authType, std::u16string_view proxy,
                      DWORD proxyAuthType) const;
    HRESULT CheckHttp(std::wstring_view responder, DWORD authType, std::wstring_view proxy, DWORD proxyAuthType) const;

    // Calls `visit` for every row in table order with the row's name and
    // value (and, for a list, the name of its switch). Used by Load and by
    // the command-line tool that shows the effective policy.
    template <class Visitor>
    void VisitRows(Visitor&& visit) const
    {
        Rows(*this, visit);
    }
    template <class Visitor>
    void VisitRows(Visitor&& visit)
    {
        Rows(*this, visit);
    }

    CGPString certIDHashAlg;             // 1
    CGPLong certsToInclude;              // 2
    CGPLong thisUpdateAccuracyUnits;     // 3
    CGPString thisUpdateAccuracy;        // 4
    CGPLong responseAccuracy;            // 5
    CGPLong nonceLength;                 // 6
    CGPLong authTypeDefault;             // 7
    CGPLong authSSLTypeDefault;          // 8
    CGPLong proxyAuthTypeDefault;        // 9
    CGPLong proxyAuthSSLTypeDefault;     // 10
    CGPBool disableUnsignedRequests;     // 11
    CGPBool disableSignedRequests;       // 12
    CGPBool disableNonce;                // 13
    CGPBool requireNonce;                // 14
    CGPBool useNonceByDefault;           // 15
    CGPBool disableAcceptResp;           // 16
    CGPBool requireAcceptResp;           // 17
    CGPBool useAcceptRespByDefault;      // 18
    CGPBool authSSLDenyAnonym;           // 19
    CGPBool authSSLDenyBasic;            // 20
    CGPBool authSSLDenyDigest;           // 21
    CGPBool authSSLDenyNTLM;             // 22
    CGPBool authSSLDenyNegotiate;        // 23
    CGPBool authDenyAnonym;              // 24
    CGPBool authDenyBasic;               // 25
    CGPBool authDenyDigest;              // 26
    CGPBool authDenyNTLM;                // 27
    CGPBool authDenyNegotiate;           // 28
    CGPBool proxyAuthSSLDenyAnonym;      // 29
    CGPBool proxyAuthSSLDenyBasic;       // 30
    CGPBool proxyAuthSSLDenyDigest;      // 31
    CGPBool proxyAuthSSLDenyNTLM;        // 32
    CGPBool proxyAuthSSLDenyNegotiate;   // 33
    CGPBool proxyAuthDenyAnonym;         // 34
    CGPBool proxyAuthDenyBasic;          // 35
    CGPBool proxyAuthDenyDigest;         // 36
    CGPBool proxyAuthDenyNTLM;           // 37
    CGPBool proxyAuthDenyNegotiate;      // 38
    CGPString defaultOCSPURL;            // 39
    CGPString defaultProxy;              // 40
    CGPStrings allowedOCSPs;             // 41
    CGPStrings deniedOCSPs;              // 42
    CGPStrings allowedProxies;           // 43

private:
    // The table. A visitor takes, per kind:
    //   (name, CGPString&, GPText)
    //   (name, CGPLong&, DWORD default)
    //   (name, CGPBool&, bool default)
    //   (name, settedName, CGPStrings&, bool normalise, GPText)
    template <class Self, class Visitor>
    static void Rows(Self& self, Visitor& v)
    {
        v(L"CertIDHashAlg", self.certIDHashAlg, GPText::Plain);
        v(L"CertsToInclude", self.certsToInclude, DWORD{0xFFFFFFFF});
        v(L"ThisUpdateAccuracyUnits", self.thisUpdateAccuracyUnits, DWORD{7});
        v(L"ThisUpdateAccuracy", self.thisUpdateAccuracy, GPText::Plain);
        v(L"ResponseAccuracy", self.responseAccuracy, DWORD{180000});
        v(L"NonceLength", self.nonceLength, DWORD{8});
        v(L"AuthTypeDefault", self.authTypeDefault, DWORD{0});
        v(L"AuthSSLTypeDefault", self.authSSLTypeDefault, DWORD{0});
        v(L"ProxyAuthTypeDefault", self.proxyAuthTypeDefault, DWORD{0});
        v(L"ProxyAuthSSLTypeDefault", self.proxyAuthSSLTypeDefault, DWORD{0});
        v(L"DisableUnsignedRequests", self.disableUnsignedRequests, false);
        v(L"DisableSignedRequests", self.disableSignedRequests, false);
        v(L"DisableNonce", self.disableNonce, false);
        v(L"RequireNonce", self.requireNonce, false);
        v(L"UseNonceByDefault", self.useNonceByDefault, true);
        v(L"DisableAcceptResp", self.disableAcceptResp, false);
        v(L"RequireAcceptResp", self.requireAcceptResp, false);
        v(L"UseAcceptRespByDefault", self.useAcceptRespByDefault, false);
        v(L"AuthSSLDenyAnonym", self.authSSLDenyAnonym, false);
        v(L"AuthSSLDenyBasic", self.authSSLDenyBasic, false);
        v(L"AuthSSLDenyDigest", self.authSSLDenyDigest, false);
        v(L"AuthSSLDenyNTLM", self.authSSLDenyNTLM, false);
        v(L"AuthSSLDenyNegotiate", self.authSSLDenyNegotiate, false);
        v(L"AuthDenyAnonym", self.authDenyAnonym, false);
        v(L"AuthDenyBasic", self.authDenyBasic, false);
        v(L"AuthDenyDigest", self.authDenyDigest, false);
        v(L"AuthDenyNTLM", self.authDenyNTLM, false);
        v(L"AuthDenyNegotiate", self.authDenyNegotiate, false);
        v(L"ProxyAuthSSLDenyAnonym", self.proxyAuthSSLDenyAnonym, false);
        v(L"ProxyAuthSSLDenyBasic", self.proxyAuthSSLDenyBasic, false);
        v(L"ProxyAuthSSLDenyDigest", self.proxyAuthSSLDenyDigest, false);
        v(L"ProxyAuthSSLDenyNTLM", self.proxyAuthSSLDenyNTLM, false);
        v(L"ProxyAuthSSLDenyNegotiate", self.proxyAuthSSLDenyNegotiate, false);
        v(L"ProxyAuthDenyAnonym", self.proxyAuthDenyAnonym, false);
        v(L"ProxyAuthDenyBasic", self.proxyAuthDenyBasic, false);
        v(L"ProxyAuthDenyDigest", self.proxyAuthDenyDigest, false);
        v(L"ProxyAuthDenyNTLM", self.proxyAuthDenyNTLM, false);
        v(L"ProxyAuthDenyNegotiate", self.proxyAuthDenyNegotiate, false);
        v(L"DefaultOCSPURL", self.defaultOCSPURL, GPText::Address);
        v(L"DefaultProxy", self.defaultProxy, GPText::Address);
        // Lists of addresses: compared as written, so never normalised.
        v(L"AllowedOCSPs", L"AllowedOCSPsSetted", self.allowedOCSPs, false, GPText::Address);
        v(L"DeniedOCSPs", L"DeniedOCSPsSetted", self.deniedOCSPs, false, GPText::Address);
        v(L"AllowedProxies", L"AllowedProxiesSetted", self.allowedProxies, false, GPText::Address);
    }
};

}  // namespace Velkaro::PKI::OCSP::Client
