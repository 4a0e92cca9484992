// OCSP messages (RFC 2560 / RFC 6960): requests, responses and their parts.
//
// Decoders are strict DER and throw CAtlException with a CRYPT_E_ASN1_*
// code on anything else. A decoded message keeps one shared copy of the
// bytes it was given and views into it; getters hand out views (CBytes) that
// stay valid as long as the object they came from, or a copy of it. Nothing
// signed is ever re-encoded: signatures are checked over the bytes as
// received, and encoding a decoded message that was not changed gives back
// exactly the bytes it was decoded from. Getters of OPTIONAL fields return a
// pointer, null when the field is absent.
#pragma once

#include <quorvex/msg/asn1.h>
#include <quorvex/msg/blob.h>
#include <quorvex/msg/datetime.h>
#include <quorvex/msg/ocsp_ext.h>

#include <cstddef>
#include <optional>
#include <string>
#include <utility>

// What this header declares is the library's interface: exported from the
// shared library, which hides everything else.
#pragma GCC visibility push(default)

namespace Velkaro::Crypt {
class CKey;
}

namespace Velkaro::PKI::OCSP {

using ASN1::CBuffer;
using ASN1::CBytes;

// CertID ::= SEQUENCE { hashAlgorithm AlgorithmIdentifier,
//   issuerNameHash OCTET STRING, issuerKeyHash OCTET STRING,
//   serialNumber CertificateSerialNumber }
class CCertID {
public:
    // Empty: no fields, a serial number of 0 bytes.
    CCertID() = default;
    // The CertID of the certificate `certDer` issued by `issuerDer`: the hash
    // of the issuer's subject Name DER, the hash of its public key (the
    // subjectPublicKey BIT STRING value) and the certificate's serial number
    // as it encodes it. Throws NTE_BAD_ALGID for a hash algorithm we cannot
    // compute and CRYPT_E_ASN1_* for a malformed certificate.
    CCertID(const ASN1::CAlgorithmIdentifierEx& hashAlgorithm, CBytes certDer, CBytes issuerDer);
    // From the fields as they stand (the serial number as INTEGER contents).
    CCertID(const ASN1::CAlgorithmIdentifierEx& hashAlgorithm, CBytes issuerNameHash, CBytes issuerKeyHash,
            CBytes serialNumber);

    bool empty() const noexcept { return m_serial.empty(); }
    const ASN1::CAlgorithmIdentifierEx& get_hashAlgorithm() const noexcept { return m_hashAlgorithm; }
    CBytes get_issuerNameHash() const noexcept { return m_nameHash; }
    CBytes get_issuerKeyHash() const noexcept { return m_keyHash; }
    // INTEGER contents, big-endian two's complement, as encoded.
    CBytes get_serialNumber() const noexcept { return m_serial; }

    // Throws E_INVALIDARG for an empty CertID.
    CBlob encode() const;
    void decode(CBytes der);
    void decode(const CBuffer& keep, CBytes der);

    // Same hash algorithm OID, same hashes, same serial number (compared as
    // numbers).
    friend bool operator==(const CCertID& a, const CCertID& b) noexcept;

private:
    ASN1::CAlgorithmIdentifierEx m_hashAlgorithm;
    CBytes m_nameHash, m_keyHash, m_serial;
    CBuffer m_keep;
};

// ReqCert: a CertID, or one of the other choices of the second version of
// OCSP (all [n] EXPLICIT):
//   ReqCert ::= CHOICE { certID CertID, issuerSerial [0] IssuerAndSerialNumber,
//     pKCert [1] Certificate, name [2] GeneralName, certHash [3] OCTET STRING }
// The other choices are recognised and kept as they came, so that a request
// or response carrying them decodes (and the layers above can refuse them)
// and encodes again byte for byte.
class CReqCert {
public:
    enum class Type : DWORD { certID, issuerSerial, pKCert, name, certHash };

    CReqCert() = default;
    explicit CReqCert(const CCertID& certID) : m_certID(certID) {}

    Type get_type() const noexcept { return m_type; }
    // Null when the entry holds another choice than a CertID.
    const CCertID* get_certID() const noexcept { return m_type == Type::certID ? &m_certID : nullptr; }
    // The DER of the chosen element.
    CBlob encode() const;
    void decode(CBytes der);
    void decode(const CBuffer& keep, CBytes der);

private:
    Type m_type = Type::certID;
    CCertID m_certID;
    CBytes m_other;  // the element of another choice, as received
    CBuffer m_keep;
};

// Request ::= SEQUENCE { reqCert CertID,
//   singleRequestExtensions [0] EXPLICIT Extensions OPTIONAL }
class CSingleRequest {
public:
    CSingleRequest() = default;
    explicit CSingleRequest(const CReqCert& reqCert) : m_reqCert(reqCert) {}
    explicit CSingleRequest(CReqCert&& reqCert) noexcept : m_reqCert(std::move(reqCert)) {}

