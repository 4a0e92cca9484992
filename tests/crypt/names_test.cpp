// Names as text: CertNameToStrW forms and quoting, CertGetNameStringW types.
#include "crypt_helpers.h"

namespace {

using namespace crypttest;

std::wstring NameString(PCCERT_CONTEXT c, DWORD type, DWORD flags = 0, const void* para = nullptr)
{
    DWORD n = CertGetNameStringW(c, type, flags, para, nullptr, 0);
    std::wstring s(n, L'\0');
    EXPECT_EQ(CertGetNameStringW(c, type, flags, para, s.data(), n), n);
    s.resize(n - 1);
    return s;
}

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
    DWORD x500 = CERT_X500_NAME_STR;
    EXPECT_EQ(NameString(leaf.get(), CERT_NAME_RDN_TYPE, CERT_NAME_ISSUER_FLAG, &x500),
              L"C=US, O=Quorvex Test, CN=Quorvex Test Intermediate CA");

    const CERT_NAME_BLOB& issuer = leaf->pCertInfo->Issuer;
    EXPECT_EQ(NameToStr(issuer, CERT_SIMPLE_NAME_STR), L"US, Quorvex Test, Quorvex Test Intermediate CA");
    EXPECT_EQ(NameToStr(issuer, CERT_OID_NAME_STR), L"2.5.4.6=US, 2.5.4.10=Quorvex Test, 2.5.4.3=Quorvex Test Intermediate CA");
    EXPECT_EQ(NameToStr(issuer, CERT_X500_NAME_STR | CERT_NAME_STR_REVERSE_FLAG | CERT_NAME_STR_SEMICOLON_FLAG),
              L"CN=Quorvex Test Intermediate CA; O=Quorvex Test; C=US");
    // A certificate without alternative names has no e-mail, URL or UPN.
    EXPECT_EQ(NameString(leaf.get(), CERT_NAME_EMAIL_TYPE), L"");
    EXPECT_EQ(NameString(leaf.get(), CERT_NAME_URL_TYPE), L"");
    EXPECT_EQ(NameString(leaf.get(), CERT_NAME_DNS_TYPE), L"leaf-rsa.test");
}

TEST(CertNames, ShortBufferIsCutAndTerminated)
{
    auto leaf = PkiCert("leaf-rsa");
    wchar_t buf[5];
    EXPECT_EQ(CertGetNameStringW(leaf.get(), CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, buf, 5), 5u);
    EXPECT_STREQ(buf, L"leaf");
    EXPECT_EQ(CertGetNameStringW(leaf.get(), CERT_NAME_ATTR_TYPE, 0, "2.5.4.42", buf, 5), 1u);
    EXPECT_STREQ(buf, L"");
    EXPECT_EQ(CertGetNameStringW(nullptr, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, buf, 5), 1u);
}

// A certificate made here with the names the display rules have to handle:
// UTF-8 and BMP strings, characters that need quoting, a multi-valued RDN,
// alternative names, and no common name.
class OddNames : public ::testing::Test {
protected:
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
    auto c = Make({"-utf8", "-multivalue-rdn", "-subj", "/O=A, B+OU=Unit/CN= padded /L=Ёлка \"x\"/DC=test"});
    ASSERT_TRUE(c);
    const CERT_NAME_BLOB& s = c->pCertInfo->Subject;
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
    EXPECT_EQ(NameString(c.get(), CERT_NAME_SIMPLE_DISPLAY_TYPE), L"Ops");
    EXPECT_EQ(NameString(c.get(), CERT_NAME_EMAIL_TYPE), L"ops@example.test");
    EXPECT_EQ(NameString(c.get(), CERT_NAME_DNS_TYPE), L"host.example.test");
    EXPECT_EQ(NameString(c.get(), CERT_NAME_URL_TYPE), L"http://example.test/x");

    auto mailOnly = Make({"-subj", "/emailAddress=who@example.test"});
    ASSERT_TRUE(mailOnly);
    EXPECT_EQ(NameString(mailOnly.get(), CERT_NAME_SIMPLE_DISPLAY_TYPE), L"who@example.test");
    EXPECT_EQ(NameString(mailOnly.get(), CERT_NAME_EMAIL_TYPE), L"who@example.test");
}

TEST(CertNames, UndecodableNameGivesEmptyText)
{
    const BYTE bad[] = {0x30, 0x05, 0x31, 0x03, 0x30, 0x01, 0x06};
    CERT_NAME_BLOB blob{sizeof bad, bad};
    wchar_t buf[8] = L"x";
    EXPECT_EQ(CertNameToStrW(X509_ASN_ENCODING, &blob, CERT_X500_NAME_STR, buf, 8), 1u);
    EXPECT_STREQ(buf, L"");
}

}  // namespace
