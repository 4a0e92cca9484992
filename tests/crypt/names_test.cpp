// Names as text: CertNameToStrW forms and quoting, CertGetNameStringW types.
#include "crypt_helpers.h"

#include "base/der.h"
#include "platform/crypt/names.h"

#include <openssl/x509.h>

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using namespace crypttest;

// Asks for the length first, then fills a buffer of that size and checks that both calls agree.
// The count includes the terminator, which is cut off again: "leaf-rsa.test" gives 14 and a string
// of 13. A name that isn't there counts as 1 and becomes an empty string.
std::wstring NameString(PCCERT_CONTEXT c, DWORD type, DWORD flags = 0, const void* para = nullptr)
{
    DWORD n = CertGetNameStringW(c, type, flags, para, nullptr, 0);
    std::wstring s(n, L'\0');
    EXPECT_EQ(CertGetNameStringW(c, type, flags, para, s.data(), n), n);
    s.resize(n - 1);
    return s;
}

// The same two steps for a bare name blob: the first call measures with a null buffer, the second
// fills, and the terminator is dropped.
std::wstring NameToStr(const CERT_NAME_BLOB& name, DWORD type)
{
    DWORD n = CertNameToStrW(X509_ASN_ENCODING, &name, type, nullptr, 0);
    std::wstring s(n, L'\0');
    CertNameToStrW(X509_ASN_ENCODING, &name, type, s.data(), n);
    s.resize(n - 1);
    return s;
}

TEST(CertNames, PkiNames)
{
    auto leaf = PkiCert("leaf-rsa");
    EXPECT_EQ(NameString(leaf.get(), CERT_NAME_SIMPLE_DISPLAY_TYPE), L"leaf-rsa.test");
    EXPECT_EQ(NameString(leaf.get(), CERT_NAME_FRIENDLY_DISPLAY_TYPE), L"leaf-rsa.test");
    EXPECT_EQ(NameString(leaf.get(), CERT_NAME_ATTR_TYPE, 0, "2.5.4.10"), L"Quorvex Test");
    EXPECT_EQ(NameString(leaf.get(), CERT_NAME_SIMPLE_DISPLAY_TYPE, CERT_NAME_ISSUER_FLAG),
              L"Quorvex Test Intermediate CA");
    // For CERT_NAME_RDN_TYPE the last argument points to a DWORD with the string format, so the
    // flag needs a variable. For CERT_NAME_ATTR_TYPE above, the same argument is the attribute's
    // OID string.
    DWORD x500 = CERT_X500_NAME_STR;
    EXPECT_EQ(NameString(leaf.get(), CERT_NAME_RDN_TYPE, CERT_NAME_ISSUER_FLAG, &x500),
              L"C=US, O=Quorvex Test, CN=Quorvex Test Intermediate CA");

    const CERT_NAME_BLOB& issuer = leaf->pCertInfo->Issuer;
    EXPECT_EQ(NameToStr(issuer, CERT_SIMPLE_NAME_STR), L"US, Quorvex Test, Quorvex Test Intermediate CA");
    EXPECT_EQ(NameToStr(issuer, CERT_OID_NAME_STR), L"2.5.4.6=US, 2.5.4.10=Quorvex Test, 2.5.4.3=Quorvex Test Intermediate CA");
    // The reverse flag puts the last RDN first, and the semicolon flag changes the separator
    // between RDNs.
    EXPECT_EQ(NameToStr(issuer, CERT_X500_NAME_STR | CERT_NAME_STR_REVERSE_FLAG | CERT_NAME_STR_SEMICOLON_FLAG),
              L"CN=Quorvex Test Intermediate CA; O=Quorvex Test; C=US");
    // A certificate without alternative names has no e-mail, URL or UPN.
    EXPECT_EQ(NameString(leaf.get(), CERT_NAME_EMAIL_TYPE), L"");
    EXPECT_EQ(NameString(leaf.get(), CERT_NAME_URL_TYPE), L"");
    // Unlike e-mail and URL, the DNS type falls back to the common name when there are no
    // alternative names.
    EXPECT_EQ(NameString(leaf.get(), CERT_NAME_DNS_TYPE), L"leaf-rsa.test");
}

