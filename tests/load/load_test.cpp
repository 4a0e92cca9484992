// Many threads, each with requests of its own, checking against the real
// openssl responder on loopback for a bounded time: every answer is the
// right one, and afterwards no socket or other descriptor is left open.
#include "support/demo_responder.h"
#include <quorvex/ResultCodes.h>
#include "support/load.h"
#include "support/test_support.h"

#include <quorvex/CRequest.h>
#include <quorvex/CResponse.h>
#include <quorvex/platform/crypt.h>

#include "platform/crypt/owners.h"
#include "platform/os/path_watch.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace Velkaro;
using namespace Velkaro::PKI::OCSP;
using Velkaro::PKI::OCSP::Client::CRequest;


using qvtest::OpenDescriptors;

TEST(LoadTest, ThreadsCheckingAtOnceLeaveNothingOpen)
{
    qvtest::TempDir home;
    setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    qvtest::DemoResponder responder;
    Crypt::UniqueCertContext good(CertCreateCertificateContextFromFile(responder.path("good.pem").c_str()));
    Crypt::UniqueCertContext revoked(CertCreateCertificateContextFromFile(responder.path("revoked.pem").c_str()));
    Crypt::UniqueCertContext ca(CertCreateCertificateContextFromFile(responder.path("ca.pem").c_str()));
    ASSERT_TRUE(good && revoked && ca);
    Crypt::UniqueCertStore roots(CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr));
    ASSERT_TRUE(CertAddCertificateContextToStore(roots.get(), ca.get(), CERT_STORE_ADD_ALWAYS, nullptr));
    CERT_CHAIN_ENGINE_CONFIG config{};
    config.cbSize = sizeof config;
    config.hAdditionalRoot = roots.get();
    HCERTCHAINENGINE engine = nullptr;
    ASSERT_TRUE(CertCreateCertificateChainEngine(&config, &engine));
    Crypt::UniqueChainEngine engineOwner(engine);
    ASSERT_TRUE(CertSetDefaultChainEngine(engine));

    // Checks first, so that what the process opens once (the transport's
    // global set-up, the trust anchors, the watches on the hives and stores,
    // made from the third look on once the process has looked for a while)
    // is in the count before.
    const auto warmed = std::chrono::steady_clock::now() + std::chrono::milliseconds(Os::CPathWatch::kArmDelayMs + 200);
    for (int i = 0; i < 4 || std::chrono::steady_clock::now() < warmed; ++i) {
        CRequest warm(good.get(), ca.get());
        ASSERT_NO_THROW(warm.Send(true));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const std::size_t before = OpenDescriptors();

    constexpr int kThreads = 8;
    std::atomic<int> checks{0}, wrong{0};
    qvtest::RunThreadsFor(kThreads, std::chrono::seconds(3), [&](int t, std::chrono::steady_clock::time_point until) {
        // Each thread its own requests: one kept for all its checks, one
        // made anew each time; every other thread's certificate is the
        // revoked one.
        const bool askRevoked = t % 2 == 1;
        PCCERT_CONTEXT cert = askRevoked ? revoked.get() : good.get();
        CRequest kept(cert, ca.get());
        while (std::chrono::steady_clock::now() < until) {
            for (int fresh = 0; fresh < 2; ++fresh) {
                std::unique_ptr<CRequest> made;
                CRequest* request = &kept;
                if (fresh == 1) {
                    made = std::make_unique<CRequest>(cert, ca.get());
                    request = made.get();
                }
                const HRESULT hr = qvtest::ThrownHResult([&] { request->Send(true); });
                if (hr != (askRevoked ? kCertificateRevoked : S_OK))
                    wrong.fetch_add(1);
                checks.fetch_add(1);
            }
        }
    });

    RecordProperty("checks", checks.load());
    EXPECT_EQ(wrong.load(), 0) << "of " << checks.load() << " checks";
    EXPECT_GE(checks.load(), kThreads * 2);
    EXPECT_EQ(OpenDescriptors(), before);
    CertSetDefaultChainEngine(nullptr);
}

}  // namespace
