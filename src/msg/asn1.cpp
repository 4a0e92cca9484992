/*
 * Converts X.509 building blocks (algorithm identifiers, integers, names, general names, access
 * descriptions, CRL distribution points and extensions) between DER and value objects. Decoded
 * objects mostly hold views, so a decode first calls Own to settle which buffer they point into,
 * and composite decoders hand that one buffer down to their elements. The decode methods parse
 * into locals or a temporary and store the result after the last check, so rejected input leaves
 * the object as it was. Setters that take names or URIs build the DER first and pass it through
 * decode, which puts them under the same checks as received data.
 */
#include <quorvex/msg/asn1.h>
#include <quorvex/base/error.h>

#include "msg/asn1_internal.h"
#include "base/certificate.h"

#include <algorithm>
#include <cstring>

namespace Velkaro::ASN1 {

using DER::Reader;
using DER::Writer;

namespace detail {

// Callers must build their Readers and views from der after this call, since with a null keep it
// is redirected to the copy; a view taken earlier would still point into the caller's memory. With
// a keep, der must already lie inside it. The returned pointer has to be stored beside the views.
CBuffer Own(const CBuffer& keep, CBytes& der)
{
    if (keep)
        return keep;
    auto buf = std::make_shared<std::vector<BYTE>>(der.begin(), der.end());
    der = CBytes(buf->data(), buf->size());
    return buf;
}

std::string ReadOidText(Reader& r, DER::Tag tag) { return DER::OidToText(r.Read(tag)); }

void ReadOidText(Reader& r, COidText& out) { SetDecodedOid(out, r.Read(DER::kOid)); }

void SetDecodedOid(COidText& out, CBytes contents)
{
    // Known contents are well formed; anything else is checked by the
    // conversion.
    if (const char* known = DER::KnownOidText(contents))
        out.assignLasting(known);
    else
        out = DER::OidToText(contents);
}

// Walks the list once to check it and collect each element's bytes, then decodes the elements. The
// target is cleared first, so a throw can leave it partly filled; CExtensions::decode passes a
// temporary for that reason. Given a null keep, each extension would copy its own bytes.
void ReadExtensions(Reader& r, const CBuffer& keep, CExtensions& out)
{
    out.clear();
    std::vector<X509::CertExtension> parsed;
    std::vector<CBytes> tlvs;
    X509::ReadExtensionList(r, parsed, &tlvs);
    // Each element is read once more on its own: cheap next to the list
    // walk, and the element decoder stays the only one.
    for (CBytes tlv : tlvs)
        out.emplace_back().decode(keep, tlv);
}

void WriteExtensions(Writer& w, const CExtensions& exts)
{
    // The syntax needs at least one Extension, so an empty list cannot be written. A caller with
    // no extensions has to leave the whole optional field out.
    if (exts.empty())
        ThrowHResult(E_INVALIDARG);
    w.Add(DER::kSequence, [&] {
        for (const CExtension& e : exts)
            WriteExtension(w, e.get_extnID(), e.get_critical(), e.get_extnValue());
    });
}

void WriteExtension(Writer& w, std::string_view oid, bool critical, CBytes value)
{
    w.Add(DER::kSequence, [&] {
        w.AddOid(oid);
        // The critical field defaults to FALSE and DER forbids writing a default value, so false
        // is expressed by leaving the field out.
        if (critical)
            w.AddBoolean(true);
        w.AddOctetString(value);
    });
}

namespace {

// Algorithms whose standard parameters are NULL: the hash algorithms (the
// GOST ones as the GOST engine and the CAs that use it write them) and the
// RSA PKCS #1 v1.5 family.
bool ParametersAreNull(std::string_view oid)
{
    // Matched by exact dotted text. An OID that is not listed gets no parameters field at all from
    // WriteAlgorithm, which is a different encoding from an explicit NULL (05 00).
    static constexpr std::string_view kNull[] = {
        "1.3.14.3.2.26",          "2.16.840.1.101.3.4.2.1", "2.16.840.1.101.3.4.2.2", "2.16.840.1.101.3.4.2.3",
        "2.16.840.1.101.3.4.2.4", "1.2.840.113549.2.2",     "1.2.840.113549.2.4",     "1.2.840.113549.2.5",
        "1.2.643.2.2.9",          "1.2.840.113549.1.1.1",   "1.2.840.113549.1.1.2",   "1.2.840.113549.1.1.3",
        "1.2.840.113549.1.1.4",   "1.2.840.113549.1.1.5",   "1.2.840.113549.1.1.11",  "1.2.840.113549.1.1.12",
        "1.2.840.113549.1.1.13",  "1.2.840.113549.1.1.14",  "1.2.643.7.1.1.2.2",      "1.2.643.7.1.1.2.3",
        "1.2.643.7.1.1.3.2",      "1.2.643.7.1.1.3.3",
    };
    return std::find(std::begin(kNull), std::end(kNull), oid) != std::end(kNull);
}

}  // namespace

// The flag is tested first: with kParametersAsHeld the stored parameters go out byte for byte.
// Without it they are ignored and the OID decides: 2.16.840.1.101.3.4.2.1 is listed, so the result
// is 30 0D, the eleven bytes of the OID element, then 05 00.
void WriteAlgorithm(Writer& w, const CAlgorithmIdentifierEx& alg)
{
    w.Add(DER::kSequence, [&] {
        w.AddOid(alg.get_algorithm());
        if (alg.get_flags() & CAlgorithmIdentifierEx::kParametersAsHeld)
            w.AddRaw(alg.get_parameters());
        else if (ParametersAreNull(alg.get_algorithm()))
            w.AddNull();
    });
}

void ReadAlgorithm(Reader& r, const CBuffer& keep, CAlgorithmIdentifierEx& out)
{
    CBytes tlv;
    r.Read(DER::kSequence, tlv);
    out.decode(keep, tlv);
}

void ReadGeneralNames(Reader& r, DER::Tag tag, const CBuffer& keep, CGeneralNames& out)
{
    out.clear();
    // Taken before Read moves r on, so that an empty list is reported at its own tag.
    const BYTE* at = r.rest().data();
    Reader list(r.Read(tag));
    if (list.empty())
        DER::ThrowCorrupt(at);  // SIZE (1..MAX)
    while (!list.empty()) {
        DER::Tag t;
        CBytes tlv;
        // The element is passed on with its header, because CGeneralName::decode picks the
        // alternative by the tag.
        list.ReadAny(t, &tlv);
        out.emplace_back().decode(keep, tlv);
    }
}

void WriteGeneralNames(Writer& w, DER::Tag tag, const CGeneralNames& names)
{
    if (names.empty())
        ThrowHResult(E_INVALIDARG);
    w.Add(tag, [&] {
        for (const CGeneralName& n : names) {
            // An unset name has no encoding, and writing it would silently shorten the list. The
            // throw comes in the middle of writing, so the output is incomplete and must be
            // dropped.
            if (n.empty())
                ThrowHResult(E_INVALIDARG);
            w.AddRaw(n.encode());
        }
    });
}

}  // namespace detail

using namespace detail;

// The vector is const, so its data stays in place for as long as someone holds the pointer. Views
// into the buffer rely on that.
CBuffer MakeBuffer(CBytes bytes) { return std::make_shared<const std::vector<BYTE>>(bytes.begin(), bytes.end()); }

CBlob toOctetString(CBytes bytes)
{
    std::vector<BYTE> out;
    Writer(out).AddOctetString(bytes);
    return CBlob(std::move(out));
}

// --- CAlgorithmIdentifier ---------------------------------------------------

namespace {

void CheckOidText(const char* oid)
{
    if (oid == nullptr || !DER::IsOidText(oid))
        ThrowHResult(E_INVALIDARG);
}

// One whole DER element, copied into its own buffer.
CBuffer OwnElement(CBytes element, CBytes& view)
{
    // Empty input is valid and means no parameters: both the view and the buffer end up null.
    if (element.empty()) {
        view = {};
        return nullptr;
    }
    // The bytes must be exactly one element with nothing after it. This is checked before the view
    // is touched, so a failed put_parameters keeps the old parameters.
    Reader r(element);
    DER::Tag t;
    r.ReadAny(t);
    r.ExpectEnd();
    CBuffer buf = MakeBuffer(element);
    view = CBytes(buf->data(), buf->size());
    return buf;
}

}  // namespace

CAlgorithmIdentifier::CAlgorithmIdentifier(const char* oid)
{
    CheckOidText(oid);
    m_oid = oid;
}

CAlgorithmIdentifier::CAlgorithmIdentifier(const char* oid, CBytes parameters) : CAlgorithmIdentifier(oid)
{
    put_parameters(parameters);
}

CAlgorithmIdentifier::~CAlgorithmIdentifier() = default;

// Parameters belong to the algorithm they were set for, so a change of OID drops them. Set the
// algorithm first and the parameters after it. The OID is checked before anything changes.
void CAlgorithmIdentifier::put_algorithm(const char* oid)
{
    CheckOidText(oid);
    m_oid = oid;
    m_params = {};
    m_keep.reset();
}

void CAlgorithmIdentifier::put_parameters(CBytes parameters) { m_keep = OwnElement(parameters, m_params); }

CBlob CAlgorithmIdentifier::encode() const
{
    std::vector<BYTE> out;
    Writer w(out);
    w.Add(DER::kSequence, [&] {
        w.AddOid(m_oid.c_str());
        w.AddRaw(m_params);
    });
    return CBlob(std::move(out));
}

void CAlgorithmIdentifier::decode(const CBuffer& keep, CBytes der)
{
    CBuffer buf = Own(keep, der);
    DER::Field field("", der);  // offsets only: the reader names the production
    Reader r(der);
    CBytes params;
    COidText oid;
    // The OID goes into a local, as ExpectEnd may still throw on trailing bytes and the object
    // must not be half changed by then.
    SetDecodedOid(oid, X509::ReadAlgorithmIdentifier(r, params));
    r.ExpectEnd();
    m_oid = std::move(oid);
    m_params = params;
    // Only the parameters are a view; the OID is held as text. Without parameters there is nothing
    // to keep alive, so the buffer is not pinned.
    m_keep = params.empty() ? nullptr : std::move(buf);
}

CAlgorithmIdentifierEx::~CAlgorithmIdentifierEx() = default;

void CAlgorithmIdentifierEx::put_algorithm(const char* oid)
{
    // Setting the OID already held keeps the parameters and flags. A different one loses both, so
    // that kParametersAsHeld cannot outlive the parameters it was set for. Null goes on to the
    // base method, which throws.
    if (oid != nullptr && m_oid == oid)
        return;
    CAlgorithmIdentifier::put_algorithm(oid);
    m_dwFlags = 0;
}

CBlob CAlgorithmIdentifierEx::encode() const
{
    std::vector<BYTE> out;
    Writer w(out);
    WriteAlgorithm(w, *this);
    return CBlob(std::move(out));
}

// --- CBigInteger ------------------------------------------------------------

namespace {

// Drops leading bytes that merely repeat the sign, giving the shortest two's complement form that
// DER asks for. 00 00 80 becomes 00 80, where the remaining 00 must stay or the value would turn
// negative; FF FF 7F becomes FF 7F, and FF 80 becomes 80. One byte is always left of a value that
// is not empty.
CBytes Minimal(CBytes v) noexcept
{
    while (v.size() > 1 && ((v[0] == 0x00 && !(v[1] & 0x80)) || (v[0] == 0xFF && (v[1] & 0x80))))
        v = v.subspan(1);
    return v;
}

}  // namespace

CBlob CBigInteger::encode() const
{
    // An INTEGER needs at least one contents byte, so an empty value is written as zero. The
    // result is the contents only, without tag and length.
    if (empty())
        return CBlob(std::vector<BYTE>{0x00});
    return CBlob(Minimal(span()));
}

// Compares values rather than bytes: 00 05 equals 05, and empty equals 00, but 00 80 (128) differs
// from 80 (-128). A caller that must tell a missing number from zero has to compare emptiness
// itself, as the CCertID comparison does.
bool SameInteger(CBytes a, CBytes b) noexcept
{
    static constexpr BYTE kZero = 0;
    if (a.empty())
        a = CBytes(&kZero, 1);
    if (b.empty())
        b = CBytes(&kZero, 1);
    return Same(Minimal(a), Minimal(b));
}

bool operator==(const CBigInteger& a, const CBigInteger& b) noexcept { return SameInteger(a.span(), b.span()); }

// --- CName ------------------------------------------------------------------

void CName::decode(CBytes der) { decode(nullptr, der); }

void CName::decode(const CBuffer& keep, CBytes der)
{
    CBuffer buf = Own(keep, der);
    DER::Field field("", der);  // offsets only: ReadName names the Name
    Reader r(der);
    // The parsed name is not kept; the call is there to check the structure. toString later walks
    // m_der again and relies on this check.
    X509::ReadName(r);
    r.ExpectEnd();
    m_der = der;
    m_keep = std::move(buf);
}

namespace {

struct AttributeName {
    const char* oid;
    const wchar_t* name;
};

// Labels that toString puts before the equals sign. An attribute type that is not listed is shown
// by its dotted OID.
constexpr AttributeName kAttributeNames[] = {
    {"2.5.4.3", L"CN"},
    {"2.5.4.6", L"C"},
    {"2.5.4.7", L"L"},
    {"2.5.4.8", L"ST"},
    {"2.5.4.9", L"STREET"},
    {"2.5.4.10", L"O"},
    {"2.5.4.11", L"OU"},
    {"2.5.4.4", L"SN"},
    {"2.5.4.42", L"G"},
    {"2.5.4.12", L"T"},
    {"2.5.4.5", L"SERIALNUMBER"},
    {"1.2.840.113549.1.9.1", L"E"},
    {"0.9.2342.19200300.100.1.25", L"DC"},
    {"0.9.2342.19200300.100.1.1", L"UID"},
    {"1.2.643.3.131.1.1", L"INN"},
    {"1.2.643.100.1", L"OGRN"},
    {"1.2.643.100.3", L"SNILS"},
    {"1.2.643.100.5", L"OGRNIP"},
};

void AppendEscaped(std::wstring& out, const std::wstring& value)
{
    for (size_t i = 0; i < value.size(); ++i) {
        const wchar_t c = value[i];
        const bool special = c == L',' || c == L'+' || c == L'"' || c == L'\\' || c == L'<' || c == L'>' ||
                             c == L';';
        const bool edge = (i == 0 && (c == L'#' || c == L' ')) || (i + 1 == value.size() && c == L' ');
        // A NUL cannot usefully follow a backslash as itself, so it is written as a hex pair.
        if (c == 0) {
            out += L"\\00";
            continue;
        }
        if (special || edge)
            out.push_back(L'\\');
        out.push_back(c);
    }
}

void AppendHex(std::wstring& out, CBytes bytes)
{
    static constexpr wchar_t kDigits[] = L"0123456789ABCDEF";
    for (BYTE b : bytes) {
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 15]);
    }
}

}  // namespace

