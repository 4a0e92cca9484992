// The request fields derived from X.509 certificates: CertIDs (with the
// issuer search and the hash choice), the responder address and the
// service locator from Authority Information Access, the CRL locator from
// CRL Distribution Points.
#include "request/OCSPRequest_Impl.h"

#include <quorvex/base/error.h>

#include "foundation/algorithm_notes.h"
#include "platform/crypt/chain.h"
#include "platform/crypt/context.h"
#include "platform/crypt/digest.h"
#include "base/utf.h"

#include <cstring>
#include <string_view>

namespace Velkaro::PKI::OCSP::Client {

namespace {

ASN1::CBytes ValueOf(const CERT_EXTENSION& extension) noexcept
{
    return {extension.Value.pbData, extension.Value.cbData};
}

const CERT_EXTENSION* FindCertExtension(PCCERT_CONTEXT cert, const char* oid) noexcept
{
    const CERT_INFO* info = cert->pCertInfo;
    return CertFindExtension(oid, info->cExtension, info->rgExtension);
}

// The CertID hash that goes with a certificate's signature algorithm: a
// responder that knows the certificate's family is most likely to index it
// by that family's hash.
const char* HashForSignatureAlgorithm(std::string_view signatureAlgorithm) noexcept
{
    struct Pair {
        std::string_view signature;
        const char* hash;
    };
    static constexpr Pair kTable[] = {
        {"1.2.643.2.2.3", "1.2.643.2.2.9"},                 // GOST R 34.10-2001 -> GOST R 34.11-94
        {"1.2.840.113549.1.1.2", "1.2.840.113549.2.2"},     // md2WithRSAEncryption -> MD2
        {"1.2.840.113549.1.1.3", "1.2.840.113549.2.4"},     // md4WithRSAEncryption -> MD4
        {"1.2.840.113549.1.1.4", "1.2.840.113549.2.5"},     // md5WithRSAEncryption -> MD5
    };
    for (const Pair& p : kTable)
        if (p.signature == signatureAlgorithm)
            return p.hash;
    return "1.3.14.3.2.26";  // SHA-1
}

void RequireCert(PCCERT_CONTEXT cert)
{
    if (!cert || !cert->pCertInfo)
        ThrowHResult(E_INVALIDARG);
}

}  // namespace

CCertContextPtr CRequest::Impl::FindIssuer(PCCERT_CONTEXT cert) const
{
    CCertContextPtr subject = DuplicateContext(cert);
    if (!subject)
        ThrowHResult(E_FAIL);
    CERT_CHAIN_PARA para{};
    para.cbSize = sizeof para;
    const Crypt::UniqueChainContext owner =
        Crypt::BuildChain(HCCE_CURRENT_USER, subject.get(), nullptr, nullptr, &para,
                          CERT_CHAIN_DISABLE_AUTH_ROOT_AUTO_UPDATE);
    const CERT_CHAIN_CONTEXT* chain = owner.get();
    if (chain->cChain == 0)
        return {};
    const CERT_SIMPLE_CHAIN* simple = chain->rgpChain[0];
    if (simple->cElement >= 2) {
        // Only an issuer whose key verifies the certificate's signature
        // counts: a name match alone would hash someone else's key.
        if (simple->rgpElement[0]->TrustStatus.dwErrorStatus & CERT_TRUST_IS_NOT_SIGNATURE_VALID)
            return {};
        return DuplicateContext(simple->rgpElement[1]->pCertContext);
    }
    if (simple->cElement == 1 && (simple->rgpElement[0]->TrustStatus.dwInfoStatus & CERT_TRUST_IS_SELF_SIGNED))
        return DuplicateContext(cert);
    return {};
}

std::string CRequest::Impl::ChooseHashAlgorithm(PCCERT_CONTEXT cert, const char* hashAlgorithm) const
{
    if (hashAlgorithm)
        return hashAlgorithm;
    const std::wstring& configured = policy->certIDHashAlg.value;
    if (!configured.empty()) {
        // The policy text may carry a description after the OID
        // ("1.2.643.2.2.9 GOST R 34.11-94").
        const auto blank = configured.find(L' ');
        const std::wstring_view oid = (blank == std::wstring::npos || blank == 0)
                                          ? std::wstring_view(configured)
                                          : std::wstring_view(configured).substr(0, blank);
        return ToUtf8(oid);
    }
    return HashForSignatureAlgorithm(cert->pCertInfo->SignatureAlgorithm.pszObjId);
}

void CRequest::Impl::SetSRCertIDFromCert(PCCERT_CONTEXT cert, PCCERT_CONTEXT issuer, DWORD index,
                                         const char* hashAlgorithm)
{
    if (index == 0) {
        // A context of our own, detached from wherever the caller's came
        // from; without one the send sequence simply has no certificate path.
        // Made from the caller's parse: the DER is the same, and parsing it
        // again would cost as much as the rest of the request.
        try {
            firstCertificate.reset(Crypt::MakeFreshCopy(cert).Duplicate());
        } catch (...) {
            firstCertificate.reset();
        }
    }
    const std::string oid = ChooseHashAlgorithm(cert, hashAlgorithm);
    // The contexts hold their certificates parsed already: the CertID comes
    // from those fields, the same that parsing the DER here would give.
    const ASN1::CAlgorithmIdentifierEx algorithm(oid.c_str());
    const X509::CertificateFields& subject = Crypt::CertObject::From(cert)->fields();
    const X509::CertificateFields& parent = Crypt::CertObject::From(issuer)->fields();
    if (std::strcmp(algorithm.get_algorithm(), Crypt::kOidSha1) == 0) {
        // The usual hash: the issuer's halves are made once per issuer.
        const Crypt::CertObject& object = *Crypt::CertObject::From(issuer);
        certIDs[index] =
            CCertID(algorithm, object.subjectNameSha1(), object.publicKeySha1(), subject.serialNumber);
        return;
    }
    if (!Crypt::HashAvailable(algorithm.get_algorithm())) {
        TraceUnavailableAlgorithm(algorithm.get_algorithm());
        ThrowHResult(NTE_BAD_ALGID);
    }
    const Crypt::Digest nameHash = Crypt::Hash(algorithm.get_algorithm(), parent.subject);
    const Crypt::Digest keyHash = Crypt::Hash(algorithm.get_algorithm(), parent.publicKey);
    certIDs[index] = CCertID(algorithm, nameHash.span(), keyHash.span(), subject.serialNumber);
}

bool CRequest::Impl::put_OCSPAddressFromCertAIA(PCCERT_CONTEXT cert, DWORD index)
{
    RequireCert(cert);
    const CERT_INFO* info = cert->pCertInfo;
    DWORD count = 0;
    for (DWORD e = 0; e < info->cExtension; ++e) {
        const CERT_EXTENSION& extension = info->rgExtension[e];
        if (std::strcmp(extension.pszObjId, kOidAuthorityInfoAccess) != 0)
            continue;
        const ASN1::CAuthorityInfoAccessSyntax aia(ValueOf(extension));
        for (const ASN1::CAccessDescription& description : aia) {
            // Only a URI can be posted to; a location of another kind (a DNS
            // name, say) is not counted.
            if (std::strcmp(description.get_accessMethod(), kOidAccessMethodOcsp) != 0 ||
                description.get_accessLocation().get_type() != ASN1::CGeneralName::Type::uniformResourceIdentifier)
                continue;
            if (count++ == index) {
                http.responderAddress = description.get_accessLocation().get_URI();
                http.addressFromCertificate = true;
                ocspAddressSet = true;
                return true;
            }
        }
    }
    return false;
}

void CRequest::Impl::put_SRServiceLocatorFromCertAIA(PCCERT_CONTEXT cert, DWORD index)
{
    CheckNotSigned();
    CheckIndex(index);
    RequireCert(cert);
    DropEncoding();
    CExtServiceLocator locator;
    locator.put_issuer(ASN1::CBytes(cert->pCertInfo->Issuer.pbData, cert->pCertInfo->Issuer.cbData));
    if (const CERT_EXTENSION* aia = FindCertExtension(cert, kOidAuthorityInfoAccess)) {
        const ASN1::CAuthorityInfoAccessSyntax access(ValueOf(*aia));
        locator.put_locator(&access);
    }
    srServiceLocators.insert_or_assign(index, std::move(locator));
}

void CRequest::Impl::put_SRCRLLocatorFromCertCDP(PCCERT_CONTEXT cert, DWORD index)
{
    CheckNotSigned();
    CheckIndex(index);
    RequireCert(cert);
    DropEncoding();
    const CERT_EXTENSION* cdp = FindCertExtension(cert, kOidCrlDistributionPoints);
    if (!cdp)
        ThrowWin32Error(ERROR_FILE_NOT_FOUND);
    srCRLLocators.insert_or_assign(index, CExtCRLLocator(ValueOf(*cdp)));
}

}  // namespace Velkaro::PKI::OCSP::Client
