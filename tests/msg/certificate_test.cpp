/*
 * Tests the DER certificate parser against the openssl program and against certificates altered on
 * purpose. The reading test parses certificates of a shared test PKI and compares dates, serial,
 * key and signed bytes with openssl's answers. The rejection test splits a good certificate with
 * Parts, swaps an element using the small builders Element, Extension and Extensions, reassembles
 * it and expects a given error. Further tests hold the OID comparison against the OID writer and
 * check how string types decode in strict and replacing mode.
 */
#include "base/calendar.h"
#include "base/certificate.h"
#include "msg_pki.h"

#include <quorvex/base/error.h>

#include <cstdio>
#include <functional>

using namespace Velkaro;
using namespace Velkaro::DER;
using namespace Velkaro::Calendar;
using msgtest::Bytes;
using msgtest::Openssl;
using msgtest::TestPki;
using qvtest::Hex;

namespace {

// Copies a view into an owning vector, for comparison with == and so that the result no longer
// depends on the parsed buffer.
Bytes ToBytes(Input in) { return Bytes(in.begin(), in.end()); }

// "notBefore=2026-12-22 16:30:00Z" -> FILETIME ticks.
std::int64_t OpensslDate(const std::string& line)
{
    CivilTime t{};
    auto eq = line.find('=');
    // The scan starts after the '=' and must fill all six fields; the trailing Z is not part of
    // the format and is ignored.
    EXPECT_EQ(std::sscanf(line.c_str() + eq + 1, "%d-%d-%d %d:%d:%d", &t.year, &t.month, &t.day, &t.hour, &t.minute,
                          &t.second),
              6)
        << line;
    return CivilToFileTime(t);
}

TEST(Certificate, ReadsWhatOpensslWrote)
{
    const auto& pki = TestPki();
    struct Case {
        const char* what;
        const msgtest::Cert& cert;
        const msgtest::Cert& issuer;
        // The number as encoded, one less than the version's name: 2 is v3, 0 is v1.
        unsigned version;
        // Null means no fixed value: the serial openssl prints is expected instead.
        const char* serial;
        const char* keyOid;
        std::vector<const char*> extensions;  // in certificate order
    };
    const Case cases[] = {
        {"CA", pki.root, pki.root, 2, nullptr, "1.2.840.113549.1.1.1", {"2.5.29.19", "2.5.29.15", "2.5.29.14"}},
        {"responder", pki.resp, pki.ca, 2, "2003", "1.2.840.113549.1.1.1",
         {"2.5.29.19", "2.5.29.15", "2.5.29.37", "1.3.6.1.5.5.7.48.1.5", "2.5.29.14", "2.5.29.35"}},
        {"leaf", pki.leaf, pki.ca, 2, "1001", "1.2.840.113549.1.1.1",
         {"2.5.29.19", "2.5.29.15", "2.5.29.37", "1.3.6.1.5.5.7.1.1", "2.5.29.31", "2.5.29.14", "2.5.29.35"}},
        {"EC leaf with a sign byte", pki.highSerial, pki.ca, 2, "00FF01", "1.2.840.10045.2.1",
         {"2.5.29.19", "2.5.29.15", "2.5.29.17", "2.5.29.14", "2.5.29.35"}},
        {"v1", pki.v1, pki.ca, 0, "1009", "1.2.840.10045.2.1", {}},
    };
    X509::CertificateFields ca;
    X509::ParseCertificate(pki.root.der, ca);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes& der = c.cert.der;
        X509::CertificateFields f, issuer;
        X509::ParseCertificate(der, f);
        X509::ParseCertificate(c.issuer.der, issuer);
        EXPECT_EQ(f.der.data(), der.data()) << "views, not copies";
        EXPECT_EQ(f.der.size(), der.size());
        EXPECT_EQ(f.version, c.version);
        const std::string dates = Openssl(
            {"x509", "-in", c.cert.pem.string(), "-noout", "-dateopt", "iso_8601", "-startdate", "-enddate", "-serial"});
        // openssl prints a line per option in the order given, so the first line is notBefore and
        // the second notAfter.
        const auto nl1 = dates.find('\n'), nl2 = dates.find('\n', nl1 + 1);
        EXPECT_EQ(f.notBefore, OpensslDate(dates.substr(0, nl1)));
        EXPECT_EQ(f.notAfter, OpensslDate(dates.substr(nl1 + 1, nl2 - nl1 - 1)));
        // Skips the 7 characters of "serial=" and keeps the final newline, which is why the
        // comparison below adds one to the hex.
        const std::string serial = dates.substr(dates.find("serial=") + 7);
        // The serial keeps the sign byte its DER carries (openssl prints the value without it).
        EXPECT_EQ(Hex(f.serialNumber) + "\n", c.serial ? std::string(c.serial) + "\n" : serial);
        // Holds for the certificates with EC keys as well, because the algorithm is that of the
        // issuer's RSA key, not of the subject's.
        EXPECT_TRUE(X509::OidIs(f.signatureAlgorithmOid, "1.2.840.113549.1.1.11"));  // sha256WithRSAEncryption
        EXPECT_TRUE(X509::OidIs(f.publicKeyAlgorithmOid, c.keyOid));
        EXPECT_TRUE(std::equal(f.issuer.begin(), f.issuer.end(), issuer.subject.begin(), issuer.subject.end()));

        // The key block is the one openssl extracts.
        const auto pub = msgtest::Temp("pub.der");
        Openssl({"x509", "-in", c.cert.pem.string(), "-noout", "-pubkey", "-out", msgtest::Temp("pub.pem").string()});
        // x509 -pubkey writes PEM, so a second call turns it into the DER that the parsed field
        // holds.
        Openssl({"pkey", "-pubin", "-in", msgtest::Temp("pub.pem").string(), "-outform", "DER", "-out", pub.string()});
        EXPECT_EQ(ToBytes(f.subjectPublicKeyInfo), msgtest::Read(pub));

        // The signed bytes and signature are what the issuer's key signed.
        msgtest::Write(msgtest::Temp("tbs.bin"), f.tbs);
        // The verification below can pass only if tbs includes its own tag and length and
        // signatureValue leaves out the unused-bits byte of the BIT STRING.
        msgtest::Write(msgtest::Temp("sig.bin"), f.signatureValue);
        Openssl({"x509", "-in", c.issuer.pem.string(), "-noout", "-pubkey", "-out",
                 msgtest::Temp("issuer.pub").string()});
        EXPECT_NO_THROW(Openssl({"dgst", "-sha256", "-verify", msgtest::Temp("issuer.pub").string(), "-signature",
                                 msgtest::Temp("sig.bin").string(), msgtest::Temp("tbs.bin").string()}));

        // Stops the test on a wrong count, since the loop indexes f.extensions by the expected
        // list.
        ASSERT_EQ(f.extensions.size(), c.extensions.size());
        for (size_t i = 0; i < c.extensions.size(); ++i) {
            EXPECT_TRUE(X509::OidIs(f.extensions[i].oid, c.extensions[i])) << c.extensions[i];
            // The result points into f.extensions itself, so it is valid no longer than f and its
            // vector.
            EXPECT_EQ(f.FindExtension(c.extensions[i]), &f.extensions[i]);
        }
        EXPECT_EQ(f.FindExtension("2.5.29.32"), nullptr);
    }
    // The CA marks basicConstraints critical; the value is the inner DER.
    const X509::CertExtension* bc = ca.FindExtension("2.5.29.19");
    ASSERT_NE(bc, nullptr);
    EXPECT_TRUE(bc->critical);
    EXPECT_EQ(ToBytes(bc->value), (Bytes{0x30, 0x03, 0x01, 0x01, 0xFF}));
    // DER leaves out a default value, so a missing flag has to read as FALSE.
    EXPECT_FALSE(ca.FindExtension("2.5.29.14")->critical);
}

