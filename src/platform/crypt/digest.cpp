// The GOST engine is reached through OpenSSL's ENGINE interface, which
// OpenSSL 3 deprecates but still ships; the Debian GOST package provides an
// engine, not a provider.
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include "platform/crypt/digest.h"

#include "platform/crypt/keys.h"

#include <quorvex/base/error.h>

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/provider.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

namespace Velkaro::Crypt {

namespace {

using DER::Input;

// --- The GOST engine --------------------------------------------------------

ENGINE* GostEngine() noexcept
{
    static ENGINE* engine = [] {
        ENGINE* e = ENGINE_by_id("gost");
        if (e == nullptr) {
            ERR_clear_error();
            return static_cast<ENGINE*>(nullptr);
        }
        if (!ENGINE_init(e)) {
            ENGINE_free(e);
            ERR_clear_error();
            return static_cast<ENGINE*>(nullptr);
        }
        // Lets the key and signature code find the engine's GOST methods by
        // their NIDs; the engine brings no methods for other algorithms.
        ENGINE_set_default(e, ENGINE_METHOD_ALL & ~ENGINE_METHOD_RAND);
        ERR_clear_error();
        // The structural reference ENGINE_by_id gave is kept with the
        // functional one for the life of the process.
        return e;
    }();
    return engine;
}

// --- Hash algorithms --------------------------------------------------------

enum class HashSource { Default, Legacy, Gost };

struct HashInfo {
    const char* oid;
    const char* name;  // OpenSSL's fetch name
    HashSource source;
};

constexpr HashInfo kHashes[] = {
    {kOidSha1, "SHA1", HashSource::Default},        {kOidSha224, "SHA2-224", HashSource::Default},
    {kOidSha256, "SHA2-256", HashSource::Default},  {kOidSha384, "SHA2-384", HashSource::Default},
    {kOidSha512, "SHA2-512", HashSource::Default},  {kOidMd5, "MD5", HashSource::Default},
    {kOidMd4, "MD4", HashSource::Legacy},           {kOidMd2, "MD2", HashSource::Legacy},
    {kOidGostR3411_94, "md_gost94", HashSource::Gost},
    {kOidStreebog256, "md_gost12_256", HashSource::Gost},
    {kOidStreebog512, "md_gost12_512", HashSource::Gost},
};
constexpr size_t kHashCount = std::size(kHashes);

// The library context MD4 and MD2 come from: OpenSSL keeps them in its
// legacy provider, which we load into a context of our own so that the
// application's default context stays as it configured it.
OSSL_LIB_CTX* LegacyContext() noexcept
{
    static OSSL_LIB_CTX* ctx = [] {
        OSSL_LIB_CTX* c = OSSL_LIB_CTX_new();
        if (c && (!OSSL_PROVIDER_load(c, "legacy") || !OSSL_PROVIDER_load(c, "default"))) {
            OSSL_LIB_CTX_free(c);
            c = nullptr;
        }
        ERR_clear_error();
        return c;
    }();
    return ctx;
}

struct FetchedHash {
    const EVP_MD* md = nullptr;
    ENGINE* engine = nullptr;
};

// Each hash algorithm is looked up once; the EVP_MD stays for the life of the
// process so that hashing does not pay for OpenSSL's method lookup.
FetchedHash FetchHash(size_t index) noexcept
{
    static std::array<FetchedHash, kHashCount> cache;
    static std::array<std::once_flag, kHashCount> once;
    std::call_once(once[index], [index] {
        const HashInfo& h = kHashes[index];
        FetchedHash f;
        switch (h.source) {
        case HashSource::Default:
            f.md = EVP_MD_fetch(nullptr, h.name, nullptr);
            break;
        case HashSource::Legacy:
            f.md = EVP_MD_fetch(nullptr, h.name, nullptr);
            if (f.md == nullptr && LegacyContext())
                f.md = EVP_MD_fetch(LegacyContext(), h.name, nullptr);
            break;
        case HashSource::Gost:
            if (ENGINE* e = GostEngine()) {
                f.md = ENGINE_get_digest(e, OBJ_sn2nid(h.name));
                f.engine = f.md ? e : nullptr;
            }
            break;
        }
        ERR_clear_error();
        cache[index] = f;
    });
    return cache[index];
}

const HashInfo* FindHash(std::string_view oid, size_t* index = nullptr) noexcept
{
    for (size_t i = 0; i < kHashCount; ++i)
        if (oid == kHashes[i].oid) {
            if (index)
                *index = i;
            return &kHashes[i];
        }
    return nullptr;
}

FetchedHash RequireHash(std::string_view oid)
{
    size_t index = 0;
    if (!FindHash(oid, &index))
        ThrowHResult(NTE_BAD_ALGID);
    FetchedHash f = FetchHash(index);
    if (f.md == nullptr)
        ThrowHResult(NTE_BAD_ALGID);
    return f;
}

struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const noexcept { EVP_MD_CTX_free(c); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

struct PkeyFree {
    void operator()(EVP_PKEY* k) const noexcept { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

struct BioFree {
    void operator()(BIO* b) const noexcept { BIO_free(b); }
};

// --- Signature algorithms ---------------------------------------------------

enum class KeyKind { Rsa, RsaPss, Ec, Ed25519, Gost2001, Gost2012_256, Gost2012_512 };

constexpr bool IsGost(KeyKind kind) noexcept
{
    return kind == KeyKind::Gost2001 || kind == KeyKind::Gost2012_256 || kind == KeyKind::Gost2012_512;
}

struct SignatureInfo {
    const char* oid;
    const char* hashOid;  // empty: none, or in the parameters (RSA-PSS)
    KeyKind kind;
};

constexpr SignatureInfo kSignatures[] = {
    {"1.2.840.113549.1.1.2", kOidMd2, KeyKind::Rsa},
    {"1.2.840.113549.1.1.3", kOidMd4, KeyKind::Rsa},
    {"1.2.840.113549.1.1.4", kOidMd5, KeyKind::Rsa},
    {"1.2.840.113549.1.1.5", kOidSha1, KeyKind::Rsa},
    {"1.2.840.113549.1.1.14", kOidSha224, KeyKind::Rsa},
    {"1.2.840.113549.1.1.11", kOidSha256, KeyKind::Rsa},
    {"1.2.840.113549.1.1.12", kOidSha384, KeyKind::Rsa},
    {"1.2.840.113549.1.1.13", kOidSha512, KeyKind::Rsa},
    {kOidRsaPss, "", KeyKind::RsaPss},
    {"1.2.840.10045.4.1", kOidSha1, KeyKind::Ec},
    {"1.2.840.10045.4.3.1", kOidSha224, KeyKind::Ec},
    {"1.2.840.10045.4.3.2", kOidSha256, KeyKind::Ec},
    {"1.2.840.10045.4.3.3", kOidSha384, KeyKind::Ec},
    {"1.2.840.10045.4.3.4", kOidSha512, KeyKind::Ec},
    {kOidEd25519, "", KeyKind::Ed25519},
    {kOidGostR3410_2001, kOidGostR3411_94, KeyKind::Gost2001},
    {kOidGost2012Sign256, kOidStreebog256, KeyKind::Gost2012_256},
    {kOidGost2012Sign512, kOidStreebog512, KeyKind::Gost2012_512},
};

const SignatureInfo* FindSignature(std::string_view oid) noexcept
{
    for (const SignatureInfo& s : kSignatures)
        if (oid == s.oid)
            return &s;
    return nullptr;
}

// Whether `key` is of the kind a signature algorithm needs. RSA-PSS
// signatures may be made with plain RSA keys too.
bool KeyFits(EVP_PKEY* key, KeyKind kind) noexcept
{
    switch (kind) {
    case KeyKind::Rsa: return EVP_PKEY_is_a(key, "RSA");
    case KeyKind::RsaPss: return EVP_PKEY_is_a(key, "RSA") || EVP_PKEY_is_a(key, "RSA-PSS");
    case KeyKind::Ec: return EVP_PKEY_is_a(key, "EC");
    case KeyKind::Ed25519: return EVP_PKEY_is_a(key, "ED25519");
    case KeyKind::Gost2001: return EVP_PKEY_get_base_id(key) == NID_id_GostR3410_2001;
    case KeyKind::Gost2012_256: return EVP_PKEY_get_base_id(key) == NID_id_GostR3410_2012_256;
    case KeyKind::Gost2012_512: return EVP_PKEY_get_base_id(key) == NID_id_GostR3410_2012_512;
    }
    return false;
}

constexpr char kOidMgf1[] = "1.2.840.113549.1.1.8";

struct PssParams {
    std::string hashOid = kOidSha1;
    std::string mgfHashOid = kOidSha1;
    std::uint64_t saltLength = 20;
};

// Reads a hash AlgorithmIdentifier (parameters NULL or absent).
std::string ReadHashAlgorithm(DER::Reader& r)
{
    DER::Reader alg = r.ReadSequence();
    std::string oid = alg.ReadOid();
    if (!alg.empty())
        alg.ReadNull();
    alg.ExpectEnd();
    return oid;
}

// RSASSA-PSS-params; throws CRYPT_E_ASN1_* when malformed, NTE_BAD_ALGID for
// a mask generation other than MGF1 or a trailer other than 1.
PssParams ParsePssParams(Input params)
{
    PssParams p;
    DER::Reader r = DER::ReadSingle(params);
    if (r.Peek(DER::ContextConstructed(0))) {
        DER::Reader h(r.Read(DER::ContextConstructed(0)));
        p.hashOid = ReadHashAlgorithm(h);
        h.ExpectEnd();
    }
    if (r.Peek(DER::ContextConstructed(1))) {
        DER::Reader m(r.Read(DER::ContextConstructed(1)));
        DER::Reader alg = m.ReadSequence();
        if (alg.ReadOid() != kOidMgf1)
            ThrowHResult(NTE_BAD_ALGID);
        p.mgfHashOid = ReadHashAlgorithm(alg);
        alg.ExpectEnd();
        m.ExpectEnd();
    }
    if (r.Peek(DER::ContextConstructed(2))) {
        DER::Reader s(r.Read(DER::ContextConstructed(2)));
        p.saltLength = s.ReadUint64();
        s.ExpectEnd();
    }
    if (r.Peek(DER::ContextConstructed(3))) {
        DER::Reader t(r.Read(DER::ContextConstructed(3)));
        if (t.ReadUint64() != 1)
            ThrowHResult(NTE_BAD_ALGID);
        t.ExpectEnd();
    }
    r.ExpectEnd();
    return p;
}

std::vector<BYTE> MakePssParams(std::string_view hashOid, std::string_view mgfHashOid, unsigned saltLength)
{
    std::vector<BYTE> out;
    DER::Writer w(out);
    auto hashAlg = [&](std::string_view oid) {
        w.Add(DER::kSequence, [&] {
            w.AddOid(oid);
            w.AddNull();
        });
    };
    w.Add(DER::kSequence, [&] {
        if (hashOid != kOidSha1)
            w.Add(DER::ContextConstructed(0), [&] { hashAlg(hashOid); });
        if (mgfHashOid != kOidSha1) {
            w.Add(DER::ContextConstructed(1), [&] {
                w.Add(DER::kSequence, [&] {
                    w.AddOid(kOidMgf1);
                    hashAlg(mgfHashOid);
                });
            });
        }
        if (saltLength != 20)
            w.Add(DER::ContextConstructed(2), [&] { w.AddUint64(saltLength); });
    });
    return out;
}

// An RSA-PSS key's restrictions, where its parameters bind it: the hash,
// the MGF1 hash and the shortest salt it signs with.
struct PssRestriction {
    std::string hashOid, mgfHashOid;
    int minSalt = 0;
};

std::optional<PssRestriction> PssRestrictionOf(EVP_PKEY* key)
{
    // The restrictions are the parameters of the key's own algorithm
    // identifier, as its public key is written.
    X509_PUBKEY* pub = nullptr;
    std::optional<PssRestriction> result;
    const X509_ALGOR* alg = nullptr;
    if (X509_PUBKEY_set(&pub, key) == 1 &&
        X509_PUBKEY_get0_param(nullptr, nullptr, nullptr, const_cast<X509_ALGOR**>(&alg), pub) == 1) {
        int type = V_ASN1_UNDEF;
        const void* value = nullptr;
        X509_ALGOR_get0(nullptr, &type, &value, alg);
        if (type == V_ASN1_SEQUENCE && value) {
            const auto* seq = static_cast<const ASN1_STRING*>(value);
            // A SEQUENCE value holds its whole DER element.
            const Input der(ASN1_STRING_get0_data(seq), static_cast<std::size_t>(ASN1_STRING_length(seq)));
            try {
                const PssParams p = ParsePssParams(der);
                result = PssRestriction{p.hashOid, p.mgfHashOid,
                                        static_cast<int>(std::min<std::uint64_t>(p.saltLength, 0x7FFFFFFF))};
            } catch (const CAtlException&) {
            }
        }
    }
    X509_PUBKEY_free(pub);
    ERR_clear_error();
    return result;
}

// Sets up `ctx` for signing or verifying under the algorithm; returns false
// when OpenSSL refuses (bad key for the algorithm, and the like).
bool InitSignatureContext(EVP_MD_CTX* ctx, const SignatureInfo& info, Input params, EVP_PKEY* key, bool sign)
{
    const EVP_MD* md = nullptr;
    ENGINE* engine = nullptr;
    std::unique_ptr<PssParams> pss;
    if (info.kind == KeyKind::RsaPss) {
        pss = std::make_unique<PssParams>(ParsePssParams(params));
        md = RequireHash(pss->hashOid).md;
    } else if (*info.hashOid) {
        FetchedHash f = RequireHash(info.hashOid);
        md = f.md;
        engine = f.engine;
    }
    EVP_PKEY_CTX* pctx = nullptr;
    const int ok = sign ? EVP_DigestSignInit(ctx, &pctx, md, engine, key)
                        : EVP_DigestVerifyInit(ctx, &pctx, md, engine, key);
    if (ok != 1)
        return false;
    if (pss) {
        const EVP_MD* mgf = RequireHash(pss->mgfHashOid).md;
        if (pss->saltLength > 0x7FFFFFFF || EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) != 1 ||
            EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, mgf) != 1 ||
            EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, static_cast<int>(pss->saltLength)) != 1)
            return false;
    }
    return true;
}

// Verifying contexts set up once per key and hash and copied for each
// check: setting one up costs OpenSSL about a fifth of an RSA-2048
// verification, copying one next to nothing. Only where the check takes a
// digest made here: RSA with PKCS #1 v1.5 padding and ECDSA, under the SHA
// hashes of the default provider. Each context holds a reference to its key,
// so a key named here stays the same object while its entry lives.
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* c) const noexcept { EVP_PKEY_CTX_free(c); }
};
using UniquePkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

