// The responder's certificate: finding the one that signed the response,
// and judging it (chain, authority to sign responses and each status, and
// the revocation of its chain).
#include <quorvex/CResponse.h>

#include <quorvex/base/error.h>

#include <quorvex/platform/crypt_verify.h>

#include "foundation/trace.h"
#include "platform/crypt/context.h"
#include "response/OCSPResponse_Impl.h"

#include <algorithm>

namespace Velkaro::PKI::OCSP::Client {

// Checks one candidate against the responder ID first and the signature second, and remembers it
// in ocspCertificate only when both hold. With `keep` true the caller's reference passes to
// ocspCertificate, but only on success; after false or a throw the caller still has to free the
// candidate.
bool CResponse::Impl::MatchResponderCertificate(PCCERT_CONTEXT candidate, bool keep) const
{
    // The candidate's responder ID from what its context has parsed and
    // hashed already: the same bytes CResponderID::fromCert would give.
    const CResponderID& wanted = basicResponse.get_responderID();
    const Crypt::CertObject& cert = *Crypt::CertObject::From(KeptParse(candidate));
    ASN1::CBytes id;
    if (wanted.get_type() == CResponderID::byName)
        id = cert.fields().subject;
    else if (wanted.get_type() == CResponderID::byKey)
        id = cert.publicKeySha1();
    else
        return false;
    const ASN1::CBytes value = wanted.get_value();
    // The four-iterator std::equal also compares lengths, so a value that merely starts with the
    // ID does not match. The ID test comes first, so the signature is computed only for a
    // certificate that fits.
    if (!std::equal(id.begin(), id.end(), value.begin(), value.end()) || !SignatureVerifies(candidate))
        return false;
    // The object ends up owning exactly one reference either way: the candidate's own when it is
    // handed over, or a duplicate when the candidate stays with its list.
    ocspCertificate.reset(keep ? candidate : CertDuplicateCertificateContext(candidate));
    return true;
}

namespace {

// Walks a store until `match` takes a certificate; that one is left to
// `match` (not freed here). CRYPT_E_NOT_FOUND ends the walk normally.
template <class Match>
PCCERT_CONTEXT FindInStore(HCERTSTORE store, Match&& match)
{
    PCCERT_CONTEXT current = nullptr;
    for (;;) {
        // Each call frees the context passed in as the previous one, so a rejected certificate
        // needs no free here. Freeing it by hand would release it twice.
        current = CertFindCertificateInStore(store, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0, CERT_FIND_ANY,
                                             nullptr, current);
        if (!current) {
            const HRESULT hr = HResultFromLastError();
            if (hr != CRYPT_E_NOT_FOUND)
                ThrowHResult(hr);
            return nullptr;
        }
        bool taken = false;
        try {
            taken = match(current);
        } catch (...) {
            // A throw leaves the loop before the next find call could free the current context, so
            // it is released here.
            CertFreeCertificateContext(current);
            throw;
        }
        if (taken)
            return current;
    }
}

// A certificate whose revocation went unchecked, told so that an
// administrator can find it and decide: its subject, its thumbprint in the
// form the policy lists take, and what was missing.
struct UncheckedCertificate {
    // CertNameToStrW cuts a long subject to the buffer and still ends it with a null, so the text
    // is fit for tracing whatever its length.
    explicit UncheckedCertificate(PCCERT_CONTEXT cert)
    {
        const Crypt::CertObject& c = *Crypt::CertObject::From(cert);
        CertNameToStrW(X509_ASN_ENCODING, &cert->pCertInfo->Subject, CERT_X500_NAME_STR, subject,
                       static_cast<DWORD>(std::size(subject)));
        static constexpr wchar_t kHex[] = L"0123456789ABCDEF";
        // Each byte gives two digits, high half first: 0xA7 becomes "A7". The 20 bytes of a SHA-1
        // fill 40 places, and the zero-initialized 41st ends the string.
        for (std::size_t i = 0; i < c.sha1().size(); ++i) {
            thumbprint[2 * i] = kHex[c.sha1()[i] >> 4];
            thumbprint[2 * i + 1] = kHex[c.sha1()[i] & 0xF];
        }
        missing = c.fields().FindExtension("2.5.29.31")  // cRLDistributionPoints
                      ? L"no CRL could be had from its CRL distribution points"
                      : L"it names no CRL distribution point";
    }
    wchar_t subject[512] = {};
    wchar_t thumbprint[41] = {};
    const wchar_t* missing = nullptr;
};

}  // namespace

// Searches the carried certificates, then the caller's stores, then the current user's system
// stores, and stops at the first match. A match replaces ocspCertificate; a search that finds
// nothing returns null and leaves the earlier one in place. The returned pointer is borrowed from
// the response and must not be freed by the caller.
PCCERT_CONTEXT CResponse::Impl::FindOCSPCertificate(HCERTSTORE* stores, DWORD storeCount) const
{
    for (PCCERT_CONTEXT c : certificates.list())
        if (MatchResponderCertificate(c, false))
            return c;

    const auto take = [this](PCCERT_CONTEXT c) { return MatchResponderCertificate(c, true); };
    for (DWORD i = 0; stores && i < storeCount; ++i) {
        if (!stores[i])
            continue;
        // UniqueCertStore closes what it holds, so it gets a reference of its own and the caller's
        // handle stays open.
        const Crypt::UniqueCertStore store(CertDuplicateStore(stores[i]));
        if (!store)
            ThrowHResult(E_FAIL);
        if (PCCERT_CONTEXT found = FindInStore(store.get(), take))
            return found;
    }

    for (const wchar_t* name : {L"AddressBook", L"CA", L"ROOT"}) {
        // Opened read-only and only if it exists, so the search creates no store; one that cannot
        // be opened is skipped.
        const Crypt::UniqueCertStore store(CertOpenStore(
            CERT_STORE_PROV_SYSTEM_W, 0, 0,
            CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_READONLY_FLAG | CERT_STORE_OPEN_EXISTING_FLAG, name));
        if (!store)
            continue;
        if (PCCERT_CONTEXT found = FindInStore(store.get(), take))
            return found;
    }
    return nullptr;
}

PCCERT_CONTEXT CResponse::get_OCSPCertificate(HCERTSTORE* stores, DWORD storeCount) const
{
    m_impl->CheckSuccessful();
    return m_impl->FindOCSPCertificate(stores, storeCount);
}

// Builds the chain, applies the OCSP responder policy, optionally judges each single response, and
// checks revocation last. A verdict comes back as a code, S_OK for a pass, while a check that
// could not be carried out throws. It also fills srAuthorized, which VerifySR needs when called
// without its `authorized` argument.
int CResponse::VerifyCertificate(PCCERT_CONTEXT cert, bool verifySingleResponses, HCERTSTORE* stores,
                                 DWORD storeCount) const
{
    Impl& d = *m_impl;
    d.CheckSuccessful();
    if (!cert) {
        if (!d.ocspCertificate && !d.FindOCSPCertificate(stores, storeCount))
            ThrowHResult(CRYPT_E_NOT_FOUND);
        cert = d.ocspCertificate.get();
    }
    // Held for the whole check: VerifySR below may not replace it, but the
    // caller's pointer might be the one the object owns. A carried
    // certificate is judged by its kept parse: the same bytes, with the
    // digests and names that earlier responses of the responder made of
    // them, and no properties an application set.
    const CCertContextPtr subject = DuplicateContext(d.KeptParse(cert));

    // The carried certificates and the caller's stores, as one place to look
    // for the chain's issuers and its CRLs.
    const Crypt::UniqueCertStore collection(CertOpenStore(CERT_STORE_PROV_COLLECTION, 0, 0, 0, nullptr));
    const Crypt::UniqueCertStore carried(CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr));
    if (!collection || !carried)
        ThrowHResult(HResultFromLastError());
    // USE_EXISTING lets a response carry the same certificate twice without the second add
    // failing.
    for (const Crypt::CertRef& c : d.carriedParses)
        if (!CertAddCertificateContextToStore(carried.get(), c.context(), CERT_STORE_ADD_USE_EXISTING, nullptr))
            ThrowHResult(HResultFromLastError());
    if (!CertAddStoreToCollection(collection.get(), carried.get(), 0, 0))
        ThrowHResult(HResultFromLastError());
    for (DWORD i = 0; stores && i < storeCount; ++i)
        if (stores[i] && !CertAddStoreToCollection(collection.get(), stores[i], 0, 0))
            ThrowHResult(HResultFromLastError());