// Collects one text per RDN in encoded order and joins them from last to first, as the usual
// string form of a name does: encoded C, O, CN prints as CN, O, C. Attributes within one RDN are
// joined with + and keep their encoded order. An unset name gives an empty string.
CWStringProxy CName::toString() const
{
    if (m_der.empty())
        return {};
    std::vector<std::wstring> rdns;
    Reader name = DER::ReadSingle(m_der);
    std::wstring value;
    while (!name.empty()) {
        Reader rdn(name.Read(DER::kSet));
        std::wstring text;
        while (!rdn.empty()) {
            Reader atv = rdn.ReadSequence();
            const CBytes oid = atv.Read(DER::kOid);
            DER::Tag tag;
            CBytes tlv;
            const CBytes contents = atv.ReadAny(tag, &tlv);
            if (!text.empty())
                text.push_back(L'+');
            const AttributeName* known = nullptr;
            for (const AttributeName& a : kAttributeNames)
                if (X509::OidIs(oid, a.oid))
                    known = &a;
            if (known) {
                text += known->name;
            } else {
                for (char c : DER::OidToText(oid))
                    text.push_back(static_cast<wchar_t>(c));
            }
            text.push_back(L'=');
            // The conversion is strict, so a value that does not yield text falls back to # and
            // hex. That form needs the whole element, hence tlv and not contents: the bytes 02 01
            // 05 would print as #020105.
            if (X509::StringValueText(tag, contents, value, Utf::Strict)) {
                AppendEscaped(text, value);
            } else {
                text.push_back(L'#');
                AppendHex(text, tlv);
            }
        }
        rdns.push_back(std::move(text));
    }
    std::wstring out;
    // The test runs before the decrement, so the unsigned index stops at 0 without wrapping. Index
    // 0 is written last and gets no comma after it.
    for (size_t i = rdns.size(); i-- > 0;) {
        out += rdns[i];
        if (i != 0)
            out.push_back(L',');
    }
    return out;
}