class VerifyTemplates {
public:
    // A context ready for EVP_PKEY_verify, or null when OpenSSL would not
    // set one up (the caller takes the usual way then).
    UniquePkeyCtx Copy(EVP_PKEY* key, const EVP_MD* md, KeyKind kind)
    {
        const auto id = std::make_pair(key, md);
        std::lock_guard lock(m_mutex);
        auto it = m_templates.find(id);
        if (it == m_templates.end()) {
            UniquePkeyCtx made(EVP_PKEY_CTX_new(key, nullptr));
            if (!made || EVP_PKEY_verify_init(made.get()) != 1 ||
                (kind == KeyKind::Rsa && EVP_PKEY_CTX_set_rsa_padding(made.get(), RSA_PKCS1_PADDING) != 1) ||
                EVP_PKEY_CTX_set_signature_md(made.get(), md) != 1) {
                ERR_clear_error();
                return {};
            }
            // A key's first check takes the context made for it; a template
            // is kept from its second on (most keys of a response are
            // checked once). The pairs seen are only a hint: an address
            // reused by another key costs a template, never a wrong check.
            // Keys come from certificates anyone can make: bounded.
            if (m_seen.insert(id).second) {
                if (m_seen.size() > 4 * kMaxTemplates)
                    m_seen.clear();
                return made;
            }
            if (m_templates.size() >= kMaxTemplates)
                m_templates.clear();
            it = m_templates.emplace(id, std::move(made)).first;
        }
        UniquePkeyCtx copy(EVP_PKEY_CTX_dup(it->second.get()));
        ERR_clear_error();
        return copy;
    }

private:
    static constexpr std::size_t kMaxTemplates = 256;
    std::mutex m_mutex;
    std::map<std::pair<EVP_PKEY*, const EVP_MD*>, UniquePkeyCtx> m_templates;
    std::set<std::pair<const EVP_PKEY*, const EVP_MD*>> m_seen;
};