    VKTRACE(3, L"Building a chain...\n");
    CERT_CHAIN_PARA chainPara{};
    chainPara.cbSize = sizeof chainPara;
    PCCERT_CHAIN_CONTEXT rawChain = nullptr;
    // A null chainTime means the current time. No revocation flag is passed, so the chain's own
    // status says nothing about revocation; the loop at the end of the method checks that.
    if (!CertGetCertificateChain(HCCE_CURRENT_USER, subject.get(), d.chainTime, collection.get(), &chainPara,
                                 CERT_CHAIN_DISABLE_AUTH_ROOT_AUTO_UPDATE, nullptr, &rawChain))
        ThrowHResult(HResultFromLastError());
    const Crypt::UniqueChainContext chain(rawChain);

    // One CertID per single response; the views point into the response,
    // which outlives the call.
    const DWORD count = static_cast<DWORD>(d.singles.size());
    std::vector<OCSP_CERT_ID> certIDs(count);
    for (DWORD i = 0; i < count; ++i) {
        const CCertID& id = *d.singles[i]->get_reqCert().get_certID();
        const auto blob = [](ASN1::CBytes b) {
            return CRYPT_INTEGER_BLOB{static_cast<DWORD>(b.size()), b.data()};
        };
        certIDs[i].HashAlgorithm.pszObjId = id.get_hashAlgorithm().get_algorithm();
        certIDs[i].HashAlgorithm.Parameters = CRYPT_OBJID_BLOB{0, nullptr};
        certIDs[i].IssuerNameHash = blob(id.get_issuerNameHash());
        certIDs[i].IssuerKeyHash = blob(id.get_issuerKeyHash());
        certIDs[i].SerialNumber = blob(id.get_serialNumber());
    }
    // Verdicts of an earlier call are cleared here. The policy call writes one DWORD per single
    // response through a raw pointer into this vector, so it must not be resized until that call
    // returns.
    d.srAuthorized.assign(count, 0);

