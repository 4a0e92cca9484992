// The chain engine held against OpenSSL's X509_verify_cert over small PKIs
// made by tests/pki/make-chain-cases.sh: both get the same anchors and the
// same other certificates, and what each says about the chain is reduced to
// a set of meanings and compared. Rows where we differ on purpose say why.
#include "crypt_helpers.h"

#include "platform/crypt/context.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>

#include <ctime>
#include <set>

namespace {

using namespace crypttest;

// One bit per kind of fault, so several findings about one chain can be OR-ed into a single value.
// Both verifiers' codes are reduced to these bits, because neither the numbers nor the granularity
// of the two error sets line up.
enum Meaning : unsigned {
    kOk = 0,
    kBadSignature = 1u << 0,
    kTime = 1u << 1,
    kUntrustedRoot = 1u << 2,
    kPartial = 1u << 3,  // no issuer, or only issuers already on the path
    kCaConstraints = 1u << 4,  // not a CA, path length exceeded
    kUsage = 1u << 5,          // key usage without certificate signing
    kCriticalExtension = 1u << 6,
    kNameConstraints = 1u << 7,
    kWeakSignature = 1u << 8,
    // Catches every error that neither mapping knows. A new or unexpected error then shows up as a
    // mismatch in a row instead of vanishing.
    kOther = 1u << 15,
};

// Names are joined in table order, not in the order the errors were found: kUntrustedRoot | kTime
// gives "time|untrusted-root". The test compares these strings, so a bit added to Meaning needs a
// name here too; without one, a value holding only that bit would read "ok".
std::string Describe(unsigned m)
{
    static const std::pair<unsigned, const char*> names[] = {
        {kBadSignature, "bad-signature"}, {kTime, "time"},           {kUntrustedRoot, "untrusted-root"},
        {kPartial, "partial"},            {kCaConstraints, "ca"},    {kUsage, "usage"},
        {kCriticalExtension, "critical"}, {kNameConstraints, "nc"}, {kWeakSignature, "weak"},
        {kOther, "other"},
    };
    std::string out;
    for (const auto& [bit, name] : names)
        if (m & bit) {
            if (!out.empty())
                out += '|';
            out += name;
        }
    return out.empty() ? "ok" : out;
}

// Works on its own copy of the error status: each step removes the bits it has translated, and
// whatever remains at the end is unknown.
unsigned OurMeaning(DWORD e)
{
    unsigned m = 0;
    // One hit among the given bits is enough to set the meaning, and all of them are cleared
    // together. CERT_TRUST_IS_PARTIAL_CHAIN and CERT_TRUST_IS_CYCLIC in the same status therefore
    // yield kPartial once, with nothing left over.
    auto take = [&](DWORD bits, unsigned meaning) {
        if (e & bits) {
            m |= meaning;
            e &= ~bits;
        }
    };
    take(CERT_TRUST_IS_NOT_SIGNATURE_VALID, kBadSignature);
    take(CERT_TRUST_IS_NOT_TIME_VALID, kTime);
    take(CERT_TRUST_IS_UNTRUSTED_ROOT, kUntrustedRoot);
    take(CERT_TRUST_IS_PARTIAL_CHAIN | CERT_TRUST_IS_CYCLIC, kPartial);
    take(CERT_TRUST_INVALID_BASIC_CONSTRAINTS, kCaConstraints);
    take(CERT_TRUST_IS_NOT_VALID_FOR_USAGE, kUsage);
    take(CERT_TRUST_HAS_NOT_SUPPORTED_CRITICAL_EXT | CERT_TRUST_INVALID_EXTENSION, kCriticalExtension);
    // The specific name constraint bits are folded together here, so the comparison with OpenSSL
    // can't tell permitted from excluded. The rows check that difference through elementError.
    take(CERT_TRUST_INVALID_NAME_CONSTRAINTS | CERT_TRUST_HAS_NOT_PERMITTED_NAME_CONSTRAINT |
             CERT_TRUST_HAS_EXCLUDED_NAME_CONSTRAINT | CERT_TRUST_HAS_NOT_SUPPORTED_NAME_CONSTRAINT |
             CERT_TRUST_HAS_NOT_DEFINED_NAME_CONSTRAINT,
         kNameConstraints);
    take(CERT_TRUST_HAS_WEAK_SIGNATURE, kWeakSignature);
    // Leftover bits add kOther to the known meanings rather than replacing them.
    return e ? m | kOther : m;
}

// Every error OpenSSL finds (the callback lets it go on past each), by depth.
std::set<std::pair<int, int>>* g_openSslErrors = nullptr;

// The verify callback gets no argument of ours, so the findings go out through g_openSslErrors,
// which has to point at a set while X509_verify_cert runs. Returning 1 tells OpenSSL to carry on,
// which is why one run can report several errors; the set drops repeats of the same code at the
// same depth.
int CollectErrors(int ok, X509_STORE_CTX* ctx)
{
    // OpenSSL also calls back for steps that passed, with ok nonzero; those are not errors.
    if (!ok)
        g_openSslErrors->emplace(X509_STORE_CTX_get_error_depth(ctx), X509_STORE_CTX_get_error(ctx));
    return 1;
}

// Needs the complete set, not one error at a time, because the CA case looks up another error at
// the same depth. Apart from that lookup the depth plays no part in the result.
unsigned OpenSslMeaning(const std::set<std::pair<int, int>>& errors)
{
    unsigned m = 0;
    for (const auto& [depth, err] : errors) {
        switch (err) {
        case X509_V_ERR_CERT_SIGNATURE_FAILURE:
        case X509_V_ERR_UNABLE_TO_DECRYPT_CERT_SIGNATURE: m |= kBadSignature; break;
        case X509_V_ERR_CERT_HAS_EXPIRED:
        case X509_V_ERR_CERT_NOT_YET_VALID: m |= kTime; break;
        case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
        case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN: m |= kUntrustedRoot; break;
        // OpenSSL can report a single missing issuer under more than one of these codes, so they
        // share one meaning.
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
        case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE: m |= kPartial; break;
        // The lookup is per certificate: INVALID_CA and KEYUSAGE_NO_CERTSIGN both at depth 1 give
        // only kUsage, while INVALID_CA at depth 2 beside KEYUSAGE_NO_CERTSIGN at depth 1 gives
        // both meanings.
        case X509_V_ERR_INVALID_CA:
        case X509_V_ERR_PATH_LENGTH_EXCEEDED:
            // OpenSSL counts a key usage without certificate signing against
            // being a CA too; that is the usage meaning, said once.
            if (!errors.count({depth, X509_V_ERR_KEYUSAGE_NO_CERTSIGN}))
                m |= kCaConstraints;
            break;
        case X509_V_ERR_KEYUSAGE_NO_CERTSIGN: m |= kUsage; break;
        case X509_V_ERR_UNHANDLED_CRITICAL_EXTENSION:
        case X509_V_ERR_INVALID_EXTENSION: m |= kCriticalExtension; break;
        case X509_V_ERR_PERMITTED_VIOLATION:
        case X509_V_ERR_EXCLUDED_VIOLATION:
        case X509_V_ERR_SUBTREE_MINMAX:
        case X509_V_ERR_UNSUPPORTED_CONSTRAINT_TYPE:
        case X509_V_ERR_UNSUPPORTED_CONSTRAINT_SYNTAX:
        case X509_V_ERR_UNSUPPORTED_NAME_SYNTAX: m |= kNameConstraints; break;
        case X509_V_ERR_EE_KEY_TOO_SMALL:
        case X509_V_ERR_CA_KEY_TOO_SMALL:
        case X509_V_ERR_CA_MD_TOO_WEAK: m |= kWeakSignature; break;
        default: m |= kOther; break;
        }
    }
    return m;
}

// Text for failure messages only. The set is ordered by depth and then by code, so the leaf's
// errors come first.
std::string OpenSslErrorText(const std::set<std::pair<int, int>>& errors)
{
    std::string out;
    for (const auto& [depth, err] : errors)
    {
        out += '[';
        out += std::to_string(depth);
        out += "] ";
        out += X509_verify_cert_error_string(err);
        out += "; ";
    }
    return out;
}

// The name is also the directory that holds the case's PEM files. The last three fields have
// defaults that switch their checks off, so a row can end after why.
struct Row {
    const char* name;
    unsigned ours;     // what the engine must say
    unsigned openSsl;  // what X509_verify_cert says
    const char* why;   // why the two differ (null: they agree)
    // One element's error bits the engine must give exactly (-1: none
    // checked), and the number of elements (0: not checked).
    int element = -1;
    // Compared with the element's whole error status, so an extra bit fails the row as surely as a
    // missing one. With element 0 and a value of 0, as in "sha1-leaf", the leaf must carry no
    // error at all.
    DWORD elementError = 0;
    DWORD size = 0;
};

// Elements count from the leaf: in a chain of three, 0 is the leaf, 1 the intermediate and 2 the
// root. That is why "expired-root" looks at element 2, and "missing-root" expects a size of 2.
const Row kRows[] = {
    {"good", kOk, kOk, nullptr, 0, 0, 3},
    {"expired-leaf", kTime, kTime, nullptr, 0, CERT_TRUST_IS_NOT_TIME_VALID},
    {"expired-intermediate", kTime, kTime, nullptr, 1, CERT_TRUST_IS_NOT_TIME_VALID},
    {"expired-root", kTime, kTime, nullptr, 2, CERT_TRUST_IS_NOT_TIME_VALID},
    {"badsig-leaf", kBadSignature, kBadSignature, nullptr, 0, CERT_TRUST_IS_NOT_SIGNATURE_VALID, 3},
    {"badsig-intermediate", kBadSignature, kBadSignature, nullptr, 1, CERT_TRUST_IS_NOT_SIGNATURE_VALID, 3},
    {"badsig-root", kBadSignature, kBadSignature, nullptr, 2, CERT_TRUST_IS_NOT_SIGNATURE_VALID, 3},
    {"untrusted-root", kUntrustedRoot, kUntrustedRoot, nullptr, 2, CERT_TRUST_IS_UNTRUSTED_ROOT, 3},
    {"missing-root", kPartial, kPartial, nullptr, -1, 0, 2},
    {"ca-false", kCaConstraints, kCaConstraints, nullptr, 1, CERT_TRUST_INVALID_BASIC_CONSTRAINTS},
    {"no-basic-constraints", kCaConstraints, kCaConstraints, nullptr, 1, CERT_TRUST_INVALID_BASIC_CONSTRAINTS},
    {"ku-no-certsign", kUsage, kUsage, nullptr, 1, CERT_TRUST_IS_NOT_VALID_FOR_USAGE},
    {"ku-certsign-only", kOk, kOk, nullptr},
    {"ku-crlsign-only", kUsage, kUsage, nullptr, 1, CERT_TRUST_IS_NOT_VALID_FOR_USAGE},
    {"critical-unknown", kCriticalExtension, kCriticalExtension, nullptr, 0, CERT_TRUST_HAS_NOT_SUPPORTED_CRITICAL_EXT},
    {"loop", kPartial, kPartial, nullptr, -1, 0, 3},
    {"cross-certified", kOk, kUntrustedRoot,
     "OpenSSL stops at the untrusted self-signed root; the engine goes on to the cross-certificate and the anchor",
     -1, 0, 4},
    {"twins-no-keyid", kOk, kOk, nullptr, -1, 0, 3},
    {"v1-intermediate", kCaConstraints, kCaConstraints, nullptr, 1, CERT_TRUST_INVALID_BASIC_CONSTRAINTS},
    {"v1-root", kOk, kOk, nullptr},
    {"pathlen0-leaf", kOk, kOk, nullptr},
    {"pathlen0-subca", kCaConstraints, kCaConstraints, nullptr, 2, CERT_TRUST_INVALID_BASIC_CONSTRAINTS, 4},
    {"pathlen0-rollover", kOk, kOk, nullptr, -1, 0, 4},
    {"nc-permitted-ok", kOk, kOk, nullptr},
    {"nc-permitted-bad", kNameConstraints, kNameConstraints, nullptr, 0, CERT_TRUST_HAS_NOT_PERMITTED_NAME_CONSTRAINT},
    {"nc-noncritical-bad", kNameConstraints, kNameConstraints, nullptr, 0,
     CERT_TRUST_HAS_NOT_PERMITTED_NAME_CONSTRAINT},
    {"nc-excluded", kNameConstraints, kNameConstraints, nullptr, 0, CERT_TRUST_HAS_EXCLUDED_NAME_CONSTRAINT},
    {"nc-cn-bad", kNameConstraints, kNameConstraints, nullptr, 0, CERT_TRUST_HAS_NOT_PERMITTED_NAME_CONSTRAINT},
    {"weak-md5", kWeakSignature, kWeakSignature, nullptr, 0, CERT_TRUST_HAS_WEAK_SIGNATURE},
    {"weak-rsa512", kWeakSignature, kWeakSignature, nullptr, 0, CERT_TRUST_HAS_WEAK_SIGNATURE},
    {"sha1-leaf", kOk, kWeakSignature,
     "SHA-1 still chains here (many private PKIs sign with it) and is marked by an information bit; OpenSSL at "
     "security level 1 refuses it",
     0, 0},
    {"name-forms", kOk, kOk, nullptr, -1, 0, 3},
    {"deep", kOk, kOk, nullptr, -1, 0, 22},
};

std::vector<unsigned char> Bytes(const std::filesystem::path& p) { return qvtest::ReadFile(p); }

UniqueCertStore StoreFromPem(const std::filesystem::path& file)
{
    auto store = MemoryStore();
    // CERT_STORE_ADD_ALWAYS adds without looking for an existing match, so the store holds what
    // the file lists, repeats included.
    for (const auto& c : Crypt::ReadCertificates(Bytes(file), false))
        CertAddCertificateContextToStore(store.get(), c.context(), CERT_STORE_ADD_ALWAYS, nullptr);
    return store;
}

// Reads certificates until PEM_read_bio_X509 returns null; a file without any gives an empty
// vector.
std::vector<Crypt::UniqueX509> X509sFromPem(const std::filesystem::path& file)
{
    std::vector<Crypt::UniqueX509> out;
    auto bytes = Bytes(file);
    // The BIO reads straight from the buffer without copying it, so bytes must outlive bio;
    // declaring it first ensures that.
    Crypt::UniqueBio bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
    while (::X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr))
        out.emplace_back(x);
    // Running out of PEM blocks is itself recorded as an error by OpenSSL, so the queue is emptied
    // after a normal read as well.
    ERR_clear_error();
    return out;
}