VerifyTemplates& Templates()
{
    static auto* templates = new VerifyTemplates;  // lives to the end of the process
    return *templates;
}

#if QUORVEX_RSA_KEYS
// The hashes whose PKCS #1 v1.5 signatures go to the bare RSA key.
int Pkcs1HashNid(std::string_view hashOid) noexcept
{
    if (hashOid == kOidSha256)
        return NID_sha256;
    if (hashOid == kOidSha384)
        return NID_sha384;
    if (hashOid == kOidSha512)
        return NID_sha512;
    if (hashOid == kOidSha1)
        return NID_sha1;
    if (hashOid == kOidSha224)
        return NID_sha224;
    return NID_undef;
}
#endif

// Whether the AlgorithmIdentifier's parameters are what the algorithm
// allows. RSA-PSS needs its parameters, which are read in full when the
// check is set up.
bool ParametersFit(KeyKind kind, Input params) noexcept
{
    static constexpr BYTE kNull[] = {DER::kNull, 0x00};
    switch (kind) {
    case KeyKind::Rsa:
    case KeyKind::Gost2001:
    case KeyKind::Gost2012_256:
    case KeyKind::Gost2012_512:
        return params.empty() || std::equal(params.begin(), params.end(), kNull, std::end(kNull));
    case KeyKind::Ec:
    case KeyKind::Ed25519: return params.empty();
    case KeyKind::RsaPss: return !params.empty();
    }
    return false;
}

