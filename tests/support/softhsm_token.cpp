#include "support/softhsm_token.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>
#include <vector>

namespace qvtest {

namespace fs = std::filesystem;

namespace {

bool OnPath(const char* program)
{
    return Run({"sh", "-c", std::string("command -v ") + program}).exitCode == 0;
}

void MustRun(const std::vector<std::string>& argv)
{
    const RunResult r = Run(argv);
    if (r.exitCode != 0)
        throw std::runtime_error(argv[0] + " " + argv[1] + " failed: " + r.err + r.out);
}

}  // namespace

std::string SoftHsmTokens::Missing()
{
    if (!OnPath("softhsm2-util") || access(kModule, R_OK) != 0)
        return "SoftHSM2 is not installed (softhsm2)";
    if (!OnPath("openssl"))
        return "openssl is not installed";
    if (void* p = dlopen("libp11.so.3", RTLD_NOW | RTLD_LOCAL))
        dlclose(p);
    else
        return "libp11 is not installed (libp11-3)";
    return {};
}

SoftHsmTokens::SoftHsmTokens()
{
    fs::create_directories(m_dir / "tokens");
    WriteFile(m_dir / "softhsm2.conf", "directories.tokendir = " + (m_dir / "tokens").string() +
                                           "\nobjectstore.backend = file\nlog.level = ERROR\n");
    m_conf = std::make_unique<EnvVar>("SOFTHSM2_CONF", (m_dir / "softhsm2.conf").string());
}

SoftHsmTokens::~SoftHsmTokens() = default;

void SoftHsmTokens::Make(const std::string& label, const std::string& pin, const fs::path& keyFile,
                         const std::string& object, const std::string& idHex)
{
    MustRun({"softhsm2-util", "--init-token", "--free", "--label", label, "--so-pin", "12345678", "--pin", pin});
    MustRun({"softhsm2-util", "--import", keyFile.string(), "--token", label, "--label", object, "--id", idHex,
             "--pin", pin});
}

void SoftHsmTokens::LockUserPin(const std::string& label)
{
    constexpr std::uint64_t kInitialisedFlags = 0x42D;  // login required, RNG, PIN and token initialised
    constexpr std::uint64_t kUserPinLocked = 0x40000;
    std::string padded = label;
    padded.resize(32, ' ');
    for (const auto& entry : fs::recursive_directory_iterator(m_dir / "tokens")) {
        if (entry.path().filename() != "token.object")
            continue;
        std::vector<unsigned char> bytes = ReadFile(entry.path());
        const std::string text(bytes.begin(), bytes.end());
        if (text.find(padded) == std::string::npos)
            continue;
        // The flags are a big-endian word.
        std::string flags(8, '\0');
        for (int i = 0; i < 8; ++i)
            flags[i] = static_cast<char>(kInitialisedFlags >> (56 - 8 * i));
        const std::size_t at = text.find(flags);
        if (at == std::string::npos)
            throw std::runtime_error("no token flags in " + entry.path().string());
        bytes[at + 5] |= static_cast<unsigned char>(kUserPinLocked >> 16);
        WriteFile(entry.path(), bytes);
        return;
    }
    throw std::runtime_error("no token " + label);
}

std::string SoftHsmTokens::Uri(const std::string& path)
{
    return "pkcs11:" + path + "?module-path=" + kModule;
}

}  // namespace qvtest