TEST(Certificate, OidIs)
{
    const Bytes sha256 = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01};  // 2.16.840.1.101.3.4.2.1
    // The first two arcs share one number: 2 * 40 + 999 = 1079 = 8 * 128 + 55, which gives 0x88
    // 0x37.
    const Bytes large = {0x88, 0x37, 0x03};                                      // 2.999.3
    struct Case {
        const Bytes& oid;
        const char* dotted;
        bool match;
    };
    const Case cases[] = {
        {sha256, "2.16.840.1.101.3.4.2.1", true},
        {sha256, "2.16.840.1.101.3.4.2", false},    // prefix
        {sha256, "2.16.840.1.101.3.4.2.1.0", false}, // longer
        {sha256, "2.16.840.1.101.3.4.2.2", false},
        {sha256, "2.16.840.1.101.3.4.2.01", false},  // not canonical text
        {sha256, "2.16.840.1.101.3.4.2.1.", false},
        {sha256, "", false},
        {sha256, "2", false},
        {large, "2.999.3", true},
        {large, "1.999.3", false},
        {large, "3.919.3", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(X509::OidIs(c.oid, c.dotted), c.match) << c.dotted;
}

// The compare walks the text on its own; it must agree with the OID writer
// on every pair of texts, well formed or not, and on every prefix of them.
TEST(Certificate, OidIsAgreesWithTheWriter)
{
    // Many of these sit on a limit. 2.47 gives 80 + 47 = 127, the last value that fits one byte,
    // and 2.48 needs two; 1.2.16383 and 1.2.16384 do the same for two and three bytes.
    // 2.18446744073709551535 plus 80 is exactly 2^64 - 1.
    const std::string texts[] = {
        "1.2.840.113549.1.1.11", "1.2.840.113549.1.1.1", "2.5.29.15", "2.5.29.37", "1.3.6.1.5.5.7.48.1.5",
        "0.0", "0.39", "1.39", "2.47", "2.48", "2.999.3", "2.18446744073709551535", "1.2.18446744073709551615",
        "1.2.18446744073709551616", "0.40", "1.40", "3.1", "2.5.029", "2.5.", ".2.5", "2..5", "2", "", "2.5.2a",
        "2.5.-1", "1.2.128", "1.2.127", "1.2.16383", "1.2.16384",
    };
    std::vector<std::string> all;
    // n runs from 0 to the full size, so the empty text and the whole text are in the list too.
    for (const std::string& t : texts)
        for (size_t n = 0; n <= t.size(); ++n)
            all.push_back(t.substr(0, n));
    // Only texts the writer accepts yield an encoding; the refused ones stay in the list as texts
    // that must match nothing.
    std::vector<Bytes> encodings;
    for (const std::string& t : all) {
        std::vector<BYTE> e;
        if (DER::OidFromText(t, e))
            encodings.push_back(e);
    }
    for (const Bytes& e : encodings)
        for (const std::string& t : all) {
            std::vector<BYTE> expected;
            // A refused text ends the && before expected is looked at, so whatever the writer left
            // there does not count.
            const bool same = DER::OidFromText(t, expected) && expected == e;
            EXPECT_EQ(X509::OidIs(e, t), same) << t;
        }
}

// A certificate taken apart into the elements of its TBSCertificate, so that
// a test can change one and put it back together.
struct Parts {
    // Each entry is a whole element, tag and length included, in certificate order.
    std::vector<Bytes> tbs;
    Bytes outerAlg, signature;

    explicit Parts(const Bytes& der)
    {
        // ReadSingle opens the outer SEQUENCE. Reading the TBSCertificate from it moves cert on to
        // the algorithm and then the signature, so those two reads must come later and in this
        // order.
        Reader cert = ReadSingle(der);
        Reader t(cert.Read(kSequence));
        while (!t.empty()) {
            Tag tag;
            Input tlv;
            t.ReadAny(tag, &tlv);
            tbs.push_back(ToBytes(tlv));
        }
        Tag tag;
        Input tlv;
        cert.ReadAny(tag, &tlv);
        outerAlg = ToBytes(tlv);
        cert.ReadAny(tag, &tlv);
        signature = ToBytes(tlv);
    }
    // Recomputes the two enclosing SEQUENCE lengths, so an element may change its size. The
    // signature is not renewed; the parser is given no issuer key and so cannot notice.
    Bytes Assemble() const
    {
        Bytes out;
        Writer w(out);
        w.Add(kSequence, [&] {
            w.Add(kSequence, [&] {
                for (const Bytes& e : tbs)
                    w.AddRaw(e);
            });
            w.AddRaw(outerAlg);
            w.AddRaw(signature);
        });
        return out;
    }
};

// Runs body on a Writer over a fresh buffer and returns the bytes, ready to be nested elsewhere
// through AddRaw.
Bytes Element(std::function<void(Writer&)> body)
{
    Bytes out;
    Writer w(out);
    body(w);
    return out;
}

Bytes Extension(const char* oid, int critical, const Bytes& value)
{
    return Element([&](Writer& w) {
        w.Add(kSequence, [&] {
            w.AddOid(oid);
            // A negative value leaves the flag out, 0 writes an explicit FALSE and a positive
            // value writes TRUE.
            if (critical >= 0)
                w.AddBoolean(critical != 0);
            w.AddOctetString(value);
        });
    });
}

// An empty list still writes both wrappers, giving A3 02 30 00.
Bytes Extensions(const std::vector<Bytes>& list)
{
    return Element([&](Writer& w) {
        w.Add(ContextConstructed(3), [&] {
            w.Add(kSequence, [&] {
                for (const Bytes& e : list)
                    w.AddRaw(e);
            });
        });
    });
}

TEST(Certificate, RejectsWhatDerForbids)
{
    const auto& pki = TestPki();
    const Bytes bc = {0x30, 0x00};
    // v1 is the default version, and DER forbids writing a default value.
    const Bytes explicitV1 = Element([](Writer& w) { w.Add(ContextConstructed(0), [&] { w.AddUint64(0); }); });
    // Versions are encoded one lower, so 3 claims version 4.
    const Bytes v4 = Element([](Writer& w) { w.Add(ContextConstructed(0), [&] { w.AddUint64(3); }); });
    // Well formed in itself, so the case that uses it fails for the mismatch with the inner
    // algorithm.
    const Bytes md5Alg = Element([](Writer& w) {
        w.Add(kSequence, [&] {
            w.AddOid("1.2.840.113549.1.1.4");
            w.AddNull();
        });
    });
    // In the leaf, tbs[0] is the version, tbs[7] the extensions.
    struct Case {
        const char* what;
        const Bytes& base;
        // Edits the copy held by Parts, so the shared PKI stays as it is for the other cases.
        std::function<void(Parts&)> change;
        HRESULT hr;
    };
    // Dropping tbs[0] from the leaf removes its version, so it counts as v1 and may not carry
    // extensions. Dropping tbs[6] puts the extensions where the key is expected, and their tag
    // leads to CRYPT_E_ASN1_BADTAG.
    const Case cases[] = {
        {"duplicate extension", pki.leaf.der,
         [&](Parts& p) { p.tbs[7] = Extensions({Extension("2.5.29.19", -1, bc), Extension("2.5.29.19", -1, bc)}); },
         HResultFromWin32(ERROR_OBJECT_ALREADY_EXISTS)},
        {"critical FALSE encoded", pki.leaf.der, [&](Parts& p) { p.tbs[7] = Extensions({Extension("2.5.29.19", 0, bc)}); },
         CRYPT_E_ASN1_CORRUPT},
        {"empty extension list", pki.leaf.der, [&](Parts& p) { p.tbs[7] = Extensions({}); }, CRYPT_E_ASN1_CORRUPT},
        {"version v1 encoded", pki.v1.der, [&](Parts& p) { p.tbs.insert(p.tbs.begin(), explicitV1); },
         CRYPT_E_ASN1_CORRUPT},
        {"version 4", pki.leaf.der, [&](Parts& p) { p.tbs[0] = v4; }, CRYPT_E_ASN1_CORRUPT},
        {"extensions in a v1 certificate", pki.leaf.der, [&](Parts& p) { p.tbs.erase(p.tbs.begin()); },
         CRYPT_E_ASN1_CORRUPT},
        {"outer algorithm differs", pki.leaf.der, [&](Parts& p) { p.outerAlg = md5Alg; }, CRYPT_E_ASN1_CORRUPT},
        {"signature with unused bits", pki.leaf.der,
         [&](Parts& p) {
             // 0x80 with 7 unused bits is a valid BIT STRING, its low bits being zero, but a
             // signature has to fill whole bytes.
             p.signature = Element([&](Writer& w) { w.AddBitString(Bytes{0x80}, 7); });
         },
         CRYPT_E_ASN1_CORRUPT},
        {"non-minimal OID arc", pki.leaf.der,
         [&](Parts& p) {
             p.tbs[7] = Extensions({Element([&](Writer& w) {
                 w.Add(kSequence, [&] {
                     // Written as raw content to get an encoding DER forbids: 0x80 0x1D is 29 with
                     // a needless leading zero group, where the single byte 0x1D would do.
                     w.AddElement(kOid, Bytes{0x55, 0x80, 0x1D});
                     w.AddOctetString(bc);
                 });
             })});
         },
         CRYPT_E_ASN1_CORRUPT},
        {"element after the extensions", pki.leaf.der, [&](Parts& p) { p.tbs.push_back({0x05, 0x00}); },
         CRYPT_E_ASN1_CORRUPT},
        {"missing subject key", pki.leaf.der, [&](Parts& p) { p.tbs.erase(p.tbs.begin() + 6); }, CRYPT_E_ASN1_BADTAG},
    };
    for (const Case& c : cases) {
        Parts p(c.base);
        // Without this, an error below could come from the rebuild rather than from the change.
        ASSERT_EQ(p.Assemble(), c.base) << "the test's own rebuild must be exact";
        c.change(p);
        const Bytes der = p.Assemble();
        X509::CertificateFields f;
        EXPECT_HRESULT(c.hr, X509::ParseCertificate(der, f)) << c.what;
    }

    Bytes trailing = pki.leaf.der;
    // The SEQUENCE length stays as it was, so the zero lies behind the certificate.
    trailing.push_back(0);
    X509::CertificateFields f;
    EXPECT_HRESULT(CRYPT_E_ASN1_CORRUPT, X509::ParseCertificate(trailing, f));
}

TEST(Certificate, EveryTruncationThrows)
{
    const Bytes& der = TestPki().leaf.der;
    // Runs from no bytes at all to one byte short; the code may differ with the place of the cut,
    // but no prefix may parse.
    for (size_t n = 0; n < der.size(); ++n) {
        X509::CertificateFields f;
        const HRESULT hr = qvtest::ThrownHResult([&] { X509::ParseCertificate(Input(der.data(), n), f); });
        EXPECT_TRUE(hr == CRYPT_E_ASN1_EOD || hr == CRYPT_E_ASN1_CORRUPT || hr == CRYPT_E_ASN1_BADTAG) << n;
    }
}

}  // namespace

