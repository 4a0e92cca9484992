/*
 * Checks the DER reader and writer against octets written out by hand: good input must give the
 * expected value, bad input the expected CRYPT_E_ASN1_* code, and written output must match octet
 * for octet or read back unchanged. Tables of inputs go through one call and print the row that
 * failed. The time tests turn the decoded ticks into calendar fields with FileTimeToCivil, so they
 * lean on the calendar code as well. The tests share no state.
 */
#include "base/calendar.h"
#include "base/der.h"
#include "support/test_support.h"

#include <string>
#include <vector>

using namespace Velkaro;
using namespace Velkaro::DER;
using namespace Velkaro::Calendar;

namespace {

std::vector<BYTE> Bytes(std::initializer_list<int> v)
{
    std::vector<BYTE> out;
    for (int b : v)
        out.push_back(static_cast<BYTE>(b));
    return out;
}

// EOD means the input stops before the header or the content it announces is complete, CORRUPT
// that the octets break a DER rule, BADTAG that the value carries another tag than ReadSingle
// wants.
TEST(Der, RejectsMalformedHeaders)
{
    struct Case {
        const char* what;
        std::vector<BYTE> in;
        HRESULT hr;
    };
    // 30 03 01 announces three content octets and has one. 81 05 and 82 00 80 are lengths with a
    // shorter spelling (05 and 81 80), which DER forbids.
    const Case cases[] = {
        {"empty", {}, CRYPT_E_ASN1_EOD},
        {"tag only", Bytes({0x30}), CRYPT_E_ASN1_EOD},
        {"length past end", Bytes({0x30, 0x03, 0x01}), CRYPT_E_ASN1_EOD},
        {"indefinite length", Bytes({0x30, 0x80, 0x00, 0x00}), CRYPT_E_ASN1_CORRUPT},
        {"long form for short length", Bytes({0x30, 0x81, 0x05, 1, 2, 3, 4, 5}), CRYPT_E_ASN1_CORRUPT},
        {"leading zero in length", Bytes({0x30, 0x82, 0x00, 0x80}), CRYPT_E_ASN1_CORRUPT},
        {"five length bytes", Bytes({0x30, 0x85, 1, 0, 0, 0, 0}), CRYPT_E_ASN1_CORRUPT},
        {"trailing byte", Bytes({0x30, 0x00, 0x00}), CRYPT_E_ASN1_CORRUPT},
        {"wrong tag", Bytes({0x31, 0x00}), CRYPT_E_ASN1_BADTAG},
    };
    for (const auto& c : cases)
        EXPECT_HRESULT(c.hr, ReadSingle(c.in)) << c.what;
    Tag tag;
    EXPECT_HRESULT(CRYPT_E_ASN1_CORRUPT, Reader(Bytes({0x1F, 0x81, 0x01, 0x00})).ReadAny(tag)) << "high tag number";
}

TEST(Der, IntegersAreMinimal)
{
    EXPECT_HRESULT(CRYPT_E_ASN1_CORRUPT, Reader(Bytes({0x02, 0x02, 0x00, 0x01})).ReadIntegerBytes());
    // FF 80 is -128, which 80 alone already says, so the FF is surplus.
    EXPECT_HRESULT(CRYPT_E_ASN1_CORRUPT, Reader(Bytes({0x02, 0x02, 0xFF, 0x80})).ReadIntegerBytes());
    EXPECT_HRESULT(CRYPT_E_ASN1_CORRUPT, Reader(Bytes({0x02, 0x00})).ReadIntegerBytes());
    // Here the leading 00 is needed: without it 80 would mean -128, which ReadUint64 refuses
    // below.
    const auto positive = Bytes({0x02, 0x02, 0x00, 0x80});
    EXPECT_EQ(Reader(positive).ReadUint64(), 0x80u);
    EXPECT_HRESULT(CRYPT_E_ASN1_CORRUPT, Reader(Bytes({0x02, 0x01, 0x80})).ReadUint64());
}

TEST(Der, WriterFixesLongLengths)
{
    // The sizes lie around the points where a length field grows. At 127 the string still has a
    // one-octet length, but the sequence holds 2 + 127 = 129 octets and needs 81 81.
    for (size_t n : {0u, 1u, 127u, 128u, 255u, 256u, 70000u}) {
        std::vector<BYTE> out;
        Writer w(out);
        w.Add(kSequence, [&] { w.AddOctetString(std::vector<BYTE>(n, 0xAB)); });
        Reader r = ReadSingle(out);
        Input s = r.Read(kOctetString);
        EXPECT_EQ(s.size(), n);
        r.ExpectEnd();
    }
}

// The length arithmetic on its own, so that the 4 GiB edge is tested
// without 4 GiB of memory. A fifth length octet was once written past the
// array (and read back as length 0 at -O2).
TEST(Der, LengthOctetsUpToTheFourOctetBound)
{
    const struct {
        std::uint64_t length;
        std::vector<BYTE> octets;
    } cases[] = {
        {0, Bytes({0x00})},
        {0x7F, Bytes({0x7F})},
        {0x80, Bytes({0x81, 0x80})},
        {0xFF, Bytes({0x81, 0xFF})},
        {0x100, Bytes({0x82, 0x01, 0x00})},
        {0xFFFFFF, Bytes({0x83, 0xFF, 0xFF, 0xFF})},
        {0x1000000, Bytes({0x84, 0x01, 0x00, 0x00, 0x00})},
        {0xFFFFFFFF, Bytes({0x84, 0xFF, 0xFF, 0xFF, 0xFF})},
    };
    for (const auto& c : cases) {
        BYTE octets[5];
        const size_t n = LengthOctets(static_cast<size_t>(c.length), octets);
        EXPECT_EQ(std::vector<BYTE>(octets, octets + n), c.octets) << c.length;
    }
    // One past 0xFFFFFFFF would need a fifth length octet, for which the array has no room. The
    // casts keep these values only where size_t has 64 bits.
    for (const std::uint64_t tooLarge : {0x100000000ull, 0xFFFFFFFFFFull, ~0ull}) {
        BYTE octets[5];
        EXPECT_HRESULT(CRYPT_E_ASN1_LARGE, LengthOctets(static_cast<size_t>(tooLarge), octets)) << tooLarge;
    }
}

// DER allows only 00 and FF; another byte read as false would flip a
// critical flag or a CA constraint without a word.
TEST(Der, BooleanIsStrict)
{
    EXPECT_FALSE(Reader(Bytes({0x01, 0x01, 0x00})).ReadBoolean());
    EXPECT_TRUE(Reader(Bytes({0x01, 0x01, 0xFF})).ReadBoolean());
    // Three wrong content octets, then no content and two octets of it. The message shows the last
    // octet, which for 01 00 is the length.
    for (const auto& bad : {Bytes({0x01, 0x01, 0x01}), Bytes({0x01, 0x01, 0x7F}), Bytes({0x01, 0x01, 0xFE}),
                            Bytes({0x01, 0x00}), Bytes({0x01, 0x02, 0xFF, 0xFF})})
        EXPECT_HRESULT(CRYPT_E_ASN1_CORRUPT, Reader(bad).ReadBoolean()) << int(bad.back());
}

// UTCTime's two-digit year: 50..99 are 1950..1999, 00..49 are 2000..2049
// (RFC 5280 4.1.2.5.1).
TEST(Der, UtcTimeCenturyPivot)
{
    const struct {
        const char* text;
        int year;
    } cases[] = {{"000101000000Z", 2000}, {"491231235959Z", 2049}, {"500101000000Z", 1950}, {"991231235959Z", 1999}};
    for (const auto& c : cases) {
        std::vector<BYTE> der{kUtcTime, 13};
        der.insert(der.end(), c.text, c.text + 13);
        const auto civil = FileTimeToCivil(Reader(der).ReadTime());
        EXPECT_EQ(civil.year, c.year) << c.text;
    }
}

TEST(Der, UnsignedIntegerGetsSignByte)
{
    std::vector<BYTE> out;
    Writer w(out);
    // The two leading zeros go, but 9F has its top bit set, so one 00 comes back to keep the value
    // positive: 00 9F 01.
    w.AddUnsignedInteger(Bytes({0x00, 0x00, 0x9F, 0x01}));
    EXPECT_EQ(out, Bytes({0x02, 0x03, 0x00, 0x9F, 0x01}));
}

TEST(Der, OidRoundTrip)
{
    const char* oids[] = {"1.3.6.1.5.5.7.48.1.1", "1.2.643.2.2.47.5", "2.5.29.31", "2.999.1", "0.9.2342.19200300.100.1.1",
                          "1.2.840.113549.1.1.11"};
    for (const char* oid : oids) {
        std::vector<BYTE> c;
        ASSERT_TRUE(OidFromText(oid, c)) << oid;
        EXPECT_EQ(OidToText(c), oid);
    }
    std::vector<BYTE> c;
    // 1.40 must fail because arcs 1 and 40 would join to 1 * 40 + 40 = 80, the same sub-identifier
    // as 2.0.
    for (const char* bad : {"", "1", "3.1", "1.40", "1..2", "1.2.", "01.2", "1.2.x"})
        EXPECT_FALSE(OidFromText(bad, c)) << bad;
    // 80 at the start of a sub-identifier only pads it with zero bits; 86 on the next line
    // promises a further octet that never comes.
    EXPECT_HRESULT(CRYPT_E_ASN1_CORRUPT, OidToText(Bytes({0x2B, 0x80, 0x01})));
    EXPECT_HRESULT(CRYPT_E_ASN1_CORRUPT, OidToText(Bytes({0x2B, 0x86})));

    // Whatever the reader turns into text, the writer takes back: arcs up to
    // 64 bits, in the first sub-identifier too.
    for (const std::vector<BYTE>& der : {Bytes({0x81, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}),
                             Bytes({0x2B, 0x81, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F})}) {
        const std::string text = OidToText(der);
        ASSERT_TRUE(OidFromText(text, c)) << text;
        EXPECT_EQ(c, der) << text;
    }
    // The sub-identifier is 2^64 - 1; taking off the 80 that stands for a first arc of 2 leaves
    // 18446744073709551535.
    EXPECT_EQ(OidToText(Bytes({0x81, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F})), "2.18446744073709551535");
    // 2 * 2^63 = 2^64 would wrap to 0 in 64 bits.
    EXPECT_HRESULT(CRYPT_E_ASN1_CORRUPT, OidToText(Bytes({0x2B, 0x82, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00})))
        << "more than 64 bits";
    EXPECT_FALSE(OidFromText("1.2.18446744073709551616", c));
}

TEST(Der, GeneralizedTime)
{
    auto encode = [](const std::string& s) {
        std::vector<BYTE> out{kGeneralizedTime, static_cast<BYTE>(s.size())};
        out.insert(out.end(), s.begin(), s.end());
        return out;
    };
    std::int64_t t = Reader(encode("20261222161805Z")).ReadGeneralizedTime();
    CivilTime c = FileTimeToCivil(t);
    EXPECT_EQ(c.year, 2026);
    EXPECT_EQ(c.month, 12);
    EXPECT_EQ(c.day, 22);
    EXPECT_EQ(c.hour, 16);
    EXPECT_EQ(c.minute, 18);
    EXPECT_EQ(c.second, 5);
    EXPECT_EQ(FileTimeToCivil(Reader(encode("20261222161805.25Z")).ReadGeneralizedTime()).millisecond, 250);
    // In order: no Z, month 13, 30 February, a fraction ending in zero, a point without digits, a
    // digit short, an offset in place of Z.
    for (const char* bad : {"20261222161805", "20261322161805Z", "20260230000000Z", "20261222161805.50Z",
                            "20261222161805.Z", "2026122216180Z", "20261222161805+0100"})
        EXPECT_HRESULT(CRYPT_E_ASN1_CORRUPT, Reader(encode(bad)).ReadGeneralizedTime()) << bad;
    std::vector<BYTE> out;
    Writer w(out);
    w.AddGeneralizedTime(t);
    EXPECT_EQ(out, encode("20261222161805Z"));
}

}  // namespace
