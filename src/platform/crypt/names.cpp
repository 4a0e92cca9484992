// Names as text: CertNameToStrW and CertGetNameStringW.
#include "platform/crypt/names.h"

#include <quorvex/platform/crypt.h>
#include <quorvex/base/error.h>

#include "platform/crypt/context.h"
#include "platform/crypt/digest.h"

#include <openssl/err.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <cwctype>

namespace Velkaro::Crypt {

namespace {

std::wstring Hex(DER::Input bytes)
{
    static const wchar_t digits[] = L"0123456789ABCDEF";
    std::wstring s;
    s.reserve(bytes.size() * 2);
    for (BYTE b : bytes) {
        s.push_back(digits[b >> 4]);
        s.push_back(digits[b & 15]);
    }
    return s;
}

// The X.500 keyword of a name attribute: the display name of its entry in
// the OID information.
const wchar_t* Keyword(const std::string& oid)
{
    // The lookup stays inside the RDN attribute group, and null means no entry there; NameToString
    // then writes the dotted OID instead.
    PCCRYPT_OID_INFO info = CryptFindOIDInfo(CRYPT_OID_INFO_OID_KEY, oid.c_str(), CRYPT_RDN_ATTR_OID_GROUP_ID);
    return info ? info->pwszName : nullptr;
}

// Whether a value would be misread if it stood bare in the name's text: an empty one would vanish,
// outer spaces would blend into the separators, and the listed characters have a meaning of their
// own there.
bool NeedsQuotes(const std::wstring& v)
{
    if (v.empty())
        return true;
    if (v.front() == L' ' || v.back() == L' ')
        return true;
    return v.find_first_of(L",+=\"\n<>#;") != std::wstring::npos;
}

// A value that has no text form is shown as '#' and the hex of its whole element, tag and length
// included, and is not quoted. Otherwise quotes go on only where NeedsQuotes asks for them, with
// inner quotes doubled: a"b becomes "a""b".
std::wstring ValueText(const NameAttribute& a, bool quote)
{
    std::wstring text;
    if (!AttributeText(a, text))
        return L"#" + Hex(a.tlv);
    if (!quote || !NeedsQuotes(text))
        return text;
    std::wstring q = L"\"";
    for (wchar_t c : text) {
        if (c == L'"')
            q.push_back(L'"');
        q.push_back(c);
    }
    q.push_back(L'"');
    return q;
}

}  // namespace

std::wstring WidenUtf8(std::string_view s)
{
    std::wstring out = ToWide(s);
    // CopyText hands the result out as a null-terminated string, so an embedded null would end it
    // early for the reader; U+FFFD keeps the rest in sight.
    std::replace(out.begin(), out.end(), L'\0', static_cast<wchar_t>(0xFFFD));
    return out;
}

// Splits a Name into its RDNs in encoded order. An empty outer SEQUENCE gives an empty vector,
// while an RDN without attributes or bytes left over after a value count as corrupt and throw, so
// callers must be ready for CAtlException.
std::vector<Rdn> DecodeName(DER::Input nameTlv)
{
    std::vector<Rdn> out;
    DER::Reader name = DER::ReadSingle(nameTlv, DER::kSequence);
    while (!name.empty()) {
        DER::Reader set(name.Read(DER::kSet));
        Rdn rdn;
        while (!set.empty()) {
            DER::Reader atv = set.ReadSequence();
            NameAttribute a;
            a.oid = atv.ReadOid();
            a.value = atv.ReadAny(a.tag, &a.tlv);
            atv.ExpectEnd();
            rdn.push_back(std::move(a));
        }
        if (rdn.empty())
            DER::ThrowCorrupt();
        out.push_back(std::move(rdn));
    }
    return out;
}

namespace {

// The string types whose values AppendAttribute compares as text; a value with another tag is
// compared byte for byte as encoded.
bool CanonicalText(DER::Tag tag)
{
    switch (tag) {
    case DER::kUtf8String:
    case DER::kPrintableString:
    case DER::kT61String:
    case DER::kIA5String:
    case 0x1A:  // VisibleString
    case DER::kUniversalString:
    case DER::kBmpString: return true;
    default: return false;
    }
}

bool AsciiSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Text with the differences RFC 5280 7.1 ignores taken out (ASCII case,
// leading and trailing white space, runs of inner white space), appended to
// `out`.
void AppendFolded(std::string& out, std::string_view utf8)
{
    // `out` may already hold other parts, so "leading" is judged from here and not from the start
    // of the string.
    const std::size_t start = out.size();
    bool pendingSpace = false;
    for (char c : utf8) {
        if (AsciiSpace(c)) {
            // A space is only noted here and written when a further character follows. Leading
            // space is dropped because nothing has been appended yet, trailing space because
            // nothing comes after it: "  Foo \t Bar " becomes "foo bar".
            pendingSpace = out.size() != start;
            continue;
        }
        if (pendingSpace)
            out.push_back(' ');
        pendingSpace = false;
        out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    }
}

// A part is its length in four bytes, then its bytes. PartStart leaves room
// for the length, which PartEnd writes once the part is complete.
std::size_t PartStart(std::string& out)
{
    out.append(4, '\0');
    // An offset rather than a pointer, since appending the content may move the string's buffer.
    return out.size();
}

// Writes the length with its high byte first; five bytes of content give 00 00 00 05. Parts may
// nest, and an outer length then covers the length fields of the parts inside it.
void PartEnd(std::string& out, std::size_t start)
{
    const auto n = static_cast<std::uint32_t>(out.size() - start);
    for (int i = 0; i < 4; ++i)
        out[start - 4 + static_cast<std::size_t>(i)] = static_cast<char>(n >> (8 * (3 - i)));
}

void AppendPart(std::string& out, std::string_view part)
{
    const std::size_t start = PartStart(out);
    out.append(part);
    PartEnd(out, start);
}

std::string_view Chars(DER::Input bytes) { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }

// One attribute, as a part of `out`: its OID, then 't' and its folded text,
// or 'r' and its encoding for types that compare as encoded.
void AppendAttribute(std::string& out, DER::Reader& set)
{
    DER::Reader atv = set.ReadSequence();
    const DER::Input oid = atv.Read(DER::kOid);
    DER::Tag tag = 0;
    DER::Input tlv;
    const DER::Input value = atv.ReadAny(tag, &tlv);
    atv.ExpectEnd();
    const std::size_t start = PartStart(out);
    AppendPart(out, Chars(oid));
    const bool ascii = std::all_of(value.begin(), value.end(), [](BYTE b) { return b < 0x80; });
    std::wstring text;
    // BMPString and UniversalString use several bytes for a character, so bytes below 0x80 do not
    // make them plain ASCII: "A" as a BMPString is 00 41. They have to go through StringValueText.
    if (CanonicalText(tag) && ascii && tag != DER::kBmpString && tag != DER::kUniversalString) {
        // The common case, without a detour through wide text.
        out.push_back('t');
        const std::size_t folded = PartStart(out);
        AppendFolded(out, Chars(value));
        PartEnd(out, folded);
    } else if (CanonicalText(tag) && X509::StringValueText(tag, value, text, Utf::Strict)) {
        out.push_back('t');
        const std::size_t folded = PartStart(out);
        AppendFolded(out, ToUtf8(text));
        PartEnd(out, folded);
    } else {
        // Reached by the non-text types and by text that strict decoding refuses. The different
        // marker keeps such raw bytes from ever equalling another attribute's folded text.
        out.push_back('r');
        AppendPart(out, Chars(tlv));
    }
    PartEnd(out, start);
}

}  // namespace

// A byte string for comparing names: two names that differ only in string type, ASCII case,
// spacing or the order inside an RDN give the same result. The order of the RDNs still counts. It
// is a key, not text to show, and a malformed name throws.
std::string CanonicalName(DER::Input nameTlv)
{
    std::string out;
    out.reserve(nameTlv.size() + 32);
    std::vector<std::string> avas;
    DER::Reader name = DER::ReadSingle(nameTlv, DER::kSequence);
    while (!name.empty()) {
        DER::Reader set(name.Read(DER::kSet));
        if (set.empty())
            DER::ThrowCorrupt();
        // Marks where an RDN begins, so that two RDNs of one attribute each differ from one RDN
        // holding both attributes.
        out.push_back('[');
        const std::size_t first = out.size();
        AppendAttribute(out, set);
        // An RDN with a single attribute, the usual case, is already in place and needs no sorting
        // or temporary strings.
        if (set.empty())
            continue;
        // A multi-valued RDN is a SET: its order carries no meaning, so its
        // attributes go in sorted by what follows their lengths.
        avas.assign(1, out.substr(first));
        // The first attribute was written straight to `out` before a second one was seen; it is
        // taken back here, up to just after the '[', to be sorted with the others.
        out.resize(first);
        while (!set.empty()) {
            std::string ava;
            AppendAttribute(ava, set);
            avas.push_back(std::move(ava));
        }
        // Each entry starts with the four length bytes PartEnd wrote, so substr(4) stays in range.
        // Equal attributes are all kept, so a repeated attribute still makes a different name.
        std::sort(avas.begin(), avas.end(), [](const std::string& a, const std::string& b) {
            return std::string_view(a).substr(4) < std::string_view(b).substr(4);
        });
        for (const auto& ava : avas)
            out.append(ava);
    }
    return out;
}

namespace {

// The canonical encoding OpenSSL hashes a name by: its RDN SETs one after
// the other, each attribute's directory string as a UTF8String with leading
// and trailing white space dropped, inner runs of it made one space and
// ASCII lower-cased. False when the name is not of the usual form this
// makes exactly (one attribute per RDN, a directory string of ASCII
// characters), for OpenSSL to hash.
bool UsualCanonicalEncoding(DER::Input nameTlv, std::vector<BYTE>& out)
{
    const auto isSpace = [](BYTE c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    DER::Reader name = DER::ReadSingle(nameTlv, DER::kSequence);
    if (name.empty())
        return false;
    // Elements go into `out` as they are made, so after a false return or an exception it may hold
    // part of a name and must not be used.
    DER::Writer w(out);
    std::string text;
    while (!name.empty()) {
        DER::Reader set(name.Read(DER::kSet));
        DER::Reader atv = set.ReadSequence();
        if (!set.empty())
            return false;
        DER::Tag oidTag = 0;
        DER::Input oidTlv;
        // The OID is read as a whole element because it is copied unchanged into the result; its
        // tag is checked below, together with the value's.
        atv.ReadAny(oidTag, &oidTlv);
        DER::Tag tag = 0;
        const DER::Input value = atv.ReadAny(tag);
        atv.ExpectEnd();
        if (oidTag != DER::kOid ||
            (tag != DER::kUtf8String && tag != DER::kPrintableString && tag != DER::kT61String && tag != DER::kIA5String))
            return false;
        text.clear();
        bool pendingSpace = false;
        for (BYTE c : value) {
            if (c >= 0x80)
                return false;
            if (isSpace(c)) {
                pendingSpace = !text.empty();
                continue;
            }
            if (pendingSpace)
                text.push_back(' ');
            pendingSpace = false;
            text.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c));
        }
        w.Add(DER::kSet, [&] {
            w.Add(DER::kSequence, [&] {
                w.AddRaw(oidTlv);
                w.AddElement(DER::kUtf8String, DER::Input(reinterpret_cast<const BYTE*>(text.data()), text.size()));
            });
        });
    }
    return true;
}

}  // namespace

// The hash OpenSSL gives a subject name, worked out here for names of the usual form and left to
// OpenSSL for the rest. `hash` has a meaning only when the result is true.
bool SubjectNameHash(DER::Input nameTlv, std::uint32_t& hash)
{
    std::vector<BYTE> canonical;
    bool usual = false;
    try {
        canonical.reserve(nameTlv.size() + 16);
        usual = UsualCanonicalEncoding(nameTlv, canonical);
    } catch (const CAtlException&) {
        // What our reader rejects is not yet a failure: OpenSSL's own parser gets to decide below.
        usual = false;
    }
    if (usual) {
        // OpenSSL takes the first four bytes of the SHA-1 digest, lowest byte first: 01 02 03 04
        // gives 0x04030201. Both ways through this function must agree on that order, or the same
        // name would hash differently depending on its form.
        const Digest d = Hash(kOidSha1, canonical);
        hash = static_cast<std::uint32_t>(d.bytes[0]) | static_cast<std::uint32_t>(d.bytes[1]) << 8 |
               static_cast<std::uint32_t>(d.bytes[2]) << 16 | static_cast<std::uint32_t>(d.bytes[3]) << 24;
        return true;
    }
    // d2i_X509_NAME moves the pointer it is given, hence a local one.
    const unsigned char* p = nameTlv.data();
    X509_NAME* parsed = d2i_X509_NAME(nullptr, &p, static_cast<long>(nameTlv.size()));
    if (parsed == nullptr) {
        // OpenSSL's error queue belongs to the thread; an entry left here would turn up in a
        // later, unrelated check.
        ERR_clear_error();
        return false;
    }
    int ok = 0;
    hash = static_cast<std::uint32_t>(X509_NAME_hash_ex(parsed, nullptr, nullptr, &ok));
    X509_NAME_free(parsed);
    ERR_clear_error();
    return ok == 1;
}

// Text for display, so decoding runs in the replacing mode, where CanonicalName uses the strict
// one. False sends ValueText to its hex form and makes FirstAttribute look further.
bool AttributeText(const NameAttribute& a, std::wstring& out)
{
    return X509::StringValueText(a.tag, a.value, out, Utf::Replace);
}

std::wstring NameToString(DER::Input nameTlv, DWORD strType)
{
    auto rdns = DecodeName(nameTlv);
    // Only the RDNs change places; attributes within a multi-valued RDN keep their encoded order.
    if (strType & CERT_NAME_STR_REVERSE_FLAG)
        std::reverse(rdns.begin(), rdns.end());
    // The low 16 bits choose the form and the high bits are flags. A form other than the X.500 and
    // OID ones writes the values alone, without keys.
    const DWORD form = strType & 0xFFFF;
    const bool quote = (strType & CERT_NAME_STR_NO_QUOTING_FLAG) == 0;
    // The semicolon wins when both separator flags are set.
    const wchar_t* rdnSep = (strType & CERT_NAME_STR_SEMICOLON_FLAG) ? L"; "
                            : (strType & CERT_NAME_STR_CRLF_FLAG)    ? L"\r\n"
                                                                     : L", ";
    const wchar_t* plusSep = (strType & CERT_NAME_STR_NO_PLUS_FLAG) ? L" " : L" + ";
    std::wstring out;
    for (std::size_t i = 0; i < rdns.size(); ++i) {
        if (i)
            out += rdnSep;
        for (std::size_t j = 0; j < rdns[i].size(); ++j) {
            if (j)
                out += plusSep;
            const auto& a = rdns[i][j];
            if (form == CERT_X500_NAME_STR) {
                if (const wchar_t* key = Keyword(a.oid))
                    out += key;
                else
                    out += L"OID." + WidenUtf8(a.oid);
                out += L'=';
            } else if (form == CERT_OID_NAME_STR) {
                out += WidenUtf8(a.oid) + L'=';
            }
            out += ValueText(a, quote);
        }
    }
    return out;
}

// The first attribute with this OID that can be shown as text; one that cannot is passed over.
// Empty when there is none.
std::wstring FirstAttribute(const std::vector<Rdn>& name, std::string_view oid)
{
    for (const auto& rdn : name)
        for (const auto& a : rdn)
            if (a.oid == oid) {
                std::wstring text;
                if (AttributeText(a, text))
                    return text;
            }
    return {};
}

// `choice` is the context tag number of the GeneralName alternative: 1 e-mail, 2 DNS, 6 URI, and 0
// for otherName, the only one that uses `otherNameOid`. Entries of other kinds are skipped, but a
// malformed element throws and the texts gathered so far are lost.
std::vector<std::wstring> GeneralNameTexts(DER::Input generalNames, unsigned choice, std::string_view otherNameOid)
{
    std::vector<std::wstring> out;
    DER::Reader names = DER::ReadSingle(generalNames, DER::kSequence);
    while (!names.empty()) {
        DER::Tag tag;
        DER::Input contents = names.ReadAny(tag);
        if (choice == 0) {
            if (tag != DER::ContextConstructed(0))
                continue;
            // An otherName is an OID followed by its value inside an explicit [0]; only a
            // UTF8String value is taken.
            DER::Reader other(contents);
            std::string type = other.ReadOid();
            DER::Reader value(other.Read(DER::ContextConstructed(0)));
            if (type == otherNameOid && value.Peek(DER::kUtf8String)) {
                auto v = value.Read(DER::kUtf8String);
                out.push_back(WidenUtf8(std::string_view(reinterpret_cast<const char*>(v.data()), v.size())));
            }
        } else if (tag == DER::ContextPrimitive(choice)) {
            // The IA5String choices: e-mail address, DNS name, URI.
            std::wstring s;
            X509::StringValueText(DER::kIA5String, contents, s, Utf::Replace);
            out.push_back(std::move(s));
        }
    }
    return out;
}

}  // namespace Velkaro::Crypt

