// Imported requests are outside input: one that holds tens of thousands of
// extensions, in the request or in its single requests, is taken or refused
// in bounded time and memory, and judged (signature, critical extensions)
// as quickly. Duplicate OIDs are looked for in every extensions list, and
// a pairwise search would make such a list cost its square.
#include "request_support.h"
#include "requestor_pki.h"

#include <openssl/err.h>
#include <openssl/ocsp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace Velkaro;
using namespace Velkaro::PKI::OCSP;
using namespace qvtest::request;
using Bytes = std::vector<unsigned char>;

// Enough that a cost of the square shows: a pairwise search of 20,000
// OIDs still takes well under a second, of 100,000 several seconds.
constexpr std::size_t kMany = 100000;

Bytes Tlv(unsigned char tag, const Bytes& content)
{
    Bytes out{tag};
    const std::size_t n = content.size();
    if (n < 0x80) {
        out.push_back(static_cast<unsigned char>(n));
    } else {
        Bytes len;
        for (std::size_t v = n; v; v >>= 8)
            len.insert(len.begin(), static_cast<unsigned char>(v));
        out.push_back(static_cast<unsigned char>(0x80 | len.size()));
        out.insert(out.end(), len.begin(), len.end());
    }
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

void Base128(Bytes& out, std::size_t v)
{
    Bytes digits{static_cast<unsigned char>(v & 0x7F)};
    for (v >>= 7; v; v >>= 7)
        digits.insert(digits.begin(), static_cast<unsigned char>(0x80 | (v & 0x7F)));
    out.insert(out.end(), digits.begin(), digits.end());
}

// The OID 1.3.6.1.4.1.99999.<arc>, its DER and its dotted text.
Bytes Oid(std::size_t arc)
{
    Bytes content{0x2B, 0x06, 0x01, 0x04, 0x01};
    Base128(content, 99999);
    Base128(content, arc);
    return Tlv(0x06, content);
}
std::string OidText(std::size_t arc) { return "1.3.6.1.4.1.99999." + std::to_string(arc); }

// `count` extensions whose OIDs are arcs[i % arcs] (arcs 0..count-1 when
// `arcs` is 0, all distinct), the last one critical.
Bytes Extensions(std::size_t count, std::size_t arcs = 0)
{
    Bytes list;
    for (std::size_t i = 0; i < count; ++i) {
        const Bytes critical = i + 1 == count ? Bytes{0x01, 0x01, 0xFF} : Bytes{};
        const Bytes one = Tlv(0x30, Cat({Oid(arcs ? i % arcs : i), critical, Tlv(0x04, {0x05, 0x00})}));
        list.insert(list.end(), one.begin(), one.end());
    }
    return Tlv(0x30, list);
}

// A SHA-1 CertID of made-up hashes and serial `serial`.
Bytes CertId(unsigned char serial)
{
    const Bytes sha1 = Tlv(0x30, Cat({Tlv(0x06, {0x2B, 0x0E, 0x03, 0x02, 0x1A}), Tlv(0x05, {})}));
    return Tlv(0x30, Cat({sha1, Tlv(0x04, Bytes(20, 0x11)), Tlv(0x04, Bytes(20, 0x22)), Tlv(0x02, {serial})}));
}

// An unsigned request of `singles` single requests, each with
// `singleExtensions` (none when empty), and `requestExtensions`.
Bytes Request(std::size_t singles, const Bytes& singleExtensions, const Bytes& requestExtensions)
{
    Bytes list;
    for (std::size_t i = 0; i < singles; ++i) {
        const Bytes single = Tlv(0x30, Cat({CertId(static_cast<unsigned char>(1 + i % 100)),
                                            singleExtensions.empty() ? Bytes{} : Tlv(0xA0, singleExtensions)}));
        list.insert(list.end(), single.begin(), single.end());
    }
    const Bytes tbs =
        Tlv(0x30, Cat({Tlv(0x30, list), requestExtensions.empty() ? Bytes{} : Tlv(0xA2, requestExtensions)}));
    return Tlv(0x30, tbs);
}

// `der` signed by OpenSSL with the requestor PKI's "req-good", which it
// carries.
Bytes SignedByOpenSsl(const Bytes& der)
{
    const unsigned char* p = der.data();
    std::unique_ptr<OCSP_REQUEST, decltype(&OCSP_REQUEST_free)> req(
        d2i_OCSP_REQUEST(nullptr, &p, static_cast<long>(der.size())), OCSP_REQUEST_free);
    const Bytes certDer = ReqPki().bytes("req-good.der");
    const unsigned char* c = certDer.data();
    std::unique_ptr<X509, decltype(&X509_free)> cert(d2i_X509(nullptr, &c, static_cast<long>(certDer.size())),
                                                     X509_free);
    std::unique_ptr<FILE, decltype(&std::fclose)> file(std::fopen(ReqPki().path("req-good.key").c_str(), "r"),
                                                       std::fclose);
    if (!req || !cert || !file)
        throw std::runtime_error("cannot read the request, the certificate or the key");
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(PEM_read_PrivateKey(file.get(), nullptr, nullptr, nullptr),
                                                            EVP_PKEY_free);
    if (!key || OCSP_request_sign(req.get(), cert.get(), key.get(), EVP_sha256(), nullptr, 0) != 1)
        throw std::runtime_error("OCSP_request_sign failed");
    unsigned char* out = nullptr;
    const int n = i2d_OCSP_REQUEST(req.get(), &out);
    if (n <= 0)
        throw std::runtime_error("i2d_OCSP_REQUEST failed");
    Bytes signedDer(out, out + n);
    OPENSSL_free(out);
    ERR_clear_error();
    return signedDer;
}

// A figure of /proc/self/status ("VmRSS", "VmHWM") in KiB, or -1.
long StatusKb(const std::string& field)
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind(field + ":", 0) == 0)
            return std::stol(line.substr(field.size() + 1));
    return -1;
}

