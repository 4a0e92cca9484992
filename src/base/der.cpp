/*
 * Reads and writes DER and reports where a refused input went wrong. The reader walks a view of
 * the caller's bytes: one header parser checks tag and length, the typed reads add their own rules
 * on the contents, and an element is consumed only once its header has passed. The writer appends
 * to one growing buffer, leaving a one-octet length that is corrected when the element is closed.
 * Refusals pass through three throw helpers, which first describe the productions open on this
 * thread to an optional sink. OID conversion serves both directions and tries a table of common
 * values first.
 */
#include "base/der.h"

#include <quorvex/base/error.h>

#include "base/calendar.h"

#include <atomic>
#include <charconv>
#include <algorithm>
#include <cstring>

namespace Velkaro::DER {

namespace {

// Head of this thread's chain of open fields, linked through m_outer. Each Field puts back the
// head it found, so fields must end in the reverse order of their creation, as scoped locals do.
thread_local const Field* t_innermost = nullptr;
thread_local int t_quiet = 0;
std::atomic<RefusalSink> g_sink{nullptr};

}  // namespace

Field::Field(const char* name, Input bytes) noexcept : m_name(name), m_bytes(bytes), m_outer(t_innermost)
{
    t_innermost = this;
}

Field::~Field() { t_innermost = m_outer; }

// A count rather than a flag, so that nested scopes work: reports resume only when the outermost
// one ends.
QuietRefusals::QuietRefusals() noexcept { ++t_quiet; }

QuietRefusals::~QuietRefusals() { --t_quiet; }

// The release here pairs with the acquire in Report: a thread that sees the new sink also sees
// whatever was set up before it was installed. Null turns reporting off.
void SetRefusalSink(RefusalSink sink) noexcept { g_sink.store(sink, std::memory_order_release); }

// The open productions and fields as text, and the offset of `at` in the
// outermost production whose bytes hold it. Fixed room: a refusal must not
// need the heap.
struct RefusalPath {
    // Being noexcept, this ends the program if the sink throws.
    static void Report(HRESULT hr, const BYTE* at) noexcept
    {
        const RefusalSink sink = g_sink.load(std::memory_order_acquire);
        if (!sink || t_quiet != 0)
            return;
        // Collected from the innermost outwards, so with more than 16 open fields it is the
        // outermost that are left out.
        const Field* open[16];
        std::size_t depth = 0;
        for (const Field* f = t_innermost; f && depth < std::size(open); f = f->m_outer)
            open[depth++] = f;
        char text[256];
        std::size_t n = 0;
        const auto append = [&](const char* name) {
            if (!name || *name == '\0')
                return;
            // The bound n + 1 keeps the last byte free for the terminator; a path that is too long
            // is cut, not refused.
            if (n != 0 && n + 1 < sizeof text)
                text[n++] = '.';
            for (; *name && n + 1 < sizeof text; ++name)
                text[n++] = *name;
        };
        Refusal r{hr, text, 0, false};
        // Backwards through the array means outermost first, which gives the path its reading
        // order and makes the first range that holds `at` the outermost one.
        for (std::size_t k = depth; k-- > 0;) {
            const Field& f = *open[k];
            // As addresses: `at` may lie in another buffer than the field's.
            const auto begin = reinterpret_cast<std::uintptr_t>(f.m_bytes.data());
            const auto where = reinterpret_cast<std::uintptr_t>(at);
            // The end itself counts as inside (<=), because input that stops short is reported at
            // one past the last byte. Testing where >= begin first keeps the subtraction from
            // wrapping.
            if (at && !r.hasOffset && !f.m_bytes.empty() && where >= begin && where - begin <= f.m_bytes.size()) {
                r.offset = where - begin;
                r.hasOffset = true;
            }
            append(f.m_name);
            append(f.m_field);
        }
        text[n] = '\0';
        // The path text lives in this stack frame, so a sink that wants it later has to copy it.
        sink(r);
    }
};

void ThrowCorrupt(const BYTE* at)
{
    // Report before throwing: unwinding destroys the Field objects, and the path would be gone by
    // the time a handler ran.
    RefusalPath::Report(CRYPT_E_ASN1_CORRUPT, at);
    ThrowHResult(CRYPT_E_ASN1_CORRUPT);
}

void ThrowBadTag(const BYTE* at)
{
    RefusalPath::Report(CRYPT_E_ASN1_BADTAG, at);
    ThrowHResult(CRYPT_E_ASN1_BADTAG);
}

void ThrowEod(const BYTE* at)
{
    RefusalPath::Report(CRYPT_E_ASN1_EOD, at);
    ThrowHResult(CRYPT_E_ASN1_EOD);
}

using Calendar::CivilTime;
using Calendar::CivilToFileTime;
using Calendar::FileTimeToCivil;

namespace {

// Parses the header at the start of `in`. Returns the header length and the
// contents length; throws on anything that is not DER.
void ParseHeader(Input in, Tag& tag, size_t& headerLen, size_t& contentLen)
{
    if (in.size() < 2)
        ThrowEod(in.data());
    tag = in[0];
    if ((tag & 0x1F) == 0x1F)
        ThrowCorrupt(in.data());  // high tag-number form: never used by what we read
    BYTE first = in[1];
    if (first < 0x80) {
        headerLen = 2;
        contentLen = first;
    } else {
        // The low seven bits count the length octets that follow. For 30 82 01 0A, n is 2, the
        // contents length is 0x010A = 266 and the header takes 4 bytes.
        size_t n = first & 0x7F;
        if (n == 0 || n > 4)
            ThrowCorrupt(in.data());  // indefinite length, or longer than we accept
        if (in.size() < 2 + n)
            ThrowEod(in.data());
        size_t len = 0;
        for (size_t i = 0; i < n; ++i)
            len = (len << 8) | in[2 + i];
        // Minimal: long form only from 128 on, and no leading zero byte.
        if (len < 0x80 || in[2] == 0)
            ThrowCorrupt(in.data());
        headerLen = 2 + n;
        contentLen = len;
    }
    // Written as a subtraction because headerLen + contentLen could wrap where size_t has 32 bits;
    // the checks above ensure that headerLen is no larger than the input.
    if (contentLen > in.size() - headerLen)
        ThrowEod(in.data());
}

// Accepts digits only, with no sign or space. Callers pass at most four characters and have
// checked the length, so neither the read nor the int can overrun.
bool Digits(const BYTE* p, size_t n, int& value)
{
    value = 0;
    for (size_t i = 0; i < n; ++i) {
        if (p[i] < '0' || p[i] > '9')
            return false;
        value = value * 10 + (p[i] - '0');
    }
    return true;
}

}  // namespace

Tag Reader::PeekTag() const
{
    if (m_rest.empty())
        ThrowEod(m_rest.data());
    return m_rest[0];
}

Input Reader::ReadAny(Tag& tag, Input* tlv)
{
    size_t headerLen = 0, contentLen = 0;
    // Throws before m_rest moves, so a reader refused here still stands at the bad element. The
    // views returned point into the input and copy nothing.
    ParseHeader(m_rest, tag, headerLen, contentLen);
    Input contents = m_rest.subspan(headerLen, contentLen);
    if (tlv)
        *tlv = m_rest.first(headerLen + contentLen);
    m_rest = m_rest.subspan(headerLen + contentLen);
    return contents;
}

Input Reader::Read(Tag tag)
{
    if (m_rest.empty())
        ThrowEod(m_rest.data());
    if (m_rest[0] != tag)
        ThrowBadTag(m_rest.data());
    Tag t;
    return ReadAny(t);
}

Input Reader::Read(Tag tag, Input& tlv)
{
    if (m_rest.empty())
        ThrowEod(m_rest.data());
    if (m_rest[0] != tag)
        ThrowBadTag(m_rest.data());
    Tag t;
    return ReadAny(t, &tlv);
}

bool Reader::ReadOptional(Tag tag, Input& contents, Input* tlv)
{
    if (!Peek(tag))
        return false;
    Tag t;
    contents = ReadAny(t, tlv);
    return true;
}

bool Reader::ReadBoolean(Tag tag)
{
    // Taken before the read, since m_rest has moved past the element by the time its contents are
    // judged. The other typed reads do the same.
    const BYTE* at = m_rest.data();
    Input c = Read(tag);
    if (c.size() != 1 || (c[0] != 0x00 && c[0] != 0xFF))
        ThrowCorrupt(at);
    return c[0] == 0xFF;
}

Input Reader::ReadIntegerBytes(Tag tag)
{
    const BYTE* at = m_rest.data();
    Input c = Read(tag);
    if (c.empty())
        ThrowCorrupt(at);
    // Minimal two's complement: the first octet may not merely repeat the sign bit of the second.
    // 00 7F and FF 80 are refused, while 00 80 (128) and FF 7F (-129) need both octets.
    if (c.size() > 1 && ((c[0] == 0x00 && !(c[1] & 0x80)) || (c[0] == 0xFF && (c[1] & 0x80))))
        ThrowCorrupt(at);
    return c;
}

std::uint64_t Reader::ReadUint64(Tag tag)
{
    const BYTE* at = m_rest.data();
    Input c = ReadIntegerBytes(tag);
    if (c[0] & 0x80)
        ThrowCorrupt(at);  // negative
    // Drops the sign octet, so that a value with its top bit set, nine octets as encoded, still
    // fits the limit of eight. Zero becomes an empty view and the loop below yields 0.
    if (c[0] == 0)
        c = c.subspan(1);
    if (c.size() > 8)
        ThrowCorrupt(at);
    std::uint64_t v = 0;
    for (BYTE b : c)
        v = (v << 8) | b;
    return v;
}

std::uint32_t Reader::ReadEnumerated(Tag tag)
{
    const BYTE* at = m_rest.data();
    std::uint64_t v = ReadUint64(tag);
    if (v > 0xFFFFFFFFu)
        ThrowCorrupt(at);
    return static_cast<std::uint32_t>(v);
}

std::string Reader::ReadOid(Tag tag) { return OidToText(Read(tag)); }

Input Reader::ReadBitString(Tag tag, unsigned* unusedBits)
{
    const BYTE* at = m_rest.data();
    Input c = Read(tag);
    // The first octet counts the unused bits in the last one, so it is at most 7, and must be 0
    // when no bits follow. Contents 04 F0 pass the mask 0x0F below and return F0 with 4 unused
    // bits.
    if (c.empty() || c[0] > 7 || (c.size() == 1 && c[0] != 0))
        ThrowCorrupt(at);
    unsigned unused = c[0];
    // DER: the unused bits are zero.
    if (unused != 0 && (c.back() & ((1u << unused) - 1)) != 0)
        ThrowCorrupt(at);
    if (unusedBits)
        *unusedBits = unused;
    return c.subspan(1);
}

std::int64_t Reader::ReadGeneralizedTime(Tag tag)
{
    const BYTE* at = m_rest.data();
    Input c = Read(tag);
    // YYYYMMDDHHMMSS then optional .fff (no trailing zeros) then Z.
    if (c.size() < 15 || c.back() != 'Z')
        ThrowCorrupt(at);
    CivilTime t{};
    const BYTE* p = c.data();
    if (!Digits(p, 4, t.year) || !Digits(p + 4, 2, t.month) || !Digits(p + 6, 2, t.day) ||
        !Digits(p + 8, 2, t.hour) || !Digits(p + 10, 2, t.minute) || !Digits(p + 12, 2, t.second))
        ThrowCorrupt(at);
    // 15 is the fourteen digits plus Z, so fracLen covers the dot and its digits. A dot alone or a
    // final zero is refused.
    size_t fracLen = c.size() - 15;
    if (fracLen != 0) {
        if (fracLen < 2 || p[14] != '.' || p[c.size() - 2] == '0')
            ThrowCorrupt(at);
        size_t digits = fracLen - 1;
        int ms = 0;
        for (size_t i = 0; i < digits; ++i) {
            BYTE ch = p[15 + i];
            if (ch < '0' || ch > '9')
                ThrowCorrupt(at);
            // Digits past the third are checked but dropped, so .1239 gives 123 ms.
            if (i < 3)
                ms = ms * 10 + (ch - '0');
        }
        // Scales short fractions: .5 was read as 5 and becomes 500 ms.
        for (size_t i = digits; i < 3; ++i)
            ms *= 10;
        t.millisecond = ms;
    }
    // Digits checks characters, not ranges. A date the conversion refuses is rethrown as corrupt
    // input, so that it is reported with its position.
    try {
        return CivilToFileTime(t);
    } catch (const CAtlException&) {
        ThrowCorrupt(at);
    }
}

std::int64_t Reader::ReadTime()
{
    const BYTE* at = m_rest.data();
    if (Peek(kGeneralizedTime))
        return ReadGeneralizedTime();
    Input c = Read(kUtcTime);
    if (c.size() != 13 || c.back() != 'Z')
        ThrowCorrupt(at);
    CivilTime t{};
    const BYTE* p = c.data();
    int yy = 0;
    if (!Digits(p, 2, yy) || !Digits(p + 2, 2, t.month) || !Digits(p + 4, 2, t.day) || !Digits(p + 6, 2, t.hour) ||
        !Digits(p + 8, 2, t.minute) || !Digits(p + 10, 2, t.second))
        ThrowCorrupt(at);
    // Two-digit years turn at 50, as X.509 has it: 49 is 2049 and 50 is 1950.
    t.year = yy < 50 ? 2000 + yy : 1900 + yy;
    try {
        return CivilToFileTime(t);
    } catch (const CAtlException&) {
        ThrowCorrupt(at);
    }
}

void Reader::ReadNull(Tag tag)
{
    const BYTE* at = m_rest.data();
    if (!Read(tag).empty())
        ThrowCorrupt(at);
}

void Reader::ExpectEnd() const
{
    if (!m_rest.empty())
        ThrowCorrupt(m_rest.data());
}

// The returned reader covers the contents of the one element; bytes after that element are refused
// here, so the caller need only check the end of the inner reader.
Reader ReadSingle(Input input, Tag tag)
{
    Reader outer(input);
    Reader inner(outer.Read(tag));
    outer.ExpectEnd();
    return inner;
}

void Writer::Reserve(size_t extra)
{
    const size_t needed = m_out.size() + extra;
    // At least doubles, because reserving the exact size on every call could reallocate each time
    // and make many small additions quadratic.
    if (needed > m_out.capacity())
        m_out.reserve(std::max({needed, 2 * m_out.capacity(), size_t{64}}));
}

// Returns the index just past the length octet, which Close needs as its marker. Elements must be
// closed innermost first: widening a length shifts what follows it, so an outer marker stays valid
// but an inner one would not.
size_t Writer::Open(Tag tag)
{
    Reserve(2);
    m_out.push_back(tag);
    m_out.push_back(0);  // length placeholder, widened by Close when needed
    return m_out.size();
}

size_t LengthOctets(size_t length, BYTE (&octets)[5])
{
    if (length < 0x80) {
        octets[0] = static_cast<BYTE>(length);
        return 1;
    }
    // The reader takes at most four length octets; what it cannot read back
    // is never written.
    if (length > 0xFFFFFFFFu)
        ThrowHResult(CRYPT_E_ASN1_LARGE);
    size_t n = 0;
    for (size_t v = length; v != 0; v >>= 8)
        ++n;
    // For 266, n is 2 and the octets are 82 01 0A, filled from the last backwards; the count
    // returned is 3.
    octets[0] = static_cast<BYTE>(0x80 | n);
    for (size_t i = 0; i < n; ++i)
        octets[n - i] = static_cast<BYTE>((length >> (8 * i)) & 0xFF);
    return n + 1;
}

void Writer::Close(size_t marker)
{
    BYTE octets[5];
    const size_t count = LengthOctets(m_out.size() - marker, octets);
    // The placeholder takes the first octet and any others are inserted after it. With 200 bytes
    // of contents it becomes 81, and C8 goes in at the marker.
    m_out[marker - 1] = octets[0];
    if (count > 1)
        m_out.insert(m_out.begin() + static_cast<std::ptrdiff_t>(marker), octets + 1, octets + count);
}

void Writer::AddElement(Tag tag, Input contents)
{
    // One tag and up to five length octets, so neither the copy nor the widening in Close
    // reallocates. `contents` must not view this writer's own buffer, which may move here.
    Reserve(2 + 4 + contents.size());
    size_t m = Open(tag);
    m_out.insert(m_out.end(), contents.begin(), contents.end());
    Close(m);
}

void Writer::AddRaw(Input der) { m_out.insert(m_out.end(), der.begin(), der.end()); }

void Writer::AddBoolean(bool value, Tag tag)
{
    const BYTE b = value ? 0xFF : 0x00;
    AddElement(tag, Input(&b, 1));
}

void Writer::AddUnsignedInteger(Input magnitude, Tag tag)
{
    while (magnitude.size() > 1 && magnitude[0] == 0)
        magnitude = magnitude.subspan(1);
    size_t m = Open(tag);
    // A zero octet keeps a set top bit from reading as a minus sign: magnitude 80 is written as 00
    // 80. It also stands for the value when the magnitude is empty.
    if (magnitude.empty() || (magnitude[0] & 0x80))
        m_out.push_back(0);
    m_out.insert(m_out.end(), magnitude.begin(), magnitude.end());
    Close(m);
}

// The contents go out as given, so they must already be minimal two's complement, the form
// ReadIntegerBytes returns.
void Writer::AddIntegerBytes(Input contents, Tag tag) { AddElement(tag, contents); }

void Writer::AddUint64(std::uint64_t value, Tag tag)
{
    BYTE buf[8];
    for (int i = 7; i >= 0; --i) {
        buf[i] = static_cast<BYTE>(value & 0xFF);
        value >>= 8;
    }
    AddUnsignedInteger(Input(buf, 8), tag);
}

void Writer::AddEnumerated(std::uint32_t value, Tag tag) { AddUint64(value, tag); }

void Writer::AddOctetString(Input bytes, Tag tag) { AddElement(tag, bytes); }

// The caller must pass 0 to 7 unused bits, already zeroed in the last byte; ReadBitString refuses
// anything else.
void Writer::AddBitString(Input bytes, unsigned unusedBits, Tag tag)
{
    size_t m = Open(tag);
    m_out.push_back(static_cast<BYTE>(unusedBits));
    m_out.insert(m_out.end(), bytes.begin(), bytes.end());
    Close(m);
}

void Writer::AddGeneralizedTime(std::int64_t fileTimeTicks, Tag tag)
{
    CivilTime t = FileTimeToCivil(fileTimeTicks);
    char text[32];
    int n = std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02dZ", t.year, t.month, t.day, t.hour, t.minute,
                          t.second);
    // Whole seconds only. A year of more than four digits makes the text longer than 15 characters
    // and is refused, as the reader takes exactly four.
    if (n != 15)
        ThrowHResult(E_INVALIDARG);
    AddElement(tag, Input(reinterpret_cast<const BYTE*>(text), 15));
}

