// Keys on PKCS #11 tokens: SoftHSM2 tokens made for the test program in a
// temporary folder, with keys imported from PKCS #8 files that openssl makes:
//   signing  an RSA-2048 key (label "rsa", id 01) and an EC P-256 key
//            (label "ec", id a0 ff)
//   spare    the EC key twice under one label ("twin", ids 01 and 02)
//   locked   the RSA key, its user PIN locked
// Keys are loaded by URI, sign, and their signatures verify with the public
// keys openssl wrote.

#include <quorvex/base/error.h>

#include "platform/crypt/digest.h"
#include "platform/crypt/pkcs11.h"
#include "support/softhsm_token.h"
#include "support/test_support.h"

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace Velkaro;
using namespace Velkaro::Crypt;
namespace fs = std::filesystem;

constexpr const char* kModule = qvtest::SoftHsmTokens::kModule;
constexpr char kPin[] = "1234";
constexpr char kOidSha256Rsa[] = "1.2.840.113549.1.1.11";
constexpr char kOidEcdsaSha256[] = "1.2.840.10045.4.3.2";

void MustRun(const std::vector<std::string>& argv)
{
    const qvtest::RunResult r = qvtest::Run(argv);
    ASSERT_EQ(r.exitCode, 0) << argv[0] << " " << argv[1] << ": " << r.err << r.out;
}

// The token folder and the configuration that points SoftHSM2 at it, for
// the whole test program; the tokens are made once.
class Pkcs11Test : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_missing = qvtest::SoftHsmTokens::Missing();
        if (!s_missing.empty())
            return;
        s_dir = std::make_unique<qvtest::TempDir>();
        const fs::path tokens = *s_dir / "tokens";
        fs::create_directories(tokens);
        qvtest::WriteFile(*s_dir / "softhsm2.conf", "directories.tokendir = " + tokens.string() +
                                                        "\nobjectstore.backend = file\nlog.level = ERROR\n");
        s_conf = std::make_unique<qvtest::EnvVar>("SOFTHSM2_CONF", (*s_dir / "softhsm2.conf").string());

        for (const char* label : {"signing", "spare", "locked"})
            MustRun({"softhsm2-util", "--init-token", "--free", "--label", label, "--so-pin", "12345678", "--pin",
                     kPin});
        struct Made {
            const char* name;
            std::vector<std::string> genpkey;
            const char* id;
        };
        const Made made[] = {
            {"rsa", {"-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048"}, "01"},
            {"ec", {"-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"}, "a0ff"},
        };
        for (const Made& m : made) {
            const std::string key = (*s_dir / (std::string(m.name) + ".p8")).string();
            std::vector<std::string> gen = {"openssl", "genpkey", "-out", key};
            gen.insert(gen.end(), m.genpkey.begin(), m.genpkey.end());
            MustRun(gen);
            MustRun({"openssl", "pkey", "-in", key, "-pubout", "-outform", "DER", "-out",
                     (*s_dir / (std::string(m.name) + ".spki")).string()});
            MustRun({"softhsm2-util", "--import", key, "--token", "signing", "--label", m.name, "--id", m.id,
                     "--pin", kPin});
        }
        // The spare token holds two keys under one label, so that a URI
        // naming that label fits both.
        for (const char* id : {"01", "02"})
            MustRun({"softhsm2-util", "--import", (*s_dir / "ec.p8").string(), "--token", "spare", "--label", "twin",
                     "--id", id, "--pin", kPin});
        MustRun({"softhsm2-util", "--import", (*s_dir / "rsa.p8").string(), "--token", "locked", "--label", "rsa",
                 "--id", "01", "--pin", kPin});
        LockUserPin(tokens, "locked");
    }

    // SoftHSM2 counts wrong PINs but never locks its user PIN, so the lock
    // is set where the token keeps it: the token flags in the token's object
    // file, a big-endian word, set there as a token that locks would set it.
    static void LockUserPin(const fs::path& tokens, const std::string& label)
    {
        constexpr std::uint64_t kInitialisedFlags = 0x42D;  // login required, RNG, PIN and token initialised
        constexpr std::uint64_t kUserPinLocked = 0x40000;
        std::string padded = label;
        padded.resize(32, ' ');
        for (const auto& entry : fs::recursive_directory_iterator(tokens)) {
            if (entry.path().filename() != "token.object")
                continue;
            std::vector<BYTE> bytes = qvtest::ReadFile(entry.path());
            const std::string text(bytes.begin(), bytes.end());
            if (text.find(padded) == std::string::npos)
                continue;
            std::string flags(8, '\0');
            for (int i = 0; i < 8; ++i)
                flags[i] = static_cast<char>(kInitialisedFlags >> (56 - 8 * i));
            const std::size_t at = text.find(flags);
            ASSERT_NE(at, std::string::npos) << "no token flags in " << entry.path();
            bytes[at + 5] |= static_cast<BYTE>(kUserPinLocked >> 16);
            qvtest::WriteFile(entry.path(), bytes);
            return;
        }
        FAIL() << "no token " << label;
    }

    static void TearDownTestSuite()
    {
        s_conf.reset();
        s_dir.reset();
    }

    void SetUp() override
    {
        if (!s_missing.empty())
            GTEST_SKIP() << s_missing;
    }

    static std::vector<BYTE> Spki(const char* name) { return qvtest::ReadFile(*s_dir / (std::string(name) + ".spki")); }
    static fs::path Dir() { return s_dir->path(); }

    static inline std::string s_missing;
    static inline std::unique_ptr<qvtest::TempDir> s_dir;
    static inline std::unique_ptr<qvtest::EnvVar> s_conf;
};

