// Chain policies by identifier, and the OCSP responder policy.
//
// A policy reads a chain the engine has built and judges it. The standard
// status says whether the chain itself can be relied on (signatures, trust
// anchor, times of the CA certificates, constraints); the responder
// policy's own status says what the end certificate may do as an OCSP
// responder for each CertID it is asked about.
#include <quorvex/platform/crypt_verify.h>

#include "platform/crypt/context.h"
#include "platform/crypt/digest.h"

#include <map>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace Velkaro {
namespace {

using Crypt::CertObject;

constexpr DWORD kTrustNameConstraintBits = CERT_TRUST_INVALID_NAME_CONSTRAINTS |
                                           CERT_TRUST_HAS_NOT_SUPPORTED_NAME_CONSTRAINT |
                                           CERT_TRUST_HAS_NOT_PERMITTED_NAME_CONSTRAINT |
                                           CERT_TRUST_HAS_NOT_DEFINED_NAME_CONSTRAINT |
                                           CERT_TRUST_HAS_EXCLUDED_NAME_CONSTRAINT;
constexpr DWORD kIgnoreAllRevocationUnknown = 0x00000F00;

// OID contents octets of what this policy looks for, compared as bytes:
// the policy runs for every response checked.
constexpr BYTE kExtKeyUsage[] = {0x55, 0x1D, 0x25};
constexpr BYTE kKeyUsage[] = {0x55, 0x1D, 0x0F};
constexpr BYTE kOcspNocheck[] = {0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x30, 0x01, 0x05};
constexpr BYTE kOcspSigning[] = {0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x03, 0x09};

template <std::size_t N>
bool Is(DER::Input oid, const BYTE (&expected)[N]) noexcept
{
    return Crypt::SameBytes(oid, {expected, N});
}

struct ChainVerdict {
    HRESULT hr = S_OK;
    LONG chain = -1;
    LONG element = -1;
};

// The first fault of the chain in order of weight: a broken signature
// outweighs an untrusted anchor, which outweighs a time. The end
// certificate's own validity is left to the caller (`skipEndTime`), which
// judges it at the times it cares about.
ChainVerdict JudgeChain(const CERT_CHAIN_CONTEXT& chain, DWORD policyFlags, bool skipEndTime)
{
    struct Rule {
        DWORD bits;
        HRESULT hr;
    };
    const Rule rules[] = {
        {CERT_TRUST_IS_NOT_SIGNATURE_VALID | CERT_TRUST_HAS_WEAK_SIGNATURE, TRUST_E_CERT_SIGNATURE},
        {CERT_TRUST_IS_REVOKED, CRYPT_E_REVOKED},
        {CERT_TRUST_IS_PARTIAL_CHAIN | CERT_TRUST_IS_CYCLIC, CERT_E_CHAINING},
        {CERT_TRUST_IS_UNTRUSTED_ROOT, CERT_E_UNTRUSTEDROOT},
        {CERT_TRUST_IS_NOT_TIME_VALID, CERT_E_EXPIRED},
        {CERT_TRUST_INVALID_BASIC_CONSTRAINTS, TRUST_E_BASIC_CONSTRAINTS},
        {CERT_TRUST_IS_NOT_VALID_FOR_USAGE, CERT_E_WRONG_USAGE},
        {kTrustNameConstraintBits, CERT_E_INVALID_NAME},
        {CERT_TRUST_HAS_NOT_SUPPORTED_CRITICAL_EXT, CERT_E_CRITICAL},
        {CERT_TRUST_INVALID_EXTENSION, CERT_E_INVALID_POLICY},
        {CERT_TRUST_IS_OFFLINE_REVOCATION, CRYPT_E_REVOCATION_OFFLINE},
        {CERT_TRUST_REVOCATION_STATUS_UNKNOWN, CRYPT_E_NO_REVOCATION_CHECK},
    };
    const bool ignoreRevocationUnknown = (policyFlags & kIgnoreAllRevocationUnknown) == kIgnoreAllRevocationUnknown;

    // Each element's bits as this policy reads them, made once.
    struct Bits {
        LONG chain, element;
        DWORD bits;
    };
    std::vector<Bits> all;
    for (DWORD c = 0; c < chain.cChain; ++c) {
        const CERT_SIMPLE_CHAIN& simple = *chain.rgpChain[c];
        for (DWORD e = 0; e < simple.cElement; ++e) {
            const CERT_CHAIN_ELEMENT& el = *simple.rgpElement[e];
            DWORD bits = el.TrustStatus.dwErrorStatus;
            if (skipEndTime && c == 0 && e == 0)
                bits &= ~CERT_TRUST_IS_NOT_TIME_VALID;
            all.push_back({static_cast<LONG>(c), static_cast<LONG>(e), bits});
        }
        // Chain-level bits that belong to no element go with the last one.
        const DWORD chainOnly =
            simple.TrustStatus.dwErrorStatus & (CERT_TRUST_IS_PARTIAL_CHAIN | CERT_TRUST_IS_CYCLIC);
        if (chainOnly)
            all.push_back({static_cast<LONG>(c), simple.cElement ? static_cast<LONG>(simple.cElement - 1) : -1,
                           chainOnly});
    }

    for (const Rule& rule : rules) {
        if (ignoreRevocationUnknown &&
            (rule.bits & (CERT_TRUST_IS_OFFLINE_REVOCATION | CERT_TRUST_REVOCATION_STATUS_UNKNOWN)))
            continue;
        for (const Bits& b : all)
            if (b.bits & rule.bits)
                return {rule.hr, b.chain, b.element};
    }
    return {};
}

// What the responder certificate's extensions allow.
struct ResponderFacts {
    bool malformed = false;
    bool ocspSigning = false;
    bool keyUsageAllowsSigning = true;  // no key usage extension: no limit
    bool keyUsageAllowsDigitalSignature = true;
    bool nocheck = false;
};

ResponderFacts ReadResponderFacts(const CertObject& c)
{
    ResponderFacts f;
    for (const auto& e : c.fields().extensions) {
        try {
            if (Is(e.oid, kExtKeyUsage)) {
                DER::Reader list = DER::ReadSingle(e.value);
                while (!list.empty()) {
                    DER::Input oid = list.Read(DER::kOid);
                    X509::CheckOid(oid);
                    if (Is(oid, kOcspSigning))
                        f.ocspSigning = true;
                }
            } else if (Is(e.oid, kKeyUsage)) {
                DER::Reader r(e.value);
                unsigned unused = 0;
                auto bits = r.ReadBitString(DER::kBitString, &unused);
                r.ExpectEnd();
                // digitalSignature (bit 0) or nonRepudiation (bit 1).
                f.keyUsageAllowsSigning = !bits.empty() && (bits[0] & 0xC0) != 0;
                f.keyUsageAllowsDigitalSignature = !bits.empty() && (bits[0] & 0x80) != 0;
            } else if (Is(e.oid, kOcspNocheck)) {
                DER::Reader r(e.value);
                r.ReadNull();
                r.ExpectEnd();
                f.nocheck = true;
            }
        } catch (const CAtlException&) {
            f.malformed = true;
        }
    }
    return f;
}

// A certificate's name and key hashes under one hash algorithm, made once
// per algorithm for all the CertIDs of a call.
class IssuerHashes {
public:
    explicit IssuerHashes(const CertObject* cert) : m_cert(cert) {}

