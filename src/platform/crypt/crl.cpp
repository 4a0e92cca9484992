// CRL contexts and the store calls that hold them.
#include "platform/crypt/crl.h"

#include "platform/crypt/context.h"
#include "platform/crypt/digest.h"
#include "platform/crypt/owners.h"
#include "platform/crypt/store.h"

#include "base/certificate.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <string_view>

namespace Velkaro::Crypt {
namespace {

std::int64_t TimeTicks(const ASN1_TIME* t)
{
    struct tm tm {};
    if (!t || ASN1_TIME_to_tm(t, &tm) != 1)
        ThrowHResult(CRYPT_E_ASN1_CORRUPT);
    return (static_cast<std::int64_t>(timegm(&tm)) + 11644473600LL) * 10000000LL;
}

}  // namespace

CrlObject::CrlObject(std::span<const BYTE> der) : m_der(der.begin(), der.end())
{
    dwCertEncodingType = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
    pbCrlEncoded = m_der.data();
    cbCrlEncoded = static_cast<DWORD>(m_der.size());
    pCrlInfo = nullptr;
    hCertStore = nullptr;
    const unsigned char* p = m_der.data();
    m_crl = d2i_X509_CRL(nullptr, &p, static_cast<long>(m_der.size()));
    if (!m_crl || p != m_der.data() + m_der.size()) {
        X509_CRL_free(m_crl);
        ERR_clear_error();  // the reason travels as our code, not in OpenSSL's queue
        ThrowHResult(CRYPT_E_ASN1_CORRUPT);
    }
    try {
        unsigned char* name = nullptr;
        int n = i2d_X509_NAME(X509_CRL_get_issuer(m_crl), &name);
        if (n <= 0)
            ThrowHResult(CRYPT_E_ASN1_CORRUPT);
        m_issuerName.assign(name, name + n);
        OPENSSL_free(name);
        m_thisUpdate = TimeTicks(X509_CRL_get0_lastUpdate(m_crl));
        if (const ASN1_TIME* next = X509_CRL_get0_nextUpdate(m_crl))
            m_nextUpdate = TimeTicks(next);
    } catch (...) {
        X509_CRL_free(m_crl);
        throw;
    }
    ReadSignedParts();
}

// The signature is checked over the bytes as received, with the algorithm
// and signature as the CRL carries them after its signed part. The
// algorithm named inside the signed part is not compared with it, as
// OpenSSL's CRL check never compared them, so a CA that spells the two
// apart (NULL parameters in one, none in the other) keeps its CRLs usable.
// A CRL whose parts our reader refuses stays a CRL that can be listed but
// is never signed by anyone.
void CrlObject::ReadSignedParts() noexcept
{
    try {
        DER::Reader list = DER::ReadSingle(m_der);
        DER::Input tbs;
        list.Read(DER::kSequence, tbs);
        DER::Input params;
        const DER::Input oid = X509::ReadAlgorithmIdentifier(list, params);
        unsigned unused = 0;
        const DER::Input signature = list.ReadBitString(DER::kBitString, &unused);
        list.ExpectEnd();
        if (unused != 0)
            return;  // signatures are whole octets; OpenSSL refuses the rest too
        std::string oidText = DER::OidToText(oid);
        m_tbs = tbs;
        m_signatureParams = params;
        m_signature = signature;
        m_signatureOid = std::move(oidText);
    } catch (const CAtlException&) {
    } catch (const std::bad_alloc&) {
    }
}

CrlObject::~CrlObject() { X509_CRL_free(m_crl); }

bool CrlObject::SignedBy(const CertObject& issuer) const
{
    const DER::Input key = issuer.fields().subjectPublicKeyInfo;
    if (key.empty() || m_signatureOid.empty())
        return false;
    {
        std::lock_guard lock(m_sigMutex);
        for (const auto& [k, valid] : m_signatures)
            if (SameBytes(k, key))
                return valid;
    }
    bool valid = false;
    try {
        // A weak signature signs nothing, whoever made it.
        valid = !WeakSignature(m_signatureOid, m_signatureParams, key) &&
                Verify(m_signatureOid, m_signatureParams, key, m_tbs, m_signature);
    } catch (const CAtlException& e) {
        // Algorithms we do not verify ourselves (DSA, Ed448, RSA over SHA-3,
        // ...) are left to OpenSSL, which judged every CRL before; one that
        // neither knows proves nothing.
        valid = e.m_hr == NTE_BAD_ALGID && OpenSslVerifies(key);
    }
    std::lock_guard lock(m_sigMutex);
    if (m_signatures.size() < 8)
        m_signatures.emplace_back(std::vector<BYTE>(key.begin(), key.end()), valid);
    return valid;
}

bool CrlObject::OpenSslVerifies(DER::Input subjectPublicKeyInfo) const
{
    const unsigned char* p = subjectPublicKeyInfo.data();
    UniqueEvpPkey key(d2i_PUBKEY(nullptr, &p, static_cast<long>(subjectPublicKeyInfo.size())));
    const bool valid = key && p == subjectPublicKeyInfo.data() + subjectPublicKeyInfo.size() &&
                       X509_CRL_verify(m_crl, key.get()) == 1;
    ERR_clear_error();
    return valid;
}

bool CrlObject::UsableOnItsOwn(bool (*judge)(::X509_CRL*)) const
{
    std::call_once(m_ownOnce, [&] { m_usableOnItsOwn = judge(m_crl); });
    return m_usableOnItsOwn;
}

CrlRef MakeCrl(std::span<const BYTE> der) { return CrlRef::Adopt(new CrlObject(der)); }

std::vector<CrlRef> ReadCrls(std::span<const BYTE> bytes)
{
    std::vector<CrlRef> out;
    constexpr std::string_view kBegin = "-----BEGIN X509 CRL-----";
    std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (text.find(kBegin) == std::string_view::npos) {
        if (!bytes.empty() && bytes[0] == 0x30) {
            try {
                out.push_back(MakeCrl(bytes));
            } catch (const CAtlException&) {
            }
        }
        return out;
    }
    BIO* bio = BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size()));
    if (!bio)
        throw std::bad_alloc();
    for (;;) {
        char* name = nullptr;
        char* header = nullptr;
        unsigned char* data = nullptr;
        long len = 0;
        if (PEM_read_bio(bio, &name, &header, &data, &len) != 1)
            break;
        if (std::strcmp(name, "X509 CRL") == 0) {
            try {
                out.push_back(MakeCrl({data, static_cast<size_t>(len)}));
            } catch (const CAtlException&) {
            }
        }
        OPENSSL_free(name);
        OPENSSL_free(header);
        OPENSSL_free(data);
    }
    ERR_clear_error();
    BIO_free(bio);
    return out;
}

}  // namespace Velkaro::Crypt

