// Signed requests: what we sign is read back by OpenSSL's own
// OCSP_request_verify and by `openssl ocsp`, for every kind of key (in a
// file or on a SoftHSM2 token), every include choice, and the failures of
// acquiring the key.
#include "request_support.h"

#include <quorvex/CResponse.h>

#include "platform/crypt/pkcs11.h"
#include "platform/crypt/private_key.h"
#include "support/demo_responder.h"
#include "support/softhsm_token.h"

#include <openssl/err.h>
#include <openssl/ocsp.h>
#include <openssl/x509.h>

#include <memory>

// Runs the statement in a lambda and expects no HRESULT to come out of it, zero standing for
// nothing thrown. The cast to unsigned matches the 0u it is compared with. As an ASSERT it returns
// from the calling function on failure, so it fits only functions returning void.
#define ASSERT_HRESULT_OK(statement) \
    ASSERT_EQ(0u, static_cast<std::uint32_t>(::qvtest::ThrownHResult([&] { statement; })))

namespace {

using namespace Velkaro;
using namespace Velkaro::PKI::OCSP::Client;
using namespace qvtest::request;
namespace fs = std::filesystem;

// Widens char by char, which is right for ASCII alone. The loopback addresses passed here are
// ASCII.
std::wstring Wide(const std::string& s)
{
    return {s.begin(), s.end()};
}

// The function name under which the success line of a signing is looked up in the captured trace.
const char* const kSignRequest = "Velkaro::PKI::OCSP::Client::CRequest::Impl::SignRequest";

// Runs the openssl tool with these arguments and returns its standard output. A non-zero exit
// throws with the tool's error text, so a key that could not be made stops the test at its cause.
std::string Openssl(const std::vector<std::string>& args)
{
    std::vector<std::string> argv{"openssl"};
    argv.insert(argv.end(), args.begin(), args.end());
    const qvtest::RunResult r = qvtest::Run(argv);
    if (r.exitCode != 0)
        throw std::runtime_error("openssl failed: " + r.err);
    return r.out;
}

// Keys the shared PKI does not have, in the forms a key file comes in, made
// once for the program.
struct ExtraKeys {
    qvtest::TempDir dir;
    ExtraKeys()
    {
        const auto& pki = qvtest::TestPki();
        const std::string d = dir.path().string() + "/";
        // Makes a key and then a self-signed certificate over it, both called after the name:
        // "p384" gives p384.key, and p384.pem with the subject O=Quorvex Test, CN=p384. The
        // genpkey arguments are taken by value because both ends of the list are added to.
        auto selfSigned = [&](const std::string& name, std::vector<std::string> genpkey) {
            genpkey.insert(genpkey.begin(), "genpkey");
            genpkey.insert(genpkey.end(), {"-out", d + name + ".key"});
            Openssl(genpkey);
            Openssl({"req", "-new", "-x509", "-key", d + name + ".key", "-subj", "/O=Quorvex Test/CN=" + name,
                     "-days", "30", "-addext", "keyUsage=critical,digitalSignature", "-out", d + name + ".pem"});
        };
        selfSigned("p384", {"-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-384"});
        selfSigned("ed25519", {"-algorithm", "ED25519"});
        // The hash and salt length are written into the key itself as RSA-PSS restrictions, so it
        // cannot sign with another hash. The SHA-1 refusal and the "sha512" check below depend on
        // this.
        selfSigned("pss-sha512", {"-algorithm", "RSA-PSS", "-pkeyopt", "rsa_keygen_bits:2048", "-pkeyopt",
                                  "rsa_pss_keygen_md:sha512", "-pkeyopt", "rsa_pss_keygen_saltlen:64"});
        // The files that follow all hold this one RSA key in different wrappings, so each of them
        // fits the leaf-rsa certificate.
        const std::string rsa = pki.path("rsa-leaf.key").string();
        Openssl({"pkcs8", "-topk8", "-in", rsa, "-passout", "pass:s3cret", "-out", d + "enc.pem"});
        Openssl({"pkcs8", "-topk8", "-in", rsa, "-passout", "pass:s3cret", "-outform", "DER", "-out", d + "enc.der"});
        // Without -traditional, openssl would write PKCS #8 again and this form would go untested.
        Openssl({"pkey", "-in", rsa, "-traditional", "-out", d + "trad.pem"});
        Openssl({"pkey", "-in", rsa, "-traditional", "-outform", "DER", "-out", d + "trad.der"});
        // Encrypted at the PEM level, by header lines, whereas enc.pem has its encryption inside
        // the PKCS #8 structure. The two take different paths to the passphrase.
        Openssl({"rsa", "-in", rsa, "-aes128", "-traditional", "-passout", "pass:s3cret", "-out",
                 d + "trad-enc.pem"});
        // The archive carries the leaf and the CA chain besides the key, so a reader has to pick
        // the key out from among certificates.
        Openssl({"pkcs12", "-export", "-in", pki.path("leaf-rsa.pem").string(), "-inkey", rsa, "-certfile",
                 pki.path("chain.pem").string(), "-passout", "pass:s3cret", "-out", d + "leaf.p12"});
    }
    std::string path(const std::string& name) const { return (dir / name).string(); }
};

const ExtraKeys& Extra()
{
    // Made when a test first asks, so a run filtered to other tests creates no keys.
    static const ExtraKeys keys;
    return keys;
}

// A certificate context whose key-location property names `keyPath`.
CCertContextPtr CertWithKey(const fs::path& certPath, const std::string& keyPath)
{
    CCertContextPtr cert(CertCreateCertificateContextFromFile(certPath.string().c_str()));
    if (!cert)
        throw std::runtime_error("cannot read " + certPath.string());
    const std::wstring wide(keyPath.begin(), keyPath.end());
    // The property holds the key's location as null-terminated wide text, a file path or a token
    // URI. The size is in bytes and includes the terminator: where wchar_t has four bytes, a path
    // of 10 characters gives (10 + 1) * 4 = 44.
    CRYPT_DATA_BLOB blob{static_cast<DWORD>((wide.size() + 1) * sizeof(wchar_t)),
                         reinterpret_cast<const BYTE*>(wide.c_str())};
    if (!CertSetCertificateContextProperty(cert.get(), CERT_KEY_PROV_INFO_PROP_ID, 0, &blob))
        throw std::runtime_error("cannot set the key property");
    return cert;
}

// Certificate and key are named apart so that a pair that does not belong together can be made
// too: "leaf-rsa" with "ec-leaf" is an RSA certificate pointing to an EC key.
CCertContextPtr PkiCertWithKey(const std::string& cert, const std::string& key)
{
    return CertWithKey(qvtest::TestPki().path(cert + ".pem"), qvtest::TestPki().path(key + ".key").string());
}

struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
using UniqueX509 = std::unique_ptr<X509, X509Free>;

UniqueX509 ToX509(PCCERT_CONTEXT cert)
{
    // d2i_X509 moves the pointer it is given past what it read, so it gets a local copy and the
    // context's own pointer stays where it was.
    const unsigned char* p = cert->pbCertEncoded;
    return UniqueX509(d2i_X509(nullptr, &p, static_cast<long>(cert->cbCertEncoded)));
}

// OCSP_request_verify of the DER, the signer found among the carried
// certificates or in `signer`, the chain checked against `trusted`.
bool OpenSslVerifies(const std::vector<unsigned char>& der, PCCERT_CONTEXT signer,
                     const std::vector<PCCERT_CONTEXT>& trusted)
{
    const unsigned char* p = der.data();
    std::unique_ptr<OCSP_REQUEST, decltype(&OCSP_REQUEST_free)> req(
        d2i_OCSP_REQUEST(nullptr, &p, static_cast<long>(der.size())), OCSP_REQUEST_free);
    // DER that does not parse counts as not verified. A false result for an altered request can
    // therefore come from the parser as well as from the signature check.
    if (!req)
        return false;
    std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), X509_STORE_free);
    // The store takes its own reference to the certificate, so the temporary may go at the end of
    // the statement.
    for (PCCERT_CONTEXT t : trusted)
        X509_STORE_add_cert(store.get(), ToX509(t).get());
    STACK_OF(X509)* certs = sk_X509_new_null();
    UniqueX509 signerX509 = ToX509(signer);
    // Pushing takes no reference. signerX509 stays the owner, which is why the stack is released
    // below with sk_X509_free and not with sk_X509_pop_free, which would free the certificate a
    // second time.
    sk_X509_push(certs, signerX509.get());
    // With no flags set, the signer is looked for among the carried certificates first and then in
    // certs, and its chain is checked as well as the signature. An unsigned request fails here
    // too.
    const int rc = OCSP_request_verify(req.get(), certs, store.get(), 0);
    sk_X509_free(certs);
    // A refused request leaves entries in the thread's OpenSSL error queue. They are dropped so
    // that a later call is not blamed for them.
    ERR_clear_error();
    return rc == 1;
}