// Bounds far above what the work needs (a few hundred milliseconds, some
// tens of megabytes; several times that under the sanitizers) and far below
// what a cost of the square of the count would take.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QVTEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QVTEST_SANITIZED 1
#endif
#endif
#if defined(QVTEST_SANITIZED)
constexpr auto kTimeBound = std::chrono::seconds(30);
constexpr long kMemoryBoundKb = 512 * 1024;
#else
constexpr auto kTimeBound = std::chrono::seconds(5);
constexpr long kMemoryBoundKb = 128 * 1024;
#endif

// Runs `work` and checks the time it took and the memory it held at its
// peak, the peak first reset to what is held now (where the kernel lets a
// process reset it; else the peak of the whole program, which may hide
// some of the work's).
template <class F>
void ExpectBounded(const char* what, F&& work)
{
    std::ofstream("/proc/self/clear_refs") << "5";
    const long before = StatusKb("VmRSS");
    const auto start = std::chrono::steady_clock::now();
    work();
    const auto took = std::chrono::steady_clock::now() - start;
    const long peak = StatusKb("VmHWM") - before;
    EXPECT_LT(took, kTimeBound) << what << ": "
                                << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    EXPECT_LT(peak, kMemoryBoundKb) << what << ": " << peak << " KiB at the peak";
}