bool UsesTemplate(const SignatureInfo& info)
{
    if (info.kind != KeyKind::Rsa && info.kind != KeyKind::Ec)
        return false;
    const std::string_view hash = info.hashOid;
    return hash == kOidSha1 || hash == kOidSha224 || hash == kOidSha256 || hash == kOidSha384 || hash == kOidSha512;
}

}  // namespace

// --- Hashing ----------------------------------------------------------------

Digest Hash(std::string_view hashOid, Input data) { return HashParts(hashOid, std::span<const Input>(&data, 1)); }

Digest HashParts(std::string_view hashOid, std::span<const Input> parts)
{
    const FetchedHash f = RequireHash(hashOid);
    // One context per thread, reused: hashing is on the path of every CertID.
    thread_local MdCtx ctx(EVP_MD_CTX_new());
    if (!ctx)
        ThrowHResult(E_OUTOFMEMORY);
    Digest d;
    unsigned n = 0;
    bool ok = EVP_MD_get_size(f.md) <= static_cast<int>(sizeof d.bytes) && EVP_DigestInit_ex(ctx.get(), f.md, f.engine) == 1;
    for (const Input& part : parts)
        ok = ok && EVP_DigestUpdate(ctx.get(), part.data(), part.size()) == 1;
    if (!ok || EVP_DigestFinal_ex(ctx.get(), d.bytes, &n) != 1) {
        ERR_clear_error();
        ThrowHResult(NTE_BAD_ALGID);
    }
    d.size = n;
    return d;
}