// --- CGeneralName -----------------------------------------------------------

namespace {

bool IsIA5(CBytes v) noexcept
{
    return std::all_of(v.begin(), v.end(), [](BYTE b) { return b < 0x80; });
}

}  // namespace

void CGeneralName::decode(CBytes der) { decode(nullptr, der); }

// The tag alone decides the type. The value is a view of the contents under that tag, except for a
// directory name, where it is the complete inner Name. Members are stored after the switch, when
// all checks have passed.
void CGeneralName::decode(const CBuffer& keep, CBytes der)
{
    CBuffer buf = Own(keep, der);
    DER::Field field("GeneralName", der);
    Reader r(der);
    DER::Tag tag;
    CBytes contents = r.ReadAny(tag);
    r.ExpectEnd();
    CBytes value = contents;
    Type type;
    switch (tag) {
    case DER::ContextConstructed(0): {  // otherName: type-id OID, [0] EXPLICIT value
        type = Type::otherName;
        Reader o(contents);
        X509::CheckOid(o.Read(DER::kOid));
        Reader v(o.Read(DER::ContextConstructed(0)));
        // The switch has already used tag, so it can be overwritten here. The value may be any
        // type but must be exactly one element.
        v.ReadAny(tag);
        v.ExpectEnd();
        o.ExpectEnd();
        break;
    }
    case DER::ContextPrimitive(1):
    case DER::ContextPrimitive(2):
    case DER::ContextPrimitive(6):
        // The low five bits of the tag are its number, and Type uses the same numbers: 86 gives 6,
        // a URI.
        type = static_cast<Type>(tag & 0x1F);
        if (!IsIA5(contents))
            DER::ThrowCorrupt(der.data());
        break;
    case DER::ContextConstructed(3):
        type = Type::x400Address;
        break;
    // Name is itself a CHOICE, so its context tag has to be explicit and a full Name stands inside
    // it. That inner element becomes the value.
    case DER::ContextConstructed(4): {  // directoryName: EXPLICIT Name
        type = Type::directoryName;
        Reader n(contents);
        value = X509::ReadName(n);
        n.ExpectEnd();
        break;
    }
    case DER::ContextConstructed(5):
        type = Type::ediPartyName;
        break;
    case DER::ContextPrimitive(7):
        type = Type::iPAddress;
        break;
    case DER::ContextPrimitive(8):
        type = Type::registeredID;
        X509::CheckOid(contents);
        break;
    default:
        DER::ThrowBadTag(der.data());
    }
    m_type = type;
    m_der = der;
    m_value = value;
    m_keep = std::move(buf);
}

