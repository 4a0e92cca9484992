// CRequest forwards to its implementation object. The two operations whose
// diagnostics name CRequest itself (a duplicated nonce, an issuer that
// cannot be found) keep those steps here.
#include <quorvex/CRequest.h>

#include <quorvex/base/error.h>

#include "foundation/trace.h"
#include "base/utf.h"
#include "request/OCSPRequest_Impl.h"

#include <cstring>
#include <string>

namespace Velkaro::PKI::OCSP::Client {

namespace {

// Turns a caller's string into an owned one, refusing null with E_INVALIDARG because building a
// std::wstring from a null pointer is undefined. An empty string passes. The setters call this
// before they assign, so a refused call leaves the stored setting as it was.
std::wstring RequiredText(const wchar_t* text)
{
    if (!text)
        ThrowHResult(E_INVALIDARG);
    return std::wstring(text);
}

std::wstring RequiredText(const char16_t* text)
{
    if (!text)
        ThrowHResult(E_INVALIDARG);
    // The view measures the text up to its terminating zero, so the null check has to come first.
    return ToWide(std::u16string_view(text));
}

}  // namespace

// ---- Construction and copy ------------------------------------------------------

CRequest::CRequest() : m_impl(new Impl(*this)) {}

// Builds a request for one certificate. The Impl constructor has already added one blank entry,
// which is why index 0 is valid here.
CRequest::CRequest(PCCERT_CONTEXT cert, PCCERT_CONTEXT issuer) : m_impl(new Impl(*this))
{
    try {
        put_SRCertIDFromCert(cert, issuer, 0, nullptr);
    } catch (...) {
        // The destructor does not run for an object whose constructor throws, so the
        // implementation has to be freed here or it would leak.
        delete m_impl;
        throw;
    }
}

// The new Impl is bound to this object, not to the owner of the source. It duplicates the
// certificate contexts and reloads the policy, but keeps the nonce and acceptable-responses
// choices of the source.
CRequest::CRequest(const CRequest& other) : m_impl(new Impl(*this, *other.m_impl)) {}

// Self-assignment is caught inside Impl's operator. Otherwise the target is reset before the copy
// starts, so its old content and last response are gone even if copying then throws.
CRequest& CRequest::operator=(const CRequest& other)
{
    *m_impl = *other.m_impl;
    return *this;
}

CRequest::~CRequest()
{
    delete m_impl;
}

// ---- Content ------------------------------------------------------------------------

void CRequest::put_UseNonce(bool use)
{
    // Throws XACT_E_WRONGSTATE on a signed request. The cached encoding is dropped only when the
    // flag really changes, so setting the same value again costs nothing.
    m_impl->put_UseNonce(use);
}

bool CRequest::get_UseNonce() const
{
    return m_impl->useNonce;
}

void CRequest::put_UseAcceptableResponses(bool use)
{
    m_impl->put_UseAcceptableResponses(use);
}

bool CRequest::get_UseAcceptableResponses() const
{
    return m_impl->useAcceptableResponses;
}

DWORD CRequest::get_SRNumber() const
{
    // A new request counts 1, since it starts with a blank entry. After a failed Import the count
    // is 0, and every index is refused until an entry is added.
    return static_cast<DWORD>(m_impl->certIDs.size());
}

void CRequest::AddSingleRequest()
{
    m_impl->AddSingleRequest();
}

void CRequest::put_SRCertID(CCertID certID, DWORD index)
{
    // Replacing entry 0 also releases the remembered first certificate, which would no longer
    // belong to the new CertID.
    m_impl->put_SRCertID(certID, index);
}

const CCertID CRequest::get_SRCertID(DWORD index) const
{
    return m_impl->get_SRCertID(index);
}

// Fills one entry's CertID from a certificate and its issuer. A signed request, a bad index and a
// null certificate are all refused before the cached encoding is dropped, so those failures change
// nothing.
void CRequest::put_SRCertIDFromCert(PCCERT_CONTEXT cert, PCCERT_CONTEXT issuer, DWORD index, const char* hashAlgorithm)
{
    Impl& d = *m_impl;
    d.CheckNotSigned();
    d.CheckIndex(index);
    if (!cert)
        ThrowHResult(E_INVALIDARG);
    d.DropEncoding();
    // Both branches yield a context owned by this local, so a caller's issuer and one that was
    // looked up are released the same way on return or throw.
    CCertContextPtr issuerContext = issuer ? DuplicateContext(issuer) : d.FindIssuer(cert);
    if (!issuerContext) {
        VKTRACE(2, L"Issuer not found\n");
        ThrowHResult(CRYPT_E_SIGNER_NOT_FOUND);
    }
    d.SetSRCertIDFromCert(cert, issuerContext.get(), index, hashAlgorithm);
}

// Replaces the whole list; null empties it. A nonce found in the list moves to the request's own
// nonce fields, because MakeRequest adds the nonce extension itself and would refuse a second one.
// For example, a list of X and a nonce leaves X in the list, with useNonce set.
void CRequest::put_AdditionalExtensions(const ASN1::CExtensions* extensions)
{
    Impl& d = *m_impl;
    d.CheckNotSigned();
    d.DropEncoding();
    if (!extensions) {
        d.additionalExtensions.clear();
        return;
    }
    // `extensions` may be the request's own list (from the getter).
    const ASN1::CExtensions given = *extensions;
    d.additionalExtensions = given;
    // The loop walks the local copy because the erase below changes the request's own list.
    for (const ASN1::CExtension& extension : given) {
        if (std::strcmp(extension.get_extnID(), kOidNonce) != 0)
            continue;
        // useNonce may be on from the policy default or an earlier put_UseNonce, not only from a
        // nonce taken before; a nonce in the list is then refused. With two nonces in one list,
        // the first sets the flag and the second ends here.
        if (d.useNonce) {
            VKTRACE(2, L"Duplicated extension: Nonce\n");
            ThrowWin32Error(ERROR_OBJECT_ALREADY_EXISTS);
        }
        // Decoded before anything changes, so a malformed value leaves the
        // nonce as it was.
        const CExtNonce value(extension.get_extnValue());
        // MakeRequest generates a random nonce only while this field is empty, so a value taken
        // from the list is the one that gets encoded.
        d.nonce = value.get_nonce();
        d.useNonce = true;
        d.additionalExtensions.erase(kOidNonce);
    }
}

const ASN1::CExtensions* CRequest::get_AdditionalExtensions() const
{
    // Points into the request itself: the caller does not own it, and later changes to the list
    // show through it. With no extensions it is an empty list, not null.
    return &m_impl->additionalExtensions;
}

void CRequest::put_SRHistoricalRequest(const CExtHistoricalRequest* extension, DWORD index)
{
    // The typed extensions sit in maps keyed by entry index. One element in any of them makes
    // MakeRequest build the full message object instead of taking its short path for plain
    // requests.
    m_impl->PutSR(m_impl->srHistoricalRequests, extension, index);
}

const CExtHistoricalRequest* CRequest::get_SRHistoricalRequest(DWORD index) const
{
    return m_impl->GetSR(m_impl->srHistoricalRequests, index);
}

void CRequest::put_SRServiceLocator(const CExtServiceLocator* extension, DWORD index)
{
    m_impl->PutSR(m_impl->srServiceLocators, extension, index);
}

const CExtServiceLocator* CRequest::get_SRServiceLocator(DWORD index) const
{
    return m_impl->GetSR(m_impl->srServiceLocators, index);
}

void CRequest::put_SRCRLLocator(const CExtCRLLocator* extension, DWORD index)
{
    m_impl->PutSR(m_impl->srCRLLocators, extension, index);
}

const CExtCRLLocator* CRequest::get_SRCRLLocator(DWORD index) const
{
    return m_impl->GetSR(m_impl->srCRLLocators, index);
}

void CRequest::put_SRAdditionalExtensions(const ASN1::CExtensions* extensions, DWORD index)
{
    // These are joined with the typed extensions of the same index when encoding. An OID present
    // in both, such as a CRL locator given here and through put_SRCRLLocator, makes MakeRequest
    // fail with ERROR_OBJECT_ALREADY_EXISTS.
    m_impl->PutSR(m_impl->srAdditionalExtensions, extensions, index);
}

const ASN1::CExtensions* CRequest::get_SRAdditionalExtensions(DWORD index) const
{
    return m_impl->GetSR(m_impl->srAdditionalExtensions, index);
}

void CRequest::put_SRServiceLocatorFromCertAIA(PCCERT_CONTEXT cert, DWORD index)
{
    m_impl->put_SRServiceLocatorFromCertAIA(cert, index);
}

void CRequest::put_SRCRLLocatorFromCertCDP(PCCERT_CONTEXT cert, DWORD index)
{
    m_impl->put_SRCRLLocatorFromCertCDP(cert, index);
}

// ---- Transport settings -------------------------------------------------------------

void CRequest::put_OCSPAddress(const wchar_t* address)
{
    // The address replaces the policy's default. It is converted first, so a null argument throws
    // before either flag changes.
    m_impl->http.responderAddress = RequiredText(address);
    m_impl->http.addressFromCertificate = false;
    m_impl->ocspAddressSet = true;
}

void CRequest::put_OCSPAddress(const char16_t* address)
{
    m_impl->http.responderAddress = RequiredText(address);
    m_impl->http.addressFromCertificate = false;
    m_impl->ocspAddressSet = true;
}

const wchar_t* CRequest::get_OCSPAddress() const
{
    // The pointer belongs to the stored string and goes stale when the address is set again or the
    // request is destroyed. The other text getters work the same way.
    return m_impl->http.responderAddress.c_str();
}

bool CRequest::put_OCSPAddressFromCertAIA(PCCERT_CONTEXT cert, DWORD index)
{
    return m_impl->put_OCSPAddressFromCertAIA(cert, index);
}

void CRequest::put_OCSPAuthType(enumAuthTypes type)
{
    m_impl->http.authType = type;
}

enumAuthTypes CRequest::get_OCSPAuthType() const
{
    return m_impl->http.authType;
}

void CRequest::put_OCSPUserName(const wchar_t* name)
{
    m_impl->http.userName = RequiredText(name);
}

void CRequest::put_OCSPUserName(const char16_t* name)
{
    m_impl->http.userName = RequiredText(name);
}

const wchar_t* CRequest::get_OCSPUserName() const
{
    return m_impl->http.userName.c_str();
}

void CRequest::put_OCSPPassword(const wchar_t* password)
{
    CHttpSettings::AssignSecret(m_impl->http.password, RequiredText(password));
}

void CRequest::put_OCSPPassword(const char16_t* password)
{
    CHttpSettings::AssignSecret(m_impl->http.password, RequiredText(password));
}

const wchar_t* CRequest::get_OCSPPassword() const
{
    return m_impl->http.password.c_str();
}

void CRequest::put_ClientCertificate(PCCERT_CONTEXT cert)
{
    m_impl->http.clientCertificate = cert;
}

PCCERT_CONTEXT CRequest::get_ClientCertificate() const
{
    return m_impl->http.clientCertificate;
}

void CRequest::put_ProxyAddress(const wchar_t* address)
{
    // Unlike the responder address, null is accepted and stored as empty text. The flag is set
    // even then, which tells an address deliberately emptied from one never set.
    m_impl->http.proxyAddress = address ? std::wstring(address) : std::wstring();
    m_impl->http.proxyAddressSet = true;
}

void CRequest::put_ProxyAddress(const char16_t* address)
{
    m_impl->http.proxyAddress = address ? ToWide(std::u16string_view(address)) : std::wstring();
    m_impl->http.proxyAddressSet = true;
}

const wchar_t* CRequest::get_ProxyAddress() const
{
    return m_impl->http.proxyAddress.c_str();
}

void CRequest::put_ProxyAuthType(enumAuthTypes type)
{
    m_impl->http.proxyAuthType = type;
}

enumAuthTypes CRequest::get_ProxyAuthType() const
{
    return m_impl->http.proxyAuthType;
}

void CRequest::put_ProxyUserName(const wchar_t* name)
{
    m_impl->http.proxyUserName = RequiredText(name);
}

void CRequest::put_ProxyUserName(const char16_t* name)
{
    m_impl->http.proxyUserName = RequiredText(name);
}

const wchar_t* CRequest::get_ProxyUserName() const
{
    return m_impl->http.proxyUserName.c_str();
}

void CRequest::put_ProxyPassword(const wchar_t* password)
{
    CHttpSettings::AssignSecret(m_impl->http.proxyPassword, RequiredText(password));
}

void CRequest::put_ProxyPassword(const char16_t* password)
{
    CHttpSettings::AssignSecret(m_impl->http.proxyPassword, RequiredText(password));
}

const wchar_t* CRequest::get_ProxyPassword() const
{
    return m_impl->http.proxyPassword.c_str();
}

DWORD CRequest::get_HTTPStatus() const
{
    // Import puts this back to 0 through Reset.
    return m_impl->http.httpStatus;
}

void CRequest::put_Timeout(DWORD milliseconds)
{
    m_impl->timeoutMs = milliseconds;
}

DWORD CRequest::get_Timeout() const
{
    return m_impl->timeoutMs;
}

void CRequest::put_SignatureHashAlgorithm(const char* hashOid)
{
    // Null becomes an empty string, since assigning a null pointer to a std::string is undefined.
    // The getter therefore returns empty text, not null.
    m_impl->signatureHash = hashOid ? hashOid : "";
}

const char* CRequest::get_SignatureHashAlgorithm() const
{
    return m_impl->signatureHash.c_str();
}

void CRequest::put_AuthAnyResponder(bool allow)
{
    m_impl->http.authAnyResponder = allow;
}

bool CRequest::get_AuthAnyResponder() const
{
    return m_impl->http.authAnyResponder;
}

void CRequest::put_ResponseHandler(IResponseHandler* handler)
{
    // Import clears the handler, so it has to be set after importing, not before.
    m_impl->responseHandler = handler;
}

// ---- Encoding ---------------------------------------------------------------------------

void CRequest::Export(BYTE* buffer, DWORD* length)
{
    // Builds an unsigned encoding if none is cached. The needed size is stored before the buffer
    // is looked at: for a 100-byte encoding, a null buffer just yields 100, and a 60-byte buffer
    // yields 100 and then throws ERROR_MORE_DATA.
    m_impl->Export(buffer, length);
}

// ---- Import -----------------------------------------------------------------------------

namespace {

[[noreturn]] void ThrowDuplicate(const wchar_t* line)
{
    VKTRACE(2, line);
    ThrowWin32Error(ERROR_OBJECT_ALREADY_EXISTS);
}

}  // namespace

// Replaces the request's content with a decoded message, sorting known extensions into their own
// fields and the rest into the generic lists. Address, credentials and timeout are not touched by
// Reset and survive the import.
void CRequest::Import(const BYTE* data, DWORD length)
{
    // Checked before Reset, so this refusal keeps the existing content. Null with length 0 goes on
    // as an empty range.
    if (data == nullptr && length != 0)
        ThrowHResult(E_INVALIDARG);
    Impl& d = *m_impl;
    // Besides dropping old content, this turns off useNonce and useAcceptableResponses. They serve
    // below as "already seen" marks, so a policy default left on would make the first such
    // extension look like a duplicate.
    d.Reset();
    try {
        // The request keeps its own copy of the bytes. While it is cached, MakeRequest returns at
        // once and Export hands out exactly what was imported instead of encoding it anew.
        d.encoded = CBlob(std::vector<BYTE>(data, data + length));
        CRequestMessage message;
        message.decode(d.encoded.bytes());
        if (const ASN1::CAlgorithmIdentifierEx* algorithm = message.get_signatureAlgorithm())
            d.signatureAlgorithm = algorithm->get_algorithm();

        VKTRACE(2, L"Processing request extensions...\n");
        if (const ASN1::CExtensions* extensions = message.get_requestExtensions()) {
            for (const ASN1::CExtension& extension : *extensions) {
                if (std::strcmp(extension.get_extnID(), kOidNonce) == 0) {
                    if (d.useNonce)
                        ThrowDuplicate(L"Duplicated extension: Nonce\n");
                    d.nonce = CExtNonce(extension.get_extnValue()).get_nonce();
                    d.useNonce = true;
                } else if (std::strcmp(extension.get_extnID(), kOidAcceptableResponses) == 0) {
                    if (d.useAcceptableResponses)
                        ThrowDuplicate(L"Duplicated extension: AcceptableResponses\n");
                    // Only the presence is recorded, not the listed types. If the encoding is
                    // later rebuilt, MakeRequest writes the basic response type alone.
                    d.useAcceptableResponses = true;
                } else {
                    d.additionalExtensions.push_back(extension);
                }
            }
        }

        // Reset emptied certIDs, so this counter matches the position of each pushed entry. The
        // third single request gets certIDs[2] and key 2 in the extension maps, the index
        // MakeRequest looks up.
        DWORD index = 0;
        for (const CSingleRequest& single : message.get_requestList()) {
            const CCertID* certID = single.get_reqCert().get_certID();
            if (certID == nullptr) {
                VKTRACE(2, L"reqCert is not certID...\n");
                ThrowHResult(CRYPT_E_NOT_FOUND);
            }
            d.certIDs.push_back(*certID);
            if (const ASN1::CExtensions* extensions = single.get_singleRequestExtensions()) {
                for (const ASN1::CExtension& extension : *extensions) {
                    const char* oid = extension.get_extnID();
                    if (std::strcmp(oid, szOID_VK_OCSP_HISTORICAL_REQUEST) == 0) {
                        // The check is needed because emplace on an existing key would keep the
                        // first value and silently ignore the second.
                        if (d.srHistoricalRequests.count(index))
                            ThrowDuplicate(L"Duplicated extension: Historical request\n");
                        d.srHistoricalRequests.emplace(index, CExtHistoricalRequest(extension.get_extnValue()));
                    } else if (std::strcmp(oid, szOID_PKIX_OCSP_SERVICE_LOCATOR) == 0) {
                        if (d.srServiceLocators.count(index))
                            ThrowDuplicate(L"Duplicated extension: Service Locator\n");
                        d.srServiceLocators.emplace(index, CExtServiceLocator(extension.get_extnValue()));
                    } else if (std::strcmp(oid, szOID_VK_OCSP_CRL_LOCATOR) == 0) {
                        if (d.srCRLLocators.count(index))
                            ThrowDuplicate(L"Duplicated extension: CRL Locator\n");
                        d.srCRLLocators.emplace(index, CExtCRLLocator(extension.get_extnValue()));
                    } else {
                        // The list is created on first use, so entries without such extensions get
                        // no key and the map stays empty for plain requests.
                        d.srAdditionalExtensions[index].push_back(extension);
                    }
                }
            }
            ++index;
        }

        VKTRACE(2, L"Processing certificates from request...\n");
        if (const CCertificateList* certs = message.get_signatureCerts()) {
            for (ASN1::CBytes der : *certs) {
                // The context holds its own copy of the encoded certificate, so it stays valid
                // after the decoded message is gone.
                PCCERT_CONTEXT context = CertCreateCertificateContext(
                    X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
                if (context == nullptr)
                    ThrowLastWin32Error();
                // The wrapper takes ownership of the new context, so the later Reset or the
                // destructor releases it.
                d.certificates.push_back(CCertContextPtr(context));
            }
        }
    } catch (const CAtlException& e) {
        // The decoder refuses too large a value only for too many carried
        // certificates.
        if (e.m_hr == CRYPT_E_ASN1_LARGE)
            VKTRACE(2, L"The request carries more than %u certificates.\n",
                    static_cast<unsigned>(kMaxCarriedCertificates));
        // This handler ends the same way as the general one below; it exists for the extra trace
        // line. The message is already destroyed here, so clearing the bytes it was decoded from
        // is harmless.
        d.Reset();
        throw;
    } catch (...) {
        // Nothing half-read stays behind: a failed import leaves the request empty.
        d.Reset();
        // A bare throw passes on the original exception with its type and error code intact.
        throw;
    }
}

}  // namespace Velkaro::PKI::OCSP::Client