std::string Uri(const std::string& path) { return "pkcs11:" + path + "?module-path=" + kModule; }

// Signs with `key` and checks the signature with the public key openssl
// wrote, and that it is bound to the data.
void ExpectSignsAs(const CKey& key, const char* sigOid, const std::vector<BYTE>& spki)
{
    const SignatureAlgorithm alg = SignatureAlgorithmFor(key, kOidSha256);
    EXPECT_EQ(alg.oid, sigOid);
    static const BYTE data[] = "the bytes of a request to be signed";
    const DER::Input input(data, sizeof data);
    const std::vector<BYTE> signature = Sign(key, alg.oid, DER::Input(alg.params.data(), alg.params.size()), input);
    EXPECT_TRUE(Verify(alg.oid, DER::Input(alg.params.data(), alg.params.size()),
                       DER::Input(spki.data(), spki.size()), input, DER::Input(signature.data(), signature.size())));
    const DER::Input shorter(data, sizeof data - 1);
    EXPECT_FALSE(Verify(alg.oid, DER::Input(alg.params.data(), alg.params.size()),
                        DER::Input(spki.data(), spki.size()), shorter, DER::Input(signature.data(), signature.size())));
}

TEST_F(Pkcs11Test, KeysByLabelOrIdSignAndVerify)
{
    struct Case {
        const char* uri;
        const char* sigOid;
        const char* spki;
    };
    const Case cases[] = {
        {"token=signing;object=rsa;type=private", kOidSha256Rsa, "rsa"},
        {"token=signing;id=%01", kOidSha256Rsa, "rsa"},
        {"token=signing;object=ec", kOidEcdsaSha256, "ec"},
        {"token=sign%69ng;id=%a0%FF", kOidEcdsaSha256, "ec"},
        {"model=SoftHSM%20v2;token=signing;object=ec;id=%A0%ff", kOidEcdsaSha256, "ec"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.uri);
        CKey key;
        ASSERT_NO_THROW(key = LoadPkcs11Key(Uri(c.uri), kPin));
        ASSERT_TRUE(key);
        ExpectSignsAs(key, c.sigOid, Spki(c.spki));
    }
}

