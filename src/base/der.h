// DER reader and writer.
//
// Every decoder and encoder of the project goes through these two types, so
// that bounds, lengths and tags are checked in exactly one place:
//   - Reader walks a view of bytes it does not own. Every read checks what is
//     left; a wrong tag, a non-minimal or indefinite length, or a length past
//     the end throws. Values are returned as views into the input.
//   - Writer appends DER to a byte vector and fixes up lengths itself, so no
//     caller ever computes a DER length by hand.
// Only the low tag-number form (tag numbers 0..30) is accepted: nothing in
// OCSP or the X.509 fields we read needs more.
#pragma once

#include <quorvex/base/wintypes.h>

#include <cstddef>
#include <charconv>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace Velkaro::DER {

using Input = std::span<const BYTE>;
using Tag = BYTE;

// Universal tags.
inline constexpr Tag kBoolean = 0x01;
inline constexpr Tag kInteger = 0x02;
inline constexpr Tag kBitString = 0x03;
inline constexpr Tag kOctetString = 0x04;
inline constexpr Tag kNull = 0x05;
inline constexpr Tag kOid = 0x06;
inline constexpr Tag kEnumerated = 0x0A;
inline constexpr Tag kUtf8String = 0x0C;
inline constexpr Tag kPrintableString = 0x13;
inline constexpr Tag kT61String = 0x14;
inline constexpr Tag kIA5String = 0x16;
inline constexpr Tag kUtcTime = 0x17;
inline constexpr Tag kGeneralizedTime = 0x18;
inline constexpr Tag kUniversalString = 0x1C;
inline constexpr Tag kBmpString = 0x1E;
inline constexpr Tag kSequence = 0x30;
inline constexpr Tag kSet = 0x31;

inline constexpr Tag kConstructed = 0x20;
inline constexpr Tag kContextSpecific = 0x80;

// [n] IMPLICIT primitive and [n] constructed (EXPLICIT, or IMPLICIT over a
// constructed type).
constexpr Tag ContextPrimitive(unsigned n) { return static_cast<Tag>(kContextSpecific | n); }
constexpr Tag ContextConstructed(unsigned n) { return static_cast<Tag>(kContextSpecific | kConstructed | n); }

// Thrown errors (as CAtlException):
//   CRYPT_E_ASN1_EOD     input ends inside an element
//   CRYPT_E_ASN1_BADTAG  an element has another tag than the one required
//   CRYPT_E_ASN1_CORRUPT malformed encoding: bad length, non-minimal
//                        integer, bad OID, bad time, trailing bytes
// `at` is where the refused element (or byte) starts, when known. Before it
// throws, each hands the refusal to the refusal sink.
[[noreturn]] void ThrowCorrupt(const BYTE* at = nullptr);
[[noreturn]] void ThrowBadTag(const BYTE* at = nullptr);
[[noreturn]] void ThrowEod(const BYTE* at = nullptr);

// The production a decoder is reading, while it lives, and (after At) the
// field of it being read: a refusal names those open on its thread,
// outermost first ("BasicOCSPResponse.tbsResponseData.ResponseData.producedAt").
// A production given the bytes it decodes anchors the offset: a refusal's
// offset counts from the start of the outermost such production that holds
// it. One named "" only anchors: a caller that hands a decoder part of a
// message it holds whole gives the offsets in the whole.
class Field {
public:
    explicit Field(const char* production, Input bytes = {}) noexcept;
    ~Field();
    Field(const Field&) = delete;
    Field& operator=(const Field&) = delete;

    void At(const char* field) noexcept { m_field = field; }

private:
    friend struct RefusalPath;
    const char* m_name;
    const char* m_field = nullptr;
    Input m_bytes;
    const Field* m_outer;
};

// While one lives, refusals on its thread are not reported: for a decode
// tried first whose failure is expected and answered otherwise.
class QuietRefusals {
public:
    QuietRefusals() noexcept;
    ~QuietRefusals();
    QuietRefusals(const QuietRefusals&) = delete;
    QuietRefusals& operator=(const QuietRefusals&) = delete;
};

