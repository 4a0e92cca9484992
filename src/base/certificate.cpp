#include "base/certificate.h"

#include <quorvex/base/error.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace Velkaro::X509 {

namespace {
constexpr DER::Tag kNumericString = 0x12;
constexpr DER::Tag kVisibleString = 0x1A;
}  // namespace

using DER::Input;
using DER::Reader;

namespace {

constexpr DER::Tag kVersionTag = DER::ContextConstructed(0);
constexpr DER::Tag kIssuerUidTag = DER::ContextPrimitive(1);
constexpr DER::Tag kSubjectUidTag = DER::ContextPrimitive(2);
constexpr DER::Tag kExtensionsTag = DER::ContextConstructed(3);

bool SameBytes(Input a, Input b) noexcept { return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin()); }

// A BIT STRING whose bits fill whole bytes: keys and signatures are octet
// strings wrapped in a BIT STRING, anything else is malformed.
Input ReadOctetAlignedBits(Reader& r)
{
    unsigned unused = 0;
    const BYTE* at = r.rest().data();
    Input bits = r.ReadBitString(DER::kBitString, &unused);
    if (unused != 0)
        DER::ThrowCorrupt(at);
    return bits;
}

void ReadExtensions(Reader& outer, std::vector<CertExtension>& out)
{
    Reader wrapper(outer.Read(kExtensionsTag));
    out.reserve(10);  // more than most certificates carry: one allocation
    ReadExtensionList(wrapper, out);
    wrapper.ExpectEnd();
}

bool LessBytes(Input a, Input b) noexcept
{
    if (a.size() != b.size())
        return a.size() < b.size();
    return !a.empty() && std::memcmp(a.data(), b.data(), a.size()) < 0;
}

}  // namespace

void CheckOid(Input c)
{
    if (c.empty() || (c.back() & 0x80))
        DER::ThrowCorrupt(c.data());
    bool atStart = true;
    for (const BYTE& b : c) {
        if (atStart && b == 0x80)
            DER::ThrowCorrupt(&b);  // non-minimal sub-identifier
        atStart = (b & 0x80) == 0;
    }
}

bool OidIs(Input c, std::string_view dotted) noexcept
{
    // One pass over the text, each arc encoded and compared as soon as it
    // is read, so nothing is allocated and a pair that differs stops at its
    // first differing byte (for most pairs the first or the third). The
    // text is held to EncodeOid's rules: canonical decimal arcs within 64
    // bits, at least two, the second below 40 under the arcs 0 and 1.
    if (c.empty())
        return false;
    // Most compares fail, and most of those in the last arc only (the
    // members of an algorithm family): with three arcs or more, the last
    // byte is the last arc's low seven bits, which are read first.
    const std::size_t lastDot = dotted.rfind('.');
    if (lastDot != std::string_view::npos && dotted.find('.') < lastDot) {
        unsigned low = 0;
        for (std::size_t i = lastDot + 1; i < dotted.size(); ++i) {
            const char ch = dotted[i];
            if (ch < '0' || ch > '9')
                return false;
            low = (low * 10 + static_cast<unsigned>(ch - '0')) & 0x7F;
        }
        if (low != (c.back() & 0x7Fu))
            return false;
    }
    const char* p = dotted.data();
    const char* const end = p + dotted.size();
    std::size_t at = 0;
    std::uint64_t first = 0;
    for (std::size_t index = 0;; ++index) {
        if (p == end || *p < '0' || *p > '9')
            return false;
        const char* const digits = p;
        std::uint64_t v = 0;
        for (; p != end && *p >= '0' && *p <= '9'; ++p) {
            const auto d = static_cast<std::uint64_t>(*p - '0');
            // Nineteen digits always fit in 64 bits; only a longer arc is
            // checked for overflow.
            if (p - digits >= 19 && (__builtin_mul_overflow(v, 10u, &v) || __builtin_add_overflow(v, d, &v)))
                return false;
            if (p - digits < 19)
                v = v * 10 + d;
        }
        if (*digits == '0' && p - digits > 1)
            return false;
        const bool last = p == end;
        if (!last && (*p != '.' || ++p == end))
            return false;
        if (index == 0) {
            if (last)
                return false;
            first = v;
            continue;
        }
        if (index == 1) {
            if (first > 2 || (first < 2 && v > 39) || v > UINT64_MAX - 80)
                return false;
            v += first * 40;
        }
        unsigned groups = 1;
        while (groups < 10 && (v >> (7 * groups)) != 0)
            ++groups;
        for (unsigned k = groups; k-- > 0;) {
            const auto b = static_cast<BYTE>(((v >> (7 * k)) & 0x7F) | (k != 0 ? 0x80 : 0));
            if (at >= c.size() || c[at] != b)
                return false;
            ++at;
        }
        if (last)
            return at == c.size();
    }
}