bool HashAvailable(std::string_view hashOid) noexcept
{
    size_t index = 0;
    return FindHash(hashOid, &index) && FetchHash(index).md != nullptr;
}

bool GostAvailable() noexcept { return GostEngine() != nullptr; }

bool IsGostKeyOid(std::string_view oid) noexcept
{
    return oid == kOidGostKey2001 || oid == kOidGostKey2012_256 || oid == kOidGostKey2012_512;
}

bool WeakSignature(std::string_view sigOid, Input params, Input signerSpki)
{
    std::string hash;
    if (const SignatureInfo* s = FindSignature(sigOid)) {
        hash = s->hashOid;
        if (s->kind == KeyKind::RsaPss) {
            // Parameters that do not parse are the signature check's to
            // refuse; they name no hash to judge.
            try {
                hash = ParsePssParams(params).hashOid;
            } catch (const CAtlException&) {
            }
        }
    }
    if (hash == kOidMd2 || hash == kOidMd4 || hash == kOidMd5)
        return true;
    static constexpr std::array<BYTE, 9> kRsaPssOidDer = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0A};
    const Input keyOid = SpkiAlgorithmOid(signerSpki);
    if (!OidBytesAre(keyOid, kRsaEncryptionOidDer) && !OidBytesAre(keyOid, kRsaPssOidDer))
        return false;
    const int bits = PublicKeyBits(signerSpki);
    return bits > 0 && bits < kMinRsaSignatureBits;
}

