// Loading the client policy set from hives already parsed and cached: what
// every request pays when it is constructed, copied or assigned.
#include "platform/registry/hive.h"
#include "policy/ClientPolicy.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

using namespace Velkaro;
using Velkaro::PKI::OCSP::Client::CClientPolicy;

namespace {

// A machine hive with about half the rows and one list in force, a user
// hive with the rest: every loader takes both of its paths.
const char* kMachine =
    "Windows Registry Editor Version 5.00\r\n\r\n"
    "[HKEY_LOCAL_MACHINE\\Software\\Policies\\Velkaro\\OCSP]\r\n"
    "\"CertIDHashAlg\"=\"2.16.840.1.101.3.4.2.1\"\r\n\"NonceLength\"=dword:00000010\r\n"
    "\"DisableUnsignedRequests\"=dword:0\r\n\"UseNonceByDefault\"=dword:1\r\n\"AuthDenyBasic\"=dword:1\r\n"
    "\"AuthSSLDenyAnonym\"=dword:1\r\n\"ProxyAuthDenyNTLM\"=dword:1\r\n\"DefaultOCSPURL\"=\"http://ocsp.example/\"\r\n"
    "\"AllowedOCSPsSetted\"=dword:1\r\n\"DeniedOCSPsSetted\"=dword:0\r\n"
    "[HKEY_LOCAL_MACHINE\\Software\\Policies\\Velkaro\\OCSP\\AllowedOCSPs]\r\n"
    "\"1\"=\"http://ocsp.example/\"\r\n\"2\"=\"https://ocsp.example/\"\r\n\"3\"=\"http://backup.example/\"\r\n";
const char* kUser =
    "Windows Registry Editor Version 5.00\r\n\r\n"
    "[HKEY_CURRENT_USER\\Software\\Policies\\Velkaro\\OCSP]\r\n"
    "\"ResponseAccuracy\"=dword:00000e10\r\n\"RequireNonce\"=dword:1\r\n\"AuthTypeDefault\"=dword:1\r\n"
    "\"DefaultProxy\"=\"http://proxy.example:3128\"\r\n\"AllowedProxiesSetted\"=dword:1\r\n"
    "[HKEY_CURRENT_USER\\Software\\Policies\\Velkaro\\OCSP\\AllowedProxies]\r\n"
    "\"1\"=\"http://proxy.example:3128\"\r\n";

struct Files {
    std::filesystem::path dir;
    std::string machine, user;
    Files()
    {
        char pattern[] = "/tmp/quorvex-bench-XXXXXX";
        dir = ::mkdtemp(pattern);
        machine = (dir / "machine.reg").string();
        user = (dir / "user.reg").string();
        std::ofstream(machine, std::ios::binary) << kMachine;
        std::ofstream(user, std::ios::binary) << kUser;
    }
    ~Files() { std::filesystem::remove_all(dir); }
};

// The full load as a request does it: check both files are unchanged
// (one stat each), open the policy key in both hives, load the 43 rows.
void BM_ClientPolicyLoadCachedHives(benchmark::State& state)
{
    Files files;
    Registry::CHiveFile machineFile(Registry::HiveKind::Machine), userFile(Registry::HiveKind::User);
    for (auto _ : state) {
        HKEY m = nullptr, u = nullptr;
        Registry::OpenHiveRoot(machineFile.Snapshot(files.machine), &m);
        Registry::OpenHiveRoot(userFile.Snapshot(files.user), &u);
        CRegKey machineRoot(m), userRoot(u), machine, user;
        CClientPolicy::OpenPolicyKey(machineRoot, machine);
        CClientPolicy::OpenPolicyKey(userRoot, user);
        CClientPolicy policy;
        policy.Load(machine, user);
        benchmark::DoNotOptimize(policy.nonceLength.value);
    }
}
BENCHMARK(BM_ClientPolicyLoadCachedHives);

// The 43 loaders alone, on keys already open.
void BM_ClientPolicyLoadOpenKeys(benchmark::State& state)
{
    Files files;
    Registry::CHiveFile machineFile(Registry::HiveKind::Machine), userFile(Registry::HiveKind::User);
    HKEY m = nullptr, u = nullptr;
    Registry::OpenHiveRoot(machineFile.Snapshot(files.machine), &m);
    Registry::OpenHiveRoot(userFile.Snapshot(files.user), &u);
    CRegKey machineRoot(m), userRoot(u), machine, user;
    CClientPolicy::OpenPolicyKey(machineRoot, machine);
    CClientPolicy::OpenPolicyKey(userRoot, user);
    for (auto _ : state) {
        CClientPolicy policy;
        policy.Load(machine, user);
        benchmark::DoNotOptimize(policy.nonceLength.value);
    }
}
BENCHMARK(BM_ClientPolicyLoadOpenKeys);

// Parsing a hive file's text, paid once per change of the file.
void BM_ParseHive(benchmark::State& state)
{
    const std::string text = kMachine;
    const std::vector<BYTE> bytes(text.begin(), text.end());
    for (auto _ : state)
        benchmark::DoNotOptimize(Registry::ParseHive(bytes, Registry::HiveKind::Machine));
}
BENCHMARK(BM_ParseHive);

}  // namespace