TEST(CertNames, ShortBufferIsCutAndTerminated)
{
    auto leaf = PkiCert("leaf-rsa");
    wchar_t buf[5];
    // Five places hold four characters and the terminator, so "leaf-rsa.test" is cut to "leaf" and
    // the returned count, terminator included, is 5.
    EXPECT_EQ(CertGetNameStringW(leaf.get(), CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, buf, 5), 5u);
    EXPECT_STREQ(buf, L"leaf");
    // The subject has no such attribute. The result is a count of 1 and an empty string, which
    // also has to replace the "leaf" left by the call before.
    EXPECT_EQ(CertGetNameStringW(leaf.get(), CERT_NAME_ATTR_TYPE, 0, "2.5.4.42", buf, 5), 1u);
    EXPECT_STREQ(buf, L"");
    EXPECT_EQ(CertGetNameStringW(nullptr, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, buf, 5), 1u);
}

// A certificate made here with the names the display rules have to handle:
// UTF-8 and BMP strings, characters that need quoting, a multi-valued RDN,
// alternative names, and no common name.
class OddNames : public ::testing::Test {
protected:
    // Makes a self-signed certificate with the PKI's EC key; `extra` supplies the subject and any
    // extensions. The file is loaded before `dir` goes out of scope. Callers check the result,
    // since a failed load gives an empty context.
    static UniqueCertContext Make(const std::vector<std::string>& extra)
    {
        qvtest::TempDir dir;
        std::vector<std::string> args = {"req", "-new", "-x509", "-key",
                                         qvtest::TestPki().path("ec-leaf.key").string(), "-days", "1", "-out",
                                         (dir / "c.pem").string()};
        args.insert(args.end(), extra.begin(), extra.end());
        OpenSsl(args);
        return UniqueCertContext(CertCreateCertificateContextFromFile((dir / "c.pem").c_str()));
    }
};

TEST_F(OddNames, QuotingAndStringTypes)
{
    // In -subj a slash starts a new RDN and, with -multivalue-rdn, a plus adds to the current one,
    // so O and OU share an RDN. -utf8 has the argument read as UTF-8, which the Cyrillic value
    // needs.
    auto c = Make({"-utf8", "-multivalue-rdn", "-subj", "/O=A, B+OU=Unit/CN= padded /L=Ёлка \"x\"/DC=test"});
    ASSERT_TRUE(c);
    const CERT_NAME_BLOB& s = c->pCertInfo->Subject;
    // Three reasons to quote are covered: a comma inside a value, spaces at its ends, and quotes,
    // which are also doubled inside. The plain OU=Unit stays bare.
    EXPECT_EQ(NameToStr(s, CERT_X500_NAME_STR), L"O=\"A, B\" + OU=Unit, CN=\" padded \", L=\"Ёлка \"\"x\"\"\", DC=test");
    EXPECT_EQ(NameToStr(s, CERT_X500_NAME_STR | CERT_NAME_STR_NO_QUOTING_FLAG | CERT_NAME_STR_NO_PLUS_FLAG),
              L"O=A, B OU=Unit, CN= padded , L=Ёлка \"x\", DC=test");
    EXPECT_EQ(NameString(c.get(), CERT_NAME_SIMPLE_DISPLAY_TYPE), L" padded ");
}

TEST_F(OddNames, BmpStringsAndUnknownAttributes)
{
    // string_mask 0x800 makes every value a BMPString; 1.2.3.4 is an
    // attribute nobody knows.
    qvtest::TempDir dir;
    qvtest::WriteFile(dir / "bmp.cnf", std::string("oid_section=oids\n[oids]\nquorvexTest=1.2.3.4\n"
                                                   "[req]\ndistinguished_name=dn\nstring_mask=MASK:0x800\n[dn]\n"));
    auto c = Make({"-config", (dir / "bmp.cnf").string(), "-utf8", "-subj", "/CN=Щит/quorvexTest=raw"});
    ASSERT_TRUE(c);
    EXPECT_EQ(NameToStr(c->pCertInfo->Subject, CERT_X500_NAME_STR), L"CN=Щит, OID.1.2.3.4=raw");
}

