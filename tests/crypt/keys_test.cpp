// Public keys made from their components, and the process-wide memory of
// verified certificate signatures.
#include "crypt_helpers.h"

#include "platform/crypt/context.h"
#include "platform/crypt/digest.h"
#include "platform/crypt/keys.h"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <thread>

namespace {

using namespace crypttest;

// Copies the key bytes into a vector of their own, because the certificate context is released
// when the function returns and the result has to outlive it.
std::vector<BYTE> SpkiOf(const std::string& pkiName)
{
    auto c = PkiCert(pkiName);
    auto spki = Crypt::CertObject::From(c.get())->fields().subjectPublicKeyInfo;
    return {spki.begin(), spki.end()};
}

// The reference decoder the tests compare with. d2i_PUBKEY moves the pointer it is given past what
// it has read, so it gets a local copy of the address. A failed decode gives null, which becomes
// an empty UniqueEvpPkey.
Crypt::UniqueEvpPkey OpenSslKey(const std::vector<BYTE>& spki)
{
    const unsigned char* p = spki.data();
    return Crypt::UniqueEvpPkey(d2i_PUBKEY(nullptr, &p, static_cast<long>(spki.size())));
}

TEST(PublicKeys, SameKeyAsOpenSslDecodes)
{
    qvtest::TempDir dir;
    OpenSsl({"genpkey", "-algorithm", "ED25519", "-out", (dir / "ed.key").string()});
    // With -pubout and DER output, openssl writes a SubjectPublicKeyInfo, the same structure
    // SpkiOf takes out of a certificate, so the loop below can treat all three keys alike.
    OpenSsl({"pkey", "-in", (dir / "ed.key").string(), "-pubout", "-outform", "DER", "-out", (dir / "ed.spki").string()});
    const std::vector<std::pair<const char*, std::vector<BYTE>>> keys = {
        {"RSA-2048", SpkiOf("leaf-rsa")},
        {"EC P-256", SpkiOf("leaf-ec")},
        {"Ed25519 (OpenSSL's decoder)", qvtest::ReadFile(dir / "ed.spki")},
    };
    for (const auto& [what, spki] : keys) {
        SCOPED_TRACE(what);
        auto ours = Crypt::MakePublicKey(spki);
        auto cached = Crypt::PublicKeyFromSpki(spki);
        auto theirs = OpenSslKey(spki);
        // Fatal on purpose: the comparisons below need all three keys, and a missing one ends the
        // test here.
        ASSERT_TRUE(ours && cached && theirs);
        // EVP_PKEY_eq returns 1 for equal keys, 0 for different ones and negative values for keys
        // of different types or ones it can't compare. A negative value would count as true, so
        // the result is compared with 1.
        EXPECT_EQ(EVP_PKEY_eq(ours.get(), theirs.get()), 1);
        EXPECT_EQ(EVP_PKEY_eq(cached.get(), theirs.get()), 1);
        // The cache hands out the same key again, each time a reference of
        // the caller's own.
        auto again = Crypt::PublicKeyFromSpki(spki);
        // The addresses can be compared because `cached` is still held: the first key can't have
        // been freed and its address used again for a new one.
        EXPECT_EQ(again.get(), cached.get());
#if QUORVEX_RSA_KEYS
        // The bare RSA key, of RSA keys only, kept alike.
        auto rsa = Crypt::RsaKeyFromSpki(spki);
        // The label is a char pointer, so one side is made a string_view to compare the characters
        // and not the addresses. The check works both ways: RSA must give a key, and EC and
        // Ed25519 must give none.
        EXPECT_EQ(static_cast<bool>(rsa), what == std::string_view("RSA-2048"));
        if (rsa) {
            EXPECT_EQ(Crypt::RsaKeyFromSpki(spki).get(), rsa.get());
            BIGNUM* n = nullptr;
            // With n null on entry the call allocates the number, and the test has to free it.
            // RSA_get0_n below lends a pointer that still belongs to the RSA key and must not be
            // freed.
            ASSERT_EQ(EVP_PKEY_get_bn_param(theirs.get(), "n", &n), 1);
            QUORVEX_OPENSSL_3_0_BEGIN
            EXPECT_EQ(BN_cmp(RSA_get0_n(rsa.get()), n), 0);
            QUORVEX_OPENSSL_3_0_END
            BN_free(n);
        }
#endif
    }
    EXPECT_EQ(Crypt::PublicKeyBits(SpkiOf("leaf-rsa")), 2048);
}

TEST(PublicKeys, MalformedKeysGiveNoKey)
{
    const auto rsa = SpkiOf("leaf-rsa");
    const auto ec = SpkiOf("leaf-ec");
    // The vector comes in by value, so the caller's key stays intact for the other cases. fromEnd
    // counts from 1: 1 is the last byte, and 0 would index past the end.
    auto withByte = [](std::vector<BYTE> v, std::size_t fromEnd, BYTE value) {
        v[v.size() - fromEnd] = value;
        return v;
    };
    // The outer SEQUENCE is still complete and its length doesn't cover the added byte. A decoder
    // notices it only by comparing where it stopped with the size of the input.
    auto trailing = rsa;
    trailing.push_back(0);
    // SEQUENCE { SEQUENCE { rsaEncryption NULL } BIT STRING { 0, SEQUENCE {
    // INTEGER modulus ...: the modulus's tag after 4 + 15 + 4 + 1 + 4 bytes.
    auto negative = rsa;
    // The sum is 28: outer SEQUENCE header 4, AlgorithmIdentifier 15, BIT STRING header 4,
    // unused-bits byte 1, inner SEQUENCE header 4. The headers take four bytes where the length is
    // above 255 (0x82 and two length bytes). The modulus header is also four bytes long, so its
    // first content byte is at 28 + 4 = 32.
    const std::size_t modulusTag = 4 + 15 + 4 + 1 + 4;
    // Checks the assumed layout before a byte is changed; with a key of another size the offsets
    // would hit something else and the case would test the wrong fault.
    ASSERT_EQ(negative[modulusTag], 0x02);
    ASSERT_EQ(negative[modulusTag + 4], 0x00);  // the sign byte of a positive 2048-bit modulus
    // Setting the top bit makes the INTEGER negative in two's complement. The number of bytes
    // stays the same, so the DER lengths around it still fit and the sign is what is wrong.
    negative[modulusTag + 4] = 0xFF;
    // SEQUENCE { SEQUENCE { id-ecPublicKey ...: its last byte at 12.
    auto unknownAlg = ec;
    // Two bytes each for the outer SEQUENCE, inner SEQUENCE and OID headers put the seven OID
    // bytes at 6 to 12. Changing the last one turns 1.2.840.10045.2.1 into 1.2.840.10045.2.0.
    ASSERT_EQ(unknownAlg[12], 0x01);
    unknownAlg[12] = 0x00;
    const std::vector<std::pair<const char*, std::vector<BYTE>>> cases = {
        {"empty", {}},
        {"truncated", std::vector<BYTE>(rsa.begin(), rsa.end() - 1)},
        {"trailing byte", trailing},
        {"modulus not a positive INTEGER", negative},
        {"EC point off the curve", withByte(ec, 1, static_cast<BYTE>(ec.back() ^ 0x01))},
        {"unknown key algorithm", unknownAlg},
    };
    for (const auto& [what, spki] : cases) {
        SCOPED_TRACE(what);
        EXPECT_FALSE(Crypt::MakePublicKey(spki));
        EXPECT_FALSE(Crypt::PublicKeyFromSpki(spki));
#if QUORVEX_RSA_KEYS
        EXPECT_FALSE(Crypt::RsaKeyFromSpki(spki));
#endif
    }
}

// PKCS #1 v1.5 signatures under every hash they are checked with, made and
// judged by the openssl program: ours must say what it says, for good
// signatures and for each way of spoiling one.
TEST(Signatures, Pkcs1AgreesWithOpenSsl)
{
    const auto& pki = qvtest::TestPki();
    qvtest::TempDir dir;
    const std::vector<BYTE> data = {'s', 'i', 'g', 'n', 'e', 'd', ' ', 'b', 'y', 't', 'e', 's'};
    const auto dataFile = dir / "data";
    qvtest::WriteFile(dataFile, data);
    const auto spki = SpkiOf("leaf-rsa");
    OpenSsl({"x509", "-in", pki.path("leaf-rsa.der").string(), "-inform", "DER", "-pubkey", "-noout", "-out",
             (dir / "pub.pem").string()});
    const struct {
        const char* hash;
        const char* sigOid;
    } hashes[] = {{"sha1", "1.2.840.113549.1.1.5"},   {"sha224", "1.2.840.113549.1.1.14"},
                  {"sha256", "1.2.840.113549.1.1.11"}, {"sha384", "1.2.840.113549.1.1.12"},
                  {"sha512", "1.2.840.113549.1.1.13"}};
    // Writes the data and the signature to files, overwritten on each call, and lets `openssl dgst
    // -verify` judge them. Exit code 0 means verified; anything else, including a command that
    // could not run, counts as a refusal.
    const auto theirs = [&](const char* hash, const std::vector<BYTE>& signed_, const std::vector<BYTE>& sig) {
        qvtest::WriteFile(dir / "in", signed_);
        qvtest::WriteFile(dir / "sig", sig);
        return qvtest::Run({"openssl", "dgst", std::string("-") + hash, "-verify", (dir / "pub.pem").string(),
                            "-signature", (dir / "sig").string(), (dir / "in").string()})
                   .exitCode == 0;
    };
    for (const auto& h : hashes) {
        SCOPED_TRACE(h.hash);
        const auto sigFile = dir / (std::string(h.hash) + ".sig");
        OpenSsl({"dgst", std::string("-") + h.hash, "-sign", pki.path("rsa-leaf.key").string(), "-out",
                 sigFile.string(), dataFile.string()});
        const auto sig = qvtest::ReadFile(sigFile);
        auto flipped = sig;
        flipped[flipped.size() / 2] ^= 0x01;
        auto otherData = data;
        // Turns the first letter from 's' (0x73) into 'S' (0x53), so the length stays the same and
        // the hash differs.
        otherData[0] ^= 0x20;
        const std::vector<BYTE> shorter(sig.begin() + 1, sig.end());
        // A leading zero leaves the signature's numeric value as it was, so only a check of its
        // length against the modulus size can tell it from the good one.
        auto longer = sig;
        longer.insert(longer.begin(), 0x00);
        const struct {
            const char* what;
            std::vector<BYTE> signed_, signature;
        } cases[] = {{"as made", data, sig},
                     {"a signature bit flipped", data, flipped},
                     {"other data", otherData, sig},
                     {"a byte short", data, shorter},
                     {"a zero byte in front", data, longer}};
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            EXPECT_EQ(Crypt::Verify(h.sigOid, {}, spki, c.signed_, c.signature),
                      theirs(h.hash, c.signed_, c.signature));
        }
        // Needed beside the comparison above: if both sides refused everything, they would agree
        // in every case.
        EXPECT_TRUE(Crypt::Verify(h.sigOid, {}, spki, data, sig));
    }
    // A signature of one hash under another hash's algorithm: its DigestInfo
    // names the hash it was made with.
    const auto sha384 = qvtest::ReadFile(dir / "sha384.sig");
    EXPECT_FALSE(Crypt::Verify("1.2.840.113549.1.1.11", {}, spki, data, sha384));
    EXPECT_FALSE(Crypt::Verify("1.2.840.113549.1.1.11", {}, SpkiOf("leaf-ec"), data, sha384));
}

