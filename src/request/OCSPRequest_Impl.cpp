#include "request/OCSPRequest_Impl.h"
#include "response/OCSPResponse_Impl.h"

#include <quorvex/base/error.h>

#include "foundation/trace.h"
#include "msg/ocsp_internal.h"
#include "base/utf.h"
#include "platform/registry/registry.h"

#include <cstring>
#include <string_view>
#include <unordered_set>

namespace Velkaro::PKI::OCSP::Client {

const CBlob& NonceOf(const CRequest& request) { return Detail::CRequestAccess::impl(request).nonce; }

std::optional<std::chrono::steady_clock::time_point> SendDeadlineOf(const CRequest& request)
{
    return Detail::CRequestAccess::impl(request).sendDeadline;
}

CBlob GenerateRandom(HCRYPTPROV provider, DWORD length)
{
    // Takes an extra reference on the provider for the length of this call. The local guard drops
    // it on return and on a throw, also when allocating the blob fails.
    if (!CryptContextAddRef(provider, nullptr, 0))
        ThrowLastWin32Error();
    struct Release {
        HCRYPTPROV handle;
        ~Release() { CryptReleaseContext(handle, 0); }
    } reference{provider};
    CBlob bytes(length);
    // A length of zero skips the generator and yields an empty blob.
    if (length != 0 && !CryptGenRandom(provider, length, bytes.pbData()))
        ThrowLastWin32Error();
    return bytes;
}

// ---- Construction, copy, assignment -------------------------------------------

namespace {

// The first extension of `list` whose OID an earlier one has already, or
// null. Every reader of extensions refuses such a list, so a request that
// held one could be exported but never imported or answered.
const ASN1::CExtension* FirstDuplicate(const ASN1::CExtensions& list)
{
    // The views point at the OID text inside `list`, so nothing is copied and the list must not
    // change during the scan. For OIDs A, B, A the third element is returned, as its insert is the
    // first to fail.
    std::unordered_set<std::string_view> seen;
    for (const auto& extension : list)
        if (!seen.insert(extension.get_extnID()).second)
            return &extension;
    return nullptr;
}

// The name a duplicate is traced by: the one Import uses for the kinds it
// knows, else the OID.
std::wstring DuplicateName(const char* oid)
{
    static constexpr struct {
        const char* oid;
        const wchar_t* name;
    } kNames[] = {
        {kOidNonce, L"Nonce"},
        {kOidAcceptableResponses, L"AcceptableResponses"},
        {szOID_VK_OCSP_HISTORICAL_REQUEST, L"Historical request"},
        {szOID_PKIX_OCSP_SERVICE_LOCATOR, L"Service Locator"},
        {szOID_VK_OCSP_CRL_LOCATOR, L"CRL Locator"},
    };
    // Compared by content, since the OID comes from an extension object and not from these
    // constants.
    for (const auto& n : kNames)
        if (std::strcmp(n.oid, oid) == 0)
            return n.name;
    return ToWide(std::string_view(oid));
}

}  // namespace

namespace {

bool StartsWithHttps(std::wstring_view address)
{
    // A view made at compile time: one made from the literal here would
    // measure it with wcslen on every request.
    static constexpr std::wstring_view kHttps = L"https://";
    return address.starts_with(kHttps);
}

}  // namespace

CRequest::Impl::Impl(CRequest& owner) : request(owner)
{
    // Must come first: the lines below read `policy`, which is null until this call. It also sets
    // the two default flags.
    LoadGroupPolicy();
    // Makes index 0 valid from the start. The entry has no serial number yet, so `MakeRequest`
    // refuses it until a CertID is put.
    certIDs.emplace_back();
    http.responderAddress = policy->defaultOCSPURL.value;
    http.proxyAddress = policy->defaultProxy.value;
    // The scheme of the address picks between two policy defaults. An empty address does not start
    // with https and so takes the plain one.
    http.authType = static_cast<enumAuthTypes>(StartsWithHttps(http.responderAddress) ? policy->authSSLTypeDefault.value
                                                                                      : policy->authTypeDefault.value);
    http.proxyAuthType = static_cast<enumAuthTypes>(
        StartsWithHttps(http.proxyAddress) ? policy->proxyAuthSSLTypeDefault.value : policy->proxyAuthTypeDefault.value);
}

// Copies content and takes new references to the certificates. `level`, `response` and
// `randomProvider` start fresh, and the verifying handler is bound to the new owner instead of the
// source's.
CRequest::Impl::Impl(CRequest& owner, const Impl& other)
    : CRequestContent(other),
      request(owner),
      signerCertificate(DuplicateContext(other.signerCertificate.get())),
      requestorCertificate(DuplicateContext(other.requestorCertificate.get())),
      firstCertificate(DuplicateContext(other.firstCertificate.get()))
{
    // The list type forbids copying, so its members are duplicated here rather than in the
    // initializer list.
    certificates.AppendDuplicates(other.certificates);
    // The copied flags are the request's own choices: the policy's defaults
    // apply to new requests only.
    const bool keepNonce = useNonce, keepAcceptableResponses = useAcceptableResponses;
    // Overwrites both flags with policy defaults, which is why they are saved above and restored
    // below.
    LoadGroupPolicy();
    useNonce = keepNonce;
    useAcceptableResponses = keepAcceptableResponses;
}

CRequest::Impl& CRequest::Impl::operator=(const Impl& other)
{
    // `Reset` would empty the source as well if both were the same object.
    if (this == &other)
        return *this;
    Reset();
    // Has to run before the content is assigned: it sets the flags from policy, and the assignment
    // below then replaces them with those of `other`.
    LoadGroupPolicy();
    certificates.AppendDuplicates(other.certificates);
    // Brings `encoded` and `nonce` over together, so an already encoded source exports the same
    // bytes from here.
    CRequestContent::operator=(other);
    signerCertificate = DuplicateContext(other.signerCertificate.get());
    requestorCertificate = DuplicateContext(other.requestorCertificate.get());
    firstCertificate = DuplicateContext(other.firstCertificate.get());
    return *this;
}

// The members release everything Reset would drop, the response of the last
// send before the certificates and content declared ahead of it. Emptying
// them one by one first would only add to the end of every request.
CRequest::Impl::~Impl() = default;

void CRequest::Impl::Reset()
{
    response.reset();
    encoded.clear();
    responseHandler = nullptr;
    nonce.clear();
    // Leaves no single request at all, unlike a new object, which has one. Index 0 is invalid
    // until one is added or content is assigned.
    certIDs.clear();
    http.httpStatus = 0;
    useNonce = false;
    useAcceptableResponses = false;
    certificates.clear();
    additionalExtensions.clear();
    srHistoricalRequests.clear();
    srServiceLocators.clear();
    srCRLLocators.clear();
    srAdditionalExtensions.clear();
    requestorCertificate.reset();
    firstCertificate.reset();
    signerCertificate.reset();
    // An empty algorithm name is what marks the request as unsigned, so setters work again after
    // this.
    signatureAlgorithm.clear();
}

// ---- Policy -----------------------------------------------------------------------

void CRequest::Impl::LoadGroupPolicy()
{
    VKTRACE(2, L"Loading GP...\n");
    policy = CClientPolicy::LoadCurrent();
    // Replaces whatever the caller chose before; code that must keep the flags saves them or
    // assigns them afterwards.
    useNonce = policy->useNonceByDefault.value;
    useAcceptableResponses = policy->useAcceptRespByDefault.value;
}

void CRequest::Impl::CheckPolicies(bool checkHttp) const
{
    if (!checkHttp) {
        VKTRACE(2, L"Checking policies...\n");
        // Anything other than `S_OK` is thrown, so a success code such as `S_FALSE` counts as a
        // broken rule too.
        if (HRESULT hr = policy->CheckContent(useNonce, IsSigned(), useAcceptableResponses); hr != S_OK)
            ThrowHResult(hr);
        VKTRACE(2, L"Checking policies... OK.\n");
        return;
    }
    VKTRACE(2, L"Checking HTTP policies...\n");
    if (HRESULT hr = policy->CheckHttp(http.responderAddress, http.authType, http.proxyAddress, http.proxyAuthType);
        hr != S_OK)
        ThrowHResult(hr);
    VKTRACE(2, L"Checking HTTP policies... OK.\n");
}

// ---- State checks and content ---------------------------------------------------

void CRequest::Impl::CheckNotSigned() const
{
    // A signature covers the content, so the setters call this before they touch a field.
    if (IsSigned())
        ThrowHResult(XACT_E_WRONGSTATE);
}

void CRequest::Impl::CheckIndex(DWORD index) const
{
    if (index >= certIDs.size())
        ThrowHResult(CRYPT_E_INVALID_INDEX);
}

void CRequest::Impl::put_UseNonce(bool use)
{
    CheckNotSigned();
    // Putting the value already held keeps the encoding and its nonce. A real change drops both,
    // and the next `MakeRequest` draws a new nonce.
    if (use != useNonce) {
        useNonce = use;
        DropEncoding();
    }
}

void CRequest::Impl::put_UseAcceptableResponses(bool use)
{
    CheckNotSigned();
    if (use != useAcceptableResponses) {
        useAcceptableResponses = use;
        DropEncoding();
    }
}

void CRequest::Impl::AddSingleRequest()
{
    CheckNotSigned();
    certIDs.emplace_back();
}

void CRequest::Impl::put_SRCertID(const CCertID& certID, DWORD index)
{
    CheckNotSigned();
    // Both checks come before `DropEncoding`, so a refused call leaves the cached encoding as it
    // was.
    CheckIndex(index);
    DropEncoding();
    certIDs[index] = certID;
    // The certificate kept for the first single request no longer matches a CertID set by hand.
    // Without it, `Send` does not look for responders in that certificate.
    if (index == 0)
        firstCertificate.reset();
}

const CCertID& CRequest::Impl::get_SRCertID(DWORD index) const
{
    CheckIndex(index);
    // The reference points into `certIDs`, so it must not be kept across a change to the list.
    return certIDs[index];
}

// ---- Encoding -----------------------------------------------------------------------

namespace {

// The value of the acceptable-responses extension a request carries: the
// basic response type only.
const CBlob& AcceptableResponsesValue()
{
    // Built at the first use and shared by later requests. The language makes this initialization
    // run once even when threads race, and it is tried again if it throws.
    static const CBlob value = [] {
        CExtAcceptableResponses extension;
        CAcceptableResponses types;
        types.push_back(kOidBasicResponse);
        extension.put_acceptableResponses(types);
        return extension.encode();
    }();
    return value;
}

}  // namespace

void CRequest::Impl::MakeRequest(PCCERT_CONTEXT signer, enumCertToInclude which, const char* pin)
{
    if (!encoded.empty())
        return;
    VKTRACE(2, L"Making request...\n");

    VKTRACE(2, L"Filling SRs...\n");
    for (DWORD i = 0; i < certIDs.size(); ++i)
        if (certIDs[i].get_serialNumber().empty()) {
            VKTRACE(2, L"CertID is not specified for request[%d]\n", static_cast<int>(i));
            ThrowHResult(CRYPT_E_NOT_FOUND);
        }
    // The usual request (CertIDs, nonce, acceptable responses, unsigned) is
    // written straight from the fields; anything more goes through the
    // message object.
    const bool plain = signer == nullptr && additionalExtensions.empty() && srHistoricalRequests.empty() &&
                       srServiceLocators.empty() && srCRLLocators.empty() && srAdditionalExtensions.empty();
    CRequestMessage message;
    if (!plain) {
        CSingleRequestList singles;
        for (DWORD i = 0; i < certIDs.size(); ++i) {
            CSingleRequest single{CReqCert(certIDs[i])};
            ASN1::CExtensions extensions;
            if (auto it = srAdditionalExtensions.find(i); it != srAdditionalExtensions.end())
                extensions = it->second;
            if (auto it = srCRLLocators.find(i); it != srCRLLocators.end())
                extensions.push_back(ASN1::CExtension(it->second, false));
            if (auto it = srHistoricalRequests.find(i); it != srHistoricalRequests.end())
                extensions.push_back(ASN1::CExtension(it->second, true));
            if (auto it = srServiceLocators.find(i); it != srServiceLocators.end())
                extensions.push_back(ASN1::CExtension(it->second, false));
            if (const auto* duplicate = FirstDuplicate(extensions)) {
                VKTRACE(2, L"Duplicated extension: %ls\n", DuplicateName(duplicate->get_extnID()).c_str());
                ThrowWin32Error(ERROR_OBJECT_ALREADY_EXISTS);
            }
            if (!extensions.empty())
                single.put_singleRequestExtensions(&extensions);
            singles.push_back(std::move(single));
        }
        message.put_requestList(std::move(singles));
    }

    VKTRACE(2, L"Filling extensions...\n");
    if (useNonce && nonce.empty()) {
        if (!randomProvider) {
            HCRYPTPROV provider = 0;
            if (!CryptAcquireContextW(&provider, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT))
                ThrowLastWin32Error();
            randomProvider.reset(provider);
        }
        // A nonce protects against replay only when it has content, and
        // responders take at most 128 octets (RFC 8954 asks for 32, earlier
        // ones accept more); a larger one only makes a request a way to
        // exhaust memory.
        const DWORD nonceLength = policy->nonceLength.value;
        if (nonceLength < kMinNonceLength || nonceLength > kMaxNonceLength) {
            VKTRACE(2, L"NonceLength %u is out of range (%u..%u)\n", static_cast<unsigned>(nonceLength),
                    static_cast<unsigned>(kMinNonceLength), static_cast<unsigned>(kMaxNonceLength));
            ThrowHResult(NTE_BAD_LEN);
        }
        CBlob random = GenerateRandom(randomProvider.get(), nonceLength);
        nonce = ASN1::toOctetString(random.span());
    }
    if (plain) {
        // Nonce and acceptable responses only: no duplicate is possible.
        detail::ExtensionView extensions[2];
        std::size_t count = 0;
        if (useNonce)
            extensions[count++] = {kOidNonce, false, nonce.span()};
        if (useAcceptableResponses)
            extensions[count++] = {kOidAcceptableResponses, false, AcceptableResponsesValue().span()};
        VKTRACE(2, L"Encoding request...\n");
        encoded = detail::EncodeUnsignedRequest(certIDs, std::span(extensions, count));
        VKTRACE(2, L"Making request... OK.\n");
        return;
    }

    ASN1::CExtensions extensions = additionalExtensions;
    if (useNonce) {
        CExtNonce value;
        value.put_nonce(nonce);
        extensions.push_back(ASN1::CExtension(value, false));
    }
    if (useAcceptableResponses) {
        CExtAcceptableResponses value;
        CAcceptableResponses types;
        types.push_back(kOidBasicResponse);
        value.put_acceptableResponses(types);
        extensions.push_back(ASN1::CExtension(value, false));
    }
    if (const auto* duplicate = FirstDuplicate(extensions)) {
        VKTRACE(2, L"Duplicated extension: %ls\n", DuplicateName(duplicate->get_extnID()).c_str());
        ThrowWin32Error(ERROR_OBJECT_ALREADY_EXISTS);
    }
    if (!extensions.empty())
        message.put_requestExtensions(&extensions);

    // Signing joins the sequence here, between building and encoding; the
    // request counts as signed only once its signed encoding is there.
    std::string signedWith;
    if (signer)
        signedWith = SignRequest(message, signer, which, pin);

    VKTRACE(2, L"Encoding request...\n");
    encoded = message.encode();
    if (signer) {
        signatureAlgorithm = std::move(signedWith);
        if (!signerCertificate)
            signerCertificate = DuplicateContext(signer);
    }
    VKTRACE(2, L"Making request... OK.\n");
}

void CRequest::Impl::Export(BYTE* buffer, DWORD* length)
{
    if (!length)
        ThrowHResult(E_INVALIDARG);
    if (encoded.empty())
        MakeRequest(nullptr, IncludeChainNoRoot, nullptr);
    // The caller's capacity is saved before `*length` is overwritten with the size needed.
    const DWORD size = *length;
    *length = encoded.cbData();
    // A null buffer is a size query and succeeds.
    if (!buffer)
        return;
    // With a 110-byte encoding and a 64-byte buffer, `*length` becomes 110, this throws and
    // nothing is copied, so the caller can retry with enough room.
    if (encoded.cbData() > size)
        ThrowWin32Error(ERROR_MORE_DATA);
    std::memcpy(buffer, encoded.pbData(), encoded.cbData());
}

}  // namespace Velkaro::PKI::OCSP::Client