TEST_F(OddNames, AlternativeNamesAndNoCommonName)
{
    auto c = Make({"-subj", "/O=Only Org/OU=Ops", "-addext",
                   "subjectAltName=email:ops@example.test,DNS:host.example.test,URI:http://example.test/x"});
    ASSERT_TRUE(c);
    // Without a common name the display name comes from another attribute, and OU wins although O
    // stands first in the subject.
    EXPECT_EQ(NameString(c.get(), CERT_NAME_SIMPLE_DISPLAY_TYPE), L"Ops");
    EXPECT_EQ(NameString(c.get(), CERT_NAME_EMAIL_TYPE), L"ops@example.test");
    EXPECT_EQ(NameString(c.get(), CERT_NAME_DNS_TYPE), L"host.example.test");
    EXPECT_EQ(NameString(c.get(), CERT_NAME_URL_TYPE), L"http://example.test/x");

    auto mailOnly = Make({"-subj", "/emailAddress=who@example.test"});
    ASSERT_TRUE(mailOnly);
    EXPECT_EQ(NameString(mailOnly.get(), CERT_NAME_SIMPLE_DISPLAY_TYPE), L"who@example.test");
    // There is no alternative name here, so the address comes from the subject's emailAddress
    // attribute.
    EXPECT_EQ(NameString(mailOnly.get(), CERT_NAME_EMAIL_TYPE), L"who@example.test");
}

