// The receiving side of a request: its signature, its critical extensions,
// and its requestor's certificate (found, then judged under the requestor
// chain policy).
#include <quorvex/CRequest.h>

#include <quorvex/base/error.h>
#include <quorvex/platform/crypt_verify.h>

#include "foundation/trace.h"
#include "msg/accepted_extensions.h"
#include "platform/crypt/context.h"
#include "platform/crypt/digest.h"
#include "request/OCSPRequest_Impl.h"

#include <string>
#include <string_view>

namespace Velkaro::PKI::OCSP::Client {

namespace {

// The first certificate of `store` whose subject is `name`, or null.
PCCERT_CONTEXT FindBySubject(HCERTSTORE store, const CERT_NAME_BLOB& name)
{
    // The search starts at the store's first certificate (null previous context). A context that
    // is found comes with a reference the caller must free.
    PCCERT_CONTEXT found = CertFindCertificateInStore(store, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0,
                                                      CERT_FIND_SUBJECT_NAME, &name, nullptr);
    if (!found) {
        // Null covers two cases: no such subject, which is an ordinary answer, and a store that
        // could not be searched, which is thrown so that it does not pass for "not found".
        const HRESULT hr = HResultFromLastError();
        if (hr != CRYPT_E_NOT_FOUND)
            ThrowHResult(hr);
    }
    return found;
}

}  // namespace

// Tries the signer held by this object, the carried certificates, the caller's stores in order,
// then the current user's MY store; the first match wins. The pointer returned belongs to the
// request and must not be freed by the caller; a later call that finds a certificate replaces it.
// When nothing matches, null is returned and the certificate found earlier stays in place.
PCCERT_CONTEXT CRequest::get_RequestorCertificate(HCERTSTORE* stores, DWORD storeCount) const
{
    Impl& d = *m_impl;
    if (!d.IsSigned())
        ThrowHResult(XACT_E_WRONGSTATE);
    if (d.signerCertificate) {
        d.requestorCertificate = DuplicateContext(d.signerCertificate.get());
        return d.requestorCertificate.get();
    }

    CRequestMessage message;
    message.decode(d.encoded.bytes());
    const ASN1::CBytes* requestorName = message.get_requestorName();
    if (!requestorName)
        return nullptr;
    // The blob borrows the name's bytes from the decoded message, so `message` has to outlive
    // every search below. The cast only suits the structure's non-const field; the name is just
    // read.
    CERT_NAME_BLOB name{static_cast<DWORD>(requestorName->size()), const_cast<BYTE*>(requestorName->data())};

    for (PCCERT_CONTEXT carried : d.certificates.list()) {
        if (CertCompareCertificateName(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, &carried->pCertInfo->Subject,
                                       &name)) {
            // The list keeps its own reference to `carried`, so the request takes a second one
            // here. The store searches below hand over theirs and need no duplicate.
            d.requestorCertificate = DuplicateContext(carried);
            return d.requestorCertificate.get();
        }
    }
    for (DWORD i = 0; stores && i < storeCount; ++i) {
        if (!stores[i])
            continue;
        if (PCCERT_CONTEXT found = FindBySubject(stores[i], name)) {
            d.requestorCertificate.reset(found);
            return found;
        }
    }
    // Opened read-only and only if it exists, so looking for a certificate never creates the
    // store. A store that cannot be opened counts as no match.
    const Crypt::UniqueCertStore my(CertOpenStore(
        CERT_STORE_PROV_SYSTEM_W, 0, 0,
        CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_READONLY_FLAG | CERT_STORE_OPEN_EXISTING_FLAG, L"MY"));
    if (!my)
        return nullptr;
    if (PCCERT_CONTEXT found = FindBySubject(my.get(), name)) {
        d.requestorCertificate.reset(found);
        return found;
    }
    return nullptr;
}

// For a signed request the signature is checked before any extension, so even "*" does not skip
// it; an unsigned request goes straight to the extensions. A bad signature or a refused extension
// is returned as a nonzero code, while a missing certificate or a refused algorithm is thrown. The
// certificate's chain is not judged here but in VerifyCertificate.
int CRequest::Verify(PCCERT_CONTEXT cert, const char* acceptedOIDs, bool checkSingleRequests) const
{
    Impl& d = *m_impl;
    if (d.IsSigned()) {
        CRequestMessage message;
        message.decode(d.encoded.bytes());
        if (!cert) {
            // A requestor certificate found by an earlier call is used again without a new search,
            // including one that came from stores passed to that call.
            if (!d.requestorCertificate && !get_RequestorCertificate(nullptr, 0))
                ThrowHResult(CRYPT_E_NOT_FOUND);
            cert = d.requestorCertificate.get();
        }
        const ASN1::CAlgorithmIdentifierEx& algorithm = *message.get_signatureAlgorithm();
        // A weak hash lets a signature be moved to other content: refused as
        // an algorithm that cannot be verified here, as a response's is.
        const DER::Input spki = Crypt::CertObject::From(cert)->fields().subjectPublicKeyInfo;
        if (Crypt::WeakSignature(algorithm.get_algorithm(), algorithm.get_parameters(), spki)) {
            VKTRACE(2, L"The request's signature (%hs) or the requestor's key is too weak to trust.\n",
                    algorithm.get_algorithm());
            ThrowHResult(NTE_BAD_ALGID);
        }
        if (!message.verify({cert->pbCertEncoded, cert->cbCertEncoded}))
            return NTE_BAD_SIGNATURE;
    }
    // "*" accepts whatever is critical, in the single requests too, since this returns before the
    // loop over them.
    if (acceptedOIDs && std::string_view(acceptedOIDs) == "*")
        return S_OK;
    if (const HRESULT hr = CheckCriticalExtensions(&d.additionalExtensions, acceptedOIDs))
        return hr;
    if (checkSingleRequests) {
        const DWORD count = get_SRNumber();
        // `acceptedOIDs` applies to the request's own extensions only: each single request is
        // checked with a null list. The first nonzero verdict ends the loop.
        for (DWORD i = 0; i < count; ++i)
            if (const int verdict = VerifySR(i, nullptr))
                return verdict;
    }
    return S_OK;
}

// With "*" the answer is given before `index` is used, so an index out of range goes unnoticed on
// that path.
int CRequest::VerifySR(DWORD index, const char* acceptedOIDs) const
{
    if (acceptedOIDs && std::string_view(acceptedOIDs) == "*")
        return S_OK;
    return CheckCriticalExtensions(get_SRAdditionalExtensions(index), acceptedOIDs);
}

// Returns the chain policy's status, 0 when the chain is accepted; a step that could not be
// carried out throws instead.
int CRequest::VerifyCertificate(PCCERT_CONTEXT cert, HCERTSTORE* stores, DWORD storeCount) const
{
    Impl& d = *m_impl;
    if (!cert) {
        if (!d.requestorCertificate && !get_RequestorCertificate(stores, storeCount))
            ThrowHResult(CRYPT_E_NOT_FOUND);
        cert = d.requestorCertificate.get();
    }
    // Held for the whole check: the caller's pointer may be the one the
    // request owns.
    const CCertContextPtr subject(CertDuplicateCertificateContext(cert));
    if (!subject)
        ThrowHResult(E_FAIL);

    // The carried certificates and the caller's stores, as one place to look
    // for the chain's issuers and its CRLs.
    const Crypt::UniqueCertStore collection(CertOpenStore(CERT_STORE_PROV_COLLECTION, 0, 0, 0, nullptr));
    // A collection takes whole stores, not single certificates, so the carried ones are first put
    // in a store in memory.
    const Crypt::UniqueCertStore carried(CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr));
    if (!collection || !carried)
        ThrowHResult(HResultFromLastError());
    // A certificate carried twice is kept once: USE_EXISTING makes the second add succeed.
    for (PCCERT_CONTEXT c : d.certificates.list())
        if (!CertAddCertificateContextToStore(carried.get(), c, CERT_STORE_ADD_USE_EXISTING, nullptr))
            ThrowHResult(HResultFromLastError());
    if (!CertAddStoreToCollection(collection.get(), carried.get(), 0, 0))
        ThrowHResult(HResultFromLastError());
    for (DWORD i = 0; stores && i < storeCount; ++i)
        if (stores[i] && !CertAddStoreToCollection(collection.get(), stores[i], 0, 0))
            ThrowHResult(HResultFromLastError());