    const CReqCert& get_reqCert() const noexcept { return m_reqCert; }
    void put_reqCert(const CReqCert& reqCert) { m_reqCert = reqCert; }
    // Null or an empty list removes the field.
    void put_singleRequestExtensions(const ASN1::CExtensions* exts);
    const ASN1::CExtensions* get_singleRequestExtensions() const noexcept { return m_exts ? &*m_exts : nullptr; }

    CBlob encode() const;
    void decode(CBytes der);
    void decode(const CBuffer& keep, CBytes der);

private:
    CReqCert m_reqCert;
    std::optional<ASN1::CExtensions> m_exts;
};

using CSingleRequestList = CDllList<CSingleRequest>;
using CCertificateList = CDllList<CBytes>;

// The most certificates a signed request or a basic response may carry;
// decoding refuses more with CRYPT_E_ASN1_LARGE before it keeps any. Real
// responders and requesters carry one to three (a signer and its CAs).
inline constexpr std::size_t kMaxCarriedCertificates = 32;

// OCSPRequest ::= SEQUENCE { tbsRequest TBSRequest,
//   optionalSignature [0] EXPLICIT Signature OPTIONAL }
// TBSRequest ::= SEQUENCE { version [0] EXPLICIT Version DEFAULT v1,
//   requestorName [1] EXPLICIT GeneralName OPTIONAL,
//   requestList SEQUENCE OF Request,
//   requestExtensions [2] EXPLICIT Extensions OPTIONAL }
// Signature ::= SEQUENCE { signatureAlgorithm AlgorithmIdentifier,
//   signature BIT STRING, certs [0] EXPLICIT SEQUENCE OF Certificate OPTIONAL }
//
// Any change of content drops a signature made before (it would no longer
// fit); sign after the content is complete.
class CRequestMessage {
public:
    CRequestMessage() = default;

    // 0 for v1.
    DWORD get_version() const noexcept { return m_version; }

    // The requestor's name travels as a GeneralName of kind directoryName
    // ([4] EXPLICIT Name). The getter gives the Name's DER; it is null when
    // the request has no requestorName or one of another kind (that one is
    // in get_requestorGeneralName).
    const CBytes* get_requestorName() const noexcept;
    const ASN1::CGeneralName* get_requestorGeneralName() const noexcept
    {
        return m_requestor.empty() ? nullptr : &m_requestor;
    }
    // Empty removes the field; throws CRYPT_E_ASN1_* when `nameDer` is no
    // Name.
    void put_requestorName(CBytes nameDer);
    // Any kind of GeneralName; null (or an empty name) removes the field.
    void put_requestorGeneralName(const ASN1::CGeneralName* name);

    const CSingleRequestList& get_requestList() const noexcept { return m_requests; }
    void put_requestList(const CSingleRequestList& list);
    void put_requestList(CSingleRequestList&& list);

    const ASN1::CExtensions* get_requestExtensions() const noexcept { return m_exts ? &*m_exts : nullptr; }
    // Null or an empty list removes the field.
    void put_requestExtensions(const ASN1::CExtensions* exts);

    // The signature algorithm, signature value (the BIT STRING's bytes) and
    // the carried certificates (DER); null for an unsigned request (the
    // certificates also when a signed request carries none).
    const ASN1::CAlgorithmIdentifierEx* get_signatureAlgorithm() const noexcept
    {
        return m_signed ? &m_sigAlg : nullptr;
    }
    const CBytes* get_signature() const noexcept { return m_signed ? &m_signature : nullptr; }
    const CCertificateList* get_signatureCerts() const noexcept { return m_hasCerts ? &m_certs : nullptr; }