// Copies the encodings out, so that the carried certificates can be compared by value and in order
// with an expected list.
std::vector<std::vector<BYTE>> CarriedDer(CRequest& request)
{
    std::vector<std::vector<BYTE>> out;
    for (PCCERT_CONTEXT c : *request.get_Certificates())
        out.emplace_back(c->pbCertEncoded, c->pbCertEncoded + c->cbCertEncoded);
    return out;
}

std::vector<BYTE> DerOf(PCCERT_CONTEXT c)
{
    return {c->pbCertEncoded, c->pbCertEncoded + c->cbCertEncoded};
}

// The requestor name as OpenSSL prints it, e.g. "DirName:O = Quorvex Test, CN = p384".
std::string RequestorLine(const std::string& text)
{
    const auto at = text.find("Requestor Name: ");
    if (at == std::string::npos)
        return {};
    const auto end = text.find('\n', at);
    // 16 is the length of "Requestor Name: ", so what is returned starts right after the label and
    // stops before the line break. A request without a requestor name gives an empty string.
    return text.substr(at + 16, end - at - 16);
}

// For each key, the request is signed by the library and then judged by OpenSSL from the exported
// DER alone, so an error shared by our own signing and reading code cannot hide.
TEST(RequestSigning, EveryKindOfKeyVerifiesWithOpenSsl)
{
    // Set up with no policy written, so the results below are those of the defaults.
    PolicyHives hives;
    PkiChainEngine engine;
    struct Case {
        const char* name;
        CCertContextPtr cert;
        const char* sigOid;
        ALG_ID algId;  // 0: not checked
    };
    std::vector<Case> cases;
    cases.push_back({"RSA-2048", PkiCertWithKey("leaf-rsa", "rsa-leaf"), "1.2.840.113549.1.1.11", CALG_SHA_256});
    cases.push_back({"EC P-256", PkiCertWithKey("leaf-ec", "ec-leaf"), "1.2.840.10045.4.3.2", CALG_SHA_256});
    // The hash does not grow with the curve: a P-384 key also gets ecdsa-with-SHA256, the same
    // identifier as P-256.
    cases.push_back({"EC P-384", CertWithKey(Extra().path("p384.pem"), Extra().path("p384.key")),
                     "1.2.840.10045.4.3.2", 0});
    cases.push_back({"RSA-PSS", PkiCertWithKey("pss-ca", "pss-ca"), Crypt::kOidRsaPss, 0});
    cases.push_back({"RSA-PSS bound to SHA-512",
                     CertWithKey(Extra().path("pss-sha512.pem"), Extra().path("pss-sha512.key")), Crypt::kOidRsaPss,
                     0});
    cases.push_back(
        {"Ed25519", CertWithKey(Extra().path("ed25519.pem"), Extra().path("ed25519.key")), Crypt::kOidEd25519, 0});
    const CCertContextPtr root = PkiCert("root-ca.der"), intermediate = PkiCert("intermediate-ca.der");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The request asks about leaf-rsa whoever signs it. The signer need not be the certificate
        // being asked about.
        CRequest request(PkiCert("leaf-rsa.der").get(), intermediate.get());
        TraceCapture trace;
        // The null PIN is cast because Sign takes both wchar_t and char16_t text, between which a
        // bare nullptr would be ambiguous.
        ASSERT_HRESULT_OK(request.Sign(c.cert.get(), IncludeSigner, static_cast<const wchar_t*>(nullptr)));
        EXPECT_STREQ(request.get_SignatureAlgorithmOID(), c.sigOid);
        if (c.algId != 0) {
            EXPECT_EQ(request.get_SignatureAlgorithm(), c.algId);
        }
        EXPECT_TRUE(trace.Has(kSignRequest, "RequestSigning.cpp", "Signing request... OK.")) << trace.text();
        const auto der = ExportBytes(request);
        // The signer itself is among the trusted certificates because the ones from ExtraKeys are
        // self-signed and lead to no other root.
        EXPECT_TRUE(OpenSslVerifies(der, c.cert.get(), {root.get(), intermediate.get(), c.cert.get()}));
        // Asserted, since the next line indexes the first element and an empty list would be read
        // out of bounds.
        ASSERT_EQ(CarriedDer(request).size(), 1u);
        EXPECT_EQ(CarriedDer(request)[0], DerOf(c.cert.get()));
        // One byte changed in the signed part and OpenSSL refuses it.
        auto altered = der;
        altered[altered.size() / 3] ^= 0x01;
        EXPECT_FALSE(OpenSslVerifies(altered, c.cert.get(), {root.get(), intermediate.get(), c.cert.get()}));
    }
    // The RSA-PSS key bound to SHA-512 signs with it.
    {
        CRequest request(PkiCert("leaf-rsa.der").get(), intermediate.get());
        // cases[4] is the "RSA-PSS bound to SHA-512" entry, so a case inserted before it moves the
        // index.
        request.Sign(cases[4].cert.get(), IncludeNone, static_cast<const wchar_t*>(nullptr));
        // RSA-PSS has one identifier for all hashes, with the hash in its parameters. The OID
        // check in the loop cannot tell the two PSS keys apart, while OpenSSL's printed parameters
        // can.
        EXPECT_NE(OpenSslRequestText(ExportBytes(request)).find("sha512"), std::string::npos);
    }
}