std::string_view CGeneralName::get_text() const
{
    // An unset name still has some value in m_type, so emptiness is tested apart from the type.
    // The result is a view without a terminating NUL, and it lasts only as long as the buffer
    // behind this name.
    if (m_der.empty() ||
        (m_type != Type::rfc822Name && m_type != Type::dNSName && m_type != Type::uniformResourceIdentifier))
        ThrowHResult(E_INVALIDARG);
    return {reinterpret_cast<const char*>(m_value.data()), m_value.size()};
}

CWStringProxy CGeneralName::get_URI() const
{
    if (m_type != Type::uniformResourceIdentifier || m_der.empty())
        ThrowHResult(E_INVALIDARG);
    // Widening byte by byte is correct because decode lets only bytes below 0x80 through for this
    // type.
    return CWStringProxy(m_value.begin(), m_value.end());
}

namespace {

template <class Char>
std::vector<BYTE> UriElement(const Char* uri)
{
    if (uri == nullptr)
        ThrowHResult(E_INVALIDARG);
    std::vector<BYTE> text;
    for (const Char* p = uri; *p; ++p) {
        // The cast to an unsigned 32-bit value also rejects negative characters where wchar_t is
        // signed. Other scripts are refused, not converted, so the caller must escape them
        // beforehand.
        if (static_cast<std::uint32_t>(*p) >= 0x80)
            ThrowHResult(E_INVALIDARG);
        text.push_back(static_cast<BYTE>(*p));
    }
    std::vector<BYTE> out;
    Writer(out).AddElement(DER::ContextPrimitive(6), text);
    return out;
}

}  // namespace

