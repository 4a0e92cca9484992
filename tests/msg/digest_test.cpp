// Hashing, signing and verifying by OID, checked against the openssl
// program in both directions.
#include "base/certificate.h"
#include "msg_pki.h"
#include "platform/crypt/digest.h"

#include <quorvex/msg/ocsp.h>
#include <quorvex/base/error.h>

using namespace Velkaro;
using msgtest::Bytes;
using msgtest::Openssl;
using msgtest::Temp;
using qvtest::HexLower;

namespace {

// The hex digest `openssl dgst -r` prints for a file.
std::string OpensslDigest(const std::vector<std::string>& digestArgs, const std::filesystem::path& file)
{
    std::vector<std::string> args = {"dgst"};
    args.insert(args.end(), digestArgs.begin(), digestArgs.end());
    args.insert(args.end(), {"-r", file.string()});
    const std::string out = Openssl(args);
    // With -r the program prints the hex digest, a space, then the file name, so cutting at the
    // first space leaves the bare digest for comparison with HexLower.
    return out.substr(0, out.find(' '));
}

// The bytes follow i * 7 + 3 cut to eight bits: 3, 10, 17 and so on, wrapping at i = 37, where 262
// becomes 6. The 1000 bytes make 15 blocks of 64 plus 40 bytes, or 7 blocks of 128 plus 104, so
// both whole blocks and a padded remainder get hashed.
const Bytes kData = [] {
    Bytes b;
    for (int i = 0; i < 1000; ++i)
        b.push_back(static_cast<BYTE>(i * 7 + 3));
    return b;
}();

// Crypt::Hash takes the bytes from memory while openssl reads them from data.bin, so the file has
// to be written before the first OpensslDigest call.
TEST(Digest, HashesAsOpensslDoes)
{
    msgtest::Write(Temp("data.bin"), kData);
    struct Case {
        const char* oid;
        const char* name;
    };
    const Case cases[] = {
        {Crypt::kOidSha1, "-sha1"},     {Crypt::kOidSha224, "-sha224"}, {Crypt::kOidSha256, "-sha256"},
        {Crypt::kOidSha384, "-sha384"}, {Crypt::kOidSha512, "-sha512"}, {Crypt::kOidMd5, "-md5"},
    };
    for (const Case& c : cases) {
        EXPECT_TRUE(Crypt::HashAvailable(c.oid));
        EXPECT_EQ(HexLower(Crypt::Hash(c.oid, kData).span()), OpensslDigest({c.name}, Temp("data.bin"))) << c.name;
    }
    // Empty input is a valid input.
    EXPECT_EQ(HexLower(Crypt::Hash(Crypt::kOidSha1, {}).span()), "da39a3ee5e6b4b0d3255bfef95601890afd80709");

    // MD4 lives in OpenSSL's legacy provider, loaded into a context of our
    // own; MD2 is gone from OpenSSL 3.
    if (Crypt::HashAvailable(Crypt::kOidMd4)) {
        // Naming a provider on the command line stops openssl from loading the default one by
        // itself, so both are named here.
        EXPECT_EQ(HexLower(Crypt::Hash(Crypt::kOidMd4, kData).span()),
                  OpensslDigest({"-provider", "legacy", "-provider", "default", "-md4"}, Temp("data.bin")));
    } else {
        // Whether MD4 can run depends on the machine, and either outcome passes as long as the two
        // calls agree: when HashAvailable says false, Hash must throw NTE_BAD_ALGID rather than
        // return an empty digest.
        EXPECT_HRESULT(NTE_BAD_ALGID, Crypt::Hash(Crypt::kOidMd4, kData));
    }
    EXPECT_FALSE(Crypt::HashAvailable(Crypt::kOidMd2));
    EXPECT_HRESULT(NTE_BAD_ALGID, Crypt::Hash(Crypt::kOidMd2, kData));
    // An OID that names no hash and an empty string must give the same error as a known hash that
    // cannot run, so a caller has one code to handle.
    EXPECT_HRESULT(NTE_BAD_ALGID, Crypt::Hash("1.2.3.4", kData));
    EXPECT_HRESULT(NTE_BAD_ALGID, Crypt::Hash("", kData));
}

// One key in the forms the tests need: paths for the openssl command line, and the
// SubjectPublicKeyInfo bytes that Crypt::Verify and Crypt::WeakSignature take.
struct KeyFiles {
    std::filesystem::path key, pub;
    Bytes spki;
};

// A private key with its public half as openssl writes it (PEM, and the
// SubjectPublicKeyInfo DER).
KeyFiles KeyOf(const std::filesystem::path& key, const std::string& name)
{
    // The output names derive from `name`, so two keys need two names. The spki is read into
    // memory at once, but pub stays a path: a second call with the same name would replace the
    // file behind an earlier KeyFiles.
    KeyFiles k{key, Temp(name + ".pub"), {}};
    Openssl({"pkey", "-in", k.key.string(), "-pubout", "-out", k.pub.string()});
    Openssl({"pkey", "-in", k.key.string(), "-pubout", "-outform", "DER", "-out", Temp(name + ".spki").string()});
    k.spki = msgtest::Read(Temp(name + ".spki"));
    return k;
}

// Signatures are checked across the two implementations instead of being compared byte by byte,
// because ECDSA and RSA-PSS mix in random values and two correct signatures over the same data
// differ.
TEST(Digest, SignsAndVerifiesWithOpenssl)
{
    msgtest::Write(Temp("data.bin"), kData);
    const auto& pki = msgtest::TestPki();
    const auto ed25519 = Temp("ed25519.key");  // the test PKI has no Ed25519 key
    Openssl({"genpkey", "-algorithm", "ED25519", "-out", ed25519.string()});
    struct Case {
        const char* what;
        // A reference to a path held by the test PKI or by the local above, both of which outlive
        // the table.
        const std::filesystem::path& key;
        const char* hashOid;
        const char* sigOid;
        // openssl's arguments to sign and verify the same way; Ed25519 signs
        // through pkeyutl.
        std::vector<std::string> dgst;
    };
    // The hash OID is what SignatureAlgorithmFor gets and the signature OID is what it must
    // answer. Ed25519 fixes its own hash, so passing SHA-256 still has to give the Ed25519 OID.
    // For PSS the salt is as long as the digest, 32 bytes for SHA-256, and both sides must agree
    // on that length.
    const Case cases[] = {
        {"rsa", pki.respKey, Crypt::kOidSha256, "1.2.840.113549.1.1.11", {"-sha256"}},
        {"rsa-pss", pki.pssKey, Crypt::kOidSha256, Crypt::kOidRsaPss, {"-sha256", "-sigopt", "rsa_pss_saltlen:digest"}},
        {"ec", pki.ecKey, Crypt::kOidSha384, "1.2.840.10045.4.3.3", {"-sha384"}},
        {"ed25519", ed25519, Crypt::kOidSha256, Crypt::kOidEd25519, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const KeyFiles files = KeyOf(c.key, c.what);
        const Crypt::CKey key = Crypt::CKey::FromBytes(msgtest::Read(files.key));
        // The OID and the parameters belong together from here on: for PSS the parameters carry
        // the hash, the mask function and the salt length, and a verifier cannot do without them.
        const Crypt::SignatureAlgorithm sa = Crypt::SignatureAlgorithmFor(key, c.hashOid);
        EXPECT_EQ(sa.oid, c.sigOid);

        // Ours, checked by openssl.
        const std::vector<BYTE> sig = Crypt::Sign(key, sa.oid, sa.params, kData);
        msgtest::Write(Temp("ours.sig"), sig);
        // An empty dgst list marks the Ed25519 row. That algorithm needs the whole message in one
        // call, which pkeyutl does with -rawin. In both branches the check rests on Openssl
        // throwing when the program reports failure.
        if (c.dgst.empty()) {
            EXPECT_NO_THROW(Openssl({"pkeyutl", "-verify", "-pubin", "-inkey", files.pub.string(), "-rawin", "-in",
                                     Temp("data.bin").string(), "-sigfile", Temp("ours.sig").string()}));
        } else {
            std::vector<std::string> args = {"dgst"};
            args.insert(args.end(), c.dgst.begin(), c.dgst.end());
            args.insert(args.end(), {"-verify", files.pub.string(), "-signature", Temp("ours.sig").string(),
                                     Temp("data.bin").string()});
            EXPECT_NO_THROW(Openssl(args));
        }
        // The same signature through our own verifier, using the public key openssl exported and
        // not the private CKey that signed.
        EXPECT_TRUE(Crypt::Verify(sa.oid, sa.params, files.spki, kData, sig));

        // openssl's, checked by us.
        if (c.dgst.empty()) {
            // Signing takes the private key file, where the verification above took the public
            // one. The same digest options apply, so the result must fit sa.params.
            Openssl({"pkeyutl", "-sign", "-inkey", files.key.string(), "-rawin", "-in", Temp("data.bin").string(),
                     "-out", Temp("theirs.sig").string()});
        } else {
            std::vector<std::string> args = {"dgst"};
            args.insert(args.end(), c.dgst.begin(), c.dgst.end());
            args.insert(args.end(),
                        {"-sign", files.key.string(), "-out", Temp("theirs.sig").string(), Temp("data.bin").string()});
            Openssl(args);
        }
        const Bytes theirs = msgtest::Read(Temp("theirs.sig"));
        EXPECT_TRUE(Crypt::Verify(sa.oid, sa.params, files.spki, kData, theirs));

        // Changed data, a changed signature and a signature cut short fail
        // as verdicts, not errors.
        Bytes data = kData;
        // Byte 10 is 10 * 7 + 3 = 73 (0x49) and becomes 0x48; a single flipped bit must be enough
        // to fail.
        data[10] ^= 1;
        EXPECT_FALSE(Crypt::Verify(sa.oid, sa.params, files.spki, data, sig));
        Bytes bad = sig;
        // The middle byte lies inside the signature value for RSA and Ed25519. An ECDSA signature
        // is a DER pair of integers, so there the flip may hurt the encoding instead of a number;
        // both kinds of damage must come back as false.
        bad[bad.size() / 2] ^= 0x40;
        EXPECT_FALSE(Crypt::Verify(sa.oid, sa.params, files.spki, kData, bad));
        EXPECT_FALSE(Crypt::Verify(sa.oid, sa.params, files.spki, kData, DER::Input(sig).first(sig.size() - 1)));
    }
}

// The parameters of a signature algorithm travel outside the signed bytes:
// only the forms each algorithm defines verify.
TEST(Digest, SignatureParametersAsEachAlgorithmAllows)
{
    const auto& pki = msgtest::TestPki();
    const auto ed25519 = Temp("params-ed25519.key");
    Openssl({"genpkey", "-algorithm", "ED25519", "-out", ed25519.string()});
    // In DER terms: nothing at all, a proper NULL, an OBJECT IDENTIFIER of length zero, an empty
    // element under the tag 0xFA, a NULL that claims one content byte, and a NULL followed by a
    // second one.
    const Bytes absent, null = {0x05, 0x00}, emptyOid = {0x06, 0x00}, context = {0xFA, 0x00},
                 nullWithContents = {0x05, 0x01, 0x00}, twoNulls = {0x05, 0x00, 0x05, 0x00};
    struct Case {
        const char* what;
        const std::filesystem::path& key;
        const char* hashOid;
        // Each pair is the parameters to present and the verdict expected. The pointers refer to
        // the locals above, so those must stay alive while the table is used.
        std::vector<std::pair<const Bytes*, bool>> params;  // null: the algorithm's own
    };
    // RSA with PKCS #1 padding takes absent parameters or NULL, EC and Ed25519 take absent ones,
    // and PSS takes its own structure. PSS cannot do without it, so even the absent form is
    // refused there.
    const Case cases[] = {
        {"rsa", pki.respKey, Crypt::kOidSha256,
         {{&absent, true}, {&null, true}, {&emptyOid, false}, {&context, false}, {&nullWithContents, false},
          {&twoNulls, false}}},
        {"ec", pki.ecKey, Crypt::kOidSha256, {{&absent, true}, {&null, false}, {&emptyOid, false}, {&context, false}}},
        {"ed25519", ed25519, Crypt::kOidSha256, {{&absent, true}, {&null, false}, {&context, false}}},
        {"rsa-pss", pki.pssKey, Crypt::kOidSha256,
         {{nullptr, true}, {&absent, false}, {&null, false}, {&emptyOid, false}, {&context, false}}},
    };
    for (const Case& c : cases) {
        // The prefix keeps these files apart from those the signing test writes for the same key
        // labels.
        const KeyFiles files = KeyOf(c.key, std::string("params-") + c.what);
        const Crypt::CKey key = Crypt::CKey::FromBytes(msgtest::Read(files.key));
        const Crypt::SignatureAlgorithm sa = Crypt::SignatureAlgorithmFor(key, c.hashOid);
        // Signed once with the right parameters. The loop below varies nothing but the parameters,
        // so a false verdict can come from them alone.
        const std::vector<BYTE> sig = Crypt::Sign(key, sa.oid, sa.params, kData);
        for (const auto& [params, verifies] : c.params) {
            const Bytes& given = params ? *params : sa.params;
            SCOPED_TRACE(std::string(c.what) + " with parameters " + HexLower(given));
            // Verify has to return here even for malformed parameters; an exception would fail the
            // test just as a wrong verdict does.
            EXPECT_EQ(Crypt::Verify(sa.oid, given, files.spki, kData, sig), verifies);
        }
    }
}

// One rule for every signature: MD2, MD4 and MD5 are weak under any key, an
// RSA key under 1024 bits under any hash; SHA-1 is not weak by it.
TEST(Digest, WeakSignatures)
{
    const auto& pki = msgtest::TestPki();
    // Makes a fresh RSA key of the given size and keeps just its public half, since WeakSignature
    // is given no signature and no private key.
    auto rsaOf = [](int bits) {
        const auto key = Temp("weak-rsa" + std::to_string(bits) + ".key");
        Openssl({"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:" + std::to_string(bits), "-out",
                 key.string()});
        return KeyOf(key, "weak-rsa" + std::to_string(bits)).spki;
    };
    // 1023 and 1024 sit on the two sides of the limit: the first must count as weak, the second
    // must not.
    const Bytes rsa512 = rsaOf(512), rsa1023 = rsaOf(1023), rsa1024 = rsaOf(1024);
    const Bytes rsa2048 = KeyOf(pki.respKey, "weak-resp").spki, ec = KeyOf(pki.ecKey, "weak-ec").spki,
                pss = KeyOf(pki.pssKey, "weak-pss").spki;
    const Crypt::CKey pssKey = Crypt::CKey::FromBytes(msgtest::Read(pki.pssKey));
    const Bytes pssSha256 = Crypt::SignatureAlgorithmFor(pssKey, Crypt::kOidSha256).params;
    // RSASSA-PSS-params naming MD5 for the hash and the mask.
    const Bytes md5Alg = {0x30, 0x0C, 0x06, 0x08, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x02, 0x05, 0x05, 0x00};
    // The lengths are worked out by hand. The hash field is A0 0E plus the 14 bytes of md5Alg, 16
    // in all. The mask field is the 15 bytes of mgf1 plus 14 more, 29 in all. Together they make
    // 45, the 0x2D in the outer header. The salt length is left out and so takes its default.
    Bytes pssMd5 = {0x30, 0x2D, 0xA0, 0x0E};
    pssMd5.insert(pssMd5.end(), md5Alg.begin(), md5Alg.end());
    const Bytes mgf1 = {0xA1, 0x1B, 0x30, 0x19, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x08};
    pssMd5.insert(pssMd5.end(), mgf1.begin(), mgf1.end());
    pssMd5.insert(pssMd5.end(), md5Alg.begin(), md5Alg.end());
    struct Case {
        const char* sigOid;
        const Bytes& params;
        const Bytes& spki;
        bool weak;
    };
    // Stands for absent parameters in one column and for an unknown key in the other. The table
    // holds references, so it must be a named object.
    const Bytes none;
    const Case cases[] = {
        {"1.2.840.113549.1.1.2", none, rsa2048, true},   // md2WithRSAEncryption
        {"1.2.840.113549.1.1.3", none, rsa2048, true},   // md4WithRSAEncryption
        {"1.2.840.113549.1.1.4", none, rsa2048, true},   // md5WithRSAEncryption
        {"1.2.840.113549.1.1.4", none, none, true},      // the algorithm alone
        {"1.2.840.113549.1.1.5", none, rsa2048, false},  // sha1WithRSAEncryption
        {"1.2.840.10045.4.1", none, ec, false},          // ecdsa-with-SHA1
        {"1.2.840.113549.1.1.11", none, rsa2048, false},
        {"1.2.840.113549.1.1.11", none, rsa1024, false},
        {"1.2.840.113549.1.1.11", none, rsa1023, true},
        {"1.2.840.113549.1.1.11", none, rsa512, true},
        {"1.2.840.113549.1.1.11", none, none, false},
        {Crypt::kOidRsaPss, pssSha256, pss, false},
        {Crypt::kOidRsaPss, pssMd5, pss, true},
        {Crypt::kOidRsaPss, pssSha256, rsa512, true},
        {Crypt::kOidRsaPss, none, pss, false},  // no parameters to judge: the check refuses it
        {"1.2.840.10045.4.3.2", none, ec, false},
        {"1.2.3.4", none, rsa2048, false},
        {"1.2.3.4", none, rsa512, true},
    };
    for (const Case& c : cases) {
        // Several rows share an OID, so the parameters and the key's size are needed to tell which
        // row failed.
        SCOPED_TRACE(std::string(c.sigOid) + " " + HexLower(c.params) + " key of " + std::to_string(c.spki.size()) +
                     " bytes");
        EXPECT_EQ(Crypt::WeakSignature(c.sigOid, c.params, c.spki), c.weak);
    }
}

TEST(Digest, CertificateSignaturesOfOpenssl)
{
    // The signature algorithm identifiers openssl writes into certificates,
    // RSA-PSS parameters included, verify through the certificate fields.
    const auto& pki = msgtest::TestPki();
    struct Case {
        const msgtest::Cert& cert;
        const msgtest::Cert& issuer;
    };
    // The first two certificates are their own issuers; the EC leaf is checked with the key of the
    // CA, so its signature algorithm is that of the CA's key and not of its own.
    const Case cases[] = {{pki.pss, pki.pss}, {pki.root, pki.root}, {pki.ecLeaf, pki.ca}};
    for (const Case& c : cases) {
        X509::CertificateFields self, ca;
        X509::ParseCertificate(c.cert.der, self);
        X509::ParseCertificate(c.issuer.der, ca);
        // The verdict is over self.tbs, the signed part as it stands in the certificate, with the
        // key taken from the issuer's fields.
        EXPECT_TRUE(Crypt::Verify(DER::OidToText(self.signatureAlgorithmOid), self.signatureAlgorithmParams,
                                  ca.subjectPublicKeyInfo, self.tbs, self.signatureValue));
        // Tampered parameters fail.
        if (!self.signatureAlgorithmParams.empty() && self.signatureAlgorithmParams.size() > 2) {
            // The size test above passes over absent parameters and the two-byte NULL, which
            // leaves real structures such as those of RSA-PSS. The replacement is well-formed DER,
            // and the answer must still be a verdict.
            const Bytes junk = {0x30, 0x03, 0x02, 0x01, 0x05};  // salt length 5
            EXPECT_FALSE(Crypt::Verify(DER::OidToText(self.signatureAlgorithmOid), junk, ca.subjectPublicKeyInfo,
                                       self.tbs, self.signatureValue));
        }
    }
}

// Two kinds of refusal are kept apart. An algorithm that cannot be run, or a private key that
// cannot be used, throws an HRESULT; a public key or signature that does not match the algorithm
// makes Verify return false.
TEST(Digest, RefusesWhatDoesNotFit)
{
    const auto& pki = msgtest::TestPki();
    const Crypt::CKey ec = Crypt::CKey::FromBytes(msgtest::Read(pki.ecKey));
    const Crypt::CKey rsa = Crypt::CKey::FromBytes(msgtest::Read(pki.respKey));
    X509::CertificateFields leaf, resp;
    X509::ParseCertificate(pki.ecLeaf.der, leaf);
    X509::ParseCertificate(pki.resp.der, resp);
    const std::vector<BYTE> rsaSig = Crypt::Sign(rsa, "1.2.840.113549.1.1.11", {}, kData);

    EXPECT_HRESULT(NTE_BAD_ALGID, Crypt::SignatureAlgorithmFor(ec, Crypt::kOidMd5));
    EXPECT_HRESULT(NTE_BAD_ALGID, Crypt::SignatureAlgorithmFor(rsa, "1.2.3"));
    // Here the algorithm is a known one, but the key is EC, so signing must fail before any
    // signature is made.
    EXPECT_HRESULT(NTE_BAD_ALGID, Crypt::Sign(ec, "1.2.840.113549.1.1.11", {}, kData));
    EXPECT_HRESULT(NTE_BAD_ALGID, Crypt::Sign(rsa, "1.2.3.4", {}, kData));
    // A default-constructed CKey holds no key and has its own code, NTE_NO_KEY, distinct from the
    // NTE_BAD_KEY given for bytes that cannot be read.
    EXPECT_HRESULT(NTE_NO_KEY, Crypt::Sign(Crypt::CKey(), "1.2.840.113549.1.1.11", {}, kData));
    EXPECT_HRESULT(NTE_BAD_ALGID, Crypt::Verify("1.2.3.4", {}, resp.subjectPublicKeyInfo, kData, rsaSig));
    EXPECT_HRESULT(NTE_BAD_ALGID, Crypt::Verify("1.2.840.113549.1.1.2", {}, resp.subjectPublicKeyInfo, kData, rsaSig))
        << "md2WithRSAEncryption has no MD2 to run";
    // The control case: rsaSig is good under this key, so the false verdicts that follow come from
    // the one thing each of them changes.
    EXPECT_TRUE(Crypt::Verify("1.2.840.113549.1.1.11", {}, resp.subjectPublicKeyInfo, kData, rsaSig));
    EXPECT_FALSE(Crypt::Verify("1.2.840.113549.1.1.11", {}, leaf.subjectPublicKeyInfo, kData, rsaSig))
        << "an EC key under an RSA algorithm";
    EXPECT_FALSE(Crypt::Verify("1.2.840.10045.4.3.2", {}, resp.subjectPublicKeyInfo, kData, rsaSig));
    EXPECT_FALSE(Crypt::Verify("1.2.840.113549.1.1.11", {}, Bytes{0x30, 0x00}, kData, rsaSig)) << "no key";
    // One zero byte after a complete public key must be enough to refuse it; a decoder that
    // stopped at the end of the outer SEQUENCE would let it pass.
    Bytes trailing(resp.subjectPublicKeyInfo.begin(), resp.subjectPublicKeyInfo.end());
    trailing.push_back(0);
    EXPECT_FALSE(Crypt::Verify("1.2.840.113549.1.1.11", {}, trailing, kData, rsaSig));

    EXPECT_HRESULT(NTE_BAD_KEY, Crypt::CKey::FromBytes(Bytes{1, 2, 3}));
    // An encrypted key: refused without its passphrase (and never a prompt:
    // the test has no terminal), read with it.
    const auto enc = Temp("enc.key");
    Openssl({"pkey", "-in", pki.ecKey.string(), "-aes128", "-passout", "pass:secret", "-out", enc.string()});
    EXPECT_HRESULT(NTE_BAD_KEY, Crypt::CKey::FromBytes(msgtest::Read(enc)));
    // A wrong passphrase gives the same code as a missing one.
    EXPECT_HRESULT(NTE_BAD_KEY, Crypt::CKey::FromBytes(msgtest::Read(enc), "wrong"));
    EXPECT_TRUE(Crypt::CKey::FromBytes(msgtest::Read(enc), "secret"));
    // DER keys read too.
    Openssl({"pkey", "-in", pki.respKey.string(), "-outform", "DER", "-out", Temp("resp.key.der").string()});
    // FromBytes gets no hint of the format. Signing with this key and verifying with the responder
    // certificate's public key shows that the DER form held the same key.
    const Crypt::CKey der = Crypt::CKey::FromBytes(msgtest::Read(Temp("resp.key.der")));
    EXPECT_TRUE(Crypt::Verify("1.2.840.113549.1.1.11", {}, resp.subjectPublicKeyInfo, kData,
                              Crypt::Sign(der, "1.2.840.113549.1.1.11", {}, kData)));
}

TEST(Digest, Gost)
{
    if (!Crypt::GostAvailable())
        GTEST_SKIP() << "the GOST engine is not installed";
    const auto& pki = msgtest::TestPki();
    // The engine can be present for the library while the openssl program failed to use it; the
    // PKI then has an empty GOST certificate, and the test is skipped.
    if (pki.gostCa.der.empty())
        GTEST_SKIP() << "openssl could not make the GOST certificates";
    // The CA is self-signed: its own key checks its signature.
    const auto& key = pki.gostCaKey;
    const auto& pem = pki.gostCa.pem;
    const Bytes& der = pki.gostCa.der;
    X509::CertificateFields cert;
    X509::ParseCertificate(der, cert);
    EXPECT_TRUE(X509::OidIs(cert.signatureAlgorithmOid, Crypt::kOidGostR3410_2001));

    // The CertID hashes are GOST R 34.11-94 of the issuer's name and key bits,
    // as openssl computes them.
    const PKI::OCSP::CCertID id(ASN1::CAlgorithmIdentifierEx(Crypt::kOidGostR3411_94), der, der);
    // The certificate is passed to CCertID as both subject and issuer, which holds because it is
    // self-signed: the issuer's name is its own subject. The two inputs go to files so that
    // openssl hashes the very same bytes.
    msgtest::Write(Temp("name.bin"), cert.subject);
    msgtest::Write(Temp("key.bin"), cert.publicKey);
    EXPECT_EQ(HexLower(id.get_issuerNameHash()), OpensslDigest({"-engine", "gost", "-md_gost94"}, Temp("name.bin")));
    EXPECT_EQ(HexLower(id.get_issuerKeyHash()), OpensslDigest({"-engine", "gost", "-md_gost94"}, Temp("key.bin")));

    // openssl's signature on the certificate verifies here, and ours there.
    EXPECT_TRUE(Crypt::Verify(Crypt::kOidGostR3410_2001, cert.signatureAlgorithmParams, cert.subjectPublicKeyInfo,
                              cert.tbs, cert.signatureValue));
    const Crypt::CKey gost = Crypt::CKey::FromBytes(msgtest::Read(key));
    // A GOST key goes with its own hash: GOST R 34.11-94 gives the signature OID, while SHA-256 is
    // refused with NTE_BAD_ALGID.
    const Crypt::SignatureAlgorithm sa = Crypt::SignatureAlgorithmFor(gost, Crypt::kOidGostR3411_94);
    EXPECT_EQ(sa.oid, Crypt::kOidGostR3410_2001);
    EXPECT_HRESULT(NTE_BAD_ALGID, Crypt::SignatureAlgorithmFor(gost, Crypt::kOidSha256));
    const std::vector<BYTE> sig = Crypt::Sign(gost, sa.oid, {}, kData);
    msgtest::Write(Temp("data.bin"), kData);
    msgtest::Write(Temp("gost.sig"), sig);
    // The public key is taken from the certificate, so this also shows that the private key file
    // and the certificate belong together.
    Openssl({"x509", "-engine", "gost", "-in", pem.string(), "-noout", "-pubkey", "-out", Temp("gost.pub").string()});
    EXPECT_NO_THROW(Openssl({"dgst", "-engine", "gost", "-md_gost94", "-verify", Temp("gost.pub").string(),
                             "-signature", Temp("gost.sig").string(), Temp("data.bin").string()}));
    EXPECT_TRUE(Crypt::Verify(sa.oid, {}, cert.subjectPublicKeyInfo, kData, sig));
    // As with RSA, absent parameters and NULL both verify, while an empty OID element or an
    // unrelated tag does not.
    EXPECT_TRUE(Crypt::Verify(sa.oid, Bytes{0x05, 0x00}, cert.subjectPublicKeyInfo, kData, sig));
    EXPECT_FALSE(Crypt::Verify(sa.oid, Bytes{0x06, 0x00}, cert.subjectPublicKeyInfo, kData, sig));
    EXPECT_FALSE(Crypt::Verify(sa.oid, Bytes{0xFA, 0x00}, cert.subjectPublicKeyInfo, kData, sig));
    Bytes changed = kData;
    changed[0] ^= 1;
    EXPECT_FALSE(Crypt::Verify(sa.oid, {}, cert.subjectPublicKeyInfo, changed, sig));
}

}  // namespace