// Calls the selection directly, without a request. Its second argument is a hash to prefer; left
// out, both keys end up with SHA-256.
TEST(RequestSigning, SignatureAlgorithmWalk)
{
    const auto& pki = qvtest::TestPki();
    const Crypt::CKey rsa = Crypt::LoadPrivateKey(pki.path("rsa-leaf.key").string(), nullptr);
    const Crypt::CKey ec = Crypt::LoadPrivateKey(pki.path("ec-leaf.key").string(), nullptr);
    EXPECT_EQ(Crypt::SelectSignatureAlgorithm(rsa).oid, "1.2.840.113549.1.1.11");
    EXPECT_EQ(Crypt::SelectSignatureAlgorithm(ec).oid, "1.2.840.10045.4.3.2");
    // SHA-1 when asked for.
    EXPECT_EQ(Crypt::SelectSignatureAlgorithm(rsa, Crypt::kOidSha1).oid, "1.2.840.113549.1.1.5");
    EXPECT_EQ(Crypt::SelectSignatureAlgorithm(ec, Crypt::kOidSha1).oid, "1.2.840.10045.4.1");
    // A hash the key cannot take is passed over.
    EXPECT_EQ(Crypt::SelectSignatureAlgorithm(ec, Crypt::kOidStreebog256).oid, "1.2.840.10045.4.3.2");
    // An empty key has nothing to select for and gives an error, not a default algorithm.
    EXPECT_HRESULT(NTE_NO_KEY, Crypt::SelectSignatureAlgorithm(Crypt::CKey()));
}

// A caller who asks for a hash gets exactly it (SHA-1 is reached only so),
// or NTE_BAD_ALGID and an unsigned request when the key cannot sign with it.
TEST(RequestSigning, TheCallersHashIsTakenOrRefused)
{
    PolicyHives hives;
    PkiChainEngine engine;
    const CCertContextPtr root = PkiCert("root-ca.der"), intermediate = PkiCert("intermediate-ca.der");
    struct Case {
        const char* name;
        CCertContextPtr cert;
        const char* hash;
        const char* sigOid;  // null: refused
    };
    std::vector<Case> cases;
    cases.push_back({"RSA, SHA-1", PkiCertWithKey("leaf-rsa", "rsa-leaf"), Crypt::kOidSha1, "1.2.840.113549.1.1.5"});
    // The request names a bare hash and gets the matching combined algorithm: SHA-384 with an RSA
    // key becomes sha384WithRSAEncryption.
    cases.push_back({"RSA, SHA-384", PkiCertWithKey("leaf-rsa", "rsa-leaf"), "2.16.840.1.101.3.4.2.2",
                     "1.2.840.113549.1.1.12"});
    cases.push_back({"EC, SHA-1", PkiCertWithKey("leaf-ec", "ec-leaf"), Crypt::kOidSha1, "1.2.840.10045.4.1"});
    cases.push_back({"EC, Streebog", PkiCertWithKey("leaf-ec", "ec-leaf"), Crypt::kOidStreebog256, nullptr});
    // Ed25519 has its hash built in and takes no other, so asking for any separate one has to
    // fail.
    cases.push_back({"Ed25519, SHA-1", CertWithKey(Extra().path("ed25519.pem"), Extra().path("ed25519.key")),
                     Crypt::kOidSha1, nullptr});
    cases.push_back({"RSA-PSS bound to SHA-512, SHA-1",
                     CertWithKey(Extra().path("pss-sha512.pem"), Extra().path("pss-sha512.key")), Crypt::kOidSha1,
                     nullptr});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CRequest request(PkiCert("leaf-rsa.der").get(), intermediate.get());
        request.put_SignatureHashAlgorithm(c.hash);
        // The getter returns the hash asked for before any key is known. Whether the key can use
        // it shows first in Sign.
        EXPECT_STREQ(request.get_SignatureHashAlgorithm(), c.hash);
        if (!c.sigOid) {
            // IncludeSigner is asked for here too, so an empty certificate list afterwards shows
            // that the refused signing added nothing.
            EXPECT_HRESULT(NTE_BAD_ALGID, request.Sign(c.cert.get(), IncludeSigner, static_cast<const wchar_t*>(nullptr)));
            EXPECT_STREQ(request.get_SignatureAlgorithmOID(), "");
            EXPECT_TRUE(request.get_Certificates()->empty());
            continue;
        }
        request.Sign(c.cert.get(), IncludeSigner, static_cast<const wchar_t*>(nullptr));
        EXPECT_STREQ(request.get_SignatureAlgorithmOID(), c.sigOid);
        EXPECT_TRUE(OpenSslVerifies(ExportBytes(request), c.cert.get(), {root.get(), intermediate.get(), c.cert.get()}));
    }
    // Null goes back to the key's own order.
    CRequest request(PkiCert("leaf-rsa.der").get(), intermediate.get());
    // SHA-1 is set and then cleared. If null were ignored, the RSA signature would come out as
    // sha1WithRSA, ending in .5, and not as the .11 expected below.
    request.put_SignatureHashAlgorithm(Crypt::kOidSha1);
    request.put_SignatureHashAlgorithm(nullptr);
    request.Sign(PkiCertWithKey("leaf-rsa", "rsa-leaf").get(), IncludeNone, static_cast<const wchar_t*>(nullptr));
    EXPECT_STREQ(request.get_SignatureAlgorithmOID(), "1.2.840.113549.1.1.11");
}

