// Certificate contexts: made from DER and PEM, parsed fields checked against
// OpenSSL's own parser, properties, reference counts, errors.
#include "crypt_helpers.h"
#include "platform/crypt/context.h"

#include <sys/stat.h>

#include <openssl/bn.h>
#include <openssl/objects.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <thread>

namespace {

using namespace crypttest;

const char* const kAllCerts[] = {
    "root-ca",         "intermediate-ca", "leaf-rsa",       "leaf-revoked", "leaf-ec",
    "leaf-noaia",      "leaf-selfsigned", "leaf-badsig",    "leaf-expired", "leaf-lone",
    "ocsp-responder",  "ocsp-responder-root",
};

std::vector<BYTE> Bytes(const BYTE* p, DWORD n) { return std::vector<BYTE>(p, p + n); }

std::vector<BYTE> NameDer(const X509_NAME* name)
{
    unsigned char* out = nullptr;
    int len = i2d_X509_NAME(name, &out);
    std::vector<BYTE> v(out, out + len);
    OPENSSL_free(out);
    return v;
}

std::string ObjText(const ASN1_OBJECT* obj)
{
    char buf[128];
    OBJ_obj2txt(buf, sizeof buf, obj, 1);
    return buf;
}

std::int64_t FileTimeTicks(const FILETIME& f)
{
    return static_cast<std::int64_t>((static_cast<std::uint64_t>(f.dwHighDateTime) << 32) | f.dwLowDateTime);
}

std::int64_t AsnTimeTicks(const ASN1_TIME* t)
{
    struct tm tm {};
    ASN1_TIME_to_tm(t, &tm);
    return (static_cast<std::int64_t>(timegm(&tm)) + 11644473600LL) * 10000000LL;
}

// Every field of CERT_INFO equals what OpenSSL reads from the same DER.
TEST(CertContext, FieldsAgreeWithOpenSsl)
{
    std::vector<std::string> names(std::begin(kAllCerts), std::end(kAllCerts));
    if (qvtest::TestPki().hasMd5())
        names.push_back("leaf-md5");
    if (qvtest::TestPki().hasGost())
        names.insert(names.end(), {"gost-ca", "gost-leaf"});
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        auto der = qvtest::TestPki().bytes(name + ".der");
        auto ctx = FromDer(der);
        ASSERT_TRUE(ctx);
        const unsigned char* p = der.data();
        Crypt::UniqueX509 x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
        ASSERT_TRUE(x);
        const CERT_INFO& info = *ctx->pCertInfo;

        EXPECT_EQ(Bytes(ctx->pbCertEncoded, ctx->cbCertEncoded), der);
        EXPECT_EQ(ctx->dwCertEncodingType, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING);
        EXPECT_EQ(static_cast<long>(info.dwVersion), X509_get_version(x.get()));

        // The serial number in the DER's big-endian order.
        BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(x.get()), nullptr);
        std::vector<BYTE> serial(static_cast<std::size_t>(BN_num_bytes(bn)));
        BN_bn2bin(bn, serial.data());
        BN_free(bn);
        auto ours = Bytes(info.SerialNumber.pbData, info.SerialNumber.cbData);
        while (ours.size() > 1 && ours[0] == 0)
            ours.erase(ours.begin());
        EXPECT_EQ(ours, serial);

        EXPECT_EQ(std::string(info.SignatureAlgorithm.pszObjId), ObjText(X509_get0_tbs_sigalg(x.get())->algorithm));
        EXPECT_EQ(Bytes(info.Issuer.pbData, info.Issuer.cbData), NameDer(X509_get_issuer_name(x.get())));
        EXPECT_EQ(Bytes(info.Subject.pbData, info.Subject.cbData), NameDer(X509_get_subject_name(x.get())));
        EXPECT_EQ(FileTimeTicks(info.NotBefore), AsnTimeTicks(X509_get0_notBefore(x.get())));
        EXPECT_EQ(FileTimeTicks(info.NotAfter), AsnTimeTicks(X509_get0_notAfter(x.get())));