void CGeneralName::put_URI(const wchar_t* uri)
{
    const auto der = UriElement(uri);
    // The bytes are in a local vector. Decoding without a buffer makes a copy, so no view refers
    // to the local after the return.
    decode(der);
}

void CGeneralName::put_URI(const char16_t* uri)
{
    const auto der = UriElement(uri);
    decode(der);
}

CBytes CGeneralName::get_directoryName() const
{
    if (m_type != Type::directoryName || m_der.empty())
        ThrowHResult(E_INVALIDARG);
    return m_value;
}

// Wraps the Name in its explicit tag and decodes the result, so bytes that are not one valid Name
// throw and the old value stays.
void CGeneralName::put_directoryName(CBytes nameDer)
{
    std::vector<BYTE> out;
    Writer w(out);
    w.Add(DER::ContextConstructed(4), [&] { w.AddRaw(nameDer); });
    decode(out);
}

// --- Authority Information Access ------------------------------------------

CAccessDescription::CAccessDescription(const char* accessMethod, const CGeneralName& accessLocation)
    : m_location(accessLocation)
{
    put_accessMethod(accessMethod);
}

void CAccessDescription::put_accessMethod(const char* oid)
{
    CheckOidText(oid);
    m_method = oid;
}

CBlob CAuthorityInfoAccessSyntax::encode() const
{
    if (empty())
        ThrowHResult(E_INVALIDARG);
    std::vector<BYTE> out;
    Writer w(out);
    w.Add(DER::kSequence, [&] {
        for (const CAccessDescription& d : *this) {
            // An unset location would produce a description holding nothing but the method OID.
            if (d.get_accessLocation().empty())
                ThrowHResult(E_INVALIDARG);
            w.Add(DER::kSequence, [&] {
                w.AddOid(d.get_accessMethod());
                w.AddRaw(d.get_accessLocation().encode());
            });
        }
    });
    return CBlob(std::move(out));
}

