// ASN.1 value types of the message library: algorithm identifiers, big
// integers, X.500 names, general names, extensions and the X.509 extension
// syntaxes the OCSP client reads (Authority Information Access, CRL
// Distribution Points).
//
// Decoding is strict DER: trailing bytes, non-minimal encodings and encoded
// DEFAULT values are errors, thrown as CAtlException with a CRYPT_E_ASN1_*
// code. A decoded object does not copy what it read: it keeps a shared,
// read-only buffer alive and views into it (CBytes), so copies of decoded
// objects are cheap and stay valid on their own. Re-encoding a decoded
// object gives back the bytes it was decoded from.
#pragma once

#include <quorvex/msg/blob.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// What this header declares is the library's interface: exported from the
// shared library, which hides everything else.
#pragma GCC visibility push(default)

namespace Velkaro::ASN1 {

// Bytes viewed inside a buffer that the object returning them keeps alive;
// valid as long as that object (or a copy of it) lives.
using CBytes = std::span<const BYTE>;
// The shared, immutable storage decoded objects point into.
using CBuffer = std::shared_ptr<const std::vector<BYTE>>;

// An OID's dotted text as a decoded object holds it: for the OIDs that
// every message carries, the library's own lasting copy (decoding allocates
// nothing for them), else a string of its own.
class COidText {
public:
    COidText() = default;
    explicit COidText(const char* text) : m_own(text) {}

    const char* c_str() const noexcept { return m_lasting ? m_lasting : m_own.c_str(); }
    COidText& operator=(const char* text)
    {
        m_own = text;
        m_lasting = nullptr;
        return *this;
    }
    COidText& operator=(std::string text) noexcept
    {
        m_own = std::move(text);
        m_lasting = nullptr;
        return *this;
    }
    // `text` lives as long as the process.
    void assignLasting(const char* text) noexcept
    {
        m_own.clear();
        m_lasting = text;
    }
    bool operator==(std::string_view text) const noexcept { return text == c_str(); }

private:
    std::string m_own;
    const char* m_lasting = nullptr;
};

// A new buffer holding a copy of `bytes`.
CBuffer MakeBuffer(CBytes bytes);

// The DER OCTET STRING holding `bytes`.
CBlob toOctetString(CBytes bytes);

// Revocation reason codes (X.509 CRLReason); 7 is not used.
enum class CrlReason : DWORD {
    unspecified = 0,
    keyCompromise = 1,
    cACompromise = 2,
    affiliationChanged = 3,
    superseded = 4,
    cessationOfOperation = 5,
    certificateHold = 6,
    removeFromCRL = 8,
    privilegeWithdrawn = 9,
    aACompromise = 10,
};

// AlgorithmIdentifier ::= SEQUENCE { algorithm OID, parameters ANY OPTIONAL }
class CAlgorithmIdentifier {
public:
    CAlgorithmIdentifier() = default;
    // Throws E_INVALIDARG for text that is no OID.
    explicit CAlgorithmIdentifier(const char* oid);
    // With the parameters given as a DER element (empty: absent).
    CAlgorithmIdentifier(const char* oid, CBytes parameters);
    CAlgorithmIdentifier(const CAlgorithmIdentifier&) = default;
    CAlgorithmIdentifier& operator=(const CAlgorithmIdentifier&) = default;
    virtual ~CAlgorithmIdentifier();

    // Dotted OID; empty text for an empty object.
    const char* get_algorithm() const noexcept { return m_oid.c_str(); }
    // Sets the OID and drops the parameters. Throws E_INVALIDARG for text
    // that is no OID.
    virtual void put_algorithm(const char* oid);
    // The parameters element (tag, length, contents); empty when absent.
    CBytes get_parameters() const noexcept { return m_params; }
    virtual void put_parameters(CBytes parameters);