    // Whether the CertID names `m_cert` as the issuer. The algorithm must be
    // available (checked by the caller).
    bool Names(const OCSP_CERT_ID& id)
    {
        if (!m_cert)
            return false;
        const char* oid = id.HashAlgorithm.pszObjId;
        const Entry* entry = nullptr;
        for (const auto& e : m_entries)
            if (e.oid == oid)
                entry = &e;
        if (!entry) {
            Entry made;
            made.oid = oid;
            if (made.oid == Crypt::kOidSha1) {
                const auto& n = m_cert->subjectNameSha1();
                const auto& k = m_cert->publicKeySha1();
                std::copy(n.begin(), n.end(), made.name.bytes);
                std::copy(k.begin(), k.end(), made.key.bytes);
                made.name.size = made.key.size = 20;
            } else {
                made.name = Crypt::Hash(oid, m_cert->fields().subject);
                made.key = Crypt::Hash(oid, m_cert->fields().publicKey);
            }
            m_entries.push_back(std::move(made));
            entry = &m_entries.back();
        }
        return Same(entry->name, id.IssuerNameHash) && Same(entry->key, id.IssuerKeyHash);
    }

private:
    struct Entry {
        std::string_view oid;  // points into the caller's CertIDs, alive for the call
        Crypt::Digest name, key;
    };
    static bool Same(const Crypt::Digest& d, const CRYPT_HASH_BLOB& b)
    {
        return b.cbData == d.size && (d.size == 0 || (b.pbData && Crypt::SameBytes(d.span(), {b.pbData, b.cbData})));
    }