namespace Velkaro {

using Crypt::CrlObject;
using Crypt::CrlRef;
using Crypt::FailWith;
using Crypt::Guarded;
using Crypt::Store;

PCCRL_CONTEXT CertCreateCRLContext(DWORD dwCertEncodingType, const BYTE* pbCrlEncoded, DWORD cbCrlEncoded)
{
    if (!(dwCertEncodingType & X509_ASN_ENCODING) || !pbCrlEncoded || cbCrlEncoded == 0)
        return FailWith<PCCRL_CONTEXT>(E_INVALIDARG, nullptr);
    return Guarded<PCCRL_CONTEXT>(nullptr, [&] { return Crypt::MakeCrl({pbCrlEncoded, cbCrlEncoded}).Duplicate(); });
}

PCCRL_CONTEXT CertDuplicateCRLContext(PCCRL_CONTEXT pCrlContext)
{
    if (pCrlContext)
        CrlObject::From(pCrlContext)->AddRef();
    return pCrlContext;
}

BOOL CertFreeCRLContext(PCCRL_CONTEXT pCrlContext)
{
    if (pCrlContext)
        CrlObject::From(pCrlContext)->Release();
    return TRUE;
}

BOOL CertAddCRLContextToStore(HCERTSTORE hCertStore, PCCRL_CONTEXT pCrlContext, DWORD dwAddDisposition,
                              PCCRL_CONTEXT* ppStoreContext)
{
    if (ppStoreContext)
        *ppStoreContext = nullptr;
    if (!hCertStore || !pCrlContext)
        return FailWith<BOOL>(E_INVALIDARG, FALSE);
    return Guarded<BOOL>(FALSE, [&] {
        CrlRef inStore;
        Store::From(hCertStore)->AddCrl(CrlRef::Share(pCrlContext), dwAddDisposition, inStore);
        if (ppStoreContext)
            *ppStoreContext = inStore.Duplicate();
        return TRUE;
    });
}

BOOL CertAddEncodedCRLToStore(HCERTSTORE hCertStore, DWORD dwCertEncodingType, const BYTE* pbCrlEncoded,
                              DWORD cbCrlEncoded, DWORD dwAddDisposition, PCCRL_CONTEXT* ppCrlContext)
{
    if (ppCrlContext)
        *ppCrlContext = nullptr;
    if (!hCertStore)
        return FailWith<BOOL>(E_INVALIDARG, FALSE);
    CrlRef made = CrlRef::Adopt(CertCreateCRLContext(dwCertEncodingType, pbCrlEncoded, cbCrlEncoded));
    if (!made)
        return FALSE;
    return CertAddCRLContextToStore(hCertStore, made.get(), dwAddDisposition, ppCrlContext);
}

PCCRL_CONTEXT CertEnumCRLsInStore(HCERTSTORE hCertStore, PCCRL_CONTEXT pPrevCrlContext)
{
    CrlRef prev = CrlRef::Adopt(pPrevCrlContext);
    if (!hCertStore)
        return FailWith<PCCRL_CONTEXT>(E_INVALIDARG, nullptr);
    return Guarded<PCCRL_CONTEXT>(nullptr, [&]() -> PCCRL_CONTEXT {
        std::vector<CrlRef> listed;
        Store::From(hCertStore)->CollectCrls(listed);
        // Siblings of a collection may share a CRL: each is listed once, or
        // the walk below would go round between the copies.
        std::vector<CrlRef> all;
        for (auto& crl : listed)
            if (std::none_of(all.begin(), all.end(), [&](const CrlRef& c) { return c.get() == crl.get(); }))
                all.push_back(std::move(crl));
        size_t i = 0;
        if (prev) {
            while (i < all.size() && all[i].get() != prev.get())
                ++i;
            ++i;  // after the previous one (past the end when it has gone)
        }
        if (i >= all.size())
            return FailWith<PCCRL_CONTEXT>(CRYPT_E_NOT_FOUND, nullptr);
        return all[i].Duplicate();
    });
}

}  // namespace Velkaro
