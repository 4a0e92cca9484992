// Helpers shared by the message library's decoders and encoders.
#pragma once

#include <quorvex/msg/asn1.h>

#include "base/der.h"

#include <cstring>
#include <string_view>

namespace Velkaro::ASN1::detail {

// The buffer that views of a decode point into: `keep` when given, else a
// new copy of `der` (and `der` is moved to point into it).
CBuffer Own(const CBuffer& keep, CBytes& der);

// Reads an OID element and returns its dotted text, checking the encoding.
std::string ReadOidText(DER::Reader& r, DER::Tag tag = DER::kOid);
// The same into `out`, which for a known OID holds the lasting text.
void ReadOidText(DER::Reader& r, COidText& out);
// Checked OID contents as text, as ReadOidText gives it.
void SetDecodedOid(COidText& out, CBytes contents);

// Extensions within an explicit tag (the [n] EXPLICIT Extensions of the
// OCSP messages).
void ReadExtensions(DER::Reader& r, const CBuffer& keep, CExtensions& out);
void WriteExtensions(DER::Writer& w, const CExtensions& exts);
// One Extension element: the OID, critical only when true, the extnValue
// contents. WriteExtensions writes each of its list with it.
void WriteExtension(DER::Writer& w, std::string_view oid, bool critical, CBytes value);

// Writes an algorithm identifier as CAlgorithmIdentifierEx::encode does.
void WriteAlgorithm(DER::Writer& w, const CAlgorithmIdentifierEx& alg);
// Reads one into `out`, its views pointing into `keep`.
void ReadAlgorithm(DER::Reader& r, const CBuffer& keep, CAlgorithmIdentifierEx& out);

// The GeneralNames syntax (SEQUENCE SIZE (1..MAX) OF GeneralName) under the
// given tag.
void ReadGeneralNames(DER::Reader& r, DER::Tag tag, const CBuffer& keep, CGeneralNames& out);
void WriteGeneralNames(DER::Writer& w, DER::Tag tag, const CGeneralNames& names);

inline bool Same(CBytes a, CBytes b) noexcept
{
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

}  // namespace Velkaro::ASN1::detail