struct Refusal {
    HRESULT hr;
    const char* fields;     // "Production.field...", "" when none is open
    std::size_t offset;     // valid when hasOffset
    bool hasOffset;
};
// Where refusals are reported. The layers above base install one (the trace
// writes a line for each); it must not throw. Null: none.
using RefusalSink = void (*)(const Refusal&) noexcept;
void SetRefusalSink(RefusalSink sink) noexcept;

class Reader {
public:
    Reader() = default;
    explicit Reader(Input input) noexcept : m_rest(input) {}

    bool empty() const noexcept { return m_rest.empty(); }
    size_t remaining() const noexcept { return m_rest.size(); }
    Input rest() const noexcept { return m_rest; }

    // True when the next element has tag `tag` (false at the end).
    bool Peek(Tag tag) const noexcept { return !m_rest.empty() && m_rest[0] == tag; }
    // Tag of the next element; throws at the end.
    Tag PeekTag() const;

    // Reads one element with tag `tag` and returns its contents.
    Input Read(Tag tag);
    // Same, also returning the whole element (header and contents) in `tlv`.
    Input Read(Tag tag, Input& tlv);
    // Reads one element whatever its tag.
    Input ReadAny(Tag& tag, Input* tlv = nullptr);
    // When the next element has tag `tag`, reads it into `contents` and
    // returns true; otherwise leaves the reader as it was.
    bool ReadOptional(Tag tag, Input& contents, Input* tlv = nullptr);

    // Enters a SEQUENCE (or other constructed element) and returns a reader
    // over its contents.
    Reader ReadSequence(Tag tag = kSequence) { return Reader(Read(tag)); }

    // Typed reads of universal types (the tag may be overridden for IMPLICIT
    // tagging).
    bool ReadBoolean(Tag tag = kBoolean);
    // INTEGER contents in two's complement, checked for minimal encoding.
    Input ReadIntegerBytes(Tag tag = kInteger);
    // A non-negative INTEGER that fits into 64 bits.
    std::uint64_t ReadUint64(Tag tag = kInteger);
    // ENUMERATED as a small non-negative number.
    std::uint32_t ReadEnumerated(Tag tag = kEnumerated);
    // OBJECT IDENTIFIER as dotted text.
    std::string ReadOid(Tag tag = kOid);
    // BIT STRING contents without the unused-bits byte; `unusedBits` gets it.
    Input ReadBitString(Tag tag, unsigned* unusedBits);
    // GeneralizedTime as FILETIME ticks (100 ns since 1601), DER form
    // (YYYYMMDDHHMMSS[.f]Z) only.
    std::int64_t ReadGeneralizedTime(Tag tag = kGeneralizedTime);
    // UTCTime or GeneralizedTime, as X.509 Time.
    std::int64_t ReadTime();
    void ReadNull(Tag tag = kNull);

    // Throws when bytes are left.
    void ExpectEnd() const;

private:
    Input m_rest;
};

// Reads a whole buffer that must consist of exactly one element with `tag`;
// returns a reader over its contents.
Reader ReadSingle(Input input, Tag tag = kSequence);

// The DER length octets of a length (short form below 0x80, else long form
// of at most four octets): their count. Throws CRYPT_E_ASN1_LARGE for a
// length of 4 GiB or more.
size_t LengthOctets(size_t length, BYTE (&octets)[5]);

class Writer {
public:
    explicit Writer(std::vector<BYTE>& out) noexcept : m_out(out) {}

    // Opens a constructed element; Close() writes its length. Elements nest.
    size_t Open(Tag tag);
    void Close(size_t marker);

    template <class F>
    void Add(Tag tag, F&& body)
    {
        size_t m = Open(tag);
        body();
        Close(m);
    }