    // Signs the request as it stands now with `key` under `signatureAlgorithm`
    // and carries `certificates` (DER, in order; none when the list is
    // empty). `keySpec` says which key of a key container signs; keys here
    // come one by one, so it only travels along. Throws the errors of
    // Crypt::Sign.
    void sign(const Crypt::CKey& key, DWORD keySpec, const ASN1::CAlgorithmIdentifierEx& signatureAlgorithm,
              const CBlobList& certificates);
    // True when the request is signed and its signature verifies, over the
    // tbsRequest bytes as they are encoded, with the public key of the
    // certificate `signerCertDer`. False for an unsigned request and for a
    // signature that does not verify; throws CRYPT_E_ASN1_* for a malformed
    // certificate and NTE_BAD_ALGID for a signature algorithm we cannot
    // verify.
    bool verify(CBytes signerCertDer) const;
    // The signed bytes: the tbsRequest TLV (as received, or as encoded when
    // signing).
    CBlob get_tbsRequest() const;

    CBlob encode() const;
    void decode(CBytes der);
    void decode(const CBuffer& keep, CBytes der);

private:
    void Changed() noexcept;
    void EncodeTbs(std::vector<BYTE>& out) const;

    DWORD m_version = 0;
    ASN1::CGeneralName m_requestor;
    CBytes m_requestorName;
    CSingleRequestList m_requests;
    std::optional<ASN1::CExtensions> m_exts;
    bool m_signed = false, m_hasCerts = false;
    ASN1::CAlgorithmIdentifierEx m_sigAlg;
    CBytes m_signature;
    CCertificateList m_certs;
    // What was decoded (or signed): the whole message and the tbsRequest
    // within it, valid until the content changes.
    CBytes m_der, m_tbs;
    CBuffer m_keep;
};

// OCSPResponseStatus.
enum class ResponseStatus : DWORD {
    successful = 0,
    malformedRequest = 1,
    internalError = 2,
    tryLater = 3,
    sigRequired = 5,
    unauthorized = 6,
};

// OCSPResponse ::= SEQUENCE { responseStatus ENUMERATED,
//   responseBytes [0] EXPLICIT ResponseBytes OPTIONAL }
// ResponseBytes ::= SEQUENCE { responseType OID, response OCTET STRING }
// Status values outside the list above are kept as they came.
class CResponseMessage {
public:
    CResponseMessage() = default;
    // A response to encode; `responseType` null leaves responseBytes out.
    CResponseMessage(ResponseStatus status, const char* responseType, CBytes response);

    ResponseStatus get_responseStatus() const noexcept { return m_status; }
    // Null when the message has no responseBytes.
    const char* get_responseType() const noexcept { return m_hasBytes ? m_type.c_str() : nullptr; }
    // The contents of the response OCTET STRING; null without responseBytes.
    const CBytes* get_response() const noexcept { return m_hasBytes ? &m_response : nullptr; }
    // The buffer get_response points into, for decoding it without a copy.
    const CBuffer& get_buffer() const noexcept { return m_keep; }

    CBlob encode() const;
    void decode(CBytes der);
    void decode(const CBuffer& keep, CBytes der);

private:
    ResponseStatus m_status = ResponseStatus::successful;
    bool m_hasBytes = false;
    ASN1::COidText m_type;
    CBytes m_response;
    CBuffer m_keep;
};

// CertStatus ::= CHOICE { good [0] IMPLICIT NULL,
//   revoked [1] IMPLICIT RevokedInfo, unknown [2] IMPLICIT NULL }
// RevokedInfo ::= SEQUENCE { revocationTime GeneralizedTime,
//   revocationReason [0] EXPLICIT CRLReason OPTIONAL }
class CCertStatus {
public:
    enum Type : DWORD { good = 0, revoked = 1, unknown = 2 };

    Type get_type() const noexcept { return m_type; }
    // Null unless revoked.
    const CDateTime* get_revocationTime() const noexcept { return m_type == revoked ? &m_revocationTime : nullptr; }
    // Null unless revoked with a reason.
    const ASN1::CrlReason* get_revocationReason() const noexcept { return m_reason ? &*m_reason : nullptr; }

    void decode(CBytes der);

private:
    Type m_type = good;
    CDateTime m_revocationTime;
    std::optional<ASN1::CrlReason> m_reason;
};

// SingleResponse ::= SEQUENCE { certID CertID, certStatus CertStatus,
//   thisUpdate GeneralizedTime, nextUpdate [0] EXPLICIT GeneralizedTime OPTIONAL,
//   singleExtensions [1] EXPLICIT Extensions OPTIONAL }
// (certID read as a ReqCert, so that the other choices decode too).
class CSingleResponse {
public:
    const CReqCert& get_reqCert() const noexcept { return m_reqCert; }
    const CCertStatus& get_certStatus() const noexcept { return m_status; }
    const CDateTime& get_thisUpdate() const noexcept { return m_thisUpdate; }
    const CDateTime* get_nextUpdate() const noexcept { return m_nextUpdate ? &*m_nextUpdate : nullptr; }
    const ASN1::CExtensions* get_singleExtensions() const noexcept { return m_exts ? &*m_exts : nullptr; }

