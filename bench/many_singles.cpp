/*
 * Builds one signed OCSP response with a single response for each serial number given, and returns
 * its DER together with that of each CertID, in the order of the serials. The test PKI's
 * intermediate is the issuer named in the CertIDs, and the responder's key signs. Two generators
 * supply serials, random-looking or nearly alike, with the same bytes on each run. Owning pointers
 * hold the OpenSSL objects, so a throw part-way releases them.
 */
#include "many_singles.h"

#include "bench_pki.h"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/ocsp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <memory>
#include <random>
#include <stdexcept>

namespace qvbench {
namespace {

template <class T, void (*F)(T*)>
struct Free {
    void operator()(T* p) const noexcept { F(p); }
};
using X509Ptr = std::unique_ptr<X509, Free<X509, X509_free>>;
using KeyPtr = std::unique_ptr<EVP_PKEY, Free<EVP_PKEY, EVP_PKEY_free>>;
using BasicPtr = std::unique_ptr<OCSP_BASICRESP, Free<OCSP_BASICRESP, OCSP_BASICRESP_free>>;
using ResponsePtr = std::unique_ptr<OCSP_RESPONSE, Free<OCSP_RESPONSE, OCSP_RESPONSE_free>>;
using CertIdPtr = std::unique_ptr<OCSP_CERTID, Free<OCSP_CERTID, OCSP_CERTID_free>>;
using IntegerPtr = std::unique_ptr<ASN1_INTEGER, Free<ASN1_INTEGER, ASN1_INTEGER_free>>;
using BignumPtr = std::unique_ptr<BIGNUM, Free<BIGNUM, BN_free>>;
using TimePtr = std::unique_ptr<ASN1_TIME, Free<ASN1_TIME, ASN1_TIME_free>>;
using FilePtr = std::unique_ptr<FILE, int (*)(FILE*)>;

X509Ptr ReadCert(const std::filesystem::path& file)
{
    // A file that does not open and one that does not parse end in the same error. unique_ptr
    // skips its deleter for null, so fclose never gets a null FILE.
    const FilePtr f(std::fopen(file.c_str(), "rb"), &std::fclose);
    X509* cert = f ? PEM_read_X509(f.get(), nullptr, nullptr, nullptr) : nullptr;
    if (!cert)
        throw std::runtime_error("cannot read " + file.string());
    return X509Ptr(cert);
}

KeyPtr ReadKey(const std::filesystem::path& file)
{
    const FilePtr f(std::fopen(file.c_str(), "rb"), &std::fclose);
    EVP_PKEY* key = f ? PEM_read_PrivateKey(f.get(), nullptr, nullptr, nullptr) : nullptr;
    if (!key)
        throw std::runtime_error("cannot read " + file.string());
    return KeyPtr(key);
}

template <class T, int (*Encode)(const T*, unsigned char**)>
Octets Der(const T* value, const char* what)
{
    // Starting from null makes the encoder allocate the buffer itself, which is why OPENSSL_free
    // must release it.
    unsigned char* der = nullptr;
    const int n = Encode(value, &der);
    if (n <= 0)
        throw std::runtime_error(std::string("cannot encode ") + what);
    Octets out(der, der + n);
    OPENSSL_free(der);
    return out;
}

}  // namespace

ManySinglesResponse MakeManySingles(const std::vector<Octets>& serials, bool everyThirdRevoked)
{
    const std::filesystem::path& pki = Pki().dir();
    const X509Ptr ca = ReadCert(pki / "intermediate-ca.pem");
    const X509Ptr signer = ReadCert(pki / "ocsp-responder.pem");
    const KeyPtr key = ReadKey(pki / "ocsp-responder.key");
    const BasicPtr basic(OCSP_BASICRESP_new());
    const TimePtr utc(ASN1_TIME_adj(nullptr, std::time(nullptr), 0, 0));
    // ASN1_TIME_adj gives a UTCTime for years up to 2049, while OCSP times are GeneralizedTime.
    const TimePtr now(ASN1_TIME_to_generalizedtime(utc.get(), nullptr));
    ManySinglesResponse out;
    std::size_t i = 0;
    for (const Octets& serial : serials) {
        const BignumPtr number(BN_bin2bn(serial.data(), static_cast<int>(serial.size()), nullptr));
        const IntegerPtr integer(BN_to_ASN1_INTEGER(number.get(), nullptr));
        const CertIdPtr id(OCSP_cert_id_new(EVP_sha1(), X509_get_subject_name(ca.get()),
                                            X509_get0_pubkey_bitstr(ca.get()), integer.get()));
        // Counting from 0, indexes 2, 5, 8 and so on are revoked; the counter stands still when
        // the flag is off.
        const bool revoked = everyThirdRevoked && i++ % 3 == 2;
        // The call stores its own copy of the id, which stays valid for the encoding below. The
        // last null leaves out nextUpdate.
        if (!id || !OCSP_basic_add1_status(basic.get(), id.get(),
                                           revoked ? V_OCSP_CERTSTATUS_REVOKED : V_OCSP_CERTSTATUS_GOOD,
                                           revoked ? OCSP_REVOKED_STATUS_KEYCOMPROMISE : 0,
                                           revoked ? now.get() : nullptr, now.get(), nullptr))
            throw std::runtime_error("cannot add a single response");
        out.certIds.push_back(Der<OCSP_CERTID, i2d_OCSP_CERTID>(id.get(), "a CertID"));
    }
    // This must follow the loop, since the signature covers the single responses. Flags of 0 let
    // the signer's certificate go into the response.
    if (!OCSP_basic_sign(basic.get(), signer.get(), key.get(), EVP_sha256(), nullptr, 0))
        throw std::runtime_error("cannot sign the response");
    const ResponsePtr response(OCSP_response_create(OCSP_RESPONSE_STATUS_SUCCESSFUL, basic.get()));
    out.der = Der<OCSP_RESPONSE, i2d_OCSP_RESPONSE>(response.get(), "the response");
    return out;
}

std::vector<Octets> TypicalSerials(long count)
{
    std::mt19937 random(19);
    std::vector<Octets> out;
    for (long i = 0; i < count; ++i) {
        Octets s(16);
        for (auto& b : s)
            b = static_cast<unsigned char>(random());
        // Clearing the top bit and setting the lowest keeps the number positive and its first byte
        // non-zero, so 16 bytes stay 16 in DER: 0x80 becomes 0x01.
        s[0] = static_cast<unsigned char>((s[0] & 0x7F) | 0x01);
        out.push_back(std::move(s));
    }
    return out;
}

std::vector<Octets> SameShapedSerials(long count)
{
    std::vector<Octets> out;
    for (long i = 0; i < count; ++i) {
        Octets s(20, 0x5A);
        // The index goes into the last two bytes: 300 gives 0x5B, 0x2C. Up to 65,536 serials are
        // distinct; after that they repeat.
        s[18] = static_cast<unsigned char>(0x5A + (i >> 8));
        s[19] = static_cast<unsigned char>(i & 0xFF);
        out.push_back(std::move(s));
    }
    return out;
}

}  // namespace qvbench
