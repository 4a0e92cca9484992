// Extension values of OCSP requests and responses. Each class is an
// ASN1::CExtValue: it names its extension's OID and encodes its value, and it
// can be made empty, from the DER of the value, or by copy.
#pragma once

#include <quorvex/msg/asn1.h>
#include <quorvex/msg/datetime.h>

#include <optional>
#include <string>

// What this header declares is the library's interface: exported from the
// shared library, which hides everything else.
#pragma GCC visibility push(default)

namespace Velkaro::PKI::OCSP {

// The basic OCSP response type, and the OCSP extensions.
inline constexpr char szOID_PKIX_OCSP_BASIC_SIGNED_RESPONSE[] = "1.3.6.1.5.5.7.48.1.1";
inline constexpr char szOID_PKIX_OCSP_NONCE[] = "1.3.6.1.5.5.7.48.1.2";
inline constexpr char szOID_PKIX_OCSP_CRL[] = "1.3.6.1.5.5.7.48.1.3";
inline constexpr char szOID_PKIX_OCSP_RESPONSE[] = "1.3.6.1.5.5.7.48.1.4";
inline constexpr char szOID_PKIX_OCSP_NOCHECK[] = "1.3.6.1.5.5.7.48.1.5";
inline constexpr char szOID_PKIX_OCSP_ARCHIVE_CUTOFF[] = "1.3.6.1.5.5.7.48.1.6";
inline constexpr char szOID_PKIX_OCSP_SERVICE_LOCATOR[] = "1.3.6.1.5.5.7.48.1.7";
inline constexpr char szOID_VK_OCSP_CRL_LOCATOR[] = "1.2.643.2.2.47.2";
inline constexpr char szOID_VK_OCSP_HISTORICAL_REQUEST[] = "1.2.643.2.2.47.5";

// Nonce ::= OCTET STRING. The nonce held is the DER of that OCTET STRING
// (tag 04, length, the random octets): the value of the extension exactly,
// so that a request's nonce and the one a responder echoes compare byte for
// byte. Decoding requires one DER OCTET STRING.
class CExtNonce : public ASN1::CExtValue {
public:
    CExtNonce() = default;
    explicit CExtNonce(ASN1::CBytes der) { decode(der); }

    const char* get_oid() const noexcept override { return szOID_PKIX_OCSP_NONCE; }
    // Throws E_INVALIDARG while no nonce is set.
    CBlob encode() const override;
    void decode(ASN1::CBytes der);

    const CBlob& get_nonce() const noexcept { return m_nonce; }
    // Throws CRYPT_E_ASN1_* when `nonce` is not one DER OCTET STRING.
    void put_nonce(const CBlob& nonce);

private:
    CBlob m_nonce;
};

// The response types a requestor accepts.
using CAcceptableResponses = CDllList<CStringProxy>;

// AcceptableResponses ::= SEQUENCE OF OBJECT IDENTIFIER
class CExtAcceptableResponses : public ASN1::CExtValue {
public:
    CExtAcceptableResponses() = default;
    explicit CExtAcceptableResponses(ASN1::CBytes der) { decode(der); }

    const char* get_oid() const noexcept override { return szOID_PKIX_OCSP_RESPONSE; }
    CBlob encode() const override;
    void decode(ASN1::CBytes der);

    const CAcceptableResponses& get_acceptableResponses() const noexcept { return m_types; }
    // Throws E_INVALIDARG for an entry that is no OID.
    void put_acceptableResponses(const CAcceptableResponses& types);

private:
    CAcceptableResponses m_types;
};

// ServiceLocator ::= SEQUENCE { issuer Name,
//   locator AuthorityInfoAccessSyntax OPTIONAL }
class CExtServiceLocator : public ASN1::CExtValue {
public:
    CExtServiceLocator() = default;
    explicit CExtServiceLocator(ASN1::CBytes der) { decode(der); }

    const char* get_oid() const noexcept override { return szOID_PKIX_OCSP_SERVICE_LOCATOR; }
    // Throws E_INVALIDARG while no issuer is set.
    CBlob encode() const override;
    void decode(ASN1::CBytes der);