    const FILETIME producedAt = d.basicResponse.get_producedAt().getFileTime();
    OCSP_RESPONDER_POLICY_PARA ocspPara{};
    ocspPara.cbSize = sizeof ocspPara;
    ocspPara.producedAt = &producedAt;
    ocspPara.cCertID = count;
    ocspPara.rgCertID = count ? certIDs.data() : nullptr;
    OCSP_RESPONDER_POLICY_STATUS ocspStatus{};
    ocspStatus.cbSize = sizeof ocspStatus;
    ocspStatus.rgdwAuthorized = count ? d.srAuthorized.data() : nullptr;

    CERT_CHAIN_POLICY_PARA policyPara{};
    policyPara.cbSize = sizeof policyPara;
    policyPara.pvExtraPolicyPara = &ocspPara;
    CERT_CHAIN_POLICY_STATUS policyStatus{};
    policyStatus.cbSize = sizeof policyStatus;
    policyStatus.pvExtraPolicyStatus = &ocspStatus;

    // FALSE means the policy could not be evaluated and is thrown; an evaluated policy reports its
    // verdict in the two status structures instead.
    if (!CertVerifyCertificateChainPolicy(OCSP_RESPONDER_CHAIN_POLICY, chain.get(), &policyPara, &policyStatus)) {
        // Read before tracing, which might change the thread's last error.
        const DWORD error = GetLastError();
        VKTRACE(2, L"CertVerifyCertificateChainPolicy failed: 0x%X\n", error);
        ThrowHResult(HResultFromWin32(static_cast<long>(static_cast<HRESULT>(error))));
    }
    if (policyStatus.dwError != 0) {
        VKTRACE(2, L"CertVerifyCertificateChainPolicy returned status.dwError = 0x%X\n", policyStatus.dwError);
        return static_cast<int>(policyStatus.dwError);
    }

    const DWORD e = ocspStatus.dwError;
    VKTRACE(3, L"CertVerifyCertificateChainPolicy returned ocspStatus.dwError = 0x%X\n", e);
    // These two bits concern individual statuses, not the responder as a whole, so they do not
    // fail the certificate; VerifySR refuses the affected ones through srAuthorized. For example,
    // NOT_AUTHORIZED_FOR_ALL alone leaves 0 after the mask and goes on, while together with
    // EXPIRED it leaves EXPIRED and returns CERT_E_EXPIRED.
    constexpr DWORD kTolerated = OCSP_RESPONDER_NOT_AUTHORIZED_FOR_ALL | OCSP_RESPONDER_UNKNOWN_CERT_ID_HASH;
    if (e & ~kTolerated) {
        if (e & (OCSP_RESPONDER_NOT_YET_VALID | OCSP_RESPONDER_EXPIRED))
            return CERT_E_EXPIRED;
        if (e & OCSP_RESPONDER_WRONG_USAGE)
            return CERT_E_WRONG_USAGE;
        return TRUST_E_FAIL;
    }