    // An element with the given contents.
    void AddElement(Tag tag, Input contents);
    // Bytes that already are DER (whole elements).
    void AddRaw(Input der);
    void AddBoolean(bool value, Tag tag = kBoolean);
    // INTEGER from big-endian unsigned magnitude bytes (leading zeros are
    // stripped, a 0x00 is prepended when the top bit is set).
    void AddUnsignedInteger(Input magnitude, Tag tag = kInteger);
    // INTEGER whose two's-complement contents are given as they stand.
    void AddIntegerBytes(Input contents, Tag tag = kInteger);
    void AddUint64(std::uint64_t value, Tag tag = kInteger);
    void AddEnumerated(std::uint32_t value, Tag tag = kEnumerated);
    // Dotted OID; throws E_INVALIDARG for text that is no OID.
    void AddOid(std::string_view dotted, Tag tag = kOid);
    void AddOctetString(Input bytes, Tag tag = kOctetString);
    void AddBitString(Input bytes, unsigned unusedBits = 0, Tag tag = kBitString);
    // GeneralizedTime "YYYYMMDDHHMMSSZ" (fractions of a second are dropped).
    void AddGeneralizedTime(std::int64_t fileTimeTicks, Tag tag = kGeneralizedTime);
    void AddNull() { AddElement(kNull, {}); }

private:
    // Room for `extra` more bytes, growing at least twofold: the buffers
    // written here start small, and growing them a few bytes at a time
    // costs more than the writing.
    void Reserve(size_t extra);

    std::vector<BYTE>& m_out;
};

// Conversions of object identifiers between DER contents and dotted text.
// OidToText throws CRYPT_E_ASN1_CORRUPT for malformed contents.
std::string OidToText(Input contents);
// The text of the OIDs every OCSP message carries, from a table that lives
// as long as the process; null for any other contents.
const char* KnownOidText(Input contents) noexcept;
// Encodes dotted OID text arc by arc, handing each contents byte to `put`;
// false for text that is no OID (the bytes handed out so far are then
// meaningless), and false at once when a `put` that returns bool returns
// false. The one OID writer under every OID encoding and compare.
template <class Sink>
bool EncodeOid(std::string_view dotted, Sink&& put)
{
    std::uint64_t arcs[2] = {0, 0};
    std::size_t index = 0;
    std::size_t pos = 0;
    while (pos <= dotted.size()) {
        std::size_t end = dotted.find('.', pos);
        if (end == std::string_view::npos)
            end = dotted.size();
        std::string_view part = dotted.substr(pos, end - pos);
        if (part.empty() || (part.size() > 1 && part[0] == '0'))
            return false;
        std::uint64_t v = 0;
        auto r = std::from_chars(part.data(), part.data() + part.size(), v);
        if (r.ec != std::errc() || r.ptr != part.data() + part.size())
            return false;
        if (index < 2) {
            arcs[index] = v;
            if (index == 1) {
                if (arcs[0] > 2 || (arcs[0] < 2 && arcs[1] > 39) || arcs[1] > UINT64_MAX - 80)
                    return false;
                v = arcs[0] * 40 + arcs[1];
            }
        }
        if (index >= 1) {
            BYTE tmp[10];
            std::size_t n = 0;
            do {
                tmp[n++] = static_cast<BYTE>(v & 0x7F);
                v >>= 7;
            } while (v != 0);
            for (std::size_t k = n; k-- > 0;) {
                const auto b = static_cast<BYTE>(tmp[k] | (k != 0 ? 0x80 : 0));
                if constexpr (std::is_same_v<decltype(put(b)), bool>) {
                    if (!put(b))
                        return false;
                } else {
                    put(b);
                }
            }
        }
        ++index;
        pos = end + 1;
        if (end == dotted.size())
            break;
    }
    return index >= 2;
}

// Returns false (and leaves `out` unspecified) for text that is no OID.
bool OidFromText(std::string_view dotted, std::vector<BYTE>& out);
// Whether the text is a dotted OID (canonical: no leading zeros, at least
// two arcs, the second below 40 under the arcs 0 and 1).
bool IsOidText(std::string_view dotted) noexcept;

}  // namespace Velkaro::DER
