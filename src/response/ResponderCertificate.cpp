// The responder's certificate: finding the one that signed the response,
// and judging it (chain, authority to sign responses and each status, and
// the revocation of its chain).
#include <quorvex/CResponse.h>

#include <quorvex/base/error.h>

#include "foundation/trace.h"
#include "response/OCSPResponse_Impl.h"

namespace Velkaro::PKI::OCSP::Client {

bool CResponse::Impl::MatchResponderCertificate(PCCERT_CONTEXT candidate, bool keep) const
{
    const CResponderID& wanted = basicResponse.get_responderID();
    CResponderID id;
    try {
        id.fromCert(wanted.get_type(), ASN1::CBytes(candidate->pbCertEncoded, candidate->cbCertEncoded));
    } catch (const CAtlException&) {
        return false;
    }
    if (id != wanted || !SignatureVerifies(candidate))
        return false;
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
            CertFreeCertificateContext(current);
            throw;
        }
        if (taken)
            return current;
    }
}

}  // namespace

PCCERT_CONTEXT CResponse::Impl::FindOCSPCertificate(HCERTSTORE* stores, unsigned long storeCount) const
{
    for (PCCERT_CONTEXT c : certificates.list())
        if (MatchResponderCertificate(c, false))
            return c;

    const auto take = [this](PCCERT_CONTEXT c) { return MatchResponderCertificate(c, true); };
    for (unsigned long i = 0; stores && i < storeCount; ++i) {
        if (!stores[i])
            continue;
        const Crypt::UniqueCertStore store(CertDuplicateStore(stores[i]));
        if (!store)
            ThrowHResult(E_FAIL);
        if (PCCERT_CONTEXT found = FindInStore(store.get(), take))
            return found;
    }

    for (const wchar_t* name : {L"AddressBook", L"CA", L"ROOT"}) {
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

PCCERT_CONTEXT CResponse::get_OCSPCertificate(HCERTSTORE* stores, unsigned long storeCount) const
{
    m_impl->CheckSuccessful();
    return m_impl->FindOCSPCertificate(stores, storeCount);
}

int CResponse::VerifyCertificate(PCCERT_CONTEXT, bool, HCERTSTORE*, unsigned long) const
{
    m_impl->CheckSuccessful();
    ThrowHResult(E_NOTIMPL);
}

HRESULT CResponse::Impl::VerifyRevocation(PCCERT_CONTEXT, PCCERT_CONTEXT, HCERTSTORE) const
{
    return E_NOTIMPL;
}

}  // namespace Velkaro::PKI::OCSP::Client
