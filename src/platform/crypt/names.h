// Decoding of X.500 names and of the alternative-name extension into text.
// Input comes from certificates of any origin: every read is bounds-checked
// through the DER reader and malformed input throws CRYPT_E_ASN1_*.
#pragma once

#include <quorvex/base/wintypes.h>

#include "base/der.h"

#include <cstdint>
#include <string>
#include <vector>

namespace Velkaro::Crypt {

struct NameAttribute {
    std::string oid;     // dotted
    DER::Tag tag = 0;    // the value's tag
    DER::Input value;    // the value's contents
    DER::Input tlv;      // the whole value element
};
using Rdn = std::vector<NameAttribute>;

// The RDNs of a Name element (the whole SEQUENCE), in encoded order.
std::vector<Rdn> DecodeName(DER::Input nameTlv);

// The Name in the form names are compared in for chaining (RFC 5280 7.1):
// directory strings of any type as UTF-8 with ASCII case and redundant
// white space folded away, the attributes of one RDN in a fixed order.
// Equal results mean the same name. Throws for a malformed Name.
std::string CanonicalName(DER::Input nameTlv);

// OpenSSL's subject hash of a Name element (what `openssl x509 -hash`
// prints, and the anchor files of that subject are named after: HASH.0,
// HASH.1, ...); false when OpenSSL could not read the name. Names of
// single-valued RDNs with ASCII directory strings, nearly all there are,
// are hashed here from their bytes; others are left to OpenSSL.
bool SubjectNameHash(DER::Input nameTlv, std::uint32_t& hash);

// The text of a string value; false (and `out` untouched) when the value is
// not one of the directory string types.
bool AttributeText(const NameAttribute& a, std::wstring& out);

// The Name as CertNameToStrW writes it (type and flags as there).
std::wstring NameToString(DER::Input nameTlv, DWORD strType);

// The first attribute with that OID, as text; empty when there is none.
std::wstring FirstAttribute(const std::vector<Rdn>& name, std::string_view oid);

// Entries of a GeneralNames value (the extension value of a subject or
// issuer alternative name): the texts of the entries with context tag
// `choice` (1 rfc822Name, 2 dNSName, 6 URI), in order. For otherName (0)
// the UTF8String values whose type-id is `otherNameOid`.
std::vector<std::wstring> GeneralNameTexts(DER::Input generalNames, unsigned choice,
                                           std::string_view otherNameOid = {});

// UTF-8 to wide text; malformed sequences become U+FFFD.
std::wstring WidenUtf8(std::string_view s);

}  // namespace Velkaro::Crypt