TEST(SignatureMemory, RemembersOnlyWhatVerified)
{
    auto leaf = PkiCert("leaf-rsa"), inter = PkiCert("intermediate-ca"), root = PkiCert("root-ca");
    auto bad = PkiCert("leaf-badsig");
    const auto& l = *Crypt::CertObject::From(leaf.get());
    const auto& b = *Crypt::CertObject::From(bad.get());
    const auto& i = *Crypt::CertObject::From(inter.get());
    const auto& r = *Crypt::CertObject::From(root.get());
    // Puts together the four parts a proof is remembered by. The issuer's key is one of them, so
    // the same leaf paired with the intermediate and with the root makes two different items.
    auto item = [](const Crypt::CertObject& subject, const Crypt::CertObject& issuer) {
        const auto& f = subject.fields();
        return Crypt::SignedItem{f.signatureAlgorithm, f.tbs, f.signatureValue, issuer.fields().subjectPublicKeyInfo};
    };
    // The memory is shared by the whole process, so whatever earlier tests proved has to go before
    // the negative checks below mean anything.
    Crypt::ForgetKeysAndSignatures();
    EXPECT_TRUE(Crypt::VerifySignedBy(l, i));
    EXPECT_FALSE(Crypt::VerifySignedBy(b, i));
    EXPECT_FALSE(Crypt::VerifySignedBy(l, r));
    EXPECT_TRUE(Crypt::SignatureKnownGood(item(l, i)));
    EXPECT_FALSE(Crypt::SignatureKnownGood(item(b, i)));
    EXPECT_FALSE(Crypt::SignatureKnownGood(item(l, r)));
    // Another context of the same certificate is proved already.
    auto other = PkiCert("leaf-rsa");
    EXPECT_TRUE(Crypt::SignatureKnownGood(item(*Crypt::CertObject::From(other.get()), i)));
}