std::string_view SignatureHashOid(std::string_view sigOid)
{
    const SignatureInfo* s = FindSignature(sigOid);
    if (!s)
        ThrowHResult(NTE_BAD_ALGID);
    return s->hashOid;
}

// --- Keys -------------------------------------------------------------------

void CKey::Free::operator()(evp_pkey_st* key) const noexcept { EVP_PKEY_free(key); }

namespace {

// Passphrase callback: never prompts; without a passphrase it fails.
int PassphraseCallback(char* buf, int size, int, void* u)
{
    const char* pass = static_cast<const char*>(u);
    if (pass == nullptr)
        return -1;
    const size_t n = std::strlen(pass);
    if (n > static_cast<size_t>(size))
        return -1;
    std::memcpy(buf, pass, n);
    return static_cast<int>(n);
}

}  // namespace

CKey CKey::FromBytes(Input bytes, const char* passphrase)
{
    GostEngine();  // GOST keys decode through the engine's methods
    if (bytes.size() > 0x7FFFFFFF)
        ThrowHResult(NTE_BAD_KEY);
    EVP_PKEY* key = nullptr;
    std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (text.find("-----BEGIN") != std::string_view::npos) {
        std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
        if (bio)
            key = PEM_read_bio_PrivateKey(bio.get(), nullptr, PassphraseCallback, const_cast<char*>(passphrase));
    } else {
        const unsigned char* p = bytes.data();
        key = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(bytes.size()));
        if (key && p != bytes.data() + bytes.size()) {
            EVP_PKEY_free(key);
            key = nullptr;
        }
    }
    ERR_clear_error();
    if (!key)
        ThrowHResult(NTE_BAD_KEY);
    return CKey(key);
}

// --- Signing and verifying --------------------------------------------------

SignatureAlgorithm SignatureAlgorithmFor(const CKey& key, std::string_view hashOid)
{
    if (!key)
        ThrowHResult(NTE_NO_KEY);
    EVP_PKEY* k = key.get();
    if (EVP_PKEY_is_a(k, "ED25519"))
        return {kOidEd25519, {}};
    if (EVP_PKEY_is_a(k, "RSA-PSS")) {
        const FetchedHash f = RequireHash(hashOid);
        const int hashSize = EVP_MD_get_size(f.md);
        // A key whose parameters bind it signs only as they say.
        if (const auto restriction = PssRestrictionOf(k)) {
            if (restriction->hashOid != hashOid)
                ThrowHResult(NTE_BAD_ALGID);
            return {kOidRsaPss, MakePssParams(hashOid, restriction->mgfHashOid,
                                              static_cast<unsigned>(std::max(hashSize, restriction->minSalt)))};
        }
        return {kOidRsaPss, MakePssParams(hashOid, hashOid, static_cast<unsigned>(hashSize))};
    }
    for (const SignatureInfo& s : kSignatures)
        if (s.kind != KeyKind::RsaPss && s.kind != KeyKind::Ed25519 && hashOid == s.hashOid && KeyFits(k, s.kind))
            return {s.oid, {}};
    ThrowHResult(NTE_BAD_ALGID);
}