namespace {

TEST(NameStrings, StrictAndReplacingDecoding)
{
    using Velkaro::Utf;
    using Velkaro::X509::StringValueText;
    namespace D = Velkaro::DER;
    struct Case {
        const char* what;
        D::Tag tag;
        std::vector<Velkaro::BYTE> value;
        bool strictOk;
        std::wstring strict;
        bool replaceOk;
        std::wstring replaced;
    };
    // The surrogate pair worked out: 0xD83D gives 0x3D * 0x400 = 0xF400, 0xDE00 adds 0x200, and
    // 0x10000 on top makes U+1F600. Replace reads a high byte in an ASCII type as Latin-1 and puts
    // U+FFFD for a bad sequence, but an odd BMP length and a tag that is no string type fail in
    // both modes. The strict nul case states its length because a plain literal would end at the
    // nul.
    const Case cases[] = {
        {"printable", D::kPrintableString, {'a', 'B'}, true, L"aB", true, L"aB"},
        {"ascii type with a high byte", D::kIA5String, {'a', 0xE9}, false, L"", true, L"a\u00E9"},
        {"teletex as Latin-1", D::kT61String, {0xE9}, true, L"\u00E9", true, L"\u00E9"},
        {"utf-8", D::kUtf8String, {0xD0, 0x96}, true, L"\u0416", true, L"\u0416"},
        {"broken utf-8", D::kUtf8String, {'a', 0xC3}, false, L"", true, L"a\uFFFD"},
        {"nul kept only when strict", D::kUtf8String, {'a', 0x00}, true, std::wstring(L"a\0", 2), true, L"a\uFFFD"},
        {"bmp with a pair", D::kBmpString, {0xD8, 0x3D, 0xDE, 0x00}, true, L"\U0001F600", true, L"\U0001F600"},
        {"bmp lone surrogate", D::kBmpString, {0xDC, 0x00}, false, L"", true, L"\uFFFD"},
        {"bmp odd length", D::kBmpString, {0x00}, false, L"", false, L""},
        {"universal past U+10FFFF", D::kUniversalString, {0x00, 0x11, 0x00, 0x00}, false, L"", true, L"\uFFFD"},
        {"not a string", D::kOctetString, {'a'}, false, L"", false, L""},
    };
    for (const auto& c : cases) {
        // The marker shows that a failed call leaves the output alone; it is set again before the
        // second call because the first may have replaced it.
        std::wstring out = L"untouched";
        EXPECT_EQ(StringValueText(c.tag, c.value, out, Utf::Strict), c.strictOk) << c.what;
        EXPECT_EQ(out, c.strictOk ? c.strict : L"untouched") << c.what;
        out = L"untouched";
        EXPECT_EQ(StringValueText(c.tag, c.value, out, Utf::Replace), c.replaceOk) << c.what;
        EXPECT_EQ(out, c.replaceOk ? c.replaced : L"untouched") << c.what;
    }
}

}  // namespace