TEST(SignatureMemory, BoundedAndSafeForManyThreads)
{
    Crypt::ForgetKeysAndSignatures();
    const std::vector<BYTE> alg{0x30, 0x00}, key{0x30, 0x01, 0x00};
    // The number's bytes go into a vector the caller owns, so they are still there while the
    // returned item is in use. They serve as both signed data and signature, which makes each
    // number a distinct item.
    auto entry = [&](int n, std::vector<BYTE>& bytes) {
        bytes.assign(reinterpret_cast<const BYTE*>(&n), reinterpret_cast<const BYTE*>(&n) + sizeof n);
        return Crypt::SignedItem{alg, bytes, bytes, key};
    };
    constexpr int kThreads = 4, kEach = 3000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            std::vector<BYTE> bytes;
            for (int n = 0; n < kEach; ++n) {
                // Thread t adds t * 3000 to t * 3000 + 2999, so no two threads add the same entry.
                Crypt::RememberGoodSignature(entry(t * kEach + n, bytes));
                // Looks downwards from the thread's own start, into the range its neighbour is
                // filling: thread 1 asks for 3000, 2999 and so on to 1. The answer depends on
                // timing and is ignored; the point is to read while others write.
                Crypt::SignatureKnownGood(entry(t * kEach - n, bytes));
            }
        });
    for (auto& th : threads)
        th.join();
    // Far more than the memory holds went in: the oldest are gone, the
    // newest are there.
    std::vector<BYTE> bytes;
    int known = 0;
    for (int n = 0; n < kThreads * kEach; ++n)
        known += Crypt::SignatureKnownGood(entry(n, bytes)) ? 1 : 0;
    EXPECT_GT(known, 0);
    EXPECT_LT(known, kThreads * kEach);
    // -1 lies outside the 0 to 11999 added above, so this is a new entry going into a memory that
    // has already dropped some.
    Crypt::RememberGoodSignature(entry(-1, bytes));
    EXPECT_TRUE(Crypt::SignatureKnownGood(entry(-1, bytes)));
}

}  // namespace