TEST(RequestSigning, IncludeChoices)
{
    // The chain choices need an engine that can build from the leaf up to the root. Without it,
    // the intermediate and the root could not be found to be carried.
    PkiChainEngine engine;
    const CCertContextPtr signer = PkiCertWithKey("leaf-rsa", "rsa-leaf");
    const CCertContextPtr root = PkiCert("root-ca.der"), intermediate = PkiCert("intermediate-ca.der");
    const auto leafDer = DerOf(signer.get()), interDer = DerOf(intermediate.get()), rootDer = DerOf(root.get());
    struct Case {
        const char* name;
        std::vector<std::string> policy;
        // A plain number and not the enumeration, so that a value outside it, such as 7, can stand
        // in the table.
        DWORD which;
        std::vector<std::vector<BYTE>> carried;
    };
    // The expected lists are in order, signer first and root last. A policy value acts like the
    // choice it stands for: 3 carries the same as IncludeChainNoRoot, 2 the same as IncludeChain,
    // and no value the same as 0.
    const std::vector<Case> cases = {
        {"none", {}, IncludeNone, {}},
        {"signer", {}, IncludeSigner, {leafDer}},
        {"chain", {}, IncludeChain, {leafDer, interDer, rootDer}},
        {"chain without root", {}, IncludeChainNoRoot, {leafDer, interDer}},
        {"another value acts as signer", {}, 7, {leafDer}},
        {"by policy, not set", {}, IncludeByPolicy, {}},
        {"by policy 3", {"\"CertsToInclude\"=dword:00000003"}, IncludeByPolicy, {leafDer, interDer}},
        {"by policy 2", {"\"CertsToInclude\"=dword:00000002"}, IncludeByPolicy, {leafDer, interDer, rootDer}},
        {"by policy 0", {"\"CertsToInclude\"=dword:00000000"}, IncludeByPolicy, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Made anew in each turn, so that the CertsToInclude of one case cannot reach the next.
        PolicyHives hives;
        hives.SetMachine(c.policy);
        CRequest request(signer.get(), intermediate.get());
        // Uses the char16_t form of Sign, so that both forms get exercised in these tests.
        request.Sign(signer.get(), static_cast<enumCertToInclude>(c.which), static_cast<const char16_t*>(nullptr));
        EXPECT_EQ(CarriedDer(request), c.carried);
        const auto der = ExportBytes(request);
        // With no certificate handed to it besides the carried ones, OpenSSL
        // finds the signer there; with none carried, in ours.
        EXPECT_TRUE(OpenSslVerifies(der, signer.get(), {root.get(), intermediate.get()}));
        const std::string text = OpenSslRequestText(der);
        // The requestor name is the signer's subject and is present whatever is carried, even with
        // no certificate at all.
        EXPECT_EQ(RequestorLine(text), "DirName:O = Quorvex Test, CN = leaf-rsa.test") << text;
        std::size_t count = 0;
        // Counts the certificates OpenSSL prints. This checks the exported DER itself, where
        // CarriedDer reports what the request object says it carries.
        for (auto at = text.find("-----BEGIN CERTIFICATE-----"); at != std::string::npos;
             at = text.find("-----BEGIN CERTIFICATE-----", at + 1))
            ++count;
        EXPECT_EQ(count, c.carried.size()) << text;
    }
    // A chain of two (signer, root): without the root only the signer.
    {
        PolicyHives hives;
        // pss-ca is issued directly by the root, so taking the root away leaves a list of one. The
        // case guards against dropping one certificate too many or too few from a short chain.
        const CCertContextPtr self = PkiCertWithKey("pss-ca", "pss-ca");
        CRequest request(PkiCert("leaf-rsa.der").get(), intermediate.get());
        request.Sign(self.get(), IncludeChainNoRoot, static_cast<const wchar_t*>(nullptr));
        EXPECT_EQ(CarriedDer(request), std::vector<std::vector<BYTE>>{DerOf(self.get())});
    }
}

TEST(RequestSigning, KeyFileForms)
{
    PolicyHives hives;
    const auto& pki = qvtest::TestPki();
    const CCertContextPtr intermediate = PkiCert("intermediate-ca.der");
    struct Case {
        const char* name;
        std::string key;
        const wchar_t* pin;
    };
    // Since all the files hold the same key, one certificate serves for every case, and a
    // signature that verifies proves that the key was read correctly from its form.
    const std::vector<Case> cases = {
        {"PKCS #8 PEM", pki.path("rsa-leaf.key").string(), nullptr},
        {"PKCS #8 DER", pki.path("rsa-leaf.key.der").string(), nullptr},
        {"encrypted PKCS #8 PEM", Extra().path("enc.pem"), L"s3cret"},
        {"encrypted PKCS #8 DER", Extra().path("enc.der"), L"s3cret"},
        {"traditional PEM", Extra().path("trad.pem"), nullptr},
        {"traditional DER", Extra().path("trad.der"), nullptr},
        {"encrypted traditional PEM", Extra().path("trad-enc.pem"), L"s3cret"},
        {"PKCS #12", Extra().path("leaf.p12"), L"s3cret"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CCertContextPtr signer = CertWithKey(pki.path("leaf-rsa.pem"), c.key);
        CRequest request(signer.get(), intermediate.get());
        // The PIN argument doubles as the passphrase of the file. The plain forms get null.
        request.Sign(signer.get(), IncludeNone, c.pin);
        EXPECT_TRUE(OpenSslVerifies(ExportBytes(request), signer.get(), {PkiCert("root-ca.der").get(),
                                                                            intermediate.get()}));
    }
}

TEST(RequestSigning, KeyFailuresLeaveTheRequestUnsigned)
{
    PolicyHives hives;
    PkiChainEngine engine;
    const auto& pki = qvtest::TestPki();
    const CCertContextPtr intermediate = PkiCert("intermediate-ca.der");
    const fs::path leaf = pki.path("leaf-rsa.pem");
    struct Case {
        const char* name;
        CCertContextPtr signer;
        const wchar_t* pin;
        HRESULT code;
    };
    std::vector<Case> cases;
    cases.push_back({"wrong passphrase", CertWithKey(leaf, Extra().path("enc.pem")), L"wr0ng-pin", Crypt::kPinIncorrect});
    cases.push_back({"wrong passphrase, DER", CertWithKey(leaf, Extra().path("enc.der")), L"wr0ng-pin",
                     Crypt::kPinIncorrect});
    cases.push_back({"wrong password, PKCS #12", CertWithKey(leaf, Extra().path("leaf.p12")), L"wr0ng-pin",
                     Crypt::kPinIncorrect});
    cases.push_back({"encrypted key, no PIN", CertWithKey(leaf, Extra().path("enc.pem")), nullptr,
                     Crypt::kPinRequired});
    cases.push_back({"PKCS #12, no PIN", CertWithKey(leaf, Extra().path("leaf.p12")), nullptr, Crypt::kPinRequired});
    // Making the case does not fail, because the path is merely stored in the property. The file
    // is first looked for in Sign.
    cases.push_back({"missing key file", CertWithKey(leaf, Extra().path("absent.key")), nullptr,
                     HResultFromWin32(ERROR_FILE_NOT_FOUND)});
    // A file that exists and is valid PEM but holds a certificate. It gets its own code, apart
    // from that of a missing file.
    cases.push_back({"not a key", CertWithKey(leaf, pki.path("leaf-rsa.pem").string()), nullptr, NTE_BAD_KEY});
    // The EC key loads without trouble. It is refused because its public half does not match the
    // one in the RSA certificate.
    cases.push_back({"another certificate's key", PkiCertWithKey("leaf-rsa", "ec-leaf"), nullptr,
                     Crypt::NTE_BAD_PUBLIC_KEY});
    {
        // Read straight from the file, so the context has no key location at all, unlike those
        // made by CertWithKey.
        CCertContextPtr bare(CertCreateCertificateContextFromFile(leaf.string().c_str()));
        cases.push_back({"no key property", std::move(bare), nullptr, Crypt::CRYPT_E_NO_KEY_PROPERTY});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CRequest request(PkiCert("leaf-rsa.der").get(), intermediate.get());
        TraceCapture trace;
        // The whole chain is asked for, so that certificates gathered before the key failed would
        // show up in the list checked below.
        EXPECT_HRESULT(c.code, request.Sign(c.signer.get(), IncludeChain, c.pin));
        EXPECT_STREQ(request.get_SignatureAlgorithmOID(), "");
        // The two getters differ on an unsigned request: the OID is an empty string, while the
        // ALG_ID getter throws.
        EXPECT_HRESULT(XACT_E_WRONGSTATE, request.get_SignatureAlgorithm());
        EXPECT_TRUE(request.get_Certificates()->empty());
        // The start of the wrong PIN is searched for, which also catches a trace line that cuts
        // the text short.
        EXPECT_EQ(trace.text().find("wr0ng"), std::string::npos);
        // Still usable: unsigned export, and a later signing with the right key.
        EXPECT_EQ(OpenSslRequestText(ExportBytes(request)).find("Signature Algorithm"), std::string::npos);
        const CCertContextPtr good = PkiCertWithKey("leaf-rsa", "rsa-leaf");
        // The same request object is used again, so a failed attempt must neither freeze it nor
        // leave a half-made signature in the way.
        request.Sign(good.get(), IncludeSigner, static_cast<const wchar_t*>(nullptr));
        EXPECT_EQ(request.get_Certificates()->size(), 1u);
    }
}

TEST(RequestSigning, SignAfterExportSignsAndFreezes)
{
    PolicyHives hives;
    const CCertContextPtr signer = PkiCertWithKey("leaf-rsa", "rsa-leaf");
    const CCertContextPtr intermediate = PkiCert("intermediate-ca.der");
    CRequest request(signer.get(), intermediate.get());
    // Exporting settles the nonce but does not close the request to signing.
    const auto unsignedDer = ExportBytes(request);
    request.Sign(signer.get(), IncludeSigner, static_cast<const wchar_t*>(nullptr));
    EXPECT_STRNE(request.get_SignatureAlgorithmOID(), "");
    const auto signedDer = ExportBytes(request);
    EXPECT_NE(signedDer, unsignedDer);
    EXPECT_TRUE(OpenSslVerifies(signedDer, signer.get(), {PkiCert("root-ca.der").get(), intermediate.get()}));
    // The same nonce: the signed request is the one exported.
    const std::string before = OpenSslRequestText(unsignedDer), after = OpenSslRequestText(signedDer);
    // OpenSSL prints the value on the line after the "OCSP Nonce:" heading. The lambda skips to
    // that line and returns it with its indentation, without the line break.
    const auto nonce = [](const std::string& t) {
        const auto at = t.find("OCSP Nonce:");
        const auto line = t.find('\n', at) + 1;
        return t.substr(line, t.find('\n', line) - line);
    };
    EXPECT_EQ(nonce(before), nonce(after));
    // Once signed, the request is frozen: a second signing or a change to the nonce would no
    // longer agree with the signature that was made.
    EXPECT_HRESULT(XACT_E_WRONGSTATE, request.Sign(signer.get(), IncludeSigner, static_cast<const wchar_t*>(nullptr)));
    EXPECT_HRESULT(XACT_E_WRONGSTATE, request.put_UseNonce(false));
    // A null signer is reported as a bad argument, even on a request that has nothing in it yet.
    EXPECT_HRESULT(E_INVALIDARG, CRequest().Sign(nullptr, IncludeSigner, static_cast<const wchar_t*>(nullptr)));

    // An imported unsigned request is made again, signed.
    CRequest imported;
    // The imported object knows the request from its DER alone and was given no certificate to ask
    // about, yet it can be signed.
    imported.Import(unsignedDer.data(), static_cast<DWORD>(unsignedDer.size()));
    imported.Sign(signer.get(), IncludeNone, static_cast<const wchar_t*>(nullptr));
    EXPECT_STRNE(imported.get_SignatureAlgorithmOID(), "");
    EXPECT_TRUE(OpenSslVerifies(ExportBytes(imported), signer.get(), {PkiCert("root-ca.der").get(), intermediate.get()}));

    // A copy keeps the signed state and the carried certificates.
    CRequest copy(request);
    EXPECT_STREQ(copy.get_SignatureAlgorithmOID(), request.get_SignatureAlgorithmOID());
    // Compared byte for byte, so the copy has to keep the signature and the nonce, not just the
    // fact of being signed.
    EXPECT_EQ(ExportBytes(copy), signedDer);
    EXPECT_EQ(copy.get_Certificates()->size(), 1u);
}

TEST(RequestSigning, PolicyRefusesSignedSendBeforeAnyTraffic)
{
    PolicyHives hives;
    hives.SetMachine({"\"DisableSignedRequests\"=dword:00000001"});
    // A real listener is running, so that a connection made despite the policy would succeed and
    // be counted, where an unused address could not tell the difference.
    qvtest::LoopbackHttpServer listener([](int, const qvtest::HttpRequestSeen&) { return false; });
    const CCertContextPtr signer = PkiCertWithKey("leaf-rsa", "rsa-leaf");
    CRequest request(signer.get(), PkiCert("intermediate-ca.der").get());
    request.put_OCSPAddress(Wide(listener.url("/ocsp")).c_str());
    // Signing is still allowed under this policy. What it blocks is sending the signed request.
    request.Sign(signer.get(), IncludeSigner, static_cast<const wchar_t*>(nullptr));
    EXPECT_HRESULT(0xC2110110, request.Send(false));
    EXPECT_EQ(listener.connections(), 0);
    // Zero means that no HTTP answer was received, in line with the connection count above.
    EXPECT_EQ(request.get_HTTPStatus(), 0u);
}

TEST(RequestSigning, OpenSslResponderAnswersASignedRequest)
{
    PolicyHives hives;
    qvtest::DemoResponder responder;
    const CCertContextPtr good = CertWithKey(responder.path("good.pem"), responder.path("good.key").string());
    const CCertContextPtr ca(CertCreateCertificateContextFromFile(responder.path("ca.pem").string().c_str()));
    // The same certificate is asked about and signs. The responder's own CA is passed as its
    // issuer, since the shared test PKI plays no part here.
    CRequest request(good.get(), ca.get());
    request.put_OCSPAddress(Wide(responder.url()).c_str());
    request.Sign(good.get(), IncludeSigner, static_cast<const wchar_t*>(nullptr));
    CResponse& response = request.Send(false);
    // Status 200 shows merely that the responder answered. That it understood the signed request
    // is shown by the certificate status on the next line.
    EXPECT_EQ(request.get_HTTPStatus(), 200u);
    EXPECT_EQ(response.get_SRStatus(0), Velkaro::PKI::OCSP::CCertStatus::good);
}

TEST(RequestSigning, Gost2012Keys)
{
    // GOST support is checked twice: here for the library, and below through the script's exit
    // code 3, for the tools that make the keys. Both lead to a skip, while any other non-zero exit
    // is a failure.
    if (!Crypt::GostAvailable())
        GTEST_SKIP() << "no GOST engine";
    PolicyHives hives;
    qvtest::TempDir dir;
    const auto r = qvtest::Run({"bash", (qvtest::SourceDir() / "tests" / "pki" / "make-gost2012-pki.sh").string(),
                                dir.path().string(), "http://127.0.0.1:9"},
                               240);
    if (r.exitCode == 3)
        GTEST_SKIP() << "no GOST engine";
    ASSERT_EQ(r.exitCode, 0) << r.err;
    struct Case {
        const char* name;
        const char* sigOid;
    };
    for (const Case c : {Case{"g256-leaf", Crypt::kOidGost2012Sign256}, Case{"g512-leaf", Crypt::kOidGost2012Sign512}}) {
        SCOPED_TRACE(c.name);
        const CCertContextPtr signer =
            CertWithKey(dir / (std::string(c.name) + ".pem"), (dir / (std::string(c.name) + ".key")).string());
        // Both leaves are asked about with g512-inter as issuer and verified through it up to
        // g256-root, so the two cases differ in the signing key alone.
        const CCertContextPtr inter(CertCreateCertificateContextFromFile((dir / "g512-inter.pem").string().c_str()));
        CRequest request(signer.get(), inter.get());
        request.Sign(signer.get(), IncludeSigner, static_cast<const wchar_t*>(nullptr));
        EXPECT_STREQ(request.get_SignatureAlgorithmOID(), c.sigOid);
        const CCertContextPtr root(CertCreateCertificateContextFromFile((dir / "g256-root.pem").string().c_str()));
        EXPECT_TRUE(OpenSslVerifies(ExportBytes(request), signer.get(), {root.get(), inter.get()}));
    }
}

}  // namespace

namespace {

// A plain key is kept with its certificate; a PIN-protected one is read, and
// its PIN checked, at every signing; a new key location drops what was kept.
TEST(RequestSigning, KeptKeys)
{
    PolicyHives hives;
    const auto& pki = qvtest::TestPki();
    const CCertContextPtr intermediate = PkiCert("intermediate-ca.der"), root = PkiCert("root-ca.der");
    // Makes a new request for each call, so that anything remembered between two signings can only
    // have come with the certificate context, which the caller reuses.
    const auto sign = [&](PCCERT_CONTEXT signer, const wchar_t* pin) {
        CRequest request(PkiCert("leaf-rsa.der").get(), intermediate.get());
        request.Sign(signer, IncludeNone, pin);
        return ExportBytes(request);
    };
    const CCertContextPtr signer = PkiCertWithKey("leaf-rsa", "rsa-leaf");
    EXPECT_TRUE(OpenSslVerifies(sign(signer.get(), nullptr), signer.get(), {root.get(), intermediate.get()}));
    // The second signing with the same context may use the kept key and has to give a signature
    // that is just as valid.
    EXPECT_TRUE(OpenSslVerifies(sign(signer.get(), nullptr), signer.get(), {root.get(), intermediate.get()}));
    const std::wstring other(pki.path("ec-leaf.key").wstring());
    CRYPT_DATA_BLOB blob{static_cast<DWORD>((other.size() + 1) * sizeof(wchar_t)),
                         reinterpret_cast<const BYTE*>(other.c_str())};
    // The RSA certificate's context now names the EC key. Were the key from the first two signings
    // still in use, signing would succeed. The mismatch error shows that the new location was
    // read.
    ASSERT_TRUE(CertSetCertificateContextProperty(signer.get(), CERT_KEY_PROV_INFO_PROP_ID, 0, &blob));
    EXPECT_HRESULT(Crypt::NTE_BAD_PUBLIC_KEY, sign(signer.get(), nullptr));

    const CCertContextPtr encrypted = CertWithKey(pki.path("leaf-rsa.pem"), Extra().path("enc.pem"));
    // The right passphrase goes first on purpose. If the decrypted key were kept after it, the
    // wrong passphrase and the missing one below would both be let through.
    EXPECT_TRUE(OpenSslVerifies(sign(encrypted.get(), L"s3cret"), encrypted.get(), {root.get(), intermediate.get()}));
    EXPECT_HRESULT(Crypt::kPinIncorrect, sign(encrypted.get(), L"wr0ng-pin"));
    EXPECT_HRESULT(Crypt::kPinRequired, sign(encrypted.get(), nullptr));
}

}  // namespace

namespace {

// Keys on a SoftHSM2 token the test program makes: the PKI's RSA and EC
// leaf keys on token "signing", the RSA key again on token "locked", whose
// user PIN is locked. The PIN is one no other text of a trace could hold.
constexpr char kTokenPin[] = "t0k3n-7391";
// The same PIN in the wide form that Sign takes. The two constants must be changed together.
constexpr wchar_t kTokenPinW[] = L"t0k3n-7391";

// The tokens are made once and shared by the tests of the suite. If they cannot be made, the
// reason is kept in s_missing and each test is skipped with it as the message.
class TokenSigning : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_missing = qvtest::SoftHsmTokens::Missing();
        // Returns with s_tokens still null. SetUp then skips each test, so no test body runs
        // without its tokens.
        if (!s_missing.empty())
            return;
        const auto& pki = qvtest::TestPki();
        s_tokens = std::make_unique<qvtest::SoftHsmTokens>();
        s_tokens->Make("signing", kTokenPin, pki.path("rsa-leaf.key"), "rsa", "01");
        // The same key with the same label as on "signing", so a URI for it has to name the token.
        // The two cases then differ in the state of the token, not in the key.
        s_tokens->Make("locked", kTokenPin, pki.path("rsa-leaf.key"), "rsa", "01");
        // Comes after the key has been put on the token, so that the locked PIN is the one thing
        // wrong with it.
        s_tokens->LockUserPin("locked");
        // Adds a second key to "signing" with label "ec" and id 02. Both are used to find it: the
        // id in the signing test, the label in the mismatch case of the failure test.
        ASSERT_EQ(0, qvtest::Run({"softhsm2-util", "--import", pki.path("ec-leaf.key").string(), "--token", "signing",
                                  "--label", "ec", "--id", "02", "--pin", kTokenPin})
                         .exitCode);
    }
    // Releases the tokens when the suite ends and not during static destruction. If none were
    // made, resetting the null pointer does nothing.
    static void TearDownTestSuite() { s_tokens.reset(); }
    void SetUp() override
    {
        if (!s_missing.empty())
            GTEST_SKIP() << s_missing;
    }

    // The PKI's certificate `cert` with its key named by a token URI.
    static CCertContextPtr TokenCert(const std::string& cert, const std::string& uriPath)
    {
        // uriPath is the part that selects the key, such as "token=signing;object=rsa". The full
        // URI goes into the same property that holds a file path for other keys.
        return CertWithKey(qvtest::TestPki().path(cert + ".pem"), qvtest::SoftHsmTokens::Uri(uriPath));
    }

    static inline std::string s_missing;
    static inline std::unique_ptr<qvtest::SoftHsmTokens> s_tokens;
};