    bool nocheck = ocspStatus.fNocheck != 0;
    if (!nocheck && d.IsNocheckByPolicy(subject.get())) {
        VKTRACE(3, L"Certificate of OCSP service is \"Nocheck\" by GP.\n");
        nocheck = true;
    }

    // Must follow the policy call, since a null `authorized` makes VerifySR read the srAuthorized
    // entries just filled. The first failing status ends the check before any revocation work.
    if (verifySingleResponses) {
        for (DWORD i = 0; i < count; ++i)
            if (const int r = VerifySR(i, nullptr, nullptr))
                return r;
    }

    for (DWORD c = 0; c < chain->cChain; ++c) {
        const CERT_SIMPLE_CHAIN* simple = chain->rgpChain[c];
        if (simple->cElement < 2)
            continue;
        // Each certificate is checked against the next element, its issuer. A chain of three gives
        // the pairs 0-1 and 1-2; the last element has no issuer after it and is not checked.
        for (DWORD k = 0; k + 1 < simple->cElement; ++k) {
            // The exemption covers only the responder's own certificate, the first element of the
            // first chain; the CA certificates above it are still checked.
            if (nocheck && c == 0 && k == 0)
                continue;
            const HRESULT r = d.VerifyRevocation(simple->rgpElement[k]->pCertContext,
                                                 simple->rgpElement[k + 1]->pCertContext, collection.get());
            if (r == CRYPT_E_REVOKED)
                return r;
            // A revocation that cannot be determined fails the whole check. The provider's code
            // goes to the trace only, and callers see the single code CRYPT_E_NO_REVOCATION_CHECK.
            if (r != S_OK) {
                const UncheckedCertificate u(simple->rgpElement[k]->pCertContext);
                if (c == 0 && k == 0)
                    VKTRACE(2,
                            L"Certificate of OCSP service \"%ls\" (thumbprint %ls) has no id-pkix-ocsp-nocheck "
                            L"extension and its revocation could not be checked (0x%.8X): %ls. To accept it without "
                            L"that check, list its thumbprint in the policy value \"NocheckOCSPs\".\n",
                            u.subject, u.thumbprint, static_cast<unsigned>(r), u.missing);
                else
                    VKTRACE(2,
                            L"Revocation of \"%ls\" (thumbprint %ls), a CA certificate of the OCSP service's chain, "
                            L"could not be checked (0x%.8X): %ls.\n",
                            u.subject, u.thumbprint, static_cast<unsigned>(r), u.missing);
                return CRYPT_E_NO_REVOCATION_CHECK;
            }
        }
    }
    return S_OK;
}

// Asks the revocation provider about one certificate, offering `store` as a place to look for
// CRLs, and returns the outcome as an HRESULT instead of throwing, so the caller can tell revoked
// from unchecked.
HRESULT CResponse::Impl::VerifyRevocation(PCCERT_CONTEXT cert, PCCERT_CONTEXT issuer, HCERTSTORE store) const
{
    CERT_REVOCATION_PARA para{};
    para.cbSize = CERT_REVOCATION_PARA_BASE_SIZE;
    para.pIssuerCert = issuer;
    para.cCertStore = 1;
    para.rgCertStore = &store;
    CERT_REVOCATION_STATUS status{};
    status.cbSize = sizeof status;
    void* contexts[] = {const_cast<CERT_CONTEXT*>(cert)};
    DWORD err = 0;
    if (!CertVerifyRevocation(X509_ASN_ENCODING, CERT_CONTEXT_REVOCATION_TYPE, 1, contexts, 0, &para, &status))
        err = GetLastError();
    VKTRACE(2, L"Revocation Provider returned 0x%.8X.\n", err);
    // The signed cast lets a code that is already an HRESULT, such as CRYPT_E_REVOKED
    // (0x80092010), count as negative and pass unchanged, which the caller's comparison relies on.
    // An `err` of 0 becomes S_OK.
    return HResultFromWin32(static_cast<long>(static_cast<HRESULT>(err)));
}

}  // namespace Velkaro::PKI::OCSP::Client
