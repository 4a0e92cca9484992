// SoftHSM2 tokens made for a test in a temporary folder of their own, with
// the configuration that points SoftHSM2 at them set in SOFTHSM2_CONF for as
// long as the object lives (programs the test runs inherit it).
#pragma once

#include "support/test_support.h"

#include <filesystem>
#include <memory>
#include <string>

namespace qvtest {

class SoftHsmTokens {
public:
    static constexpr char kModule[] = "/usr/lib/softhsm/libsofthsm2.so";

    // What a token test needs and does not find (softhsm2, openssl, libp11),
    // or empty.
    static std::string Missing();

    SoftHsmTokens();
    ~SoftHsmTokens();
    SoftHsmTokens(const SoftHsmTokens&) = delete;
    SoftHsmTokens& operator=(const SoftHsmTokens&) = delete;

    // Makes a token `label` whose user PIN is `pin`, holding the PKCS #8 PEM
    // key `keyFile` as object `object` with `idHex` ("01").
    void Make(const std::string& label, const std::string& pin, const std::filesystem::path& keyFile,
              const std::string& object, const std::string& idHex);

    // Locks the user PIN of token `label`. SoftHSM2 counts wrong PINs but
    // never locks, so the lock is set where the token keeps it: the token
    // flags in its object file, as a token that locks would set it.
    void LockUserPin(const std::string& label);

    // "pkcs11:PATH?module-path=<SoftHSM2>".
    static std::string Uri(const std::string& path);

private:
    TempDir m_dir;
    std::unique_ptr<EnvVar> m_conf;
};

}  // namespace qvtest