namespace Velkaro {

namespace {

// Without a buffer the result is the size needed, terminator included. With one, the text is cut
// to fit and the result is what was written: "abcdef" into 4 characters stores "abc" and returns
// 4. Empty text gives 1.
DWORD CopyText(const std::wstring& text, wchar_t* psz, DWORD csz)
{
    const DWORD needed = static_cast<DWORD>(text.size() + 1);
    if (psz == nullptr || csz == 0)
        return needed;
    DWORD n = std::min<DWORD>(csz - 1, static_cast<DWORD>(text.size()));
    std::copy_n(text.data(), n, psz);
    psz[n] = L'\0';
    return n + 1;
}

std::wstring AltNameText(const CERT_INFO& info, bool issuer, unsigned choice, std::string_view otherOid = {})
{
    const CERT_EXTENSION* ext =
        CertFindExtension(issuer ? "2.5.29.18" : "2.5.29.17", info.cExtension, info.rgExtension);
    if (ext == nullptr)
        return {};
    try {
        auto texts = Crypt::GeneralNameTexts(DER::Input(ext->Value.pbData, ext->Value.cbData), choice, otherOid);
        if (!texts.empty())
            return texts.front();
    } catch (const CAtlException&) {
        // An undecodable alternative name has no entries to show.
    }
    return {};
}

std::wstring NameString(PCCERT_CONTEXT cert, DWORD type, DWORD flags, const void* para)
{
    const CERT_INFO& info = *cert->pCertInfo;
    const bool issuer = (flags & CERT_NAME_ISSUER_FLAG) != 0;
    const CERT_NAME_BLOB& nameBlob = issuer ? info.Issuer : info.Subject;
    DER::Input nameTlv(nameBlob.pbData, nameBlob.cbData);
    std::vector<Crypt::Rdn> name;
    try {
        name = Crypt::DecodeName(nameTlv);
    } catch (const CAtlException&) {
        // The parser checked the name's shape already; a value it let
        // through that we cannot read leaves the name empty.
    }
    auto attr = [&](std::string_view oid) { return Crypt::FirstAttribute(name, oid); };

    switch (type) {
    case CERT_NAME_EMAIL_TYPE: {
        auto s = AltNameText(info, issuer, 1);
        return s.empty() ? attr("1.2.840.113549.1.9.1") : s;
    }
    case CERT_NAME_RDN_TYPE: {
        // `para` depends on the type: a DWORD of string flags here, an OID string for
        // CERT_NAME_ATTR_TYPE.
        DWORD strType = para ? *static_cast<const DWORD*>(para) : CERT_X500_NAME_STR;
        try {
            return Crypt::NameToString(nameTlv, strType);
        } catch (const CAtlException&) {
            return {};
        }
    }
    case CERT_NAME_ATTR_TYPE:
        return para ? attr(static_cast<const char*>(para)) : std::wstring();
    case CERT_NAME_FRIENDLY_DISPLAY_TYPE: {
        // The friendly name is a property of this certificate and so says nothing about its
        // issuer. Without a usable one the simple display name is taken.
        if (!issuer) {
            DWORD cb = 0;
            if (CertGetCertificateContextProperty(cert, CERT_FRIENDLY_NAME_PROP_ID, nullptr, &cb) && cb > 0) {
                std::vector<BYTE> bytes(cb);
                if (CertGetCertificateContextProperty(cert, CERT_FRIENDLY_NAME_PROP_ID, bytes.data(), &cb)) {
                    // The property comes as bytes; the division drops an incomplete last
                    // character, and the resize below cuts at the first null so that a stored
                    // terminator does not become part of the text.
                    std::wstring s(cb / sizeof(wchar_t), L'\0');
                    std::memcpy(s.data(), bytes.data(), s.size() * sizeof(wchar_t));
                    s.resize(std::wcslen(s.c_str()));
                    if (!s.empty())
                        return s;
                }
            }
        }
        [[fallthrough]];
    }
    case CERT_NAME_SIMPLE_DISPLAY_TYPE: {
        // The order is the preference: common name, organizational unit, organization, e-mail
        // address. Only when all are empty do the alternative name's e-mail and DNS entries get a
        // turn.
        for (const char* oid : {"2.5.4.3", "2.5.4.11", "2.5.4.10", "1.2.840.113549.1.9.1"}) {
            auto s = attr(oid);
            if (!s.empty())
                return s;
        }
        auto s = AltNameText(info, issuer, 1);
        return s.empty() ? AltNameText(info, issuer, 2) : s;
    }
    // The alternative name comes before the common name here, the reverse of the simple display
    // type.
    case CERT_NAME_DNS_TYPE: {
        auto s = AltNameText(info, issuer, 2);
        return s.empty() ? attr("2.5.4.3") : s;
    }
    case CERT_NAME_URL_TYPE:
        return AltNameText(info, issuer, 6);
    case CERT_NAME_UPN_TYPE:
        return AltNameText(info, issuer, 0, "1.3.6.1.4.1.311.20.2.3");
    default:
        return {};
    }
}

}  // namespace

// The encoding type is ignored. A name that fails to decode sets the last error and yields empty
// text, so the caller sees 1, the same result as for a missing or empty name.
DWORD CertNameToStrW(DWORD, const CERT_NAME_BLOB* pName, DWORD dwStrType, wchar_t* psz, DWORD csz)
{
    std::wstring text;
    if (pName != nullptr && pName->pbData != nullptr) {
        try {
            text = Crypt::NameToString(DER::Input(pName->pbData, pName->cbData), dwStrType);
        } catch (const CAtlException& e) {
            SetLastError(static_cast<DWORD>(e.m_hr));
            text.clear();
        } catch (...) {
            SetLastError(static_cast<DWORD>(E_OUTOFMEMORY));
            text.clear();
        }
    }
    return CopyText(text, psz, csz);
}

DWORD CertGetNameStringW(PCCERT_CONTEXT pCertContext, DWORD dwType, DWORD dwFlags, const void* pvTypePara,
                         wchar_t* pszNameString, DWORD cchNameString)
{
    std::wstring text;
    if (pCertContext != nullptr) {
        try {
            // NameString turns names it cannot decode into empty text itself; what still escapes
            // it is reported as out of memory, since no exception may cross this C-style
            // interface.
            text = NameString(pCertContext, dwType, dwFlags, pvTypePara);
        } catch (...) {
            SetLastError(static_cast<DWORD>(E_OUTOFMEMORY));
            text.clear();
        }
    }
    return CopyText(text, pszNameString, cchNameString);
}

}  // namespace Velkaro