// The subject hash the anchors folders are named by, beside OpenSSL's own
// (X509_NAME_hash_ex) for the test PKI's names and names of every form the
// hash treats apart: case, white space, string types, lengths past one
// length byte, and the forms left to OpenSSL.
namespace namehash {

std::vector<BYTE> Tlv(BYTE tag, const std::vector<BYTE>& content)
{
    std::vector<BYTE> out;
    DER::Writer(out).AddElement(tag, content);
    return out;
}

std::vector<BYTE> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

std::vector<BYTE> Cat(std::initializer_list<std::vector<BYTE>> parts)
{
    std::vector<BYTE> out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// One attribute: 2.5.4.`arc` and a value of `tag`.
std::vector<BYTE> Ava(BYTE arc, BYTE tag, const std::vector<BYTE>& value)
{
    // The OID is written out by hand: 0x55 is 2 * 40 + 5 for "2.5", then 4, then the arc. The
    // fixed length of 3 holds only while the arc is below 128.
    return Tlv(0x30, Cat({std::vector<BYTE>{0x06, 0x03, 0x55, 0x04, arc}, Tlv(tag, value)}));
}

// Wraps each argument in one SET. A multi-valued RDN is passed as its attributes joined by Cat,
// and nothing sorts them, so the caller has to give them in DER order.
std::vector<BYTE> Name(std::initializer_list<std::vector<BYTE>> rdns)
{
    std::vector<BYTE> body;
    for (const auto& r : rdns)
        body = Cat({body, Tlv(0x31, r)});
    return Tlv(0x30, body);
}

// Returns false both for a name OpenSSL can't decode and for a failed hash. The hash function
// reports failure through `ok`, because 0 is also a possible hash value.
bool OpenSslHash(const std::vector<BYTE>& name, std::uint32_t& hash)
{
    const unsigned char* p = name.data();
    X509_NAME* parsed = d2i_X509_NAME(nullptr, &p, static_cast<long>(name.size()));
    if (!parsed)
        return false;
    int ok = 0;
    hash = static_cast<std::uint32_t>(X509_NAME_hash_ex(parsed, nullptr, nullptr, &ok));
    X509_NAME_free(parsed);
    return ok == 1;
}

}  // namespace namehash

TEST(CertNames, SubjectHashIsOpenSsls)
{
    using namespace namehash;
    const std::vector<BYTE> utf8Cn = Bytes("\xD0\xA9\xD0\xB8\xD1\x82");
    // OpenSSL hashes a canonical form: ASCII in lower case, outer white space dropped and inner
    // runs made one space, so "  Quorvex   TEST " counts as "quorvex test". The long values test
    // DER lengths: 200 is written 81 C8, and 300 is 82 01 2C.
    std::vector<std::pair<const char*, std::vector<BYTE>>> cases = {
        {"case and white space", Name({Ava(10, 0x13, Bytes("  Quorvex   TEST ")), Ava(3, 0x0C, Bytes("\tA\r\nB  c\v"))})},
        {"IA5 and T61String", Name({Ava(3, 0x16, Bytes("Ia5")), Ava(10, 0x14, Bytes("T61 X"))})},
        {"only white space", Name({Ava(3, 0x0C, Bytes("   "))})},
        {"an empty value", Name({Ava(3, 0x13, {})})},
        {"a value past one length byte", Name({Ava(3, 0x0C, Bytes(std::string(200, 'Q')))})},
        {"a set past one length byte", Name({Ava(3, 0x0C, Bytes(std::string(300, 'q')))})},
        {"UTF-8 beyond ASCII", Name({Ava(3, 0x0C, utf8Cn)})},
        {"a BMPString", Name({Ava(3, 0x1E, {0x00, 0x41, 0x04, 0x29})})},
        {"a NumericString", Name({Ava(5, 0x12, Bytes("0042"))})},
        {"a multi-valued RDN", Name({Cat({Ava(3, 0x0C, Bytes("b")), Ava(10, 0x13, Bytes("A  a"))})})},
        {"no RDN", Tlv(0x30, {})},
    };
    for (const char* cert : {"root-ca", "intermediate-ca", "leaf-rsa", "leaf-ec", "ocsp-responder"}) {
        const auto c = PkiCert(cert);
        const CERT_NAME_BLOB& subject = c->pCertInfo->Subject;
        // Copies the encoded subject, because the certificate is released at the end of each turn
        // while the cases are used later.
        cases.emplace_back(cert, std::vector<BYTE>(subject.pbData, subject.pbData + subject.cbData));
    }
    for (const auto& [what, name] : cases) {
        std::uint32_t theirs = 0, ours = 0;
        // OpenSSL's side is asserted first, so a wrongly built case shows up as such and not as a
        // difference between the two hashes.
        ASSERT_TRUE(OpenSslHash(name, theirs)) << what;
        ASSERT_TRUE(Crypt::SubjectNameHash(name, ours)) << what;
        EXPECT_EQ(ours, theirs) << what;
    }
    // What OpenSSL cannot read has no hash: a broken name, and a
    // VisibleString, which OpenSSL's names do not take.
    for (const std::vector<BYTE>& unread :
         {std::vector<BYTE>{0x30, 0x05, 0x31, 0x03, 0x30, 0x01, 0x06}, Name({Ava(3, 0x1A, Bytes("Vis"))})}) {
        std::uint32_t h = 0;
        // Confirms that OpenSSL really refuses the input; without that, the check on our side
        // would prove no agreement.
        ASSERT_FALSE(OpenSslHash(unread, h));
        EXPECT_FALSE(Crypt::SubjectNameHash(unread, h));
    }
}

TEST(CertNames, UndecodableNameGivesEmptyText)
{
    // The outer lengths 5, 3 and 1 fit together, but the innermost SEQUENCE holds a lone OID tag
    // with no length, so decoding fails only at the deepest level.
    const BYTE bad[] = {0x30, 0x05, 0x31, 0x03, 0x30, 0x01, 0x06};
    CERT_NAME_BLOB blob{sizeof bad, bad};
    // Starts out non-empty, so the check below shows that the call wrote the terminator itself.
    wchar_t buf[8] = L"x";
    EXPECT_EQ(CertNameToStrW(X509_ASN_ENCODING, &blob, CERT_X500_NAME_STR, buf, 8), 1u);
    EXPECT_STREQ(buf, L"");
}

}  // namespace
