// The kept parses of carried certificates: every response gets contexts of
// its own, the table stays within its bound, and bytes decide what is the
// same certificate.
#include "response_support.h"

#include "response/CarriedCertificates.h"

#include <quorvex/base/error.h>

#include <atomic>
#include <memory>
#include <thread>

namespace qvtest::response {
namespace {

using namespace Velkaro;
using namespace Velkaro::PKI::OCSP::Client;

const Corpus& C() { return Corpus::Get(); }

Bytes Der(const std::string& name) { return ReadFile(C().path(name + ".der")); }

ASN1::CBytes View(const Bytes& b) { return {b.data(), b.size()}; }

void SetFriendlyName(PCCERT_CONTEXT c, const wchar_t* name)
{
    CRYPT_DATA_BLOB blob{static_cast<DWORD>((wcslen(name) + 1) * sizeof(wchar_t)),
                         reinterpret_cast<BYTE*>(const_cast<wchar_t*>(name))};
    ASSERT_TRUE(CertSetCertificateContextProperty(c, CERT_FRIENDLY_NAME_PROP_ID, 0, &blob));
}

bool HasFriendlyName(PCCERT_CONTEXT c)
{
    DWORD size = 0;
    return CertGetCertificateContextProperty(c, CERT_FRIENDLY_NAME_PROP_ID, nullptr, &size) != FALSE;
}

// What an application sets on the certificate of one response must not show
// on the certificate of the next one from the same responder.
TEST(CarriedCertificates, EachResponseHasContextsOfItsOwn)
{
    const Bytes der = C().Response("good");
    CResponse first;
    auto second = std::make_unique<CResponse>();
    ImportInto(first, der);
    ImportInto(*second, der);
    ASSERT_EQ(first.get_Certificates()->size(), 1u);
    ASSERT_EQ(second->get_Certificates()->size(), 1u);
    PCCERT_CONTEXT a = first.get_Certificates()->front(), b = second->get_Certificates()->front();
    ASSERT_NE(a, b);
    SetFriendlyName(a, L"first");
    EXPECT_TRUE(HasFriendlyName(a));
    EXPECT_FALSE(HasFriendlyName(b));

    CResponse third;
    ImportInto(third, der);
    EXPECT_FALSE(HasFriendlyName(third.get_Certificates()->front()));
    // The certificate outlives the response it came from.
    const CCertContextPtr kept = DuplicateContext(b);
    second.reset();
    EXPECT_TRUE(CertCompareCertificate(X509_ASN_ENCODING, kept->pCertInfo, a->pCertInfo));
}

// The checks judge a carried certificate by its kept parse: each of the
// three certificates of an answer (the signer first, then a CA and another
// responder) must get the verdict a context of its own gets, and a property
// an application set on it must change nothing.
TEST(CarriedCertificates, EachCarriedCertificateIsJudgedAsItself)
{
    TrustCorpusRoot trust;
    auto cas = C().CaStore();
    HCERTSTORE stores[] = {cas.get()};
    CResponse r;
    ImportInto(r, C().Response("rother"));
    const auto& carried = *r.get_Certificates();
    ASSERT_EQ(carried.size(), 3u);
    std::vector<int> verdicts;
    for (PCCERT_CONTEXT c : carried) {
        const UniqueCertContext alone(CertCreateCertificateContext(X509_ASN_ENCODING, c->pbCertEncoded,
                                                                   c->cbCertEncoded));
        ASSERT_TRUE(alone);
        const int expected = r.VerifyCertificate(alone.get(), true, stores, 1);
        SetFriendlyName(c, L"set by the application");
        EXPECT_EQ(r.VerifyCertificate(c, true, stores, 1), expected);
        verdicts.push_back(expected);
    }
    // Only the signer may answer for the leaf, so a mix-up would show.
    EXPECT_EQ(verdicts, (std::vector<int>{0, CERT_E_WRONG_USAGE, CERT_E_WRONG_USAGE}));
}

TEST(CarriedCertificates, KeptByBytesWithinTheBound)
{
    const Bytes leaf = Der("leaf-good"), ca = Der("inter-ca"), responder = Der("resp-delegated");
    CCarriedCertificates cache(2, 1u << 20);
    // A context shares the kept parse: its DER is the kept copy. Every
    // context is held to the end, so that no parse is freed and its memory
    // taken by the next one.
    std::vector<CCertContextPtr> held;
    const auto parseOf = [&](const Bytes& der) {
        held.push_back(cache.Context(View(der)));
        const PCCERT_CONTEXT c = held.back().get();
        EXPECT_TRUE(std::equal(der.begin(), der.end(), c->pbCertEncoded, c->pbCertEncoded + c->cbCertEncoded));
        return c->pbCertEncoded;
    };
    const BYTE* leafParse = parseOf(leaf);
    const BYTE* caParse = parseOf(ca);
    EXPECT_EQ(parseOf(leaf), leafParse);
    EXPECT_EQ(cache.size(), 2u);

    // A third certificate pushes out the one used least recently (the CA).
    parseOf(responder);
    EXPECT_EQ(cache.size(), 2u);
    EXPECT_EQ(parseOf(leaf), leafParse);
    EXPECT_NE(parseOf(ca), caParse);

    // The same bytes at another address are the same certificate; one byte
    // changed (here in the signature, so it still parses) is another one.
    const Bytes copy = leaf;
    EXPECT_EQ(parseOf(copy), leafParse);
    Bytes changed = leaf;
    changed.back() ^= 1;
    EXPECT_NE(parseOf(changed), leafParse);
    EXPECT_EQ(cache.size(), 2u);

    cache.Clear();
    EXPECT_EQ(cache.size(), 0u);
    EXPECT_NE(parseOf(leaf), leafParse);

    // A certificate above the size bound is parsed for its caller only.
    CCarriedCertificates small(2, leaf.size() - 1);
    const CCertContextPtr first = small.Context(View(leaf)), second = small.Context(View(leaf));
    EXPECT_NE(first->pbCertEncoded, second->pbCertEncoded);
    EXPECT_EQ(small.size(), 0u);
}

TEST(CarriedCertificates, WhatDoesNotParseIsRefusedAndNotKept)
{
    const Bytes leaf = Der("leaf-good");
    CCarriedCertificates cache(4, 1u << 20);
    const Bytes cases[] = {
        Bytes(leaf.begin(), leaf.end() - 1),  // truncated
        [&] {
            Bytes b = leaf;
            b.push_back(0);  // trailing byte
            return b;
        }(),
        Bytes{0x30, 0x00},
        Bytes{},
    };
    for (const Bytes& bad : cases) {
        SetLastError(0);
        const PCCERT_CONTEXT direct = CertCreateCertificateContext(X509_ASN_ENCODING, bad.data(),
                                                                   static_cast<DWORD>(bad.size()));
        ASSERT_EQ(direct, nullptr);
        const HRESULT expected = HResultFromLastError();
        try {
            cache.Context(View(bad));
            ADD_FAILURE() << "accepted " << bad.size() << " bytes";
        } catch (const CAtlException& e) {
            EXPECT_EQ(e.m_hr, expected);
        }
    }
    EXPECT_EQ(cache.size(), 0u);
}

// Many threads asking for a few certificates through a table that holds
// fewer: every context holds the bytes asked for (run under the sanitizers
// for the races).
TEST(CarriedCertificates, ManyThreads)
{
    const Bytes certs[] = {Der("leaf-good"), Der("inter-ca"), Der("resp-delegated")};
    CCarriedCertificates cache(2, 1u << 20);
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                const Bytes& der = certs[(t + i) % 3];
                const CCertContextPtr c = cache.Context(View(der));
                if (!std::equal(der.begin(), der.end(), c->pbCertEncoded, c->pbCertEncoded + c->cbCertEncoded))
                    ++wrong;
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_LE(cache.size(), 2u);
}

}  // namespace
}  // namespace qvtest::response