// The PKIs are generated once for the suite and shared through s_dir, while isolated is built anew
// for each test.
class ChainsBesideOpenSsl : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_dir = new qvtest::TempDir();
        auto r = qvtest::Run({"bash", (qvtest::SourceDir() / "tests/pki/make-chain-cases.sh").string(),
                              s_dir->path().string()},
                             120);
        ASSERT_EQ(r.exitCode, 0) << r.err;
    }
    static void TearDownTestSuite()
    {
        delete s_dir;
        s_dir = nullptr;
    }
    static qvtest::TempDir* s_dir;
    IsolatedStores isolated;
};
qvtest::TempDir* ChainsBesideOpenSsl::s_dir = nullptr;

// Each row goes through both verifiers at the same moment in time, then the results are checked
// against the table and against each other. An ASSERT ends the whole test, leaving later rows
// unrun; an EXPECT lets the loop go on.
TEST_F(ChainsBesideOpenSsl, EveryCase)
{
    // Judged a month from now: the certificates made for a day have expired.
    const std::time_t when = std::time(nullptr) + 30 * 86400;
    // FILETIME counts 100 ns steps from 1601, and 11644473600 is the number of seconds from then
    // to 1970. A time of 0 would become 116444736000000000.
    const auto ticks = static_cast<std::uint64_t>((when + 11644473600LL) * 10000000LL);
    const FILETIME ft{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};

    for (const Row& row : kRows) {
        SCOPED_TRACE(row.name);
        const auto dir = s_dir->path() / row.name;
        ASSERT_TRUE(std::filesystem::exists(dir / "leaf.pem"));

        // The engine.
        auto anchors = StoreFromPem(dir / "anchors.pem");
        auto untrusted = StoreFromPem(dir / "untrusted.pem");
        auto leafs = Crypt::ReadCertificates(Bytes(dir / "leaf.pem"), false);
        ASSERT_EQ(leafs.size(), 1u);
        const Crypt::CertRef& leaf = leafs[0];
        ASSERT_TRUE(leaf);
        CERT_CHAIN_ENGINE_CONFIG config{};
        config.cbSize = sizeof config;
        // Makes the row's anchors the only roots the engine accepts, matching the OpenSSL store
        // below. The anchors are declared before the engine and so are released after it.
        config.hExclusiveRoot = anchors.get();
        HCERTCHAINENGINE h = nullptr;
        ASSERT_TRUE(CertCreateCertificateChainEngine(&config, &h));
        UniqueChainEngine engine(h);
        PCCERT_CHAIN_CONTEXT raw = nullptr;
        // Success only means that a chain was built, however bad; the verdict is in its
        // TrustStatus.
        ASSERT_TRUE(CertGetCertificateChain(engine.get(), leaf.context(), &ft, untrusted.get(), nullptr, 0, nullptr, &raw));
        UniqueChainContext chain(raw);
        // A reference into the chain context, valid only while chain lives.
        const CERT_SIMPLE_CHAIN& simple = *chain->rgpChain[0];

        // OpenSSL, at security level 1 (which refuses MD5 and short RSA keys)
        // and checking the root's own signature as the engine does.
        std::set<std::pair<int, int>> errors;
        g_openSslErrors = &errors;
        auto trustedX = X509sFromPem(dir / "anchors.pem");
        auto untrustedX = X509sFromPem(dir / "untrusted.pem");
        auto leafX = X509sFromPem(dir / "leaf.pem");
        ASSERT_EQ(leafX.size(), 1u);
        X509_STORE* store = X509_STORE_new();
        for (auto& x : trustedX)
            X509_STORE_add_cert(store, x.get());
        // The stack only borrows its certificates; untrustedX keeps ownership. Hence sk_X509_free
        // below, which frees the stack alone, where sk_X509_pop_free would release the
        // certificates a second time.
        STACK_OF(X509)* others = sk_X509_new_null();
        for (auto& x : untrustedX)
            sk_X509_push(others, x.get());
        X509_STORE_CTX* ctx = X509_STORE_CTX_new();
        X509_STORE_CTX_init(ctx, store, leafX[0].get(), others);
        X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx);
        // The same moment the engine was given as ft; otherwise OpenSSL would judge by the current
        // clock and the expiry rows would disagree.
        X509_VERIFY_PARAM_set_time(param, when);
        X509_VERIFY_PARAM_set_auth_level(param, 1);
        X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_CHECK_SS_SIGNATURE);
        X509_STORE_CTX_set_verify_cb(ctx, CollectErrors);
        // The return value isn't used: the callback overrides each failure, so the verdict lies in
        // the collected errors.
        X509_verify_cert(ctx);
        // The context refers to both the stack and the store, so it goes first.
        X509_STORE_CTX_free(ctx);
        sk_X509_free(others);
        X509_STORE_free(store);
        ERR_clear_error();
        g_openSslErrors = nullptr;

        const unsigned ours = OurMeaning(chain->TrustStatus.dwErrorStatus);
        const unsigned theirs = OpenSslMeaning(errors);
        EXPECT_EQ(Describe(ours), Describe(row.ours)) << std::hex << chain->TrustStatus.dwErrorStatus;
        EXPECT_EQ(Describe(theirs), Describe(row.openSsl)) << OpenSslErrorText(errors);
        // Also guards the table itself: a row that expects different meanings but gives no reason
        // fails here even when both checks above pass.
        if (!row.why) {
            EXPECT_EQ(Describe(ours), Describe(theirs)) << OpenSslErrorText(errors);
        }
        if (row.size) {
            EXPECT_EQ(simple.cElement, row.size);
        }
        // The bound is asserted before indexing, since a chain shorter than expected would
        // otherwise be read past its end.
        if (row.element >= 0) {
            ASSERT_LT(static_cast<DWORD>(row.element), simple.cElement);
            EXPECT_EQ(simple.rgpElement[row.element]->TrustStatus.dwErrorStatus, row.elementError) << std::hex
                << simple.rgpElement[row.element]->TrustStatus.dwErrorStatus;
        }
        // The general bit must accompany the specific ones. OurMeaning folds them all into
        // kNameConstraints, so the comparisons above wouldn't notice its absence.
        if (ours & kNameConstraints) {
            EXPECT_TRUE(chain->TrustStatus.dwErrorStatus & CERT_TRUST_INVALID_NAME_CONSTRAINTS);
        }
        // The engine reports SHA-1 as information, not as an error, so the row's kOk can't show
        // whether the mark was set.
        if (std::string_view(row.name) == "sha1-leaf") {
            EXPECT_TRUE(simple.rgpElement[0]->TrustStatus.dwInfoStatus & CERT_TRUST_HAS_SHA1_SIGNATURE);
        }
    }
}

}  // namespace