    // DER of the AlgorithmIdentifier with the parameters as held. Virtual,
    // like the setters: an object encodes the same through any reference.
    virtual CBlob encode() const;
    void decode(CBytes der) { decode(nullptr, der); }
    virtual void decode(const CBuffer& keep, CBytes der);

protected:
    COidText m_oid;
    CBytes m_params;
    CBuffer m_keep;
};

// The algorithm identifier the message classes take for CertID hash
// algorithms and signature algorithms. Its flags say how its parameters are
// written:
//   0 (an object made from an OID, or after put_algorithm changed the OID):
//     the standard form of the algorithm: NULL for the hash algorithms and
//     for RSA PKCS #1 v1.5 signatures, absent for ECDSA, EdDSA and GOST
//     signatures and for OIDs we do not know; RSA-PSS needs its parameters
//     given explicitly.
//   kParametersAsHeld: the parameters as held (decoded, or put).
class CAlgorithmIdentifierEx : public CAlgorithmIdentifier {
public:
    static constexpr DWORD kParametersAsHeld = 1;

    CAlgorithmIdentifierEx() = default;
    explicit CAlgorithmIdentifierEx(const char* oid) : CAlgorithmIdentifier(oid) {}
    CAlgorithmIdentifierEx(const char* oid, CBytes parameters)
        : CAlgorithmIdentifier(oid, parameters), m_dwFlags(kParametersAsHeld)
    {
    }
    explicit CAlgorithmIdentifierEx(const CAlgorithmIdentifier& base)
        : CAlgorithmIdentifier(base), m_dwFlags(kParametersAsHeld)
    {
    }
    ~CAlgorithmIdentifierEx() override;

    // Does nothing when `oid` is the OID already held; otherwise resets the
    // flags to 0 and sets the OID.
    void put_algorithm(const char* oid) override;
    void put_parameters(CBytes parameters) override
    {
        CAlgorithmIdentifier::put_parameters(parameters);
        m_dwFlags = kParametersAsHeld;
    }
    DWORD get_flags() const noexcept { return m_dwFlags; }

    // DER as the flags say.
    CBlob encode() const override;
    using CAlgorithmIdentifier::decode;
    void decode(const CBuffer& keep, CBytes der) override
    {
        CAlgorithmIdentifier::decode(keep, der);
        m_dwFlags = kParametersAsHeld;
    }

private:
    DWORD m_dwFlags = 0;
};

// An INTEGER's value as big-endian two's-complement bytes (the contents of
// its DER encoding; a serial number reads as the certificate carries it).
// It is the CBlob of those bytes: nonces are made by filling a CBigInteger
// of the wanted size and compared as blobs.
class CBigInteger : public CBlob {
public:
    CBigInteger() = default;
    // `size` zero bytes, for the caller to overwrite.
    explicit CBigInteger(DWORD size) : CBlob(size) {}
    CBigInteger(const BYTE* p, DWORD n) : CBlob(p, n) {}
    explicit CBigInteger(CBytes bytes) : CBlob(bytes) {}

    // The minimal big-endian two's-complement form of the value, which is
    // the contents of its DER INTEGER (sign-extension bytes dropped; no bytes
    // at all stands for 0 and gives 00). Certificate serial numbers come out
    // byte for byte as the certificate encodes them.
    CBlob encode() const;
    // Numeric comparison (01 and 00 01 are equal).
    friend bool operator==(const CBigInteger& a, const CBigInteger& b) noexcept;
    friend bool operator!=(const CBigInteger& a, const CBigInteger& b) noexcept { return !(a == b); }
};

// Numeric equality of two INTEGER contents (see CBigInteger::operator==).
bool SameInteger(CBytes a, CBytes b) noexcept;

// Name ::= SEQUENCE OF RelativeDistinguishedName (an X.500 name).
class CName {
public:
    CName() = default;
    explicit CName(CBytes der) { decode(der); }

    void decode(CBytes der);
    void decode(const CBuffer& keep, CBytes der);
    // The DER as decoded.
    CBytes encode() const noexcept { return m_der; }