// The module stays loaded while any key made from it lives: letting one key
// go must not end the session another key signs in, and a key still signs
// after everything else of its load is gone.
TEST_F(Pkcs11Test, KeyKeepsItsModuleLoaded)
{
    CKey rsa = LoadPkcs11Key(Uri("token=signing;object=rsa"), kPin);
    CKey ec = LoadPkcs11Key(Uri("token=signing;object=ec"), kPin);
    rsa = CKey();
    ExpectSignsAs(ec, kOidEcdsaSha256, Spki("ec"));
    CKey moved = std::move(ec);
    ExpectSignsAs(moved, kOidEcdsaSha256, Spki("ec"));
    // The module under another name (a link to it) is the same module: a
    // second load would find it started and its end would end this one's.
    const fs::path link = Dir() / "linked-softhsm2.so";
    fs::create_symlink(kModule, link);
    CKey linked = LoadPkcs11Key("pkcs11:token=signing;object=rsa?module-path=" + link.string(), kPin);
    linked = CKey();
    fs::remove(link);
    ExpectSignsAs(moved, kOidEcdsaSha256, Spki("ec"));
    // Loaded again after the last key went: the module starts afresh.
    moved = CKey();
    ExpectSignsAs(LoadPkcs11Key(Uri("token=signing;object=rsa"), kPin), kOidSha256Rsa, Spki("rsa"));
}

// While a key lives its token stays logged in, and the token would take any
// PIN then; a further key of it still needs the PIN that logged it in.
TEST_F(Pkcs11Test, PinCheckedWhileTokenStaysLoggedIn)
{
    const std::string uri = Uri("token=signing;object=ec");
    const CKey kept = LoadPkcs11Key(Uri("token=signing;object=rsa"), kPin);
    EXPECT_HRESULT(SCARD_W_WRONG_CHV, LoadPkcs11Key(uri, "4321"));
    EXPECT_HRESULT(SCARD_W_CARD_NOT_AUTHENTICATED, LoadPkcs11Key(uri, nullptr));
    EXPECT_TRUE(LoadPkcs11Key(uri, kPin));
    ExpectSignsAs(kept, kOidSha256Rsa, Spki("rsa"));
}

TEST_F(Pkcs11Test, FailuresNameWhatFailed)
{
    const std::string notALibrary = (Dir() / "softhsm2.conf").string();
    struct Case {
        const char* what;
        std::string uri;
        const char* pin;
        HRESULT expected;
    };
    const Case cases[] = {
        {"wrong PIN", Uri("token=signing;object=rsa"), "4321", SCARD_W_WRONG_CHV},
        {"PIN too short for the token", Uri("token=signing;object=rsa"), "1", SCARD_W_WRONG_CHV},
        {"no PIN for a token that needs one", Uri("token=signing;object=rsa"), nullptr, SCARD_W_CARD_NOT_AUTHENTICATED},
        {"locked user PIN", Uri("token=locked;object=rsa"), kPin, SCARD_W_CHV_BLOCKED},
        {"no such token", Uri("token=nowhere;object=rsa"), kPin, SCARD_E_NO_SMARTCARD},
        {"no token of that serial", Uri("token=signing;serial=0000;object=rsa"), kPin, SCARD_E_NO_SMARTCARD},
        {"no such label", Uri("token=signing;object=dsa"), kPin, NTE_NO_KEY},
        {"no such id", Uri("token=signing;id=%02"), kPin, NTE_NO_KEY},
        {"label and id of different keys", Uri("token=signing;object=rsa;id=%a0%ff"), kPin, NTE_NO_KEY},
        {"two keys fit", Uri("token=spare;object=twin"), kPin, E_INVALIDARG},
        {"two tokens fit", Uri("object=rsa"), kPin, E_INVALIDARG},
        {"no module file", "pkcs11:object=rsa?module-path=" + (Dir() / "missing.so").string(), kPin,
         NTE_PROV_DLL_NOT_FOUND},
        {"module that is no library", "pkcs11:object=rsa?module-path=" + notALibrary, kPin, NTE_PROVIDER_DLL_FAIL},
        {"PIN in the URI", Uri("token=signing;object=rsa") + "&pin-value=1234", nullptr, E_INVALIDARG},
        {"PIN in the URI beside one given", Uri("token=signing;object=rsa") + "&pin-value=1234", kPin, E_INVALIDARG},
        {"PIN source in the URI", Uri("token=signing;object=rsa") + "&pin-source=file:pin.txt", nullptr, E_INVALIDARG},
        {"PIN in the path", "pkcs11:token=signing;object=rsa;pin-value=1234", nullptr, E_INVALIDARG},
        {"not a private key", Uri("token=signing;object=rsa;type=cert"), kPin, E_INVALIDARG},
        {"unknown attribute", Uri("token=signing;colour=red"), kPin, E_INVALIDARG},
        {"attribute twice", Uri("token=signing;token=spare"), kPin, E_INVALIDARG},
        {"attribute without value", Uri("token=signing;object"), kPin, E_INVALIDARG},
        {"cut percent escape", Uri("token=signing;id=%0"), kPin, E_INVALIDARG},
        {"bad percent escape", Uri("token=signing;id=%g1"), kPin, E_INVALIDARG},
        {"relative module path", "pkcs11:object=rsa?module-path=libsofthsm2.so", kPin, E_INVALIDARG},
        {"not a pkcs11 URI", "file:rsa.p8", kPin, E_INVALIDARG},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_HRESULT(c.expected, LoadPkcs11Key(c.uri, c.pin));
    }
    // None of the failures above spoilt the token for the right PIN.
    EXPECT_TRUE(LoadPkcs11Key(Uri("token=signing;object=rsa"), kPin));
}