void CAuthorityInfoAccessSyntax::decode(CBytes der) { decode(nullptr, der); }

void CAuthorityInfoAccessSyntax::decode(const CBuffer& keep, CBytes der)
{
    CBuffer buf = Own(keep, der);
    DER::Field field("AuthorityInfoAccessSyntax", der);
    Reader items = DER::ReadSingle(der);
    if (items.empty())
        DER::ThrowCorrupt(der.data());  // SIZE (1..MAX)
    CDllList<CAccessDescription> out;
    while (!items.empty()) {
        Reader ad = items.ReadSequence();
        CAccessDescription& d = out.emplace_back();
        d.put_accessMethod(ReadOidText(ad).c_str());
        DER::Tag t;
        CBytes tlv;
        ad.ReadAny(t, &tlv);
        ad.ExpectEnd();
        CGeneralName location;
        // Passes buf and not keep: keep may be null, and each location would then make a copy of
        // its own.
        location.decode(buf, tlv);
        d.put_accessLocation(location);
    }
    // The elements were gathered in a plain list, so the cast selects the base class assignment.
    // Coming last, it leaves the old list in place if an element was bad.
    static_cast<CDllList<CAccessDescription>&>(*this) = std::move(out);
}

// --- CRL Distribution Points -----------------------------------------------

