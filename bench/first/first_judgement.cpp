// One judgement in a process where nothing has run yet, timed in the
// thread's CPU time and printed in nanoseconds on standard output, so that
// what any code pays the first time (OpenSSL's method tables, our own first
// tables) is in the figure. The benchmark that runs this program holds the
// modes side by side:
//
//   quorvex_first_judgement judge PKI_FOLDER
//       CResponse::Import of the folder's ocsp/response-rsa.der and
//       CVerifyingResponseHandler::OnResponse, whose verdict must be 0;
//   quorvex_first_judgement checks FILE
//       the two signature checks that judgement cannot do without, done
//       with OpenSSL directly: the response's under its responder's key and
//       the responder certificate's under the intermediate CA's key, each
//       key made from its modulus and exponent. FILE holds, each as an
//       8-byte big-endian length and the bytes: the response's signed data,
//       its signature, the responder's SubjectPublicKeyInfo, the responder
//       certificate's signed data and signature, the intermediate's
//       SubjectPublicKeyInfo, the root's CRL, the intermediate's signed
//       data and signature, the root's SubjectPublicKeyInfo, the CRL's
//       signed data and signature;
//   quorvex_first_judgement checks-cold FILE
//       the same checks with nothing of OpenSSL done before them;
//   quorvex_first_judgement checks-all FILE
//       as `checks`, with the two other signatures the judgement verifies:
//       the intermediate's and the root's CRL, both under the root's key
//       (made from its components too);
//   quorvex_first_judgement prepare PKI_FOLDER FILE
//       writes that file (untimed), for running the modes by hand, under a
//       profiler for one.
//
// OpenSSL's own start-up (the same for every user of it) is done before the
// clock starts. The judgement's untimed set-up cannot help calling OpenSSL:
// the store parses the root's CRL with it (and hashes it with SHA-1), the
// request hashes its CertID with SHA-1. OpenSSL's first fetch of any
// algorithm builds its tables of names and providers for everybody, about
// three times what the two checks cost after it, so `checks` makes those
// same calls, untimed, first: both figures then start from one state of
// OpenSSL. `checks-cold` is what the checks cost in a process where nothing
// at all ran before.
#include "judge_fixture.h"

#include "base/der.h"

#include <time.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>

#include <cstdint>
#include <cstdio>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace {

using Velkaro::BYTE;
using Input = Velkaro::DER::Input;

std::int64_t ThreadNs()
{
    struct timespec t {};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

void StartOpenSsl()
{
    if (OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr) != 1)
        throw std::runtime_error("OpenSSL does not start");
}

int Judge(const char* pki)
{
    const qvbench::Fixtures fixtures(pki);
    qvbench::Judge judge(fixtures);
    const std::vector<BYTE>& der = fixtures.answers[0].response;
    StartOpenSsl();
    const std::int64_t start = ThreadNs();
    const int verdict = judge(der);
    const std::int64_t ns = ThreadNs() - start;
    if (verdict != 0) {
        std::fprintf(stderr, "verdict 0x%08X\n", static_cast<unsigned>(verdict));
        return 2;
    }
    std::printf("%lld\n", static_cast<long long>(ns));
    return 0;
}

std::vector<std::vector<BYTE>> Chunks(const std::vector<BYTE>& file)
{
    std::vector<std::vector<BYTE>> out;
    std::size_t at = 0;
    while (at < file.size()) {
        if (file.size() - at < 8)
            throw std::runtime_error("a cut length");
        std::uint64_t n = 0;
        for (int i = 0; i < 8; ++i)
            n = n << 8 | file[at++];
        if (n > file.size() - at)
            throw std::runtime_error("a cut chunk");
        out.emplace_back(file.begin() + static_cast<std::ptrdiff_t>(at),
                         file.begin() + static_cast<std::ptrdiff_t>(at + n));
        at += n;
    }
    return out;
}

// The modulus and exponent of an RSA SubjectPublicKeyInfo, read by our own
// reader so that OpenSSL has seen nothing before the clock starts.
struct RsaComponents {
    Input n, e;
};

RsaComponents ReadRsa(const std::vector<BYTE>& spki)
{
    Velkaro::DER::Reader outer(spki);
    Velkaro::DER::Reader info = outer.ReadSequence();
    info.ReadSequence();  // rsaEncryption, NULL
    unsigned unused = 0;
    Velkaro::DER::Reader bits(info.ReadBitString(Velkaro::DER::kBitString, &unused));
    Velkaro::DER::Reader key = bits.ReadSequence();
    RsaComponents c;
    c.n = key.ReadIntegerBytes();
    c.e = key.ReadIntegerBytes();
    return c;
}