// Without a module-path the key is looked for through p11-kit's proxy,
// which loads the modules the system registers; the softhsm2 package
// registers its own.
TEST_F(Pkcs11Test, SystemModulesThroughP11KitProxy)
{
    if (void* p = dlopen("p11-kit-proxy.so", RTLD_NOW | RTLD_LOCAL))
        dlclose(p);
    else
        GTEST_SKIP() << "p11-kit's proxy module is not installed (p11-kit-modules)";
    if (!fs::exists("/usr/share/p11-kit/modules/softhsm2.module"))
        GTEST_SKIP() << "SoftHSM2 is not registered with p11-kit (softhsm2)";
    CKey key;
    ASSERT_NO_THROW(key = LoadPkcs11Key("pkcs11:token=signing;object=ec", kPin));
    ExpectSignsAs(key, kOidEcdsaSha256, Spki("ec"));
    EXPECT_HRESULT(NTE_NO_KEY, LoadPkcs11Key("pkcs11:token=signing;object=dsa", kPin));
}

// Threads that load and let go of keys of one module at once share it, and
// none finds it finalised under it.
TEST_F(Pkcs11Test, ThreadsShareTheModule)
{
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 5; ++i) {
                try {
                    const bool rsa = (t + i) % 2 == 0;
                    const CKey key = LoadPkcs11Key(Uri(rsa ? "token=signing;object=rsa" : "token=signing;object=ec"), kPin);
                    const SignatureAlgorithm alg = SignatureAlgorithmFor(key, kOidSha256);
                    static const BYTE data[] = "signed on many threads";
                    const std::vector<BYTE> spki = Spki(rsa ? "rsa" : "ec");
                    const std::vector<BYTE> sig =
                        Sign(key, alg.oid, DER::Input(alg.params.data(), alg.params.size()), DER::Input(data, sizeof data));
                    if (!Verify(alg.oid, DER::Input(alg.params.data(), alg.params.size()),
                                DER::Input(spki.data(), spki.size()), DER::Input(data, sizeof data),
                                DER::Input(sig.data(), sig.size())))
                        ++failures;
                } catch (...) {
                    ++failures;
                }
            }
        });
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(failures.load(), 0);
}

TEST_F(Pkcs11Test, SchemeIsCaseBlind)
{
    EXPECT_TRUE(LoadPkcs11Key("PKCS11:token=signing;object=ec?module-path=" + std::string(kModule), kPin));
}

}  // namespace
