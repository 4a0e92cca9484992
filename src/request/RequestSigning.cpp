// Signing a request with the requestor's private key: the requestor's name,
// the certificates carried, the signature algorithm the key signs with.
#include "request/OCSPRequest_Impl.h"

#include <quorvex/base/error.h>

#include "foundation/trace.h"
#include "platform/crypt/chain.h"
#include "platform/crypt/private_key.h"

#include <vector>

namespace Velkaro::PKI::OCSP::Client {

namespace {

// "CertsToInclude" not set: IncludeByPolicy then carries nothing.
constexpr DWORD kNotSet = 0xFFFFFFFF;
// The key of a container that signs; our keys come one at a time.
constexpr DWORD kSignatureKey = 2;

// The certificates of signer's chain after the signer itself, in chain
// order, the root left out when `withRoot` is false. The chain is built as
// the issuer search builds it.
std::vector<CCertContextPtr> ChainAboveSigner(PCCERT_CONTEXT signer, bool withRoot)
{
    CCertContextPtr subject = DuplicateContext(signer);
    if (!subject)
        ThrowHResult(E_FAIL);
    CERT_CHAIN_PARA para{};
    para.cbSize = sizeof para;
    const Crypt::UniqueChainContext owner = Crypt::BuildChain(HCCE_CURRENT_USER, subject.get(), nullptr, nullptr,
                                                              &para, CERT_CHAIN_DISABLE_AUTH_ROOT_AUTO_UPDATE);
    std::vector<CCertContextPtr> above;
    const CERT_CHAIN_CONTEXT* chain = owner.get();
    if (chain->cChain == 0)
        return above;
    const CERT_SIMPLE_CHAIN* simple = chain->rgpChain[0];
    const DWORD end = withRoot ? simple->cElement : simple->cElement - 1;
    for (DWORD i = 1; simple->cElement > 1 && i < end; ++i) {
        CCertContextPtr element = DuplicateContext(simple->rgpElement[i]->pCertContext);
        if (!element)
            ThrowHResult(E_FAIL);
        above.push_back(std::move(element));
    }
    return above;
}

}  // namespace

std::string CRequest::Impl::SignRequest(CRequestMessage& message, PCCERT_CONTEXT signer, enumCertToInclude which,
                                        const char* pin)
{
    VKTRACE(2, L"Signing request...\n");
    message.put_requestorName(CBytes(signer->pCertInfo->Subject.pbData, signer->pCertInfo->Subject.cbData));

    DWORD include = which;
    if (include == IncludeByPolicy)
        include = policy->certsToInclude.value;
    CBlobList carriedDer;
    std::vector<CCertContextPtr> carried;
    if (include != IncludeNone && include != kNotSet) {
        PCCERT_CONTEXT own = CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING,
                                                          signer->pbCertEncoded, signer->cbCertEncoded);
        if (!own)
            ThrowLastWin32Error();
        carried.emplace_back(own);
        if (include == IncludeChain || include == IncludeChainNoRoot)
            for (CCertContextPtr& element : ChainAboveSigner(signer, include == IncludeChain))
                carried.push_back(std::move(element));
        for (const CCertContextPtr& c : carried)
            carriedDer.emplace_back(std::vector<BYTE>(c->pbCertEncoded, c->pbCertEncoded + c->cbCertEncoded));
    }

    const Crypt::CKey key = Crypt::AcquireCertificateKey(signer, pin);
    const Crypt::SignatureAlgorithm algorithm = signatureHash.empty()
                                                    ? Crypt::SelectSignatureAlgorithm(key)
                                                    : Crypt::SignatureAlgorithmWithHash(key, signatureHash);
    const ASN1::CAlgorithmIdentifierEx identifier(algorithm.oid.c_str(), CBytes(algorithm.params));
    message.sign(key, kSignatureKey, identifier, carriedDer);

    // Only a signature that was made leaves certificates behind.
    for (CCertContextPtr& c : carried)
        certificates.push_back(std::move(c));
    VKTRACE(2, L"Signing request... OK.\n");
    return algorithm.oid;
}

void CRequest::Impl::Sign(PCCERT_CONTEXT signer, enumCertToInclude which, const char* pin)
{
    if (!signer)
        ThrowHResult(E_INVALIDARG);
    CheckNotSigned();
    // A caller who asks for a signature gets one: an unsigned encoding made
    // before is made again, signed. The nonce stays, so the signed request is
    // the one that was exported.
    encoded.clear();
    MakeRequest(signer, which, pin);
}

void CRequest::Sign(PCCERT_CONTEXT signer, enumCertToInclude which, const wchar_t* pin)
{
    const Crypt::CPinText text(pin);
    m_impl->Sign(signer, which, text.get());
}

void CRequest::Sign(PCCERT_CONTEXT signer, enumCertToInclude which, const char16_t* pin)
{
    const Crypt::CPinText text(pin);
    m_impl->Sign(signer, which, text.get());
}

ALG_ID CRequest::get_SignatureAlgorithm() const
{
    if (!m_impl->IsSigned())
        ThrowHResult(XACT_E_WRONGSTATE);
    const PCCRYPT_OID_INFO info =
        CryptFindOIDInfo(CRYPT_OID_INFO_OID_KEY, m_impl->signatureAlgorithm.c_str(), CRYPT_SIGN_ALG_OID_GROUP_ID);
    if (!info)
        ThrowHResult(NTE_BAD_ALGID);
    return info->Algid;
}

const char* CRequest::get_SignatureAlgorithmOID() const
{
    return m_impl->signatureAlgorithm.c_str();
}

const CDllList<PCCERT_CONTEXT>* CRequest::get_Certificates() const
{
    return &m_impl->certificates.list();
}

}  // namespace Velkaro::PKI::OCSP::Client