    CERT_CHAIN_PARA chainPara{};
    chainPara.cbSize = sizeof chainPara;
    PCCERT_CHAIN_CONTEXT rawChain = nullptr;
    // Missing revocation data or an untrusted root does not fail this call; it is recorded in the
    // chain's trust status, which the policy call below judges. The null time means the chain is
    // judged as of now.
    if (!CertGetCertificateChain(HCCE_CURRENT_USER, subject.get(), nullptr, collection.get(), &chainPara,
                                 CERT_CHAIN_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT | CERT_CHAIN_DISABLE_AUTH_ROOT_AUTO_UPDATE,
                                 nullptr, &rawChain))
        ThrowHResult(HResultFromLastError());
    const Crypt::UniqueChainContext chain(rawChain);

    CERT_CHAIN_POLICY_PARA policyPara{};
    policyPara.cbSize = sizeof policyPara;
    policyPara.dwFlags = REQUESTOR_POLICY_REVOCATION_REQUIRED;
    CERT_CHAIN_POLICY_STATUS policyStatus{};
    policyStatus.cbSize = sizeof policyStatus;
    // FALSE means the policy could not be applied at all. A chain that was judged and refused
    // gives TRUE with the reason in `dwError`.
    if (!CertVerifyCertificateChainPolicy(REQUESTOR_CHAIN_POLICY, chain.get(), &policyPara, &policyStatus)) {
        // Read before the trace, whose own calls could overwrite the thread's last error.
        const DWORD error = GetLastError();
        VKTRACE(2, L"CertVerifyCertificateChainPolicy failed: 0x%X\n", error);
        ThrowHResult(HResultFromWin32(static_cast<long>(static_cast<HRESULT>(error))));
    }
    if (policyStatus.dwError != 0) {
        VKTRACE(2, L"CertVerifyCertificateChainPolicy returned status.dwError = 0x%X\n", policyStatus.dwError);
        // Which certificate kept the chain from being judged, so that an
        // administrator can make its CRL reachable.
        if (static_cast<HRESULT>(policyStatus.dwError) == CRYPT_E_NO_REVOCATION_CHECK &&
            policyStatus.lChainIndex == 0 && policyStatus.lElementIndex >= 0 &&
            static_cast<DWORD>(policyStatus.lElementIndex) < chain->rgpChain[0]->cElement) {
            PCCERT_CONTEXT unchecked = chain->rgpChain[0]->rgpElement[policyStatus.lElementIndex]->pCertContext;
            wchar_t subjectName[512] = {};
            CertNameToStrW(X509_ASN_ENCODING, &unchecked->pCertInfo->Subject, CERT_X500_NAME_STR, subjectName,
                           static_cast<DWORD>(std::size(subjectName)));
            VKTRACE(2, L"The revocation of \"%ls\" in the requestor's chain could not be checked.\n", subjectName);
        }
        // Codes such as CRYPT_E_NO_REVOCATION_CHECK (0x80092012) become negative as an int, so
        // callers must compare with 0 and not test for a positive value.
        return static_cast<int>(policyStatus.dwError);
    }
    return S_OK;
}

}  // namespace Velkaro::PKI::OCSP::Client