        X509_PUBKEY* pub = X509_get_X509_PUBKEY(x.get());
        const unsigned char* keyBits = nullptr;
        int keyLen = 0;
        ASN1_OBJECT* keyAlg = nullptr;
        X509_PUBKEY_get0_param(&keyAlg, &keyBits, &keyLen, nullptr, pub);
        EXPECT_EQ(std::string(info.SubjectPublicKeyInfo.Algorithm.pszObjId), ObjText(keyAlg));
        EXPECT_EQ(Bytes(info.SubjectPublicKeyInfo.PublicKey.pbData, info.SubjectPublicKeyInfo.PublicKey.cbData),
                  std::vector<BYTE>(keyBits, keyBits + keyLen));

        ASSERT_EQ(static_cast<int>(info.cExtension), X509_get_ext_count(x.get()));
        for (int i = 0; i < X509_get_ext_count(x.get()); ++i) {
            X509_EXTENSION* e = X509_get_ext(x.get(), i);
            const CERT_EXTENSION& mine = info.rgExtension[i];
            EXPECT_EQ(std::string(mine.pszObjId), ObjText(X509_EXTENSION_get_object(e)));
            EXPECT_EQ(mine.fCritical != FALSE, X509_EXTENSION_get_critical(e) != 0);
            const ASN1_OCTET_STRING* v = X509_EXTENSION_get_data(e);
            EXPECT_EQ(Bytes(mine.Value.pbData, mine.Value.cbData),
                      std::vector<BYTE>(v->data, v->data + v->length));
        }
    }
}

TEST(CertContext, BadInputSetsLastError)
{
    auto good = qvtest::TestPki().bytes("leaf-rsa.der");
    auto truncated = std::vector<BYTE>(good.begin(), good.end() - 1);
    auto trailing = good;
    trailing.push_back(0);
    auto wrongTag = good;
    wrongTag[0] = 0x31;
    struct Case {
        const char* what;
        DWORD encoding;
        std::vector<BYTE> bytes;
        HRESULT expected;
    } cases[] = {
        {"empty", X509_ASN_ENCODING, {}, CRYPT_E_ASN1_EOD},
        {"truncated", X509_ASN_ENCODING, truncated, CRYPT_E_ASN1_EOD},
        {"trailing byte", X509_ASN_ENCODING, trailing, CRYPT_E_ASN1_CORRUPT},
        {"not a sequence", X509_ASN_ENCODING, wrongTag, CRYPT_E_ASN1_BADTAG},
        {"PKCS #7 only", PKCS_7_ASN_ENCODING, good, E_INVALIDARG},
    };
    for (const auto& c : cases) {
        SetLastError(0);
        PCCERT_CONTEXT p = CertCreateCertificateContext(c.encoding, c.bytes.data(), static_cast<DWORD>(c.bytes.size()));
        EXPECT_EQ(p, nullptr) << c.what;
        EXPECT_EQ(static_cast<std::uint32_t>(LastHr()), static_cast<std::uint32_t>(c.expected)) << c.what;
    }
    SetLastError(0);
    EXPECT_EQ(CertCreateCertificateContext(X509_ASN_ENCODING, nullptr, 5), nullptr);
    EXPECT_EQ(static_cast<std::uint32_t>(LastHr()), static_cast<std::uint32_t>(E_INVALIDARG));
}

