/*
 * Loads the client policy from the two registry hives and judges requests against it. The policy
 * keys are opened first, then a visitor walks one table of rows to fill a fresh object, the same
 * table that supplies the defaults. LoadCurrent hands out a shared, constant policy. The checks
 * only read loaded values and return at the first broken rule, so their order decides which code a
 * request gets.
 */
#include "policy/ClientPolicy.h"
#include <quorvex/ResultCodes.h>

#include "base/utf.h"

#include <quorvex/base/error.h>

#include "policy/LastPolicyLoad.h"
#include "policy/PolicyRows.h"

namespace Velkaro::PKI::OCSP::Client {

namespace {

// substr clamps to the text's length, so a text shorter than the prefix, even an empty one,
// compares unequal instead of throwing.
template <class Text>
bool StartsWith(Text text, Text prefix)
{
    return text.substr(0, prefix.size()) == prefix;
}

// Whether the deny flag for `type` is set; a type that is none of the
// five schemes matches no flag.
bool Denied(DWORD type, const CGPBool& anonym, const CGPBool& basic, const CGPBool& digest, const CGPBool& ntlm,
            const CGPBool& negotiate)
{
    switch (type) {
    case CClientPolicy::kAuthAnonym:
        return anonym.value;
    case CClientPolicy::kAuthBasic:
        return basic.value;
    case CClientPolicy::kAuthDigest:
        return digest.value;
    case CClientPolicy::kAuthNTLM:
        return ntlm.value;
    case CClientPolicy::kAuthNegotiate:
        return negotiate.value;
    default:
        return false;
    }
}

}  // namespace

CClientPolicy::CClientPolicy() { VisitRows(PolicyRows::Defaults{}); }

void CClientPolicy::Load(HKEY machineKey, HKEY userKey)
{
    // Loaded aside and moved in whole: a failed load must not leave a policy
    // that is half the new one and half the old.
    CClientPolicy fresh;
    // The visitor holds the addresses of this call's own handle copies, so it must not be kept
    // beyond the call.
    fresh.VisitRows(PolicyRows::Loader{&machineKey, &userKey});
    *this = std::move(fresh);
}

void CClientPolicy::OpenPolicyKey(HKEY root, CRegKey& key)
{
    const LONG status = key.Open(root, kPolicyKeyPath, KEY_QUERY_VALUE);
    // A missing key is ordinary and leaves key empty. Anything else must throw, or an unreadable
    // machine hive would pass for one without policy.
    if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND)
        ThrowWin32Error(status);
}

void CClientPolicy::LoadFromRegistry()
{
    CRegKey machine, user;
    OpenPolicyKey(HKEY_LOCAL_MACHINE, machine);
    OpenPolicyKey(HKEY_CURRENT_USER, user);
    Load(machine, user);
}

std::shared_ptr<const CClientPolicy> CClientPolicy::LoadCurrent()
{
    // Initialised once even when threads race here, and never destroyed, so calls made while other
    // statics are torn down still find it.
    static auto* last = new CLastPolicyLoad<CClientPolicy>;  // lives to the end of the process
    return last->Current([](CClientPolicy& fresh) { fresh.LoadFromRegistry(); });
}

HRESULT CClientPolicy::CheckContent(bool useNonce, bool isSigned, bool useAcceptableResponses) const
{
    // With disableNonce and requireNonce both set every request fails: one with a nonce here, one
    // without at the next test.
    if (useNonce && disableNonce.value)
        return kExtensionProhibited;
    if (!useNonce && requireNonce.value)
        return kExtensionProhibited;
    if (disableUnsignedRequests.value && !isSigned)
        return kUnsignedRequestsProhibited;
    if (disableSignedRequests.value && isSigned)
        return kSignedRequestsProhibited;
    if (useAcceptableResponses && disableAcceptResp.value)
        return kExtensionProhibited;
    if (!useAcceptableResponses && requireAcceptResp.value)
        return kExtensionProhibited;
    return S_OK;
}

HRESULT CClientPolicy::CheckHttp(std::u16string_view responder, DWORD authType, std::u16string_view proxy,
                                 DWORD proxyAuthType) const
{
    // The two lists apply independently, so a responder on both is refused by the denied list.
    if (allowedOCSPs.setted && !allowedOCSPs.Contains(responder))
        return kResponderProhibited;
    if (deniedOCSPs.setted && deniedOCSPs.Contains(responder))
        return kResponderProhibited;
    // An empty proxy address is judged like any other: only an empty entry
    // admits it.
    if (allowedProxies.setted && !allowedProxies.Contains(proxy))
        return kResponderProhibited;

    // The prefixes differ at the fifth character, so an address matches at most one flag set. The
    // five flags passed to Denied share a type, so the compiler would not notice two of them
    // swapped.
    constexpr std::u16string_view https = u"https://", http = u"http://";
    if (StartsWith(responder, https) && Denied(authType, authSSLDenyAnonym, authSSLDenyBasic, authSSLDenyDigest,
                                               authSSLDenyNTLM, authSSLDenyNegotiate))
        return kAuthTypeProhibited;
    if (StartsWith(responder, http) &&
        Denied(authType, authDenyAnonym, authDenyBasic, authDenyDigest, authDenyNTLM, authDenyNegotiate))
        return kAuthTypeProhibited;
    // An empty proxy has neither prefix, so its authentication type is not judged.
    if (StartsWith(proxy, https) && Denied(proxyAuthType, proxyAuthSSLDenyAnonym, proxyAuthSSLDenyBasic,
                                           proxyAuthSSLDenyDigest, proxyAuthSSLDenyNTLM, proxyAuthSSLDenyNegotiate))
        return kProxyAuthTypeProhibited;
    if (StartsWith(proxy, http) && Denied(proxyAuthType, proxyAuthDenyAnonym, proxyAuthDenyBasic,
                                          proxyAuthDenyDigest, proxyAuthDenyNTLM, proxyAuthDenyNegotiate))
        return kProxyAuthTypeProhibited;
    return S_OK;
}

// The converted temporaries live until the whole return expression ends, so the views stay valid
// throughout the call.
HRESULT CClientPolicy::CheckHttp(std::wstring_view responder, DWORD authType, std::wstring_view proxy,
                                 DWORD proxyAuthType) const
{
    // Lossless, as the lists it compares with are read.
    return CheckHttp(std::u16string_view(ToUtf16(responder, Utf::Lossless)), authType,
                     std::u16string_view(ToUtf16(proxy, Utf::Lossless)), proxyAuthType);
}

}  // namespace Velkaro::PKI::OCSP::Client