Input ReadAlgorithmIdentifier(Reader& r, Input& params, Input* tlv)
{
    Input whole;
    Reader alg(r.Read(DER::kSequence, whole));
    DER::Field field("AlgorithmIdentifier");
    Input oid = alg.Read(DER::kOid);
    CheckOid(oid);
    params = {};
    if (!alg.empty()) {
        DER::Tag tag;
        alg.ReadAny(tag, &params);
        alg.ExpectEnd();
    }
    if (tlv)
        *tlv = whole;
    return oid;
}

CertExtension ReadExtension(Reader& r, Input* tlv)
{
    Input whole;
    Reader ext(r.Read(DER::kSequence, whole));
    DER::Field field("Extension");
    CertExtension e;
    field.At("extnID");
    e.oid = ext.Read(DER::kOid);
    CheckOid(e.oid);
    field.At("critical");
    if (ext.Peek(DER::kBoolean)) {
        const BYTE* at = ext.rest().data();
        e.critical = ext.ReadBoolean();
        if (!e.critical)
            DER::ThrowCorrupt(at);  // DEFAULT FALSE must not be encoded
    }
    field.At("extnValue");
    e.value = ext.Read(DER::kOctetString);
    field.At(nullptr);
    ext.ExpectEnd();
    if (tlv)
        *tlv = whole;
    return e;
}

void ReadExtensionList(Reader& r, std::vector<CertExtension>& out, std::vector<Input>* tlvs)
{
    const BYTE* at = r.rest().data();
    Reader list(r.Read(DER::kSequence));
    if (list.empty())
        DER::ThrowCorrupt(at);  // SIZE (1..MAX)
    const std::size_t first = out.size();
    while (!list.empty()) {
        Input tlv;
        out.push_back(ReadExtension(list, &tlv));
        if (tlvs)
            tlvs->push_back(tlv);
    }
    // Duplicates: pairwise for the few extensions real messages carry,
    // sorted beyond that so that a hostile list costs n log n, not n^2.
    const std::size_t n = out.size() - first;
    constexpr std::size_t kPairwise = 16;
    if (n <= kPairwise) {
        for (std::size_t i = first + 1; i < out.size(); ++i)
            for (std::size_t j = first; j < i; ++j)
                if (SameBytes(out[i].oid, out[j].oid))
                    ThrowHResult(HResultFromWin32(ERROR_OBJECT_ALREADY_EXISTS));
        return;
    }
    std::vector<Input> oids;
    oids.reserve(n);
    for (std::size_t i = first; i < out.size(); ++i)
        oids.push_back(out[i].oid);
    std::sort(oids.begin(), oids.end(), LessBytes);
    for (std::size_t i = 1; i < oids.size(); ++i)
        if (SameBytes(oids[i - 1], oids[i]))
            ThrowHResult(HResultFromWin32(ERROR_OBJECT_ALREADY_EXISTS));
}

Input ReadName(Reader& r)
{
    Input tlv;
    Reader name(r.Read(DER::kSequence, tlv));
    DER::Field field("Name");
    while (!name.empty()) {
        field.At("RelativeDistinguishedName");
        const BYTE* at = name.rest().data();
        Reader rdn(name.Read(DER::kSet));
        if (rdn.empty())
            DER::ThrowCorrupt(at);  // SIZE (1..MAX)
        while (!rdn.empty()) {
            field.At("AttributeTypeAndValue");
            Reader atv = rdn.ReadSequence();
            CheckOid(atv.Read(DER::kOid));
            DER::Tag tag;
            atv.ReadAny(tag);
            atv.ExpectEnd();
        }
    }
    return tlv;
}