    const CertObject* m_cert;
    std::vector<Entry> m_entries;  // one per hash algorithm seen; a call uses one or two
};

bool SameNameAndKey(const CertObject& a, const CertObject& b) noexcept
{
    return Crypt::SameBytes(a.fields().subject, b.fields().subject) &&
           Crypt::SameBytes(a.fields().publicKey, b.fields().publicKey);
}

// The responder is authorized for a CertID when it is the CA that CertID
// names, or when that CA issued it directly for signing OCSP responses. Its
// own validity is judged at producedAt (it signed then) and now (it is
// relied on now). RFC 6960 sets no precision for producedAt, and common
// responder software writes it to the minute: a producedAt on a whole minute
// stands for any instant of that minute, so a responder that signs in the
// first minute of its certificate is not refused, while one whose whole
// minute lies before notBefore still is. The notAfter side needs no such
// care: the earliest instant of the minute is the one written.
BOOL OcspResponderPolicy(const char*, PCCERT_CHAIN_CONTEXT pChainContext, PCERT_CHAIN_POLICY_PARA pPolicyPara,
                         PCERT_CHAIN_POLICY_STATUS pPolicyStatus)
{
    auto* para = pPolicyPara ? static_cast<const OCSP_RESPONDER_POLICY_PARA*>(pPolicyPara->pvExtraPolicyPara) : nullptr;
    auto* ocsp = static_cast<OCSP_RESPONDER_POLICY_STATUS*>(pPolicyStatus->pvExtraPolicyStatus);
    if (!para || para->cbSize < sizeof(OCSP_RESPONDER_POLICY_PARA) || !ocsp ||
        ocsp->cbSize < sizeof(OCSP_RESPONDER_POLICY_STATUS) ||
        (para->cCertID && (!para->rgCertID || !ocsp->rgdwAuthorized)))
        return Crypt::FailWith(E_INVALIDARG, FALSE);
    for (DWORD i = 0; i < para->cCertID; ++i)
        if (!para->rgCertID[i].HashAlgorithm.pszObjId)
            return Crypt::FailWith(E_INVALIDARG, FALSE);

    const CERT_SIMPLE_CHAIN& simple = *pChainContext->rgpChain[0];
    const ChainVerdict verdict = JudgeChain(*pChainContext, pPolicyPara->dwFlags, true);
    pPolicyStatus->dwError = static_cast<DWORD>(verdict.hr);
    pPolicyStatus->lChainIndex = verdict.chain;
    pPolicyStatus->lElementIndex = verdict.element;

    const CertObject& responder = *CertObject::From(simple.rgpElement[0]->pCertContext);
    const CertObject* issuer =
        simple.cElement > 1 ? CertObject::From(simple.rgpElement[1]->pCertContext) : nullptr;

    DWORD bits = 0;
    const auto& f = responder.fields();
    auto judgeTime = [&](std::int64_t earliest, std::int64_t latest) {
        if (latest < f.notBefore)
            bits |= OCSP_RESPONDER_NOT_YET_VALID;
        if (earliest > f.notAfter)
            bits |= OCSP_RESPONDER_EXPIRED;
    };
    if (para->producedAt) {
        constexpr std::int64_t kMinute = 60LL * 10'000'000;
        const std::int64_t produced = Crypt::Ticks(*para->producedAt);
        judgeTime(produced, produced % kMinute == 0 ? produced + kMinute - 1 : produced);
    }
    const std::int64_t now = Crypt::NowTicks();
    judgeTime(now, now);

    const ResponderFacts facts = ReadResponderFacts(responder);
    if (facts.malformed)
        bits |= OCSP_RESPONDER_BAD_EXTENSION;
    const bool mayDelegate = facts.ocspSigning && facts.keyUsageAllowsSigning;

    IssuerHashes self(&responder), parent(issuer);
    for (DWORD i = 0; i < para->cCertID; ++i) {
        const OCSP_CERT_ID& id = para->rgCertID[i];
        DWORD authorized = 0;
        if (!Crypt::HashAvailable(id.HashAlgorithm.pszObjId)) {
            bits |= OCSP_RESPONDER_UNKNOWN_CERT_ID_HASH;
        } else if (parent.Names(id)) {
            // The responder names the same CA only with the issuer's own
            // name and key: said by the bytes, without hashing its own.
            if (SameNameAndKey(responder, *issuer) || mayDelegate)
                authorized = 1;
            else
                bits |= OCSP_RESPONDER_WRONG_USAGE;
        } else if (self.Names(id)) {
            authorized = 1;
        }
        if (!authorized)
            bits |= OCSP_RESPONDER_NOT_AUTHORIZED_FOR_ALL;
        ocsp->rgdwAuthorized[i] = authorized;
    }
    ocsp->dwError = bits;
    ocsp->fNocheck = facts.nocheck && !facts.malformed ? TRUE : FALSE;
    return TRUE;
}

// A requestor certificate vouches for a request it signed now: the chain is
// judged as the responder's is, but the end certificate's own validity at
// the chain's time too (the chain is built at the current time), its key
// usage must allow digitalSignature when it has one, and an element whose
// revocation was asked for and could not be checked refuses it as a
// responder whose revocation cannot be checked is refused, unless the
// caller leaves that to itself (no REQUESTOR_POLICY_REVOCATION_REQUIRED).
// Weak signatures anywhere in the chain are refused by the one rule the
// engine applies (TRUST_E_CERT_SIGNATURE).
BOOL RequestorPolicy(const char*, PCCERT_CHAIN_CONTEXT pChainContext, PCERT_CHAIN_POLICY_PARA pPolicyPara,
                     PCERT_CHAIN_POLICY_STATUS pPolicyStatus)
{
    const DWORD flags = pPolicyPara ? pPolicyPara->dwFlags : 0;
    const bool revocationRequired = (flags & REQUESTOR_POLICY_REVOCATION_REQUIRED) != 0;
    ChainVerdict verdict = JudgeChain(*pChainContext, revocationRequired ? 0 : kIgnoreAllRevocationUnknown, false);
    // One answer for "cannot be checked", whatever kept the CRL away.
    if (verdict.hr == CRYPT_E_REVOCATION_OFFLINE)
        verdict.hr = CRYPT_E_NO_REVOCATION_CHECK;
    if (verdict.hr == S_OK) {
        const ResponderFacts facts = ReadResponderFacts(*CertObject::From(
            pChainContext->rgpChain[0]->rgpElement[0]->pCertContext));
        if (facts.malformed) {
            verdict = {CERT_E_INVALID_POLICY, 0, 0};
        } else if (!facts.keyUsageAllowsDigitalSignature) {
            verdict = {CERT_E_WRONG_USAGE, 0, 0};
        }
    }
    pPolicyStatus->dwError = static_cast<DWORD>(verdict.hr);
    pPolicyStatus->lChainIndex = verdict.chain;
    pPolicyStatus->lElementIndex = verdict.element;
    return TRUE;
}

class PolicyTable {
public:
    PolicyTable()
    {
        m_policies.emplace(OCSP_RESPONDER_CHAIN_POLICY, &OcspResponderPolicy);
        m_policies.emplace(REQUESTOR_CHAIN_POLICY, &RequestorPolicy);
    }