struct PkeyFree {
    void operator()(EVP_PKEY* k) const noexcept { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// What a verifier that makes keys from their components does, in
// OpenSSL's documented way.
Pkey MakeRsaKey(const RsaComponents& c)
{
    BIGNUM* n = BN_bin2bn(c.n.data(), static_cast<int>(c.n.size()), nullptr);
    BIGNUM* e = BN_bin2bn(c.e.data(), static_cast<int>(c.e.size()), nullptr);
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM* params = nullptr;
    if (n && e && bld && OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n) == 1 &&
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e) == 1)
        params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY* key = nullptr;
    EVP_PKEY_CTX* ctx = params ? EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr) : nullptr;
    if (!ctx || EVP_PKEY_fromdata_init(ctx) != 1 || EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) != 1)
        key = nullptr;
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    BN_free(e);
    BN_free(n);
    return Pkey(key);
}

bool VerifySha256(const Pkey& key, const std::vector<BYTE>& data, const std::vector<BYTE>& signature)
{
    EVP_MD_CTX* ctx = key ? EVP_MD_CTX_new() : nullptr;
    const bool ok = ctx && EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
                    EVP_DigestVerify(ctx, signature.data(), signature.size(), data.data(), data.size()) == 1;
    EVP_MD_CTX_free(ctx);
    return ok;
}

// The OpenSSL calls of the judgement's set-up: the root's CRL parsed (which
// hashes it with SHA-1) and a CertID's hashes made with a fetched SHA-1.
void AsTheJudgementsSetUp(const std::vector<BYTE>& crl, const std::vector<BYTE>& issuerSpki)
{
    const unsigned char* p = crl.data();
    X509_CRL* parsed = d2i_X509_CRL(nullptr, &p, static_cast<long>(crl.size()));
    if (!parsed)
        throw std::runtime_error("the root's CRL does not parse");
    X509_CRL_free(parsed);
    EVP_MD* sha1 = EVP_MD_fetch(nullptr, "SHA1", nullptr);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    const bool ok = sha1 && ctx && EVP_DigestInit_ex(ctx, sha1, nullptr) == 1 &&
                    EVP_DigestUpdate(ctx, issuerSpki.data(), issuerSpki.size()) == 1 &&
                    EVP_DigestFinal_ex(ctx, out, &n) == 1;
    EVP_MD_CTX_free(ctx);
    EVP_MD_free(sha1);
    if (!ok)
        throw std::runtime_error("no SHA-1");
}

enum class Checked { Two, TwoCold, All };

int Checks(const char* file, Checked what)
{
    const std::vector<std::vector<BYTE>> c = Chunks(qvbench::ReadBytes(file));
    if (c.size() != 12)
        throw std::runtime_error("the checks file does not hold twelve parts");
    const RsaComponents responder = ReadRsa(c[2]), intermediate = ReadRsa(c[5]), root = ReadRsa(c[9]);
    StartOpenSsl();
    if (what != Checked::TwoCold)
        AsTheJudgementsSetUp(c[6], c[5]);
    const std::int64_t start = ThreadNs();
    bool ok = VerifySha256(MakeRsaKey(responder), c[0], c[1]) && VerifySha256(MakeRsaKey(intermediate), c[3], c[4]);
    if (what == Checked::All) {
        // One key for both, as any verifier that keeps its keys.
        const Pkey rootKey = MakeRsaKey(root);
        ok = ok && VerifySha256(rootKey, c[7], c[8]) && VerifySha256(rootKey, c[10], c[11]);
    }
    const std::int64_t ns = ThreadNs() - start;
    if (!ok) {
        std::fprintf(stderr, "a signature does not verify\n");
        return 2;
    }
    std::printf("%lld\n", static_cast<long long>(ns));
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    const std::string_view mode = argc > 1 ? argv[1] : "";
    if (argc != (mode == "prepare" ? 4 : 3)) {
        std::fprintf(stderr, "usage: %s judge PKI_FOLDER | checks FILE | checks-cold FILE | checks-all FILE | prepare PKI_FOLDER FILE\n", argv[0]);
        return 1;
    }
    try {
        if (mode == "prepare") {
            qvbench::WriteChecksFile(qvbench::Fixtures(argv[2]), argv[3]);
            return 0;
        }
        if (mode == "judge")
            return Judge(argv[2]);
        if (mode == "checks")
            return Checks(argv[2], Checked::Two);
        if (mode == "checks-cold")
            return Checks(argv[2], Checked::TwoCold);
        if (mode == "checks-all")
            return Checks(argv[2], Checked::All);
        std::fprintf(stderr, "unknown mode %s\n", argv[1]);
        return 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "failed\n");
    }
    return 2;
}