std::vector<BYTE> Sign(const CKey& key, std::string_view sigOid, Input params, Input data)
{
    if (!key)
        ThrowHResult(NTE_NO_KEY);
    const SignatureInfo* info = FindSignature(sigOid);
    if (!info || !KeyFits(key.get(), info->kind))
        ThrowHResult(NTE_BAD_ALGID);
    if (IsGost(info->kind))
        GostEngine();
    MdCtx ctx(EVP_MD_CTX_new());
    if (!ctx)
        ThrowHResult(E_OUTOFMEMORY);
    size_t len = 0;
    std::vector<BYTE> sig;
    bool ok = InitSignatureContext(ctx.get(), *info, params, key.get(), true) &&
              EVP_DigestSign(ctx.get(), nullptr, &len, data.data(), data.size()) == 1;
    if (ok) {
        sig.resize(len);
        ok = EVP_DigestSign(ctx.get(), sig.data(), &len, data.data(), data.size()) == 1;
        sig.resize(len);
    }
    ERR_clear_error();
    if (!ok)
        ThrowHResult(NTE_BAD_KEY);
    return sig;
}

namespace {

// Whether `key`, made from `spki`, is of the kind the signature needs.
// Keys made from their components are of the kind their algorithm names,
// without asking OpenSSL (a name lookup under a lock); the others are
// asked.
bool SpkiKeyFits(Input spki, EVP_PKEY* key, KeyKind kind)
{
    const Input oid = SpkiAlgorithmOid(spki);
    if ((kind == KeyKind::Rsa || kind == KeyKind::RsaPss) && OidBytesAre(oid, kRsaEncryptionOidDer))
        return true;
    if (kind == KeyKind::Ec && OidBytesAre(oid, kEcPublicKeyOidDer))
        return true;
    return KeyFits(key, kind);
}

}  // namespace

bool Verify(std::string_view sigOid, Input params, Input spki, Input data, Input signature)
{
    const SignatureInfo* info = FindSignature(sigOid);
    if (!info)
        ThrowHResult(NTE_BAD_ALGID);
    if (IsGost(info->kind) && !GostEngine())
        ThrowHResult(NTE_BAD_ALGID);
    // The parameters travel outside the signed bytes: anyone on the way may
    // change them, so only the forms the algorithm defines are taken.
    if (!ParametersFit(info->kind, params))
        return false;
    // Hash algorithms the build cannot run are an algorithm we cannot
    // verify, not a bad signature.
    if (*info->hashOid)
        RequireHash(info->hashOid);
    bool ok = false;
#if QUORVEX_RSA_KEYS
    // PKCS #1 v1.5 under an rsaEncryption key, the usual signature, on the
    // bare RSA key: the check OpenSSL's provider makes of it too, without
    // the generic key and context around it.
    if (const int hashNid = info->kind == KeyKind::Rsa ? Pkcs1HashNid(info->hashOid) : NID_undef;
        hashNid != NID_undef && OidBytesAre(SpkiAlgorithmOid(spki), kRsaEncryptionOidDer)) {
        if (const UniqueRsa key = RsaKeyFromSpki(spki); key && signature.size() <= 0x7FFFFFFF) {
            const Digest d = Hash(info->hashOid, data);
            QUORVEX_OPENSSL_3_0_BEGIN
            ok = RSA_verify(hashNid, d.bytes, d.size, signature.data(), static_cast<unsigned>(signature.size()),
                            key.get()) == 1;
            QUORVEX_OPENSSL_3_0_END
        }
        ERR_clear_error();
        return ok;
    }
#endif
    try {
        UniqueEvpPkey key = PublicKeyFromSpki(spki);
        if (key && SpkiKeyFits(spki, key.get(), info->kind)) {
            UniquePkeyCtx prepared;
            if (UsesTemplate(*info))
                prepared = Templates().Copy(key.get(), RequireHash(info->hashOid).md, info->kind);
            if (prepared) {
                const Digest d = Hash(info->hashOid, data);
                ok = EVP_PKEY_verify(prepared.get(), signature.data(), signature.size(), d.bytes, d.size) == 1;
            } else {
                MdCtx ctx(EVP_MD_CTX_new());
                ok = ctx && InitSignatureContext(ctx.get(), *info, params, key.get(), false) &&
                     EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), data.data(), data.size()) == 1;
            }
        }
    } catch (const CAtlException& e) {
        // Malformed RSA-PSS parameters make a signature that does not verify;
        // a hash we do not have is an algorithm we cannot verify.
        if (e.m_hr == NTE_BAD_ALGID) {
            ERR_clear_error();
            throw;
        }
        ok = false;
    }
    ERR_clear_error();
    return ok;
}

}  // namespace Velkaro::Crypt