void CDistributionPoint::decode(const CBuffer& keep, CBytes der)
{
    CBuffer buf = Own(keep, der);
    DER::Field field("DistributionPoint", der);
    CDistributionPoint dp;
    Reader r = DER::ReadSingle(der);
    // The three optional fields are tested in tag order. One that is out of order or repeated is
    // not picked up, and ExpectEnd throws on it.
    if (r.Peek(DER::ContextConstructed(0))) {
        Reader name(r.Read(DER::ContextConstructed(0)));
        // The name is a CHOICE inside its explicit [0]: an inner [0] is a list of full names and
        // an inner [1] a single RDN relative to the issuer. Any other tag fails in the Read below.
        if (name.Peek(DER::ContextConstructed(0))) {
            ReadGeneralNames(name, DER::ContextConstructed(0), buf, dp.m_fullName);
            dp.m_hasFullName = true;
        } else {
            CBytes tlv;
            Reader rdn(name.Read(DER::ContextConstructed(1), tlv));
            if (rdn.empty())
                DER::ThrowCorrupt(tlv.data());
            while (!rdn.empty()) {
                Reader atv = rdn.ReadSequence();
                X509::CheckOid(atv.Read(DER::kOid));
                DER::Tag t;
                atv.ReadAny(t);
                atv.ExpectEnd();
            }
            // Stored with its header, which is the context tag [1] in place of the usual SET tag.
            dp.m_rdn = tlv;
        }
        name.ExpectEnd();
    }
    if (r.Peek(DER::ContextPrimitive(1))) {
        // The copy lets the same element be read twice: decoded for the check, then raw for
        // m_reasons, which keeps the leading count of unused bits. With contents 05 60, 0x60 >> 5
        // is 3, whose low bit is set, so it passes; with 04 60, 0x60 >> 4 is 6, and the trailing
        // zero bit is refused.
        Reader copy = r;
        unsigned unused = 0;
        CBytes bits = r.ReadBitString(DER::ContextPrimitive(1), &unused);
        // A named bit list carries no trailing zero bits in DER.
        if (!bits.empty() && ((bits.back() >> unused) & 1) == 0)
            DER::ThrowCorrupt(bits.data());
        dp.m_reasons = copy.Read(DER::ContextPrimitive(1));
    }
    if (r.Peek(DER::ContextConstructed(2))) {
        ReadGeneralNames(r, DER::ContextConstructed(2), buf, dp.m_issuer);
        dp.m_hasIssuer = true;
    }
    r.ExpectEnd();
    // A point names where its CRL is, or who issues it, or both.
    if (!dp.m_hasFullName && dp.m_rdn.empty() && !dp.m_hasIssuer)
        DER::ThrowCorrupt(der.data());
    dp.m_der = der;
    dp.m_keep = std::move(buf);
    *this = std::move(dp);
}

// Builds a complete new point with nothing but the full name, so reasons, relative name and issuer
// held before are gone afterwards. An empty list throws before anything changes.
void CDistributionPoint::put_fullName(const CGeneralNames& names)
{
    std::vector<BYTE> out;
    Writer w(out);
    w.Add(DER::kSequence, [&] {
        w.Add(DER::ContextConstructed(0), [&] { WriteGeneralNames(w, DER::ContextConstructed(0), names); });
    });
    decode(nullptr, out);
}

CBlob CCRLDistPointsSyntax::encode() const
{
    if (empty())
        ThrowHResult(E_INVALIDARG);
    std::vector<BYTE> out;
    Writer w(out);
    w.Add(DER::kSequence, [&] {
        for (const CDistributionPoint& dp : *this) {
            // An unset point has no encoding and would vanish from the list without notice.
            if (dp.encode().empty())
                ThrowHResult(E_INVALIDARG);
            w.AddRaw(dp.encode());
        }
    });
    return CBlob(std::move(out));
}