TEST_F(TokenSigning, TokenKeySignsWhatOpenSslVerifies)
{
    PolicyHives hives;
    const CCertContextPtr root = PkiCert("root-ca.der"), intermediate = PkiCert("intermediate-ca.der");
    // The RSA key is found by its label and the EC key by its id, so both ways of naming a key are
    // covered. In a URI the id is percent-encoded: %02 is the single byte given to the import as
    // 02.
    struct Case {
        const char* cert;
        const char* uri;
        const char* sigOid;
    } const cases[] = {
        {"leaf-rsa", "token=signing;object=rsa", "1.2.840.113549.1.1.11"},
        {"leaf-ec", "token=signing;id=%02", "1.2.840.10045.4.3.2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.uri);
        const CCertContextPtr signer = TokenCert(c.cert, c.uri);
        CRequest request(PkiCert("leaf-rsa.der").get(), intermediate.get());
        TraceCapture trace;
        ASSERT_HRESULT_OK(request.Sign(signer.get(), IncludeSigner, kTokenPinW));
        EXPECT_STREQ(request.get_SignatureAlgorithmOID(), c.sigOid);
        EXPECT_TRUE(trace.Has(kSignRequest, "RequestSigning.cpp", "Signing request... OK.")) << trace.text();
        // Looks for the first part of the PIN, so a shortened copy in the trace would be found as
        // well.
        EXPECT_EQ(trace.text().find("t0k3n"), std::string::npos) << trace.text();
        ASSERT_EQ(CarriedDer(request), std::vector<std::vector<BYTE>>{DerOf(signer.get())});
        const auto der = ExportBytes(request);
        // The signer is not in the trusted list here, so its chain has to be built through the
        // intermediate to the root.
        EXPECT_TRUE(OpenSslVerifies(der, signer.get(), {root.get(), intermediate.get()}));
        auto altered = der;
        altered[altered.size() / 3] ^= 0x01;
        EXPECT_FALSE(OpenSslVerifies(altered, signer.get(), {root.get(), intermediate.get()}));
    }
}

// Each failure of the token gives its own code and leaves nothing of the
// signing behind. The right key of the same token stays in use throughout,
// logged in: a token that is logged in takes any PIN, so a wrong one must
// still be refused.
TEST_F(TokenSigning, TokenFailuresLeaveTheRequestUnsigned)
{
    PolicyHives hives;
    const CCertContextPtr intermediate = PkiCert("intermediate-ca.der");
    const CCertContextPtr good = TokenCert("leaf-rsa", "token=signing;object=rsa");
    CRequest first(PkiCert("leaf-rsa.der").get(), intermediate.get());
    // Logs in to the token before the failures are tried. first and good live until the end of the
    // test, so the key stays in use while the cases run.
    ASSERT_HRESULT_OK(first.Sign(good.get(), IncludeSigner, kTokenPinW));
    struct Case {
        const char* what;
        CCertContextPtr signer;
        const wchar_t* pin;
        HRESULT code;
    };
    std::vector<Case> cases;
    // The wrong PIN ends in the same "7391" as the right one, so the one search of the trace below
    // finds either of them.
    cases.push_back({"wrong PIN", TokenCert("leaf-rsa", "token=signing;object=rsa"), L"wr0ng-7391",
                     Crypt::SCARD_W_WRONG_CHV});
    // Refers to the very context that has just signed, so whatever was kept with it is at hand.
    // The wrong PIN must be refused even so.
    cases.push_back({"wrong PIN, same certificate as a good signing", DuplicateContext(good.get()), L"wr0ng-7391",
                     Crypt::SCARD_W_WRONG_CHV});
    // The token is already logged in through the first signing, yet leaving out the PIN is an
    // error and does not borrow that login.
    cases.push_back({"no PIN", TokenCert("leaf-rsa", "token=signing;object=rsa"), nullptr,
                     Crypt::SCARD_W_CARD_NOT_AUTHENTICATED});
    // The PIN is right this time. The code has to tell a blocked token from a wrong PIN, because
    // trying again cannot help.
    cases.push_back({"locked token", TokenCert("leaf-rsa", "token=locked;object=rsa"), kTokenPinW,
                     Crypt::SCARD_W_CHV_BLOCKED});
    cases.push_back({"missing key", TokenCert("leaf-rsa", "token=signing;object=absent"), kTokenPinW, NTE_NO_KEY});
    // A token that is not there and a key that is not on its token are told apart by their codes,
    // though both are lookups that find nothing.
    cases.push_back({"missing token", TokenCert("leaf-rsa", "token=nowhere;object=rsa"), kTokenPinW,
                     Crypt::SCARD_E_NO_SMARTCARD});
    // The EC key is on the token and the PIN is right, so the failure comes from comparing the key
    // with the RSA certificate.
    cases.push_back({"another certificate's key", TokenCert("leaf-rsa", "token=signing;object=ec"), kTokenPinW,
                     Crypt::NTE_BAD_PUBLIC_KEY});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CRequest request(PkiCert("leaf-rsa.der").get(), intermediate.get());
        TraceCapture trace;
        EXPECT_HRESULT(c.code, request.Sign(c.signer.get(), IncludeChain, c.pin));
        EXPECT_STREQ(request.get_SignatureAlgorithmOID(), "");
        EXPECT_TRUE(request.get_Certificates()->empty());
        EXPECT_EQ(trace.text().find("7391"), std::string::npos) << trace.text();
        // The export is read back by OpenSSL, so a signature left in the DER would be noticed even
        // if the getters above report none.
        EXPECT_EQ(OpenSslRequestText(ExportBytes(request)).find("Signature Algorithm"), std::string::npos);
    }
    // None of the failures spoilt the token for the right PIN.
    CRequest last(PkiCert("leaf-rsa.der").get(), intermediate.get());
    // Signs with the same context as at the start, after the wrong and missing PINs were tried on
    // its token, and the result is verified in full.
    ASSERT_HRESULT_OK(last.Sign(good.get(), IncludeSigner, kTokenPinW));
    EXPECT_TRUE(OpenSslVerifies(ExportBytes(last), good.get(), {PkiCert("root-ca.der").get(), intermediate.get()}));
}

}  // namespace