    // The issuer's Name DER (empty until set).
    ASN1::CBytes get_issuer() const noexcept { return m_issuer.encode(); }
    // Throws CRYPT_E_ASN1_* when `nameDer` is no Name.
    void put_issuer(ASN1::CBytes nameDer) { m_issuer.decode(nameDer); }
    const ASN1::CAuthorityInfoAccessSyntax* get_locator() const noexcept { return m_locator ? &*m_locator : nullptr; }
    // Null (or an empty list) removes the locator.
    void put_locator(const ASN1::CAuthorityInfoAccessSyntax* locator);

private:
    ASN1::CName m_issuer;
    std::optional<ASN1::CAuthorityInfoAccessSyntax> m_locator;
};

// The CRL locator: where the CRLs of the certificate are, in the syntax of
// the CRL Distribution Points extension (CRLDistributionPoints).
class CExtCRLLocator : public ASN1::CExtValue {
public:
    CExtCRLLocator() = default;
    explicit CExtCRLLocator(ASN1::CBytes der) { decode(der); }

    const char* get_oid() const noexcept override { return szOID_VK_OCSP_CRL_LOCATOR; }
    // Throws E_INVALIDARG while no distribution point is set.
    CBlob encode() const override { return m_points.encode(); }
    void decode(ASN1::CBytes der) { m_points.decode(der); }

    const ASN1::CCRLDistPointsSyntax& get_distributionPoints() const noexcept { return m_points; }
    void put_distributionPoints(const ASN1::CCRLDistPointsSyntax& points) { m_points = points; }

private:
    ASN1::CCRLDistPointsSyntax m_points;
};

// The historical request: asks for the status as of the CRL of a given
// time. Its value carries that time and nothing else:
//   HistoricalRequest ::= SEQUENCE { crlTime GeneralizedTime OPTIONAL }
// Times are written in whole seconds.
class CExtHistoricalRequest : public ASN1::CExtValue {
public:
    CExtHistoricalRequest() = default;
    explicit CExtHistoricalRequest(ASN1::CBytes der) { decode(der); }

    const char* get_oid() const noexcept override { return szOID_VK_OCSP_HISTORICAL_REQUEST; }
    CBlob encode() const override;
    void decode(ASN1::CBytes der);

    const CDateTime* get_crlTime() const noexcept { return m_crlTime ? &*m_crlTime : nullptr; }
    // Null removes the time.
    void put_crlTime(const CDateTime* crlTime);

private:
    std::optional<CDateTime> m_crlTime;
    CBlob m_der;  // as decoded, until changed
};

// CrlID ::= SEQUENCE { crlUrl [0] EXPLICIT IA5String OPTIONAL,
//   crlNum [1] EXPLICIT INTEGER OPTIONAL,
//   crlTime [2] EXPLICIT GeneralizedTime OPTIONAL }
class CExtCrlID : public ASN1::CExtValue {
public:
    CExtCrlID() = default;
    explicit CExtCrlID(ASN1::CBytes der) { decode(der); }

    const char* get_oid() const noexcept override { return szOID_PKIX_OCSP_CRL; }
    CBlob encode() const override;
    void decode(ASN1::CBytes der);

    // Each null when absent.
    const CStringProxy* get_crlUrl() const noexcept { return m_url ? &*m_url : nullptr; }
    const ASN1::CBigInteger* get_crlNum() const noexcept { return m_num ? &*m_num : nullptr; }
    const CDateTime* get_crlTime() const noexcept { return m_time ? &*m_time : nullptr; }
    // Null removes a field. A URL is IA5 text: E_INVALIDARG otherwise.
    void put_crlUrl(const char* url);
    void put_crlNum(const ASN1::CBigInteger* num);
    void put_crlTime(const CDateTime* time);

private:
    std::optional<CStringProxy> m_url;
    std::optional<ASN1::CBigInteger> m_num;
    std::optional<CDateTime> m_time;
    CBlob m_der;  // as decoded, until changed
};

// ArchiveCutoff ::= GeneralizedTime
class CExtArchiveCutoff : public ASN1::CExtValue {
public:
    CExtArchiveCutoff() = default;
    explicit CExtArchiveCutoff(ASN1::CBytes der) { decode(der); }

    const char* get_oid() const noexcept override { return szOID_PKIX_OCSP_ARCHIVE_CUTOFF; }
    CBlob encode() const override;
    void decode(ASN1::CBytes der);

    const CDateTime& get_archiveCutoff() const noexcept { return m_time; }
    void put_archiveCutoff(const CDateTime& time);

private:
    CDateTime m_time;
    CBlob m_der;  // as decoded, until changed
};

}  // namespace Velkaro::PKI::OCSP
#pragma GCC visibility pop
