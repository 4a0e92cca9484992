/*
 * Converts six OCSP extension values between their DER bytes and typed members. Each decode parses
 * the complete value before it changes the object, so malformed input throws and leaves the
 * earlier content in place. The historical request, CRL reference and archive cutoff also keep the
 * decoded bytes in m_der, and encode returns those in preference to writing the members out again.
 * Their setters therefore clear m_der, or a later encode would ignore the new value.
 */
#include <quorvex/msg/ocsp_ext.h>
#include <quorvex/base/error.h>

#include "msg/asn1_internal.h"

namespace Velkaro::PKI::OCSP {

using ASN1::CBytes;
using DER::Reader;
using DER::Writer;

namespace {

CBlob Finish(std::vector<BYTE>&& out) { return CBlob(std::move(out)); }

}  // namespace

// --- Nonce ------------------------------------------------------------------

void CExtNonce::put_nonce(const CBlob& nonce)
{
    // The nonce must already be one complete OCTET STRING, tag and length included, with nothing
    // after it. It is stored in that form, which is why encode can return it without wrapping.
    Reader r(nonce.span());
    r.Read(DER::kOctetString);
    r.ExpectEnd();
    m_nonce = nonce;
}

CBlob CExtNonce::encode() const
{
    if (m_nonce.empty())
        ThrowHResult(E_INVALIDARG);
    return m_nonce;
}

void CExtNonce::decode(CBytes der)
{
    DER::Field field("Nonce", der);
    CExtNonce n;
    // Going through the setter applies the same check to received bytes as to a caller's nonce.
    n.put_nonce(CBlob(der));
    *this = std::move(n);
}

// --- Acceptable responses ---------------------------------------------------

CBlob CExtAcceptableResponses::encode() const
{
    std::vector<BYTE> out;
    Writer w(out);
    w.Add(DER::kSequence, [&] {
        for (const CStringProxy& oid : m_types)
            w.AddOid(oid);
    });
    return Finish(std::move(out));
}

void CExtAcceptableResponses::decode(CBytes der)
{
    DER::Field field("AcceptableResponses", der);
    Reader r = DER::ReadSingle(der);
    // Collected apart from m_types, so an unreadable OID halfway through the list does not leave a
    // partial one behind.
    CAcceptableResponses types;
    while (!r.empty())
        types.push_back(ASN1::detail::ReadOidText(r));
    m_types = std::move(types);
}

void CExtAcceptableResponses::put_acceptableResponses(const CAcceptableResponses& types)
{
    // Only the success of each conversion matters here; the encoded bytes are not used. Checking
    // the whole list first keeps the old one when an entry is refused.
    std::vector<BYTE> tmp;
    for (const CStringProxy& oid : types)
        if (!DER::OidFromText(oid, tmp))
            ThrowHResult(E_INVALIDARG);
    m_types = types;
}

// --- Service locator --------------------------------------------------------

CBlob CExtServiceLocator::encode() const
{
    // The issuer is mandatory in the SEQUENCE, so an unset one is refused before anything is
    // written.
    if (m_issuer.encode().empty())
        ThrowHResult(E_INVALIDARG);
    std::vector<BYTE> out;
    Writer w(out);
    w.Add(DER::kSequence, [&] {
        w.AddRaw(m_issuer.encode());
        if (m_locator)
            w.AddRaw(m_locator->encode());
    });
    return Finish(std::move(out));
}

void CExtServiceLocator::decode(CBytes der)
{
    DER::Field field("ServiceLocator", der);
    ASN1::CBuffer buf = ASN1::detail::Own(nullptr, der);
    Reader r = DER::ReadSingle(der);
    CExtServiceLocator s;
    CBytes tlv;
    r.Read(DER::kSequence, tlv);
    s.m_issuer.decode(buf, tlv);
    // The locator is optional: bytes left after the issuer must be its SEQUENCE, and nothing may
    // follow that.
    if (!r.empty()) {
        r.Read(DER::kSequence, tlv);
        s.m_locator.emplace().decode(buf, tlv);
    }
    r.ExpectEnd();
    *this = std::move(s);
}

void CExtServiceLocator::put_locator(const ASN1::CAuthorityInfoAccessSyntax* locator)
{
    // An empty list is treated like null, since the syntax requires at least one entry when the
    // field is present.
    if (locator == nullptr || locator->empty())
        m_locator.reset();
    else
        m_locator = *locator;
}

// --- Historical request -----------------------------------------------------

CBlob CExtHistoricalRequest::encode() const
{
    if (!m_der.empty())
        return m_der;
    std::vector<BYTE> out;
    Writer w(out);
    // Without a time this writes an empty SEQUENCE, 30 00, which decode reads back as no time.
    w.Add(DER::kSequence, [&] {
        if (m_crlTime)
            w.AddGeneralizedTime(m_crlTime->ticks());
    });
    return Finish(std::move(out));
}

void CExtHistoricalRequest::decode(CBytes der)
{
    DER::Field field("HistoricalRequest", der);
    Reader r = DER::ReadSingle(der);
    std::optional<CDateTime> time;
    if (!r.empty())
        time = CDateTime::FromTicks(r.ReadGeneralizedTime());
    r.ExpectEnd();
    m_crlTime = time;
    m_der = CBlob(der);
}

void CExtHistoricalRequest::put_crlTime(const CDateTime* crlTime)
{
    m_crlTime = crlTime ? std::optional<CDateTime>(*crlTime) : std::nullopt;
    m_der.clear();
}

// --- CRL reference ----------------------------------------------------------

CBlob CExtCrlID::encode() const
{
    if (!m_der.empty())
        return m_der;
    std::vector<BYTE> out;
    Writer w(out);
    w.Add(DER::kSequence, [&] {
        if (m_url)
            w.Add(DER::ContextConstructed(0), [&] {
                // The context tag is explicit and wraps a full IA5String: the URL "a" becomes A0
                // 03 16 01 61.
                w.AddElement(DER::kIA5String,
                             CBytes(reinterpret_cast<const BYTE*>(m_url->data()), m_url->size()));
            });
        if (m_num)
            w.Add(DER::ContextConstructed(1), [&] { w.AddIntegerBytes(m_num->encode().span()); });
        if (m_time)
            w.Add(DER::ContextConstructed(2), [&] { w.AddGeneralizedTime(m_time->ticks()); });
    });
    return Finish(std::move(out));
}

void CExtCrlID::decode(CBytes der)
{
    DER::Field field("CrlID", der);
    Reader r = DER::ReadSingle(der);
    CExtCrlID c;
    field.At("crlUrl");
    // The three members are optional but ordered. One that is out of order or repeated is not
    // consumed by these checks and fails at the final ExpectEnd.
    if (r.Peek(DER::ContextConstructed(0))) {
        Reader e(r.Read(DER::ContextConstructed(0)));
        CBytes text = e.Read(DER::kIA5String);
        e.ExpectEnd();
        // IA5String holds 7-bit characters only. The loop takes references because ThrowCorrupt is
        // given the offending byte's address within the input.
        for (const BYTE& b : text)
            if (b >= 0x80)
                DER::ThrowCorrupt(&b);
        c.m_url.emplace(text.begin(), text.end());
    }
    field.At("crlNum");
    if (r.Peek(DER::ContextConstructed(1))) {
        Reader e(r.Read(DER::ContextConstructed(1)));
        c.m_num.emplace(e.ReadIntegerBytes());
        e.ExpectEnd();
    }
    field.At("crlTime");
    if (r.Peek(DER::ContextConstructed(2))) {
        Reader e(r.Read(DER::ContextConstructed(2)));
        c.m_time = CDateTime::FromTicks(e.ReadGeneralizedTime());
        e.ExpectEnd();
    }
    field.At(nullptr);
    r.ExpectEnd();
    c.m_der = CBlob(der);
    *this = std::move(c);
}

void CExtCrlID::put_crlUrl(const char* url)
{
    if (url) {
        // The cast matters where char is signed: byte 0x80 would otherwise compare as -128 and
        // pass.
        for (const char* p = url; *p; ++p)
            if (static_cast<unsigned char>(*p) >= 0x80)
                ThrowHResult(E_INVALIDARG);
        m_url = url;
    } else {
        m_url.reset();
    }
    m_der.clear();
}

void CExtCrlID::put_crlNum(const ASN1::CBigInteger* num)
{
    m_num = num ? std::optional<ASN1::CBigInteger>(*num) : std::nullopt;
    m_der.clear();
}

void CExtCrlID::put_crlTime(const CDateTime* time)
{
    m_time = time ? std::optional<CDateTime>(*time) : std::nullopt;
    m_der.clear();
}

// --- Archive cutoff ---------------------------------------------------------

CBlob CExtArchiveCutoff::encode() const
{
    if (!m_der.empty())
        return m_der;
    std::vector<BYTE> out;
    Writer(out).AddGeneralizedTime(m_time.ticks());
    return Finish(std::move(out));
}

void CExtArchiveCutoff::decode(CBytes der)
{
    DER::Field field("ArchiveCutoff", der);
    // This value is a bare GeneralizedTime with no enclosing SEQUENCE, so it is read directly from
    // the input.
    Reader r(der);
    const std::int64_t t = r.ReadGeneralizedTime();
    r.ExpectEnd();
    m_time = CDateTime::FromTicks(t);
    m_der = CBlob(der);
}

void CExtArchiveCutoff::put_archiveCutoff(const CDateTime& time)
{
    m_time = time;
    m_der.clear();
}

}  // namespace Velkaro::PKI::OCSP