void CCRLDistPointsSyntax::decode(CBytes der) { decode(nullptr, der); }

void CCRLDistPointsSyntax::decode(const CBuffer& keep, CBytes der)
{
    CBuffer buf = Own(keep, der);
    DER::Field field("CRLDistributionPoints", der);
    Reader items = DER::ReadSingle(der);
    if (items.empty())
        DER::ThrowCorrupt(der.data());  // SIZE (1..MAX)
    CDllList<CDistributionPoint> out;
    while (!items.empty()) {
        CBytes tlv;
        items.Read(DER::kSequence, tlv);
        out.emplace_back().decode(buf, tlv);
    }
    static_cast<CDllList<CDistributionPoint>&>(*this) = std::move(out);
}

// --- Extensions -------------------------------------------------------------

CExtValue::~CExtValue() = default;

CExtension::CExtension(const CExtValue& value, bool critical) : m_oid(value.get_oid()), m_critical(critical)
{
    CheckOidText(m_oid.c_str());
    CBlob der = value.encode();
    // The encoded value lives in a local blob, while m_value is a view, so the bytes are copied
    // into a buffer this object holds.
    m_keep = MakeBuffer(der.span());
    m_value = CBytes(m_keep->data(), m_keep->size());
}

CExtension::CExtension(const char* oid, bool critical, CBytes value) : m_critical(critical)
{
    CheckOidText(oid);
    m_oid = oid;
    m_keep = MakeBuffer(value);
    m_value = CBytes(m_keep->data(), m_keep->size());
}

// Writes the same layout as detail::WriteExtension, and the two have to stay in step.
CBlob CExtension::encode() const
{
    std::vector<BYTE> out;
    Writer w(out);
    w.Add(DER::kSequence, [&] {
        w.AddOid(m_oid.c_str());
        if (m_critical)
            w.AddBoolean(true);
        w.AddOctetString(m_value);
    });
    return CBlob(std::move(out));
}

void CExtension::decode(CBytes der) { decode(nullptr, der); }

void CExtension::decode(const CBuffer& keep, CBytes der)
{
    CBuffer buf = Own(keep, der);
    DER::Field field("", der);  // offsets only: ReadExtension names the Extension
    Reader r(der);
    CBytes tlv;
    const X509::CertExtension parsed = X509::ReadExtension(r, &tlv);
    r.ExpectEnd();
    // Converting the OID can throw, so it comes before the other members are changed.
    SetDecodedOid(m_oid, parsed.oid);
    m_critical = parsed.critical;
    m_value = parsed.value;
    m_keep = std::move(buf);
}

CBlob CExtensions::encode() const
{
    std::vector<BYTE> out;
    Writer w(out);
    WriteExtensions(w, *this);
    return CBlob(std::move(out));
}

void CExtensions::decode(CBytes der) { decode(nullptr, der); }

void CExtensions::decode(const CBuffer& keep, CBytes der)
{
    CBuffer buf = Own(keep, der);
    DER::Field field("Extensions", der);
    Reader r(der);
    // ReadExtensions clears its target at once, so it works on a temporary to keep the present
    // list when the input is bad.
    CExtensions out;
    ReadExtensions(r, buf, out);
    r.ExpectEnd();
    *this = std::move(out);
}

// Removes every extension with this OID, whereas find stops at the first. A null OID matches
// nothing.
size_t CExtensions::erase(const char* oid)
{
    if (oid == nullptr)
        return 0;
    return remove_if([&](const CExtension& e) { return e.get_extnID() == std::string_view(oid); });
}

// The pointer refers to an element in the list and must not be used after that element is erased
// or the list replaced.
const CExtension* CExtensions::find(const char* oid) const noexcept
{
    if (oid == nullptr)
        return nullptr;
    for (const CExtension& e : *this)
        if (e.get_extnID() == std::string_view(oid))
            return &e;
    return nullptr;
}

}  // namespace Velkaro::ASN1