    // Readable text in the manner of RFC 4514: the last RDN first, RDNs
    // separated by ",", values of a multi-valued RDN by "+", each
    // "type=value" with the usual short names (CN, O, OU, C, L, ST, STREET,
    // DC, UID, SN, G, T, SERIALNUMBER, E, and INN, OGRN, SNILS, OGRNIP of the
    // Russian profile) and the dotted OID for other types.
    // String values are shown as text with the RFC 4514 characters escaped
    // by a backslash; values of other types as "#" and their DER in
    // hexadecimal. An empty name gives an empty text.
    CWStringProxy toString() const;

private:
    CBytes m_der;
    CBuffer m_keep;
};

// GeneralName ::= CHOICE { otherName [0], rfc822Name [1] IA5String,
//   dNSName [2] IA5String, x400Address [3], directoryName [4] Name,
//   ediPartyName [5], uniformResourceIdentifier [6] IA5String,
//   iPAddress [7] OCTET STRING, registeredID [8] OID }
class CGeneralName {
public:
    enum class Type : DWORD {
        otherName = 0,
        rfc822Name = 1,
        dNSName = 2,
        x400Address = 3,
        directoryName = 4,
        ediPartyName = 5,
        uniformResourceIdentifier = 6,
        iPAddress = 7,
        registeredID = 8,
    };

    CGeneralName() = default;

    Type get_type() const noexcept { return m_type; }
    bool empty() const noexcept { return m_der.empty(); }

    // The URI of a uniformResourceIdentifier; throws E_INVALIDARG for
    // another kind.
    CWStringProxy get_URI() const;
    // Makes this a uniformResourceIdentifier. A URI is IA5 text: anything
    // outside ASCII throws E_INVALIDARG.
    void put_URI(const wchar_t* uri);
    void put_URI(const char16_t* uri);
    // The IA5 text of an rfc822Name, dNSName or uniformResourceIdentifier;
    // throws E_INVALIDARG for other kinds.
    std::string_view get_text() const;
    // The Name DER of a directoryName; throws E_INVALIDARG for other kinds.
    CBytes get_directoryName() const;
    void put_directoryName(CBytes nameDer);
    // The contents of the element (for [4] the Name element).
    CBytes get_value() const noexcept { return m_value; }

    // DER of the GeneralName element (tag, length, contents).
    CBytes encode() const noexcept { return m_der; }
    void decode(CBytes der);
    void decode(const CBuffer& keep, CBytes der);

private:
    Type m_type = Type::otherName;
    CBytes m_der, m_value;
    CBuffer m_keep;
};

using CGeneralNames = CDllList<CGeneralName>;

// AccessDescription ::= SEQUENCE { accessMethod OID, accessLocation GeneralName }
class CAccessDescription {
public:
    CAccessDescription() = default;
    CAccessDescription(const char* accessMethod, const CGeneralName& accessLocation);

    const char* get_accessMethod() const noexcept { return m_method.c_str(); }
    void put_accessMethod(const char* oid);
    const CGeneralName& get_accessLocation() const noexcept { return m_location; }
    void put_accessLocation(const CGeneralName& location) { m_location = location; }

private:
    std::string m_method;
    CGeneralName m_location;
};

// AuthorityInfoAccessSyntax ::= SEQUENCE SIZE (1..MAX) OF AccessDescription
class CAuthorityInfoAccessSyntax : public CDllList<CAccessDescription> {
public:
    CAuthorityInfoAccessSyntax() = default;
    explicit CAuthorityInfoAccessSyntax(CBytes der) { decode(der); }

    CBlob encode() const;
    void decode(CBytes der);
    void decode(const CBuffer& keep, CBytes der);
};

// DistributionPoint ::= SEQUENCE {
//   distributionPoint [0] CHOICE { fullName [0] GeneralNames,
//                                  nameRelativeToCRLIssuer [1] RDN } OPTIONAL,
//   reasons [1] ReasonFlags OPTIONAL, cRLIssuer [2] GeneralNames OPTIONAL }
class CDistributionPoint {
public:
    CDistributionPoint() = default;

