// ASN.1 value types: names against openssl's RFC 2253 text, the X.509
// syntaxes from real certificates, extensions and extension values.
#include "base/certificate.h"
#include "msg_pki.h"

#include <quorvex/msg/asn1.h>
#include <quorvex/msg/ocsp_ext.h>
#include <quorvex/base/error.h>

#include <functional>

using namespace Velkaro;
using namespace Velkaro::ASN1;
using namespace Velkaro::PKI::OCSP;
using msgtest::Bytes;
using msgtest::Openssl;
using msgtest::Temp;

namespace {

// Copying into a vector gives both sides of a comparison a type whose == compares contents, and
// the copy stays valid after the buffer behind the argument is gone.
Bytes ToBytes(CBytes in) { return Bytes(in.begin(), in.end()); }
Bytes ToBytes(const CBlob& in) { return in.bytes(); }

std::string Narrow(const std::wstring& w) { return ToUtf8(w); }

// The subject Name DER of a certificate openssl makes for `subject`.
Bytes SubjectOf(const std::vector<std::string>& subjectArgs, std::string* rfc2253)
{
    const auto pem = Temp("name.pem");
    // With -x509 openssl writes a self-signed certificate instead of a request, and the existing
    // test key saves generating one. Reading /dev/null as the configuration keeps the machine's
    // own openssl settings out of the subject, which then comes from subjectArgs alone.
    std::vector<std::string> args = {"req",  "-x509", "-key",      msgtest::TestPki().ecKey.string(),
                                     "-out", pem.string(), "-days", "1", "-config", "/dev/null"};
    args.insert(args.end(), subjectArgs.begin(), subjectArgs.end());
    Openssl(args);
    // The text is fetched just for callers that compare it. "subject=" is 8 characters and the
    // newline 1, so "subject=CN=a\n" (13 characters) gives substr(8, 4), "CN=a". The -esc_msb
    // option turns off escaping of bytes above 0x7F, so Cyrillic stays plain UTF-8.
    if (rfc2253) {
        *rfc2253 = Openssl({"x509", "-in", pem.string(), "-noout", "-subject", "-nameopt", "RFC2253,-esc_msb"});
        *rfc2253 = rfc2253->substr(8, rfc2253->size() - 9);  // "subject=" ... "\n"
    }
    const Bytes der = msgtest::Der(pem);
    X509::CertificateFields f;
    X509::ParseCertificate(der, f);
    return ToBytes(f.subject);
}

TEST(Name, TextAsOpensslWritesRfc2253)
{
    // A doubled backslash here is one backslash for openssl, which then takes the next character
    // literally, so a comma or plus sign becomes part of the value. The rows also put a space and
    // "#" at the places where RFC 2253 treats them specially: at the start of a value, and for the
    // space also at its end.
    const std::vector<std::vector<std::string>> subjects = {
        {"-subj", "/C=RU/O=quorvex test/CN=Test CA"},
        {"-subj", "/CN=a\\,b\\+c=d\\;e/O=x<y>/OU=q\"uote\\\\"},
        {"-subj", "/CN= lead#/O=#hash/OU=trail "},
        {"-utf8", "-subj", "/CN=Проверка/O=ООО «Рога и копыта»/L=Москва"},
        {"-subj", "/DC=org/DC=example/UID=jdoe/ST=Some State/L=Town"},
    };
    for (const auto& s : subjects) {
        std::string expected;
        const Bytes der = SubjectOf(s, &expected);
        // The name is checked both ways: the text must match openssl's, and encoding must give
        // back the exact DER, so the string types and the RDN order have to survive decoding.
        CName name(der);
        EXPECT_EQ(Narrow(name.toString()), expected);
        EXPECT_EQ(ToBytes(name.encode()), der);
    }
    // A multi-valued RDN joins its values with "+".
    const Bytes multi = SubjectOf({"-multivalue-rdn", "-subj", "/O=x/CN=a+UID=b"}, nullptr);
    // A SET has no order of its own, so either order of the two values passes. The order of the
    // RDNs is fixed: RFC 2253 text starts with the last one, which puts O=x at the end.
    const std::string text = Narrow(CName(multi).toString());
    EXPECT_TRUE(text == "CN=a+UID=b,O=x" || text == "UID=b+CN=a,O=x") << text;
    EXPECT_EQ(CName().toString(), L"");
}

TEST(Name, ValuesThatAreNoText)
{
    // An attribute of an unknown type with a non-string value shows as the
    // dotted OID and "#" with the value's DER, and a BMPString decodes.
    std::vector<BYTE> der;
    DER::Writer w(der);
    // Add wraps whatever its lambda writes in the given tag, so the nesting of the lambdas is the
    // nesting of the DER: the Name, one SET for each RDN, and in it a SEQUENCE of type and value.
    w.Add(DER::kSequence, [&] {
        w.Add(DER::kSet, [&] {
            w.Add(DER::kSequence, [&] {
                w.AddOid("1.2.3.4");
                w.AddUint64(0x1234);
            });
        });
        w.Add(DER::kSet, [&] {
            w.Add(DER::kSequence, [&] {
                w.AddOid("2.5.4.3");
                w.AddElement(DER::kBmpString, Bytes{0x04, 0x1F, 0x00, 0x21});  // "П!"
            });
        });
        w.Add(DER::kSet, [&] {
            w.Add(DER::kSequence, [&] {
                w.AddOid("2.5.4.10");
                w.AddElement(DER::kUtf8String, Bytes{0xC3, 0x28});  // malformed UTF-8
            });
        });
    });
    // The RDNs appear in reverse of the order written above. In #02021234 the tag is 02, the
    // length 02 and the value 1234. O is a known type, yet its value falls back to "#" too: C3
    // starts a two-byte UTF-8 character and 28 cannot continue it.
    EXPECT_EQ(CName(der).toString(), L"O=#0C02C328,CN=П!,1.2.3.4=#02021234");

    // The SET holds the single byte 00 where the SEQUENCE of an attribute must start, so the tag
    // is what is reported. The next input has a SET with the right tag but nothing in it, which
    // counts as corrupt.
    const Bytes notName = {0x30, 0x03, 0x31, 0x01, 0x00};
    EXPECT_HRESULT(CRYPT_E_ASN1_BADTAG, CName{notName});
    EXPECT_HRESULT(CRYPT_E_ASN1_CORRUPT, CName(Bytes{0x30, 0x02, 0x31, 0x00})) << "an empty RDN";
}

TEST(GeneralName, KindsAndText)
{
    CGeneralName uri;
    uri.put_URI(L"http://127.0.0.1:8888/ocsp");
    EXPECT_EQ(uri.get_type(), CGeneralName::Type::uniformResourceIdentifier);
    EXPECT_EQ(uri.get_URI(), L"http://127.0.0.1:8888/ocsp");
    EXPECT_EQ(uri.get_text(), "http://127.0.0.1:8888/ocsp");
    CGeneralName u16;
    u16.put_URI(u"http://a/");
    EXPECT_EQ(ToBytes(u16.encode()), (Bytes{0x86, 0x09, 'h', 't', 't', 'p', ':', '/', '/', 'a', '/'}));
    // A URI is an IA5String, so Cyrillic letters cannot be held and the put must fail rather than
    // replace them. Asking for a kind that the name does not hold is also E_INVALIDARG, not an
    // empty result.
    EXPECT_HRESULT(E_INVALIDARG, uri.put_URI(L"http://пример/"));
    EXPECT_HRESULT(E_INVALIDARG, uri.get_directoryName());

    CGeneralName dir;
    const Bytes name = SubjectOf({"-subj", "/CN=dir"}, nullptr);
    dir.put_directoryName(name);
    EXPECT_EQ(dir.get_type(), CGeneralName::Type::directoryName);
    EXPECT_EQ(ToBytes(dir.get_directoryName()), name);
    // 0xA4 is context class 0x80, constructed bit 0x20 and kind 4. A Name is a CHOICE, so this tag
    // is explicit: it wraps the Name, whose own 0x30 tag stays inside.
    EXPECT_EQ(dir.encode()[0], 0xA4);
    EXPECT_HRESULT(E_INVALIDARG, dir.get_URI());

    struct Case {
        const char* what;
        Bytes der;
        HRESULT hr;
    };
    // Kinds run from 0 to 8, so 0x89 is a bad tag, as is 0x16, which is a universal IA5String and
    // not a context tag. In the bad registeredID the last byte, 0x83, has its continuation bit
    // set, so the number never ends. An otherName value needs its own A0 wrapper, and a bare 05 00
    // is refused.
    const Case cases[] = {
        {"dNSName", {0x82, 0x01, 'a'}, S_OK},
        {"rfc822Name", {0x81, 0x07, 'a', '@', 'b', '.', 't', 'e', 's'}, S_OK},
        {"iPAddress", {0x87, 0x04, 127, 0, 0, 1}, S_OK},
        {"registeredID", {0x88, 0x03, 0x2A, 0x03, 0x04}, S_OK},
        {"otherName", {0xA0, 0x08, 0x06, 0x02, 0x2A, 0x03, 0xA0, 0x02, 0x05, 0x00}, S_OK},
        {"IA5 with the top bit", {0x86, 0x01, 0xC0}, CRYPT_E_ASN1_CORRUPT},
        {"no such kind", {0x89, 0x00}, CRYPT_E_ASN1_BADTAG},
        {"universal tag", {0x16, 0x01, 'a'}, CRYPT_E_ASN1_BADTAG},
        {"directoryName not a Name", {0xA4, 0x02, 0x05, 0x00}, CRYPT_E_ASN1_BADTAG},
        {"bad registeredID", {0x88, 0x02, 0x2A, 0x83}, CRYPT_E_ASN1_CORRUPT},
        {"trailing byte", {0x82, 0x01, 'a', 0x00}, CRYPT_E_ASN1_CORRUPT},
        {"otherName value not explicit", {0xA0, 0x06, 0x06, 0x02, 0x2A, 0x03, 0x05, 0x00}, CRYPT_E_ASN1_BADTAG},
    };
    for (const Case& c : cases) {
        CGeneralName n;
        EXPECT_HRESULT(c.hr, n.decode(c.der)) << c.what;
        if (c.hr == S_OK) {
            EXPECT_EQ(ToBytes(n.encode()), c.der) << c.what;
        }
    }
    // An e-mail address (in an AIA, a distribution point or a requestor
    // name) keeps its kind and text.
    CGeneralName mail;
    mail.decode(Bytes{0x81, 0x07, 'a', '@', 'b', '.', 't', 'e', 's'});
    EXPECT_EQ(mail.get_type(), CGeneralName::Type::rfc822Name);
    EXPECT_EQ(mail.get_text(), "a@b.tes");
    // The lengths add up from inside: the OID takes 10 bytes and the e-mail name 5, so the inner
    // SEQUENCE is 15 (0x0F) and the outer 17 (0x11). The OID ends in 0x30, decimal 48, then 2.
    const Bytes aia{0x30, 0x11, 0x30, 0x0F, 0x06, 0x08, 0x2B, 0x06, 0x01, 0x05, 0x05, 0x07,
                    0x30, 0x02, 0x81, 0x03, 'a', '@', 'b'};
    const ASN1::CAuthorityInfoAccessSyntax withMail(aia);
    ASSERT_EQ(withMail.size(), 1u);
    EXPECT_EQ(withMail.front().get_accessLocation().get_type(), CGeneralName::Type::rfc822Name);
    EXPECT_EQ(ToBytes(withMail.encode()), aia);
}

TEST(CertificateSyntaxes, AiaAndCrlDistributionPointsOfARealCertificate)
{
    const auto& pki = msgtest::TestPki();
    X509::CertificateFields leaf;
    X509::ParseCertificate(pki.leaf.der, leaf);
    // The result is used without a check, so the test leaf must carry this extension, and the CRL
    // distribution points read further down.
    const CBytes aiaValue = leaf.FindExtension("1.3.6.1.5.5.7.1.1")->value;
    const CAuthorityInfoAccessSyntax aia(aiaValue);
    // ASSERT stops the test here, because front() and back() on an empty list would be undefined.
    // The entries keep the order of the certificate: the OCSP address, then the issuer's
    // certificate.
    ASSERT_EQ(aia.size(), 2u);
    EXPECT_STREQ(aia.front().get_accessMethod(), "1.3.6.1.5.5.7.48.1");
    EXPECT_EQ(aia.front().get_accessLocation().get_URI(), L"http://127.0.0.1:8888/ocsp");
    EXPECT_STREQ(aia.back().get_accessMethod(), "1.3.6.1.5.5.7.48.2");
    EXPECT_EQ(aia.back().get_accessLocation().get_URI(), L"http://127.0.0.1:8888/ca/intermediate-ca.der");
    EXPECT_EQ(ToBytes(aia.encode()), ToBytes(aiaValue));

    const CBytes cdpValue = leaf.FindExtension("2.5.29.31")->value;
    const CExtCRLLocator locator(cdpValue);
    EXPECT_EQ(ToBytes(locator.encode()), ToBytes(cdpValue)) << "carried unchanged";
    const CCRLDistPointsSyntax& points = locator.get_distributionPoints();
    ASSERT_EQ(points.size(), 1u);
    // Optional fields come back as pointers, null when absent, so this one is checked before it is
    // followed. The reasons and the CRL issuer below must be null, as the certificate has neither.
    ASSERT_NE(points.front().get_fullName(), nullptr);
    EXPECT_EQ(points.front().get_fullName()->front().get_URI(), L"http://127.0.0.1:8888/crl/intermediate-ca.crl");
    EXPECT_EQ(points.front().get_reasons(), nullptr);
    EXPECT_EQ(points.front().get_cRLIssuer(), nullptr);

    // Built by hand, it is what openssl wrote.
    CGeneralName uri;
    uri.put_URI(L"http://127.0.0.1:8888/crl/intermediate-ca.crl");
    CDistributionPoint dp;
    dp.put_fullName({uri});
    CCRLDistPointsSyntax built;
    built.push_back(dp);
    EXPECT_EQ(ToBytes(built.encode()), ToBytes(cdpValue));
    // Both syntaxes require at least one entry, so an empty list cannot be encoded, just as
    // decoding 30 00 fails in the table below.
    EXPECT_HRESULT(E_INVALIDARG, CCRLDistPointsSyntax().encode());
    EXPECT_HRESULT(E_INVALIDARG, CAuthorityInfoAccessSyntax().encode());

    // Other forms of a distribution point, and what DER forbids.
    struct Case {
        const char* what;
        Bytes der;
        HRESULT hr;
    };
    // In the reasons, 05 60 means five unused bits in 0110 0000, so the last used bit is a 1. With
    // 04 60 the last used bit is 0, and DER wants such trailing zeros dropped from a list of named
    // bits. A point must also name a place or an issuer, so reasons alone are refused, as is a
    // point with nothing in it.
    const Case cases[] = {
        {"reasons and issuer", {0x30, 0x0B, 0x30, 0x09, 0x81, 0x02, 0x05, 0x60, 0xA2, 0x03, 0x82, 0x01, 'a'}, S_OK},
        {"relative name", {0x30, 0x0E, 0x30, 0x0C, 0xA0, 0x0A, 0xA1, 0x08, 0x30, 0x06, 0x06, 0x01, 0x55, 0x13, 0x01, 'x'},
         S_OK},
        {"empty list", {0x30, 0x00}, CRYPT_E_ASN1_CORRUPT},
        {"empty point", {0x30, 0x02, 0x30, 0x00}, CRYPT_E_ASN1_CORRUPT},
        {"reasons only", {0x30, 0x06, 0x30, 0x04, 0x81, 0x02, 0x05, 0x60}, CRYPT_E_ASN1_CORRUPT},
        {"trailing zero bit", {0x30, 0x0B, 0x30, 0x09, 0x81, 0x02, 0x04, 0x60, 0xA2, 0x03, 0x82, 0x01, 'a'},
         CRYPT_E_ASN1_CORRUPT},
        {"empty full name", {0x30, 0x06, 0x30, 0x04, 0xA0, 0x02, 0xA0, 0x00}, CRYPT_E_ASN1_CORRUPT},
        // IA5 ends at 0x7F.
        {"URI with 0x7F", {0x30, 0x0A, 0x30, 0x08, 0xA0, 0x06, 0xA0, 0x04, 0x86, 0x02, 'a', 0x7F}, S_OK},
        {"URI with 0x80", {0x30, 0x0A, 0x30, 0x08, 0xA0, 0x06, 0xA0, 0x04, 0x86, 0x02, 'a', 0x80},
         CRYPT_E_ASN1_CORRUPT},
    };
    for (const Case& c : cases) {
        CCRLDistPointsSyntax s;
        EXPECT_HRESULT(c.hr, s.decode(c.der)) << c.what;
        if (c.hr == S_OK) {
            EXPECT_EQ(ToBytes(s.encode()), c.der) << c.what;
        }
    }
    // These lines pick rows 0 and 1 by index, so "reasons and issuer" and "relative name" must
    // stay first in the table. A relative name and a full name are alternatives: with one set, the
    // other is null.
    EXPECT_NE(CCRLDistPointsSyntax(cases[0].der).front().get_reasons(), nullptr);
    EXPECT_NE(CCRLDistPointsSyntax(cases[1].der).front().get_nameRelativeToCRLIssuer(), nullptr);
    EXPECT_EQ(CCRLDistPointsSyntax(cases[1].der).front().get_fullName(), nullptr);
}

TEST(Extensions, OrderCriticalityAndErase)
{
    CExtNonce nonce;
    // The nonce is given as a complete OCTET STRING: tag 04, length 02, then AA BB.
    nonce.put_nonce(CBlob(std::vector<BYTE>{0x04, 0x02, 0xAA, 0xBB}));
    CExtHistoricalRequest historical;
    CExtensions exts;
    exts.emplace_back("1.2.3.4", true, Bytes{0x05, 0x00});
    // An extension made from a value object takes its OID and its encoded value from that object,
    // so just the critical flag is passed. The OIDs are checked after decoding.
    exts.emplace_back(nonce, false);
    exts.emplace_back(historical, true);
    exts.emplace_back("1.2.3.4.5", false, Bytes{0x01, 0x01, 0xFF});
    const CBlob der = exts.encode();

    CExtensions back;
    back.decode(der);
    ASSERT_EQ(back.size(), 4u);
    const char* oids[] = {"1.2.3.4", szOID_PKIX_OCSP_NONCE, szOID_VK_OCSP_HISTORICAL_REQUEST, "1.2.3.4.5"};
    const bool critical[] = {true, false, true, false};
    size_t i = 0;
    for (const CExtension& e : back) {
        EXPECT_STREQ(e.get_extnID(), oids[i]);
        EXPECT_EQ(e.get_critical(), critical[i]);
        ++i;
    }
    EXPECT_EQ(back.encode(), der);
    EXPECT_EQ(ToBytes(back.find("1.2.3.4")->get_extnValue()), (Bytes{0x05, 0x00}));
    EXPECT_EQ(back.find("1.2.3"), nullptr) << "whole OIDs, not prefixes";

    // A list built in memory may name an OID twice; the wire form may not.
    exts.emplace_back("1.2.3.4", false, Bytes{0x05, 0x00});
    EXPECT_EQ(ToBytes(exts.find("1.2.3.4")->get_extnValue()), (Bytes{0x05, 0x00})) << "the first of two";
    EXPECT_HRESULT(HResultFromWin32(ERROR_OBJECT_ALREADY_EXISTS), CExtensions().decode(exts.encode()));
    EXPECT_EQ(exts.erase("1.2.3.4"), 2u);
    EXPECT_EQ(exts.size(), 3u);
    EXPECT_EQ(exts.erase("9.9"), 0u);
    EXPECT_HRESULT(E_INVALIDARG, CExtensions().encode());
    EXPECT_HRESULT(E_INVALIDARG, CExtension("no oid", false, {}));

    struct Case {
        const char* what;
        Bytes der;
        HRESULT hr;
    };
    // DER leaves out a value equal to its default, so an encoded FALSE is refused, and TRUE must
    // be FF. Input that stops after the OID reports that the data ended, not that it is corrupt.
    // In the non-minimal OID, 80 03 is the number 3 padded with an empty leading group.
    const Case cases[] = {
        {"empty list", {0x30, 0x00}, CRYPT_E_ASN1_CORRUPT},
        {"critical FALSE encoded", {0x30, 0x0B, 0x30, 0x09, 0x06, 0x02, 0x2A, 0x03, 0x01, 0x01, 0x00, 0x04, 0x00},
         CRYPT_E_ASN1_CORRUPT},
        {"BOOLEAN neither 00 nor FF", {0x30, 0x0B, 0x30, 0x09, 0x06, 0x02, 0x2A, 0x03, 0x01, 0x01, 0x01, 0x04, 0x00},
         CRYPT_E_ASN1_CORRUPT},
        {"no value", {0x30, 0x06, 0x30, 0x04, 0x06, 0x02, 0x2A, 0x03}, CRYPT_E_ASN1_EOD},
        {"value not an OCTET STRING", {0x30, 0x08, 0x30, 0x06, 0x06, 0x02, 0x2A, 0x03, 0x05, 0x00},
         CRYPT_E_ASN1_BADTAG},
        {"non-minimal OID", {0x30, 0x09, 0x30, 0x07, 0x06, 0x03, 0x2A, 0x80, 0x03, 0x04, 0x00}, CRYPT_E_ASN1_CORRUPT},
        {"trailing byte in extension", {0x30, 0x09, 0x30, 0x07, 0x06, 0x02, 0x2A, 0x03, 0x04, 0x00, 0x00},
         CRYPT_E_ASN1_CORRUPT},
    };
    for (const Case& c : cases) {
        CExtensions e;
        EXPECT_HRESULT(c.hr, e.decode(c.der)) << c.what;
    }
}

TEST(ExtensionValues, RoundTripsAndStrictness)
{
    const auto& pki = msgtest::TestPki();
    X509::CertificateFields leaf;
    X509::ParseCertificate(pki.leaf.der, leaf);
    // The lambdas below capture this and leaf by reference and run inside this test, so both
    // outlive their use.
    const CDateTime when = CDateTime::FromFields(2025, 6, 7, 8, 9, 10);

    // Each value class: made from its parts, encoded, decoded again.
    struct Case {
        const char* what;
        std::function<CBlob()> make;
        std::function<void(CBytes)> check;
    };
    // make returns the encoded value and check decodes those bytes afresh, so nothing carries over
    // from the object that wrote them except its encoding.
    const Case cases[] = {
        {"nonce",
         [] {
             CExtNonce n;
             n.put_nonce(CBlob(std::vector<BYTE>{0x04, 0x03, 1, 2, 3}));
             return n.encode();
         },
         [](CBytes der) { EXPECT_EQ(CExtNonce(der).get_nonce().bytes(), (Bytes{0x04, 0x03, 1, 2, 3})); }},
        {"acceptable responses",
         [] {
             CExtAcceptableResponses a;
             a.put_acceptableResponses({szOID_PKIX_OCSP_BASIC_SIGNED_RESPONSE, "1.2.3"});
             return a.encode();
         },
         [](CBytes der) {
             const CExtAcceptableResponses a(der);
             EXPECT_EQ(a.get_acceptableResponses(), (CAcceptableResponses{szOID_PKIX_OCSP_BASIC_SIGNED_RESPONSE, "1.2.3"}));
         }},
        {"service locator without locator",
         [&] {
             CExtServiceLocator s;
             s.put_issuer(leaf.issuer);
             return s.encode();
         },
         [&](CBytes der) {
             const CExtServiceLocator s(der);
             EXPECT_EQ(ToBytes(s.get_issuer()), ToBytes(leaf.issuer));
             EXPECT_EQ(s.get_locator(), nullptr);
         }},
        {"historical request with time",
         [&] {
             CExtHistoricalRequest h;
             h.put_crlTime(&when);
             return h.encode();
         },
         [&](CBytes der) {
             ASSERT_NE(CExtHistoricalRequest(der).get_crlTime(), nullptr);
             EXPECT_EQ(*CExtHistoricalRequest(der).get_crlTime(), when);
         }},
        {"historical request without time", [] { return CExtHistoricalRequest().encode(); },
         [](CBytes der) {
             // Without a time the value is an empty SEQUENCE, which is valid here, unlike an empty
             // list of extensions or distribution points.
             EXPECT_EQ(ToBytes(der), (Bytes{0x30, 0x00}));
             EXPECT_EQ(CExtHistoricalRequest(der).get_crlTime(), nullptr);
         }},
        {"CRL reference",
         [&] {
             CExtCrlID c;
             c.put_crlUrl("http://127.0.0.1/ca.crl");
             // 00 80 is 128; without the leading 00 it would read as -128, so the check expects
             // both bytes back. The number is passed by address and must live until encode() has
             // run, which it does as a local of the same lambda.
             const CBigInteger num(Bytes{0x00, 0x80});
             c.put_crlNum(&num);
             c.put_crlTime(&when);
             return c.encode();
         },
         [&](CBytes der) {
             const CExtCrlID c(der);
             ASSERT_TRUE(c.get_crlUrl() && c.get_crlNum() && c.get_crlTime());
             EXPECT_EQ(*c.get_crlUrl(), "http://127.0.0.1/ca.crl");
             EXPECT_EQ(c.get_crlNum()->bytes(), (Bytes{0x00, 0x80}));
             EXPECT_EQ(*c.get_crlTime(), when);
         }},
        {"archive cutoff",
         [&] {
             CExtArchiveCutoff a;
             a.put_archiveCutoff(when);
             return a.encode();
         },
         [&](CBytes der) { EXPECT_EQ(CExtArchiveCutoff(der).get_archiveCutoff(), when); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const CBlob der = c.make();
        // check gets a view into der, so der must stay alive until it returns.
        c.check(der.span());
    }

    // Fractions of a second survive because decoded values encode as they
    // came.
    const Bytes fraction = {0x18, 0x13, '2', '0', '2', '5', '0', '1', '0', '2', '0', '3', '0', '4', '0', '5',
                            '.', '1', '2', '5', 'Z'};
    // The length 0x13 is 19: 14 digits, the point, three digits of fraction and the Z. Fraction
    // .125 reads as 125 milliseconds.
    const CExtArchiveCutoff cutoff(fraction);
    EXPECT_EQ(cutoff.get_archiveCutoff().millisecond(), 125);
    EXPECT_EQ(ToBytes(cutoff.encode()), fraction);

    struct Bad {
        const char* what;
        std::function<void()> decode;
        HRESULT hr;
    };
    // The member is called decode, but some rows encode an object whose required part was never
    // put, and those fail with E_INVALIDARG rather than an ASN.1 error. The cutoff row holds a
    // well-formed time with tag 17, UTCTime, where 18, GeneralizedTime, is required.
    const Bad bad[] = {
        {"nonce not an OCTET STRING", [] { CExtNonce(Bytes{0x02, 0x01, 0x01}); }, CRYPT_E_ASN1_BADTAG},
        {"nonce with trailing byte", [] { CExtNonce(Bytes{0x04, 0x01, 0x01, 0x00}); }, CRYPT_E_ASN1_CORRUPT},
        {"empty nonce", [] { CExtNonce().encode(); }, E_INVALIDARG},
        {"historical request with a second time",
         [&] {
             const Bytes time = {0x18, 0x0F, '2', '0', '2', '5', '0', '1', '0', '2', '0', '3', '0', '4', '0', '5', 'Z'};
             // One time is 17 bytes with its header, and two are 34, or 0x22. The outer length is
             // therefore right, and the second time is the sole reason to refuse the input.
             Bytes d = {0x30, 0x22};
             d.insert(d.end(), time.begin(), time.end());
             d.insert(d.end(), time.begin(), time.end());
             CExtHistoricalRequest{d};
         },
         CRYPT_E_ASN1_CORRUPT},
        {"CRL URL not IA5", [] { CExtCrlID(Bytes{0x30, 0x05, 0xA0, 0x03, 0x16, 0x01, 0xC3}); }, CRYPT_E_ASN1_CORRUPT},
        {"CRL URL with 0x7F", [] { CExtCrlID(Bytes{0x30, 0x05, 0xA0, 0x03, 0x16, 0x01, 0x7F}); }, S_OK},
        {"CRL URL with 0x80", [] { CExtCrlID(Bytes{0x30, 0x05, 0xA0, 0x03, 0x16, 0x01, 0x80}); }, CRYPT_E_ASN1_CORRUPT},
        {"CRL fields out of order",
         [] { CExtCrlID(Bytes{0x30, 0x0A, 0xA1, 0x03, 0x02, 0x01, 0x01, 0xA0, 0x03, 0x16, 0x01, 'a'}); },
         CRYPT_E_ASN1_CORRUPT},
        {"archive cutoff in UTCTime",
         [] { CExtArchiveCutoff(Bytes{0x17, 0x0D, '2', '5', '0', '1', '0', '2', '0', '3', '0', '4', '0', '5', 'Z'}); },
         CRYPT_E_ASN1_BADTAG},
        {"service locator without issuer", [] { CExtServiceLocator().encode(); }, E_INVALIDARG},
        {"acceptable response not an OID", [] { CExtAcceptableResponses(Bytes{0x30, 0x02, 0x05, 0x00}); },
         CRYPT_E_ASN1_BADTAG},
    };
    for (const Bad& b : bad)
        EXPECT_HRESULT(b.hr, b.decode()) << b.what;
}

TEST(AlgorithmIdentifier, ParametersFollowTheFlags)
{
    struct Case {
        const char* oid;
        Bytes der;
    };
    // The standard form depends on the algorithm: the SHA-1 and RSA rows end in a NULL (05 00),
    // while the ECDSA and Ed25519 rows have no parameters at all.
    const Case standard[] = {
        {"1.3.14.3.2.26", {0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E, 0x03, 0x02, 0x1A, 0x05, 0x00}},
        {"1.2.840.113549.1.1.11",
         {0x30, 0x0D, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0B, 0x05, 0x00}},
        {"1.2.840.10045.4.3.2", {0x30, 0x0A, 0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x04, 0x03, 0x02}},
        {"1.3.101.112", {0x30, 0x05, 0x06, 0x03, 0x2B, 0x65, 0x70}},
    };
    for (const Case& c : standard) {
        CAlgorithmIdentifierEx alg(c.oid);
        EXPECT_EQ(alg.get_flags(), 0u);
        EXPECT_EQ(ToBytes(alg.encode()), c.der) << c.oid;
        CAlgorithmIdentifierEx back;
        back.decode(c.der);
        EXPECT_STREQ(back.get_algorithm(), c.oid);
        // Flags of 0 let the OID decide the parameters. Decoding sets kParametersAsHeld instead,
        // so that encoding repeats what was received, even where it differs from the standard
        // form.
        EXPECT_EQ(back.get_flags(), CAlgorithmIdentifierEx::kParametersAsHeld);
        EXPECT_EQ(ToBytes(back.encode()), c.der);
    }
    // SHA-1 without parameters, as some encoders write it, stays so.
    const Bytes absent = {0x30, 0x07, 0x06, 0x05, 0x2B, 0x0E, 0x03, 0x02, 0x1A};
    CAlgorithmIdentifierEx sha1;
    sha1.decode(absent);
    EXPECT_EQ(ToBytes(sha1.encode()), absent);
    sha1.put_algorithm("1.3.14.3.2.26");  // the same OID: nothing changes
    EXPECT_EQ(ToBytes(sha1.encode()), absent);
    sha1.put_algorithm("2.16.840.1.101.3.4.2.1");  // another: the standard form again
    EXPECT_EQ(sha1.get_flags(), 0u);
    // This OID ends in the byte 01, so a last byte of 00 shows that the NULL was written again.
    // Had the absent parameters of the SHA-1 form been kept, the encoding would end in 01.
    EXPECT_EQ(sha1.encode().bytes().back(), 0x00);
    EXPECT_HRESULT(E_INVALIDARG, CAlgorithmIdentifierEx("1..2"));
    // Parameters are a single element, so a second NULL after the first is refused.
    EXPECT_HRESULT(CRYPT_E_ASN1_CORRUPT, sha1.put_parameters(Bytes{0x05, 0x00, 0x05, 0x00}));
}

TEST(BigInteger, MinimalFormAndNumericEquality)
{
    struct Case {
        Bytes in, encoded;
    };
    // The bytes are a two's complement number, highest byte first. A leading 00 or FF goes when
    // the next byte already has the same sign: FF FF 80 becomes 80, which is -128, but 00 80 keeps
    // its 00 because it is +128. No bytes at all count as zero.
    const Case cases[] = {
        {{}, {0x00}},
        {{0x00}, {0x00}},
        {{0x00, 0x00, 0x7F}, {0x7F}},
        {{0x00, 0x80}, {0x00, 0x80}},
        {{0xFF, 0xFF, 0x80}, {0x80}},
        {{0x12, 0x34}, {0x12, 0x34}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CBigInteger(c.in).encode().bytes(), c.encoded);
        EXPECT_TRUE(CBigInteger(c.in) == CBigInteger(c.encoded));
    }
    EXPECT_FALSE(CBigInteger(Bytes{0x80}) == CBigInteger(Bytes{0x00, 0x80}));
    // A plain number given to the constructor is a length, not a value: 8 makes an integer of
    // eight bytes.
    CBigInteger nonce(8);
    EXPECT_EQ(nonce.cbData(), 8u);
    EXPECT_EQ(toOctetString(Bytes{1, 2}).bytes(), (Bytes{0x04, 0x02, 1, 2}));
}

}  // namespace

TEST(Extensions, DuplicateIsFoundInALongList)
{
    // Past a handful of entries the duplicate search sorts instead of
    // comparing pairs; both paths must see the same duplicates.
    for (size_t count : {3u, 16u, 17u, 200u}) {
        // The list is built anew for each count. Lengths 16 and 17 are neighbours, so a change of
        // method between them would be tried on both sides.
        CExtensions exts;
        for (size_t i = 0; i < count; ++i)
            exts.emplace_back(("1.2.3." + std::to_string(i)).c_str(), false, Bytes{0x05, 0x00});
        CExtensions back;
        EXPECT_NO_THROW(back.decode(exts.encode())) << count;
        exts.emplace_back("1.2.3.1", false, Bytes{0x05, 0x00});
        EXPECT_HRESULT(HResultFromWin32(ERROR_OBJECT_ALREADY_EXISTS), back.decode(exts.encode())) << count;
    }
}

TEST(AlgorithmIdentifier, EncodingDoesNotDependOnTheStaticType)
{
    CAlgorithmIdentifierEx sha1("1.3.14.3.2.26");
    // A reference, not a copy, so base is the same object seen through its base type. A copy would
    // slice off the derived part and test something else.
    const CAlgorithmIdentifier& base = sha1;
    const Bytes standard{0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E, 0x03, 0x02, 0x1A, 0x05, 0x00};
    EXPECT_EQ(ToBytes(sha1.encode()), standard);
    EXPECT_EQ(ToBytes(base.encode()), standard);

    // Parameters put or decoded through the base are held as given.
    CAlgorithmIdentifier& settable = sha1;
    // Empty parameters mean none at all. They replace the standard NULL, so the encoding shrinks
    // from 11 bytes to 9 and its length byte from 09 to 07.
    settable.put_parameters({});
    EXPECT_EQ(sha1.get_flags(), CAlgorithmIdentifierEx::kParametersAsHeld);
    EXPECT_EQ(ToBytes(base.encode()), (Bytes{0x30, 0x07, 0x06, 0x05, 0x2B, 0x0E, 0x03, 0x02, 0x1A}));
    CAlgorithmIdentifierEx decoded("1.3.14.3.2.26");
    // The cast must be to a reference. Cast to a value, decode would fill a temporary, and the
    // flags of decoded would stay 0.
    static_cast<CAlgorithmIdentifier&>(decoded).decode(CBlob(Bytes{0x30, 0x07, 0x06, 0x05, 0x2B, 0x0E, 0x03, 0x02, 0x1A}));
    EXPECT_EQ(decoded.get_flags(), CAlgorithmIdentifierEx::kParametersAsHeld);
}
