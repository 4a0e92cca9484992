// X.509 certificate fields, read straight out of the DER.
//
// The parser copies nothing: every field is a view into the buffer given to
// ParseCertificate, which must outlive the CertificateFields. It is strict in
// the way a verifier needs it to be: the certificate must be the whole
// input, DEFAULT values must not be encoded, the inner and outer signature
// algorithms must agree, and an extension OID may occur only once (two
// different values for one extension would let two readers see two
// different certificates).
#pragma once

#include "base/der.h"
#include "base/utf.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace Velkaro::X509 {

struct CertExtension {
    DER::Input oid;    // OID contents
    bool critical = false;
    DER::Input value;  // extnValue OCTET STRING contents
};

struct CertificateFields {
    DER::Input der, tbs;  // whole certificate; TBSCertificate TLV (the signed bytes)
    unsigned version = 0; // 0 = v1 .. 2 = v3
    DER::Input serialNumber;  // INTEGER contents as encoded
    // AlgorithmIdentifier TLV, its OID contents, its parameters TLV (empty
    // when absent).
    DER::Input signatureAlgorithm, signatureAlgorithmOid, signatureAlgorithmParams;
    DER::Input issuer, subject;  // Name TLVs
    std::int64_t notBefore = 0, notAfter = 0;  // FILETIME ticks
    // SubjectPublicKeyInfo TLV, key algorithm OID contents, its parameters
    // TLV (empty when absent), the key BIT STRING value.
    DER::Input subjectPublicKeyInfo, publicKeyAlgorithmOid, publicKeyAlgorithmParams, publicKey;
    std::vector<CertExtension> extensions;  // in certificate order
    DER::Input signatureValue;  // BIT STRING value

    // The extension with that OID, or null.
    const CertExtension* FindExtension(std::string_view dottedOid) const noexcept;
};

// Fills `out` from one DER certificate that must span all of `der`. Throws
// CRYPT_E_ASN1_* (as CAtlException) for anything malformed.
void ParseCertificate(DER::Input der, CertificateFields& out);

// True when `oidContents` (OID contents octets) encode the dotted OID;
// allocates nothing. Malformed dotted text never matches.
bool OidIs(DER::Input oidContents, std::string_view dotted) noexcept;

// The text of a name attribute's value (DirectoryString and the other
// string types names carry). False for a value that is not text, and for a
// BMPString or UniversalString whose length is not a whole number of
// characters. Ill-formed contents (a broken UTF-8 sequence, a lone
// surrogate, a code point past U+10FFFF, a byte above 0x7F in an ASCII type):
// Utf::Strict gives false; Utf::Replace puts U+FFFD in its place, reads the
// ASCII types as Latin-1, and replaces U+0000 too, so the text can travel as a
// zero-terminated string. TeletexString is read as Latin-1 in both modes, as
// most software does.
bool StringValueText(DER::Tag tag, DER::Input value, std::wstring& out, Utf mode);

// Checks OID contents for well-formed minimal sub-identifiers; throws
// CRYPT_E_ASN1_CORRUPT otherwise.
void CheckOid(DER::Input oidContents);

// Reads an AlgorithmIdentifier: returns its OID contents (checked) and sets
// `params` to the parameters TLV (empty when absent). `tlv` gets the whole
// element.
DER::Input ReadAlgorithmIdentifier(DER::Reader& r, DER::Input& params, DER::Input* tlv = nullptr);

// Reads one Extension (its OID checked; a critical flag of FALSE, which DER
// leaves out, is refused). `tlv` gets the whole element.
CertExtension ReadExtension(DER::Reader& r, DER::Input* tlv = nullptr);
// Reads Extensions ::= SEQUENCE SIZE (1..MAX) OF Extension, appending to
// `out` (and each element's TLV to `tlvs` when given). Every reader of
// extensions in the library goes through here, so the rules are the same
// for certificates, requests and responses: an empty list is malformed
// (CRYPT_E_ASN1_CORRUPT), and an OID that occurs twice is refused with
// HRESULT_FROM_WIN32(ERROR_OBJECT_ALREADY_EXISTS): two values for one
// extension would let two readers see two different messages.
void ReadExtensionList(DER::Reader& r, std::vector<CertExtension>& out, std::vector<DER::Input>* tlvs = nullptr);

// Checks the shape of a Name (SEQUENCE OF SET OF {OID, value}) and returns
// its TLV.
DER::Input ReadName(DER::Reader& r);

}  // namespace Velkaro::X509