    // Null when the field is absent (or, for the full name, when the point
    // is named relative to the CRL issuer).
    const CGeneralNames* get_fullName() const noexcept { return m_hasFullName ? &m_fullName : nullptr; }
    // The RelativeDistinguishedName element (SET), null when absent.
    const CBytes* get_nameRelativeToCRLIssuer() const noexcept { return m_rdn.empty() ? nullptr : &m_rdn; }
    // The ReasonFlags BIT STRING contents (unused-bits byte first), null
    // when absent.
    const CBytes* get_reasons() const noexcept { return m_reasons.empty() ? nullptr : &m_reasons; }
    const CGeneralNames* get_cRLIssuer() const noexcept { return m_hasIssuer ? &m_issuer : nullptr; }

    // Replaces the point by one named by its full name only.
    void put_fullName(const CGeneralNames& names);

    CBytes encode() const noexcept { return m_der; }
    void decode(const CBuffer& keep, CBytes der);

private:
    CBytes m_der, m_rdn, m_reasons;
    CGeneralNames m_fullName, m_issuer;
    bool m_hasFullName = false, m_hasIssuer = false;
    CBuffer m_keep;
};

// CRLDistributionPoints ::= SEQUENCE SIZE (1..MAX) OF DistributionPoint
class CCRLDistPointsSyntax : public CDllList<CDistributionPoint> {
public:
    CCRLDistPointsSyntax() = default;
    explicit CCRLDistPointsSyntax(CBytes der) { decode(der); }

    CBlob encode() const;
    void decode(CBytes der);
    void decode(const CBuffer& keep, CBytes der);
};

// The base of every extension value class: supplies the extension's OID and
// the DER of its value.
class CExtValue {
public:
    virtual ~CExtValue();
    virtual const char* get_oid() const noexcept = 0;
    virtual CBlob encode() const = 0;

protected:
    CExtValue() = default;
    CExtValue(const CExtValue&) = default;
    CExtValue& operator=(const CExtValue&) = default;
};

// Extension ::= SEQUENCE { extnID OID, critical BOOLEAN DEFAULT FALSE,
//                          extnValue OCTET STRING }
class CExtension {
public:
    CExtension() = default;
    CExtension(const CExtValue& value, bool critical);
    // `value` is the DER of the extension value (copied). Throws
    // E_INVALIDARG for text that is no OID.
    CExtension(const char* oid, bool critical, CBytes value);

    const char* get_extnID() const noexcept { return m_oid.c_str(); }
    bool get_critical() const noexcept { return m_critical; }
    // The DER of the value (the contents of extnValue).
    CBytes get_extnValue() const noexcept { return m_value; }

    CBlob encode() const;
    void decode(CBytes der);
    void decode(const CBuffer& keep, CBytes der);

private:
    COidText m_oid;
    bool m_critical = false;
    CBytes m_value;
    CBuffer m_keep;
};

// Extensions ::= SEQUENCE SIZE (1..MAX) OF Extension. Order and criticality
// survive a round trip. Decoding refuses an OID that occurs twice with
// HRESULT_FROM_WIN32(ERROR_OBJECT_ALREADY_EXISTS), as every extensions reader
// of the library does; a list built in memory may hold one twice.
class CExtensions : public CDllList<CExtension> {
public:
    using CDllList<CExtension>::erase;

    CExtensions() = default;

    // DER of the SEQUENCE OF Extension. An empty list throws E_INVALIDARG:
    // the syntax has no empty form (leave the field out instead).
    CBlob encode() const;
    void decode(CBytes der);
    void decode(const CBuffer& keep, CBytes der);

    // Removes every extension with that OID; returns how many went.
    size_t erase(const char* oid);
    // The first extension with that OID, or null.
    const CExtension* find(const char* oid) const noexcept;
};

}  // namespace Velkaro::ASN1
#pragma GCC visibility pop
