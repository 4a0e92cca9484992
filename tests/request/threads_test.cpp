// Requests on many threads at once, each with its own objects, while an
// administrator keeps saving new policy files: every request must be
// complete and judged by one version of the policy, never a mix.
#include "request_support.h"

#include <quorvex/msg/ocsp.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

namespace {

using namespace Velkaro;
using namespace Velkaro::PKI::OCSP;
using namespace qvtest::request;

// Two versions of the policy that differ in three values read far apart in
// the load.
const std::vector<std::string> kVersionA = {"\"CertIDHashAlg\"=\"1.3.14.3.2.26\"", "\"NonceLength\"=dword:00000008",
                                            "\"UseAcceptRespByDefault\"=dword:00000000"};
const std::vector<std::string> kVersionB = {"\"CertIDHashAlg\"=\"2.16.840.1.101.3.4.2.1 SHA-256\"",
                                            "\"NonceLength\"=dword:00000010",
                                            "\"UseAcceptRespByDefault\"=dword:00000001"};

// Which version the request was made under; empty when it fits neither.
std::string VersionOf(const std::vector<unsigned char>& der)
{
    CRequestMessage message;
    message.decode(der);
    const char* hash = message.get_requestList().front().get_reqCert().get_certID()->get_hashAlgorithm().get_algorithm();
    const auto* extensions = message.get_requestExtensions();
    if (!extensions)
        return {};
    const auto* nonce = extensions->find("1.3.6.1.5.5.7.48.1.2");
    const bool acceptable = extensions->find("1.3.6.1.5.5.7.48.1.4") != nullptr;
    if (!nonce)
        return {};
    const size_t nonceSize = nonce->get_extnValue().size();
    for (const auto& single : message.get_requestList())
        if (std::string(single.get_reqCert().get_certID()->get_hashAlgorithm().get_algorithm()) != hash)
            return {};
    if (std::string(hash) == "1.3.14.3.2.26" && nonceSize == 10 && !acceptable)
        return "A";
    if (std::string(hash) == "2.16.840.1.101.3.4.2.1" && nonceSize == 18 && acceptable)
        return "B";
    return {};
}

TEST(RequestThreads, OwnRequestsPerThreadWhilePolicyFilesChange)
{
    const PkiChainEngine engine;
    PolicyHives hives;
    hives.SetMachine(kVersionA);
    const auto dir = hives.machinePath().parent_path();

    const auto issuer = PkiCert("intermediate-ca.der");
    const auto rsa = PkiCert("leaf-rsa.der");
    const auto ec = PkiCert("leaf-ec.der");

    std::atomic<bool> stop{false};
    std::atomic<int> rewrites{0};
    std::thread writer([&] {
        // Saved the way editors do: a new file renamed over the old one.
        for (int i = 0; !stop.load(); ++i) {
            PolicyHives::WriteReg(dir / "next.reg", "HKEY_LOCAL_MACHINE", i % 2 ? kVersionB : kVersionA);
            std::filesystem::rename(dir / "next.reg", hives.machinePath());
            rewrites.fetch_add(1);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });

    constexpr int kThreads = 8;
    constexpr int kRounds = 60;
    std::mutex mutex;
    std::vector<std::string> failures;
    std::atomic<int> seen[2] = {0, 0};
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t) {
        workers.emplace_back([&, t] {
            // The rounds, and then more until both versions were seen (with a
            // generous bound): a reload that never happens shows as one.
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            auto more = [&](int round) {
                return round < kRounds ||
                       ((seen[0].load() == 0 || seen[1].load() == 0) && std::chrono::steady_clock::now() < until);
            };
            for (int round = 0; more(round); ++round) {
                try {
                    // Half the threads let the chain engine find the issuer.
                    const bool search = (t + round) % 2 == 0;
                    CRequest request(rsa.get(), search ? nullptr : issuer.get());
                    request.AddSingleRequest();
                    request.put_SRCertIDFromCert(ec.get(), search ? nullptr : issuer.get(), 1, nullptr);
                    request.put_SRServiceLocatorFromCertAIA(rsa.get(), 0);
                    const auto der = ExportBytes(request);
                    const std::string version = VersionOf(der);
                    // A copy reads the policy again on its own.
                    CRequest copy(request);
                    const bool sameBytes = ExportBytes(copy) == der;
                    std::lock_guard lock(mutex);
                    if (version.empty())
                        failures.push_back("a request of no single policy version");
                    else
                        seen[version == "A" ? 0 : 1].fetch_add(1);
                    if (!sameBytes)
                        failures.push_back("a copy exported other bytes");
                } catch (const CAtlException& e) {
                    std::lock_guard lock(mutex);
                    failures.push_back("error " + std::to_string(static_cast<std::uint32_t>(e.m_hr)));
                }
            }
        });
    }
    for (auto& w : workers)
        w.join();
    stop = true;
    writer.join();

    EXPECT_TRUE(failures.empty()) << failures.size() << " failures, the first: " << failures.front();
    EXPECT_GE(seen[0] + seen[1], kThreads * kRounds);
    EXPECT_GT(rewrites.load(), 1);
    // Every request fits one version (above); both versions were in force.
    EXPECT_GT(seen[0].load(), 0) << "no request was made under version A";
    EXPECT_GT(seen[1].load(), 0) << "no request was made under version B: the policy was never reloaded";
}

}  // namespace