namespace {

// OIDs that every OCSP message or certificate carries, looked up before
// converting arc by arc.
struct KnownOid {
    std::vector<BYTE> der;
    std::string text;
};

const std::vector<KnownOid>& KnownOids()
{
    // Built on first use, and never changed afterwards, which is why KnownOidText can hand out
    // pointers into it.
    static const std::vector<KnownOid> table = [] {
        std::vector<KnownOid> t;
        for (const char* oid : {"1.3.14.3.2.26", "2.16.840.1.101.3.4.2.1", "1.3.6.1.5.5.7.48.1.1",
                                "1.3.6.1.5.5.7.48.1.2", "1.2.840.113549.1.1.11", "1.2.840.113549.1.1.5",
                                "1.2.840.113549.1.1.1", "1.2.840.10045.4.3.2", "1.2.840.10045.2.1",
                                "1.3.6.1.5.5.7.48.1.4", "2.5.4.3", "2.5.4.6", "2.5.4.10", "2.5.4.11",
                                // and every certificate
                                "2.5.29.14", "2.5.29.15", "2.5.29.17", "2.5.29.19", "2.5.29.31", "2.5.29.32",
                                "2.5.29.35", "2.5.29.37", "1.3.6.1.5.5.7.1.1", "1.3.6.1.5.5.7.48.1.5",
                                "1.2.840.113549.1.1.12", "1.2.840.10045.4.3.3"}) {
            KnownOid k;
            OidFromText(oid, k.der);
            k.text = oid;
            t.push_back(std::move(k));
        }
        return t;
    }();
    return table;
}

}  // namespace