void ParseCertificate(Input der, CertificateFields& out)
{
    out = CertificateFields{};
    DER::Field field("Certificate", der);
    Reader cert = DER::ReadSingle(der);
    out.der = der;

    field.At("tbsCertificate");
    Reader tbs(cert.Read(DER::kSequence, out.tbs));
    Input outerParams;
    Input outerAlg;
    field.At("signatureAlgorithm");
    const BYTE* outerAt = cert.rest().data();
    ReadAlgorithmIdentifier(cert, outerParams, &outerAlg);
    field.At("signatureValue");
    out.signatureValue = ReadOctetAlignedBits(cert);
    field.At(nullptr);
    cert.ExpectEnd();

    field.At("tbsCertificate");
    DER::Field tbsField("TBSCertificate");
    tbsField.At("version");
    if (tbs.Peek(kVersionTag)) {
        const BYTE* at = tbs.rest().data();
        Reader v(tbs.Read(kVersionTag));
        std::uint64_t version = v.ReadUint64();
        v.ExpectEnd();
        // v1 is the DEFAULT and must be left out; only v2 and v3 exist.
        if (version != 1 && version != 2)
            DER::ThrowCorrupt(at);
        out.version = static_cast<unsigned>(version);
    }
    tbsField.At("serialNumber");
    out.serialNumber = tbs.ReadIntegerBytes();
    tbsField.At("signature");
    out.signatureAlgorithmOid = ReadAlgorithmIdentifier(tbs, out.signatureAlgorithmParams, &out.signatureAlgorithm);
    // The algorithm under the signature must be the one named outside it.
    if (!SameBytes(out.signatureAlgorithm, outerAlg))
        DER::ThrowCorrupt(outerAt);
    tbsField.At("issuer");
    out.issuer = ReadName(tbs);
    {
        tbsField.At("validity");
        Reader validity = tbs.ReadSequence();
        DER::Field validityField("Validity");
        validityField.At("notBefore");
        out.notBefore = validity.ReadTime();
        validityField.At("notAfter");
        out.notAfter = validity.ReadTime();
        validityField.At(nullptr);
        validity.ExpectEnd();
    }
    tbsField.At("subject");
    out.subject = ReadName(tbs);
    {
        tbsField.At("subjectPublicKeyInfo");
        Reader spki(tbs.Read(DER::kSequence, out.subjectPublicKeyInfo));
        DER::Field spkiField("SubjectPublicKeyInfo");
        spkiField.At("algorithm");
        out.publicKeyAlgorithmOid = ReadAlgorithmIdentifier(spki, out.publicKeyAlgorithmParams);
        spkiField.At("subjectPublicKey");
        out.publicKey = ReadOctetAlignedBits(spki);
        spkiField.At(nullptr);
        spki.ExpectEnd();
    }
    tbsField.At("issuerUniqueID");
    if (tbs.Peek(kIssuerUidTag)) {
        if (out.version < 1)
            DER::ThrowCorrupt(tbs.rest().data());
        tbs.ReadBitString(kIssuerUidTag, nullptr);
    }
    tbsField.At("subjectUniqueID");
    if (tbs.Peek(kSubjectUidTag)) {
        if (out.version < 1)
            DER::ThrowCorrupt(tbs.rest().data());
        tbs.ReadBitString(kSubjectUidTag, nullptr);
    }
    tbsField.At("extensions");
    if (tbs.Peek(kExtensionsTag)) {
        if (out.version != 2)
            DER::ThrowCorrupt(tbs.rest().data());
        ReadExtensions(tbs, out.extensions);
    }
    tbsField.At(nullptr);
    tbs.ExpectEnd();
}

const CertExtension* CertificateFields::FindExtension(std::string_view dottedOid) const noexcept
{
    for (const CertExtension& e : extensions)
        if (OidIs(e.oid, dottedOid))
            return &e;
    return nullptr;
}

bool StringValueText(DER::Tag tag, DER::Input v, std::wstring& out, Utf mode)
{
    constexpr wchar_t kReplacement = 0xFFFD;
    const bool strict = mode == Utf::Strict;
    std::wstring text;
    // One code point; false when it is ill-formed and the mode is strict.
    const auto put = [&](std::uint32_t cp, bool wellFormed) {
        if (!wellFormed || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            if (strict)
                return false;
            cp = kReplacement;
        }
        text.push_back(!strict && cp == 0 ? kReplacement : static_cast<wchar_t>(cp));
        return true;
    };
    switch (tag) {
    case DER::kPrintableString:
    case DER::kIA5String:
    case kNumericString:
    case kVisibleString:
        for (BYTE b : v)
            if (!put(b, !strict || b < 0x80))
                return false;
        break;
    case DER::kT61String:
        for (BYTE b : v)
            put(b, true);
        break;
    case DER::kUtf8String:
        try {
            text = ToWide(std::string_view(reinterpret_cast<const char*>(v.data()), v.size()), mode);
        } catch (const CAtlException&) {
            return false;  // strict mode only
        }
        if (!strict)
            std::replace(text.begin(), text.end(), L'\0', kReplacement);
        break;
    case DER::kBmpString: {
        // Big-endian UTF-16 (surrogate pairs accepted): an unpaired surrogate
        // is U+FFFD, or a refusal in strict mode, as in UTF8String.
        if (v.size() % 2)
            return false;
        std::u16string units(v.size() / 2, u'\0');
        for (std::size_t i = 0; i < units.size(); ++i)
            units[i] = static_cast<char16_t>((v[2 * i] << 8) | v[2 * i + 1]);
        try {
            text = ToWide(std::u16string_view(units), mode);
        } catch (const CAtlException&) {
            return false;  // strict mode only
        }
        if (!strict)
            std::replace(text.begin(), text.end(), L'\0', kReplacement);
        break;
    }
    case DER::kUniversalString:
        if (v.size() % 4)
            return false;
        for (std::size_t i = 0; i < v.size(); i += 4)
            if (!put((std::uint32_t{v[i]} << 24) | (std::uint32_t{v[i + 1]} << 16) | (std::uint32_t{v[i + 2]} << 8) |
                         v[i + 3],
                     true))
                return false;
        break;
    default:
        return false;
    }
    out = std::move(text);
    return true;
}

}  // namespace Velkaro::X509