    PFN_CERT_CHAIN_POLICY Find(std::string_view id) const
    {
        std::shared_lock lock(m_mutex);
        auto it = m_policies.find(id);
        return it == m_policies.end() ? nullptr : it->second;
    }
    void Set(const std::string& id, PFN_CERT_CHAIN_POLICY pfn)
    {
        std::unique_lock lock(m_mutex);
        if (pfn)
            m_policies[id] = pfn;
        else
            m_policies.erase(id);
    }

private:
    mutable std::shared_mutex m_mutex;
    std::map<std::string, PFN_CERT_CHAIN_POLICY, std::less<>> m_policies;
};

PolicyTable& Policies()
{
    static PolicyTable table;
    return table;
}

}  // namespace

BOOL CertVerifyCertificateChainPolicy(const char* pszPolicyOID, PCCERT_CHAIN_CONTEXT pChainContext,
                                      PCERT_CHAIN_POLICY_PARA pPolicyPara, PCERT_CHAIN_POLICY_STATUS pPolicyStatus)
{
    return Crypt::Guarded(FALSE, [&]() -> BOOL {
        // Windows' numbered built-in policies are small integers in the
        // pointer; none of them is provided here.
        if (!pszPolicyOID || reinterpret_cast<std::uintptr_t>(pszPolicyOID) < 0x10000)
            return Crypt::FailWith(CRYPT_E_NOT_FOUND, FALSE);
        if (!pChainContext || !pPolicyStatus || pPolicyStatus->cbSize < sizeof(CERT_CHAIN_POLICY_STATUS) ||
            (pPolicyPara && pPolicyPara->cbSize < sizeof(CERT_CHAIN_POLICY_PARA)) || pChainContext->cChain == 0 ||
            !pChainContext->rgpChain || !pChainContext->rgpChain[0] ||
            pChainContext->rgpChain[0]->cElement == 0)
            return Crypt::FailWith(E_INVALIDARG, FALSE);
        PFN_CERT_CHAIN_POLICY policy = Policies().Find(pszPolicyOID);
        if (!policy)
            return Crypt::FailWith(CRYPT_E_NOT_FOUND, FALSE);
        pPolicyStatus->dwError = 0;
        pPolicyStatus->lChainIndex = -1;
        pPolicyStatus->lElementIndex = -1;
        return policy(pszPolicyOID, pChainContext, pPolicyPara, pPolicyStatus);
    });
}

BOOL CertInstallChainPolicy(const char* pszPolicyOID, PFN_CERT_CHAIN_POLICY pfn)
{
    return Crypt::Guarded(FALSE, [&]() -> BOOL {
        if (!pszPolicyOID || reinterpret_cast<std::uintptr_t>(pszPolicyOID) < 0x10000 || !*pszPolicyOID)
            return Crypt::FailWith(E_INVALIDARG, FALSE);
        Policies().Set(pszPolicyOID, pfn);
        return TRUE;
    });
}

}  // namespace Velkaro