    // The DER as decoded.
    CBytes encode() const noexcept { return m_der; }
    void decode(const CBuffer& keep, CBytes der);

private:
    CReqCert m_reqCert;
    CCertStatus m_status;
    CDateTime m_thisUpdate;
    std::optional<CDateTime> m_nextUpdate;
    std::optional<ASN1::CExtensions> m_exts;
    CBytes m_der;
    CBuffer m_keep;
};

using CSingleResponseList = CDllList<CSingleResponse>;

// ResponderID ::= CHOICE { byName [1] Name, byKey [2] KeyHash } (EXPLICIT);
// KeyHash is the SHA-1 hash of the responder's public key (the value of its
// subjectPublicKey BIT STRING).
class CResponderID {
public:
    enum Type : DWORD { byName = 0, byKey = 1 };

    CResponderID() = default;
    // `value` is the Name DER for byName, the key hash for byKey.
    CResponderID(Type type, CBytes value);

    // Makes this the responder ID of kind `type` of the certificate
    // `certDer`. Throws CRYPT_E_ASN1_* for a malformed certificate.
    void fromCert(Type type, CBytes certDer);

    Type get_type() const noexcept { return m_type; }
    CBytes get_value() const noexcept { return m_value; }

    CBlob encode() const;
    void decode(CBytes der);
    void decode(const CBuffer& keep, CBytes der);

    // Same kind and the same bytes.
    friend bool operator==(const CResponderID& a, const CResponderID& b) noexcept;
    friend bool operator!=(const CResponderID& a, const CResponderID& b) noexcept { return !(a == b); }

private:
    Type m_type = byName;
    CBytes m_value;
    CBuffer m_keep;
};

// BasicOCSPResponse ::= SEQUENCE { tbsResponseData ResponseData,
//   signatureAlgorithm AlgorithmIdentifier, signature BIT STRING,
//   certs [0] EXPLICIT SEQUENCE OF Certificate OPTIONAL }
// ResponseData ::= SEQUENCE { version [0] EXPLICIT Version DEFAULT v1,
//   responderID ResponderID, producedAt GeneralizedTime,
//   responses SEQUENCE OF SingleResponse,
//   responseExtensions [1] EXPLICIT Extensions OPTIONAL }
// A decoded response is read, not changed: encode gives back its DER.
class CBasicResponse {
public:
    CBasicResponse() = default;

    DWORD get_version() const noexcept { return m_version; }
    const CResponderID& get_responderID() const noexcept { return m_responderID; }
    const CDateTime& get_producedAt() const noexcept { return m_producedAt; }
    const CSingleResponseList& get_responses() const noexcept { return m_responses; }
    const ASN1::CExtensions* get_responseExtensions() const noexcept { return m_exts ? &*m_exts : nullptr; }
    const ASN1::CAlgorithmIdentifierEx& get_signatureAlgorithm() const noexcept { return m_sigAlg; }
    // The signature value (the BIT STRING's bytes).
    CBytes get_signature() const noexcept { return m_signature; }
    // The carried certificates (DER views), null when the field is absent.
    const CCertificateList* get_certs() const noexcept { return m_hasCerts ? &m_certs : nullptr; }
    // The signed bytes: the tbsResponseData TLV as received.
    CBytes get_tbsResponseData() const noexcept { return m_tbs; }

    // True when the signature verifies, over the tbsResponseData bytes as
    // received, with the public key of the certificate `signerCertDer`.
    // Errors as CRequestMessage::verify.
    bool verify(CBytes signerCertDer) const;

    CBytes encode() const noexcept { return m_der; }
    void decode(CBytes der);
    void decode(const CBuffer& keep, CBytes der);

private:
    DWORD m_version = 0;
    CResponderID m_responderID;
    CDateTime m_producedAt;
    CSingleResponseList m_responses;
    std::optional<ASN1::CExtensions> m_exts;
    ASN1::CAlgorithmIdentifierEx m_sigAlg;
    CBytes m_signature;
    bool m_hasCerts = false;
    CCertificateList m_certs;
    CBytes m_der, m_tbs;
    CBuffer m_keep;
};

}  // namespace Velkaro::PKI::OCSP
#pragma GCC visibility pop