const char* KnownOidText(Input c) noexcept
{
    for (const KnownOid& k : KnownOids())
        if (k.der.size() == c.size() && std::memcmp(k.der.data(), c.data(), c.size()) == 0)
            return k.text.c_str();
    return nullptr;
}

std::string OidToText(Input c)
{
    // A last octet without the continuation bit is what stops the inner loop below, which advances
    // without testing the end of `c`.
    if (c.empty() || (c.back() & 0x80))
        ThrowCorrupt(c.data());
    for (const KnownOid& k : KnownOids())
        if (k.der.size() == c.size() && std::memcmp(k.der.data(), c.data(), c.size()) == 0)
            return k.text;
    // Built in a local buffer and copied into the string once: OIDs are
    // read on every decode, and most are short.
    std::string text;
    char buf[160];
    size_t n = 0;
    bool first = true;
    size_t i = 0;
    while (i < c.size()) {
        if (c[i] == 0x80)
            ThrowCorrupt(c.data() + i);  // non-minimal sub-identifier
        std::uint64_t v = 0;
        // Sub-identifiers up to 64 bits, the range the writer accepts.
        do {
            // Tested before the shift, which would otherwise push bits off the top unnoticed.
            if (v > (UINT64_MAX >> 7))
                ThrowCorrupt(c.data() + i);
            v = (v << 7) | (c[i] & 0x7F);
        } while (c[i++] & 0x80);
        // One round adds at most 22 characters: the first arc, a dot and 20 digits. Flushing with
        // fewer than 24 left means to_chars always has room.
        if (n > sizeof buf - 24) {
            text.append(buf, n);
            n = 0;
        }
        if (first) {
            // The first sub-identifier holds two arcs as 40 * first + second, and only arc 2 may
            // have a second arc above 39. Octet 55 is 85, giving 2.5; octets 88 37 are 1079,
            // giving 2.999.
            unsigned arc1 = v < 40 ? 0 : v < 80 ? 1 : 2;
            buf[n++] = static_cast<char>('0' + arc1);
            v -= arc1 * 40u;
            first = false;
        }
        buf[n++] = '.';
        auto r = std::to_chars(buf + n, buf + sizeof buf, v);
        n = static_cast<size_t>(r.ptr - buf);
    }
    text.append(buf, n);
    return text;
}

bool OidFromText(std::string_view dotted, std::vector<BYTE>& out)
{
    out.clear();
    return EncodeOid(dotted, [&](BYTE b) { out.push_back(b); });
}

bool IsOidText(std::string_view dotted) noexcept
{
    // Nearly every OID checked is one the table knows (constructors of
    // algorithm identifiers and extensions check theirs on every request).
    for (const KnownOid& k : KnownOids())
        if (k.text == dotted)
            return true;
    // Runs the encoder with its output thrown away, so this accepts the same text that AddOid can
    // write.
    return EncodeOid(dotted, [](BYTE) {});
}

void Writer::AddOid(std::string_view dotted, Tag tag)
{
    for (const KnownOid& k : KnownOids())
        if (k.text == dotted) {
            AddElement(tag, k.der);
            return;
        }
    const size_t start = m_out.size();
    const size_t m = Open(tag);
    if (!EncodeOid(dotted, [&](BYTE b) { m_out.push_back(b); })) {
        // The encoder may have emitted some arcs before refusing the text; cutting back to `start`
        // removes them with the tag and placeholder, leaving the writer as it was.
        m_out.resize(start);
        ThrowHResult(E_INVALIDARG);
    }
    Close(m);
}

}  // namespace Velkaro::DER
