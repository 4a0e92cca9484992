#include "base/certificate.h"

#include <quorvex/base/error.h>

#include <algorithm>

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
    Input bits = r.ReadBitString(DER::kBitString, &unused);
    if (unused != 0)
        DER::ThrowCorrupt();
    return bits;
}

void ReadExtensions(Reader& outer, std::vector<CertExtension>& out)
{
    Reader wrapper(outer.Read(kExtensionsTag));
    Reader list(wrapper.Read(DER::kSequence));
    wrapper.ExpectEnd();
    if (list.empty())
        DER::ThrowCorrupt();  // SIZE (1..MAX)
    out.reserve(10);  // more than most certificates carry: one allocation
    while (!list.empty()) {
        Reader ext = list.ReadSequence();
        CertExtension e;
        e.oid = ext.Read(DER::kOid);
        CheckOid(e.oid);
        if (ext.Peek(DER::kBoolean)) {
            e.critical = ext.ReadBoolean();
            if (!e.critical)
                DER::ThrowCorrupt();  // DEFAULT FALSE must not be encoded
        }
        e.value = ext.Read(DER::kOctetString);
        ext.ExpectEnd();
        for (const CertExtension& seen : out)
            if (SameBytes(seen.oid, e.oid))
                DER::ThrowCorrupt();
        out.push_back(e);
    }
}

}  // namespace

void CheckOid(Input c)
{
    if (c.empty() || (c.back() & 0x80))
        DER::ThrowCorrupt();
    bool atStart = true;
    for (BYTE b : c) {
        if (atStart && b == 0x80)
            DER::ThrowCorrupt();  // non-minimal sub-identifier
        atStart = (b & 0x80) == 0;
    }
}

bool OidIs(Input c, std::string_view dotted) noexcept
{
    // Walks the dotted text arc by arc and compares each arc's base-128
    // encoding with the next bytes of `c`.
    size_t pos = 0, ci = 0;
    std::uint64_t first = 0;
    int index = 0;
    while (true) {
        size_t end = dotted.find('.', pos);
        if (end == std::string_view::npos)
            end = dotted.size();
        if (end == pos || (end - pos > 1 && dotted[pos] == '0') || end - pos > 17)
            return false;
        std::uint64_t v = 0;
        for (size_t i = pos; i < end; ++i) {
            if (dotted[i] < '0' || dotted[i] > '9')
                return false;
            v = v * 10 + static_cast<unsigned>(dotted[i] - '0');
        }
        if (index == 0) {
            if (v > 2)
                return false;
            first = v;
        } else {
            if (index == 1) {
                if (first < 2 && v > 39)
                    return false;
                v += first * 40;
            }
            BYTE tmp[10];
            size_t n = 0;
            do {
                tmp[n++] = static_cast<BYTE>(v & 0x7F);
                v >>= 7;
            } while (v != 0);
            if (c.size() - ci < n)
                return false;
            for (size_t k = n; k-- > 0;)
                if (c[ci++] != static_cast<BYTE>(tmp[k] | (k != 0 ? 0x80 : 0)))
                    return false;
        }
        ++index;
        if (end == dotted.size())
            break;
        pos = end + 1;
    }
    return index >= 2 && ci == c.size();
}

Input ReadAlgorithmIdentifier(Reader& r, Input& params, Input* tlv)
{
    Input whole;
    Reader alg(r.Read(DER::kSequence, whole));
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

Input ReadName(Reader& r)
{
    Input tlv;
    Reader name(r.Read(DER::kSequence, tlv));
    while (!name.empty()) {
        Reader rdn(name.Read(DER::kSet));
        if (rdn.empty())
            DER::ThrowCorrupt();  // SIZE (1..MAX)
        while (!rdn.empty()) {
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
    Reader cert = DER::ReadSingle(der);
    out.der = der;

    Reader tbs(cert.Read(DER::kSequence, out.tbs));
    Input outerParams;
    Input outerAlg;
    ReadAlgorithmIdentifier(cert, outerParams, &outerAlg);
    out.signatureValue = ReadOctetAlignedBits(cert);
    cert.ExpectEnd();

    if (tbs.Peek(kVersionTag)) {
        Reader v(tbs.Read(kVersionTag));
        std::uint64_t version = v.ReadUint64();
        v.ExpectEnd();
        // v1 is the DEFAULT and must be left out; only v2 and v3 exist.
        if (version != 1 && version != 2)
            DER::ThrowCorrupt();
        out.version = static_cast<unsigned>(version);
    }
    out.serialNumber = tbs.ReadIntegerBytes();
    out.signatureAlgorithmOid = ReadAlgorithmIdentifier(tbs, out.signatureAlgorithmParams, &out.signatureAlgorithm);
    // The algorithm under the signature must be the one named outside it.
    if (!SameBytes(out.signatureAlgorithm, outerAlg))
        DER::ThrowCorrupt();
    out.issuer = ReadName(tbs);
    {
        Reader validity = tbs.ReadSequence();
        out.notBefore = validity.ReadTime();
        out.notAfter = validity.ReadTime();
        validity.ExpectEnd();
    }
    out.subject = ReadName(tbs);
    {
        Reader spki(tbs.Read(DER::kSequence, out.subjectPublicKeyInfo));
        out.publicKeyAlgorithmOid = ReadAlgorithmIdentifier(spki, out.publicKeyAlgorithmParams);
        out.publicKey = ReadOctetAlignedBits(spki);
        spki.ExpectEnd();
    }
    if (tbs.Peek(kIssuerUidTag)) {
        if (out.version < 1)
            DER::ThrowCorrupt();
        tbs.ReadBitString(kIssuerUidTag, nullptr);
    }
    if (tbs.Peek(kSubjectUidTag)) {
        if (out.version < 1)
            DER::ThrowCorrupt();
        tbs.ReadBitString(kSubjectUidTag, nullptr);
    }
    if (tbs.Peek(kExtensionsTag)) {
        if (out.version != 2)
            DER::ThrowCorrupt();
        ReadExtensions(tbs, out.extensions);
    }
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
    case DER::kBmpString:
        if (v.size() % 2)
            return false;
        for (std::size_t i = 0; i < v.size(); i += 2) {
            std::uint32_t u = (std::uint32_t{v[i]} << 8) | v[i + 1];
            if (u >= 0xD800 && u <= 0xDBFF && i + 3 < v.size()) {
                const std::uint32_t lo = (std::uint32_t{v[i + 2]} << 8) | v[i + 3];
                if (lo >= 0xDC00 && lo <= 0xDFFF) {
                    u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
                    i += 2;
                }
            }
            if (!put(u, true))
                return false;
        }
        break;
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