TEST(HostileExtensions, ManyDistinctExtensionsAreTakenAndJudgedInBoundedTime)
{
    const std::string last = OidText(kMany - 1);
    struct Case {
        const char* what;
        Bytes der;
        bool inSingle;         // the critical one is in the single requests
        std::string critical;  // its OID
    };
    std::vector<Case> cases;
    cases.push_back({"request extensions", Request(1, {}, Extensions(kMany)), false, last});
    cases.push_back({"single-request extensions", Request(1, Extensions(kMany), {}), true, last});
    // The same list in every single request of many: each list is judged
    // on its own.
    cases.push_back({"many single requests", Request(kMany / 10, Extensions(10), {}), true, OidText(9)});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ExpectBounded(c.what, [&] {
            CRequest request;
            request.Import(c.der.data(), static_cast<DWORD>(c.der.size()));
            if (c.inSingle) {
                EXPECT_EQ(CERT_E_CRITICAL, request.Verify(nullptr, nullptr, true));
                EXPECT_EQ(0, request.Verify(nullptr, nullptr, false));
                EXPECT_EQ(0, request.VerifySR(request.get_SRNumber() - 1, c.critical.c_str()));
            } else {
                EXPECT_EQ(kMany, request.get_AdditionalExtensions()->size());
                EXPECT_EQ(CERT_E_CRITICAL, request.Verify(nullptr, nullptr, true));
                EXPECT_EQ(0, request.Verify(nullptr, c.critical.c_str(), true));
            }
            EXPECT_EQ(c.der, ExportBytes(request));
        });
    }
}

TEST(HostileExtensions, SignedRequestWithManyExtensionsVerifies)
{
    const Bytes der = SignedByOpenSsl(Request(1, Extensions(kMany), Extensions(kMany)));
    ExpectBounded("signed", [&] {
        CRequest request;
        request.Import(der.data(), static_cast<DWORD>(der.size()));
        ASSERT_NE(nullptr, request.get_RequestorCertificate(nullptr, 0));
        EXPECT_EQ(0, request.Verify(nullptr, "*", true));
        EXPECT_EQ(CERT_E_CRITICAL, request.Verify(nullptr, nullptr, false));
    });
    // One byte of an extension's value in the middle, which keeps the DER
    // whole.
    const Bytes value = {0x04, 0x02, 0x05, 0x00};
    const auto at = std::search(der.begin() + static_cast<std::ptrdiff_t>(der.size() / 2), der.end(), value.begin(),
                                value.end());
    ASSERT_NE(at, der.end());
    Bytes altered = der;
    altered[static_cast<std::size_t>(at - der.begin()) + 3] ^= 0x01;
    ExpectBounded("signed, one byte altered", [&] {
        CRequest request;
        request.Import(altered.data(), static_cast<DWORD>(altered.size()));
        EXPECT_EQ(NTE_BAD_SIGNATURE, request.Verify(nullptr, "*", true));
    });
}

// A repeated OID is refused wherever it stands: among the first few, after
// thousands of distinct ones, or as every one of them.
TEST(HostileExtensions, RepeatedOidsAreRefusedInBoundedTime)
{
    auto lastRepeatsFirst = [](std::size_t count) {
        Bytes body;
        for (std::size_t i = 0; i < count; ++i) {
            const Bytes one = Tlv(0x30, Cat({Oid(i + 1 == count ? 0 : i), Tlv(0x04, {0x05, 0x00})}));
            body.insert(body.end(), one.begin(), one.end());
        }
        return Tlv(0x30, body);
    };
    struct Case {
        const char* what;
        Bytes der;
    };
    const Case cases[] = {
        {"one OID throughout, request", Request(1, {}, Extensions(kMany, 1))},
        {"one OID throughout, single request", Request(1, Extensions(kMany, 1), {})},
        {"last repeats first, request", Request(1, {}, lastRepeatsFirst(kMany))},
        {"last repeats first, single request", Request(1, lastRepeatsFirst(kMany), {})},
        {"two of a few", Request(1, {}, Extensions(3, 2))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ExpectBounded(c.what, [&] {
            CRequest request;
            EXPECT_HRESULT(HResultFromWin32(ERROR_OBJECT_ALREADY_EXISTS),
                           request.Import(c.der.data(), static_cast<DWORD>(c.der.size())));
            EXPECT_EQ(0u, request.get_SRNumber());
        });
    }
}

}  // namespace