TEST(CertContext, PemAndDerGiveTheSameCertificate)
{
    const auto& pki = qvtest::TestPki();
    qvtest::TempDir dir;
    auto pem = pki.bytes("leaf-ec.pem");
    std::string withPreamble = "subject=leaf-ec\nissuer=intermediate\n" + std::string(pem.begin(), pem.end());
    qvtest::WriteFile(dir / "preamble.pem", withPreamble);
    qvtest::WriteFile(dir / "nothing.pem", std::string("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"));

    auto fromDer = PkiCert("leaf-ec");
    for (const auto& path : {pki.path("leaf-ec.der"), pki.path("leaf-ec.pem"), dir / "preamble.pem"}) {
        UniqueCertContext c(CertCreateCertificateContextFromFile(path.c_str()));
        ASSERT_TRUE(c) << path;
        EXPECT_EQ(Bytes(c->pbCertEncoded, c->cbCertEncoded), Bytes(fromDer->pbCertEncoded, fromDer->cbCertEncoded));
    }
    // A chain file gives its first certificate.
    UniqueCertContext first(CertCreateCertificateContextFromFile(pki.path("chain.pem").c_str()));
    ASSERT_TRUE(first);
    EXPECT_EQ(Bytes(first->pbCertEncoded, first->cbCertEncoded), pki.bytes("intermediate-ca.der"));

    EXPECT_EQ(CertCreateCertificateContextFromFile((dir / "missing.pem").c_str()), nullptr);
    EXPECT_EQ(LastHr(), HResultFromWin32(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(CertCreateCertificateContextFromFile((dir / "nothing.pem").c_str()), nullptr);
    EXPECT_EQ(static_cast<std::uint32_t>(LastHr()), static_cast<std::uint32_t>(CRYPT_E_NOT_FOUND));
    EXPECT_EQ(CertCreateCertificateContextFromFile(dir.path().c_str()), nullptr);
    EXPECT_EQ(LastHr(), HResultFromWin32(ERROR_ACCESS_DENIED));

    // With trust settings ("TRUSTED CERTIFICATE", as `openssl x509 -trustout`
    // writes it) the certificate is read and the settings are passed over.
    const auto trusted = dir / "trusted.pem";
    ASSERT_EQ(qvtest::Run({"openssl", "x509", "-in", pki.path("leaf-ec.pem").string(), "-trustout", "-addtrust",
                           "serverAuth", "-out", trusted.string()})
                  .exitCode,
              0);
    ASSERT_NE(qvtest::ReadFile(trusted).size(), 0u);
    UniqueCertContext fromTrusted(CertCreateCertificateContextFromFile(trusted.c_str()));
    ASSERT_TRUE(fromTrusted);
    EXPECT_EQ(Bytes(fromTrusted->pbCertEncoded, fromTrusted->cbCertEncoded),
              Bytes(fromDer->pbCertEncoded, fromDer->cbCertEncoded));
}

// A FIFO or a device where a certificate file is expected is refused with
// its own error, without waiting for a writer.
TEST(CertContext, SpecialFilesAreRefusedWithoutBlocking)
{
    qvtest::TempDir dir;
    const auto fifo = dir / "cert.pem";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string& path : {fifo.string(), std::string("/dev/zero")}) {
        SCOPED_TRACE(path);
        const int rc = qvtest::RunInChild([&] {
            if (CertCreateCertificateContextFromFile(path.c_str()) != nullptr)
                return 1;
            return LastHr() == HResultFromWin32(ERROR_UNSUPPORTED_TYPE) ? 0 : 2;
        });
        EXPECT_EQ(rc, 0);
    }
}

TEST(CertContext, DuplicateSharesAndOutlivesTheOriginal)
{
    PCCERT_CONTEXT original = PkiCert("leaf-rsa").release();
    PCCERT_CONTEXT dup = CertDuplicateCertificateContext(original);
    EXPECT_EQ(dup, original);
    EXPECT_TRUE(CertFreeCertificateContext(original));
    // Still readable through the second reference (the sanitizer build
    // would report a use after free here).
    wchar_t cn[64];
    CertGetNameStringW(dup, CERT_NAME_ATTR_TYPE, 0, "2.5.4.3", cn, 64);
    EXPECT_STREQ(cn, L"leaf-rsa.test");
    EXPECT_TRUE(CertFreeCertificateContext(dup));
    EXPECT_TRUE(CertFreeCertificateContext(nullptr));
    EXPECT_EQ(CertDuplicateCertificateContext(nullptr), nullptr);
}

std::vector<BYTE> OpenSslFingerprint(const std::string& name, const char* digest)
{
    auto r = qvtest::Run({"openssl", "x509", "-in", qvtest::TestPki().path(name + ".pem").string(), "-noout",
                          "-fingerprint", digest});
    std::vector<BYTE> out;
    auto eq = r.out.find('=');
    for (std::size_t i = eq + 1; i + 1 < r.out.size(); i += 3)
        if (std::isxdigit(static_cast<unsigned char>(r.out[i])))
            out.push_back(static_cast<BYTE>(std::stoi(r.out.substr(i, 2), nullptr, 16)));
    return out;
}

std::vector<BYTE> Property(PCCERT_CONTEXT c, DWORD id)
{
    DWORD cb = 0;
    EXPECT_TRUE(CertGetCertificateContextProperty(c, id, nullptr, &cb));
    std::vector<BYTE> v(cb);
    EXPECT_TRUE(CertGetCertificateContextProperty(c, id, v.data(), &cb));
    v.resize(cb);
    return v;
}

TEST(CertContext, HashPropertiesEqualOpenSslFingerprints)
{
    for (const char* name : {"root-ca", "leaf-rsa", "leaf-ec", "ocsp-responder"}) {
        auto c = PkiCert(name);
        EXPECT_EQ(Property(c.get(), CERT_SHA1_HASH_PROP_ID), OpenSslFingerprint(name, "-sha1")) << name;
        EXPECT_EQ(Property(c.get(), CERT_MD5_HASH_PROP_ID), OpenSslFingerprint(name, "-md5")) << name;
        EXPECT_EQ(Property(c.get(), CERT_SHA256_HASH_PROP_ID), OpenSslFingerprint(name, "-sha256")) << name;
    }
}

TEST(CertContext, PropertyBufferProtocol)
{
    auto c = PkiCert("leaf-rsa");
    DWORD cb = 0;
    ASSERT_TRUE(CertGetCertificateContextProperty(c.get(), CERT_SHA1_HASH_PROP_ID, nullptr, &cb));
    EXPECT_EQ(cb, 20u);
    BYTE small[19];
    cb = sizeof small;
    EXPECT_FALSE(CertGetCertificateContextProperty(c.get(), CERT_SHA1_HASH_PROP_ID, small, &cb));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
    EXPECT_EQ(cb, 20u);

    cb = 0;
    EXPECT_FALSE(CertGetCertificateContextProperty(c.get(), CERT_FRIENDLY_NAME_PROP_ID, nullptr, &cb));
    EXPECT_EQ(static_cast<std::uint32_t>(LastHr()), static_cast<std::uint32_t>(CRYPT_E_NOT_FOUND));

    // Settable properties come back; computed ones cannot be overridden.
    const wchar_t friendly[] = L"My leaf";
    CRYPT_DATA_BLOB blob{sizeof friendly, reinterpret_cast<const BYTE*>(friendly)};
    ASSERT_TRUE(CertSetCertificateContextProperty(c.get(), CERT_FRIENDLY_NAME_PROP_ID, 0, &blob));
    wchar_t name[32];
    CertGetNameStringW(c.get(), CERT_NAME_FRIENDLY_DISPLAY_TYPE, 0, nullptr, name, 32);
    EXPECT_STREQ(name, L"My leaf");
    ASSERT_TRUE(CertSetCertificateContextProperty(c.get(), CERT_FRIENDLY_NAME_PROP_ID, 0, nullptr));
    CertGetNameStringW(c.get(), CERT_NAME_FRIENDLY_DISPLAY_TYPE, 0, nullptr, name, 32);
    EXPECT_STREQ(name, L"leaf-rsa.test");

    BYTE fake[20] = {};
    CRYPT_DATA_BLOB hash{sizeof fake, fake};
    EXPECT_FALSE(CertSetCertificateContextProperty(c.get(), CERT_SHA1_HASH_PROP_ID, 0, &hash));
    EXPECT_EQ(Property(c.get(), CERT_SHA1_HASH_PROP_ID), OpenSslFingerprint("leaf-rsa", "-sha1"));
}

TEST(CertContext, KeyIdentifierIsTheSubjectKeyIdentifier)
{
    auto c = PkiCert("leaf-rsa");
    const CERT_EXTENSION* ski = CertFindExtension("2.5.29.14", c->pCertInfo->cExtension, c->pCertInfo->rgExtension);
    ASSERT_NE(ski, nullptr);
    // The extension value is an OCTET STRING around the identifier.
    std::vector<BYTE> id(ski->Value.pbData + 2, ski->Value.pbData + ski->Value.cbData);
    EXPECT_EQ(Property(c.get(), CERT_KEY_IDENTIFIER_PROP_ID), id);
}

TEST(CertContext, HashIsComputedOnceAcrossThreads)
{
    auto c = PkiCert("intermediate-ca");
    std::vector<std::vector<BYTE>> seen(8);
    std::vector<std::thread> threads;
    for (auto& s : seen)
        threads.emplace_back([&c, &s] {
            DWORD cb = 20;
            s.resize(20);
            CertGetCertificateContextProperty(c.get(), CERT_SHA1_HASH_PROP_ID, s.data(), &cb);
        });
    for (auto& t : threads)
        t.join();
    for (const auto& s : seen)
        EXPECT_EQ(s, OpenSslFingerprint("intermediate-ca", "-sha1"));
}

TEST(CertContext, CompareByIssuerAndSerial)
{
    auto rsa = PkiCert("leaf-rsa");
    auto badsig = PkiCert("leaf-badsig");  // same issuer and serial, other bytes
    auto revoked = PkiCert("leaf-revoked");
    EXPECT_TRUE(CertCompareCertificate(X509_ASN_ENCODING, rsa->pCertInfo, badsig->pCertInfo));
    EXPECT_FALSE(CertCompareCertificate(X509_ASN_ENCODING, rsa->pCertInfo, revoked->pCertInfo));
    EXPECT_TRUE(CertCompareCertificateName(X509_ASN_ENCODING, &rsa->pCertInfo->Issuer, &revoked->pCertInfo->Issuer));
    EXPECT_FALSE(CertCompareCertificateName(X509_ASN_ENCODING, &rsa->pCertInfo->Issuer, &rsa->pCertInfo->Subject));
    // Same key, different certificates.
    EXPECT_TRUE(CertComparePublicKeyInfo(X509_ASN_ENCODING, &rsa->pCertInfo->SubjectPublicKeyInfo,
                                         &revoked->pCertInfo->SubjectPublicKeyInfo));
    auto ec = PkiCert("leaf-ec");
    EXPECT_FALSE(CertComparePublicKeyInfo(X509_ASN_ENCODING, &rsa->pCertInfo->SubjectPublicKeyInfo,
                                          &ec->pCertInfo->SubjectPublicKeyInfo));

    // A serial whose top bit is set carries a sign byte in DER; one written
    // with it (or with extra zeros) is the same serial, another number is not.
    const struct {
        std::vector<BYTE> a, b;
        bool same;
    } serials[] = {
        {{0x00, 0xFF, 0x01}, {0x00, 0xFF, 0x01}, true},
        {{0x00, 0xFF, 0x01}, {0x00, 0x00, 0xFF, 0x01}, true},
        {{0x00, 0x80}, {0x80}, true},
        {{0x01}, {0x00, 0x01}, true},
        {{0x00, 0xFF, 0x01}, {0x00, 0xFF, 0x02}, false},
        {{0x00, 0xFF, 0x01}, {0xFF, 0x01, 0x00}, false},
    };
    for (const auto& c : serials) {
        CERT_INFO a = *rsa->pCertInfo, b = *rsa->pCertInfo;
        a.SerialNumber = {static_cast<DWORD>(c.a.size()), const_cast<BYTE*>(c.a.data())};
        b.SerialNumber = {static_cast<DWORD>(c.b.size()), const_cast<BYTE*>(c.b.data())};
        EXPECT_EQ(CertCompareCertificate(X509_ASN_ENCODING, &a, &b) != FALSE, c.same) << c.a.size() << " " << c.b.size();
    }
}

TEST(CertContext, TimeValidity)
{
    auto expired = PkiCert("leaf-expired");  // 2000-01-01 .. 2001-01-01
    auto at = [](int year) {
        struct tm tm {};
        tm.tm_year = year - 1900;
        tm.tm_mon = 5;
        tm.tm_mday = 1;
        auto ticks = static_cast<std::uint64_t>((timegm(&tm) + 11644473600LL) * 10000000LL);
        return FILETIME{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
    };
    FILETIME t1999 = at(1999), t2000 = at(2000), t2001 = at(2001);
    EXPECT_EQ(CertVerifyTimeValidity(&t1999, expired->pCertInfo), -1);
    EXPECT_EQ(CertVerifyTimeValidity(&t2000, expired->pCertInfo), 0);
    EXPECT_EQ(CertVerifyTimeValidity(&t2001, expired->pCertInfo), 1);
    EXPECT_EQ(CertVerifyTimeValidity(nullptr, expired->pCertInfo), 1);
    EXPECT_EQ(CertVerifyTimeValidity(nullptr, PkiCert("leaf-rsa")->pCertInfo), 0);
}

TEST(CertContext, GenericCreateMakesCertificatesOnly)
{
    auto der = qvtest::TestPki().bytes("leaf-rsa.der");
    auto p = static_cast<PCCERT_CONTEXT>(CertCreateContext(CERT_STORE_CERTIFICATE_CONTEXT,
                                                           X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, der.data(),
                                                           static_cast<DWORD>(der.size()), 0, nullptr));
    ASSERT_NE(p, nullptr);
    CertFreeCertificateContext(p);
    EXPECT_EQ(CertCreateContext(2, X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()), 0, nullptr),
              nullptr);
    EXPECT_EQ(static_cast<std::uint32_t>(LastHr()), static_cast<std::uint32_t>(E_INVALIDARG));
}

TEST(CertContext, LastErrorCarriesHResultsThrough)
{
    // The support operations must hand an HRESULT-valued last error back
    // unchanged, not as a Win32 code.
    SetLastError(static_cast<DWORD>(CRYPT_E_NOT_FOUND));
    EXPECT_EQ(HResultFromLastError(), CRYPT_E_NOT_FOUND);
    SetLastError(ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(HResultFromLastError(), HResultFromWin32(ERROR_FILE_NOT_FOUND));
}

}  // namespace

namespace {

// Two parses of the same DER agree view by view, and `copy`'s views point
// into its own DER.
void ExpectSameParse(const Velkaro::Crypt::CertObject& copy, const Velkaro::Crypt::CertObject& parsed)
{
    const auto inside = [&](std::span<const BYTE> view) {
        const auto der = copy.der();
        return view.empty() || (std::less_equal<>()(der.data(), view.data()) &&
                                std::less_equal<>()(view.data() + view.size(), der.data() + der.size()));
    };
    const auto same = [&](std::span<const BYTE> a, std::span<const BYTE> b, const char* what) {
        EXPECT_TRUE(inside(a)) << what;
        EXPECT_EQ(std::vector<BYTE>(a.begin(), a.end()), std::vector<BYTE>(b.begin(), b.end())) << what;
    };
    const auto& a = copy.fields();
    const auto& b = parsed.fields();
    same(a.der, b.der, "der");
    same(a.tbs, b.tbs, "tbs");
    same(a.serialNumber, b.serialNumber, "serialNumber");
    same(a.signatureAlgorithm, b.signatureAlgorithm, "signatureAlgorithm");
    same(a.signatureAlgorithmOid, b.signatureAlgorithmOid, "signatureAlgorithmOid");
    same(a.signatureAlgorithmParams, b.signatureAlgorithmParams, "signatureAlgorithmParams");
    same(a.issuer, b.issuer, "issuer");
    same(a.subject, b.subject, "subject");
    same(a.subjectPublicKeyInfo, b.subjectPublicKeyInfo, "subjectPublicKeyInfo");
    same(a.publicKeyAlgorithmOid, b.publicKeyAlgorithmOid, "publicKeyAlgorithmOid");
    same(a.publicKeyAlgorithmParams, b.publicKeyAlgorithmParams, "publicKeyAlgorithmParams");
    same(a.publicKey, b.publicKey, "publicKey");
    same(a.signatureValue, b.signatureValue, "signatureValue");
    EXPECT_EQ(a.version, b.version);
    EXPECT_EQ(a.notBefore, b.notBefore);
    EXPECT_EQ(a.notAfter, b.notAfter);
    ASSERT_EQ(a.extensions.size(), b.extensions.size());
    for (std::size_t i = 0; i < a.extensions.size(); ++i) {
        same(a.extensions[i].oid, b.extensions[i].oid, "extension oid");
        same(a.extensions[i].value, b.extensions[i].value, "extension value");
        EXPECT_EQ(a.extensions[i].critical, b.extensions[i].critical);
    }

    const CERT_INFO& x = *copy.pCertInfo;
    const CERT_INFO& y = *parsed.pCertInfo;
    const auto blob = [](const BYTE* p, DWORD n) { return std::span<const BYTE>(p, n); };
    same(blob(x.SerialNumber.pbData, x.SerialNumber.cbData), blob(y.SerialNumber.pbData, y.SerialNumber.cbData),
         "SerialNumber");
    same(blob(x.Issuer.pbData, x.Issuer.cbData), blob(y.Issuer.pbData, y.Issuer.cbData), "Issuer");
    same(blob(x.Subject.pbData, x.Subject.cbData), blob(y.Subject.pbData, y.Subject.cbData), "Subject");
    same(blob(x.SubjectPublicKeyInfo.PublicKey.pbData, x.SubjectPublicKeyInfo.PublicKey.cbData),
         blob(y.SubjectPublicKeyInfo.PublicKey.pbData, y.SubjectPublicKeyInfo.PublicKey.cbData), "PublicKey");
    EXPECT_STREQ(x.SignatureAlgorithm.pszObjId, y.SignatureAlgorithm.pszObjId);
    EXPECT_STREQ(x.SubjectPublicKeyInfo.Algorithm.pszObjId, y.SubjectPublicKeyInfo.Algorithm.pszObjId);
    ASSERT_EQ(x.cExtension, y.cExtension);
    for (DWORD i = 0; i < x.cExtension; ++i) {
        EXPECT_STREQ(x.rgExtension[i].pszObjId, y.rgExtension[i].pszObjId);
        same(blob(x.rgExtension[i].Value.pbData, x.rgExtension[i].Value.cbData),
             blob(y.rgExtension[i].Value.pbData, y.rgExtension[i].Value.cbData), "extension Value");
    }
    EXPECT_EQ(x.NotAfter.dwLowDateTime, y.NotAfter.dwLowDateTime);
    EXPECT_TRUE(CertCompareCertificate(X509_ASN_ENCODING, copy.pCertInfo, parsed.pCertInfo));
}

}  // namespace

// A fresh copy is the certificate a new context from the same DER would be:
// bytes that stay when the original goes first (the parse, which never
// changes, may be shared), none of the original's properties.
TEST(CertContext, FreshCopyIsANewContextOfTheSameCertificate)
{
    for (const char* name : kAllCerts) {
        SCOPED_TRACE(name);
        PCCERT_CONTEXT original = PkiCert(name).release();
        const wchar_t friendly[] = L"Original's";
        CRYPT_DATA_BLOB blob{sizeof friendly, reinterpret_cast<const BYTE*>(friendly)};
        ASSERT_TRUE(CertSetCertificateContextProperty(original, CERT_FRIENDLY_NAME_PROP_ID, 0, &blob));
        Velkaro::Crypt::CertRef copy = Velkaro::Crypt::MakeFreshCopy(original);
        ASSERT_TRUE(copy);
        EXPECT_NE(copy.context(), original);
        const std::vector<BYTE> der = Bytes(original->pbCertEncoded, original->cbCertEncoded);
        EXPECT_TRUE(CertFreeCertificateContext(original));  // the copy must not lean on it

        const Velkaro::Crypt::CertRef parsed = Velkaro::Crypt::MakeCert(der);
        EXPECT_EQ(Bytes(copy->pbCertEncoded, copy->cbCertEncoded), der);
        ExpectSameParse(*copy, *parsed);
        DWORD cb = 0;
        EXPECT_FALSE(CertGetCertificateContextProperty(copy.context(), CERT_FRIENDLY_NAME_PROP_ID, nullptr, &cb));
        EXPECT_EQ(Property(copy.context(), CERT_SHA1_HASH_PROP_ID), Property(parsed.context(), CERT_SHA1_HASH_PROP_ID));
    }
}
