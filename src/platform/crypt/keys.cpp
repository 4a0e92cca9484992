// Public keys from their SubjectPublicKeyInfo, and the memory of verified
// certificate signatures.
#include "platform/crypt/keys.h"

#include "platform/crypt/digest.h"

#include <quorvex/base/error.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace Velkaro::Crypt {

namespace {

using DER::Input;

struct BnFree {
    void operator()(BIGNUM* b) const noexcept { BN_free(b); }
};
struct ParamBldFree {
    void operator()(OSSL_PARAM_BLD* b) const noexcept { OSSL_PARAM_BLD_free(b); }
};
struct ParamFree {
    void operator()(OSSL_PARAM* p) const noexcept { OSSL_PARAM_free(p); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* c) const noexcept { EVP_PKEY_CTX_free(c); }
};

UniqueEvpPkey FromParams(const char* type, OSSL_PARAM_BLD* bld)
{
    std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(bld));
    // The context holds the fetched key manager; one per thread and type
    // saves the fetch on every key. Each is made when first needed: the
    // first fetch of a key manager builds OpenSSL's tables for it.
    thread_local std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> rsa, ec;
    auto& held = std::string_view(type) == "RSA" ? rsa : ec;
    if (!held)
        held.reset(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
    EVP_PKEY_CTX* ctx = held.get();
    EVP_PKEY* key = nullptr;
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx) != 1 ||
        EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1)
        key = nullptr;
    return UniqueEvpPkey(key);
}

// RSAPublicKey ::= SEQUENCE { modulus INTEGER, publicExponent INTEGER },
// both positive and not zero; the parameters NULL or absent. False when the
// key bits say anything else.
struct RsaNumbers {
    std::unique_ptr<BIGNUM, BnFree> n, e;
};

bool ReadRsaNumbers(Input params, Input keyBits, RsaNumbers& out)
{
    if (!params.empty()) {
        DER::Reader p(params);
        p.ReadNull();
        p.ExpectEnd();
    }
    DER::Reader outer(keyBits);
    DER::Reader seq = outer.ReadSequence();
    outer.ExpectEnd();
    Input n = seq.ReadIntegerBytes();
    Input e = seq.ReadIntegerBytes();
    seq.ExpectEnd();
    if (n.empty() || e.empty() || (n[0] & 0x80) || (e[0] & 0x80))
        return false;
    out.n.reset(BN_bin2bn(n.data(), static_cast<int>(n.size()), nullptr));
    out.e.reset(BN_bin2bn(e.data(), static_cast<int>(e.size()), nullptr));
    return out.n && out.e && !BN_is_zero(out.n.get()) && !BN_is_zero(out.e.get());
}

UniqueEvpPkey RsaFromComponents(Input params, Input keyBits)
{
    RsaNumbers k;
    if (!ReadRsaNumbers(params, keyBits, k))
        return {};
    std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree> bld(OSSL_PARAM_BLD_new());
    if (!bld || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, k.n.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, k.e.get()) != 1)
        return {};
    return FromParams("RSA", bld.get());
}

// A named curve and an uncompressed or compressed point; OpenSSL checks the
// point lies on the curve.
UniqueEvpPkey EcFromComponents(Input params, Input point)
{
    DER::Reader p(params);
    const std::string curveOid = p.ReadOid();
    p.ExpectEnd();
    const int nid = OBJ_txt2nid(curveOid.c_str());
    const char* curve = nid == NID_undef ? nullptr : OBJ_nid2sn(nid);
    std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree> bld(OSSL_PARAM_BLD_new());
    if (!curve || point.empty() || !bld ||
        OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, curve, 0) != 1 ||
        OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) != 1)
        return {};
    return FromParams("EC", bld.get());
}

// SubjectPublicKeyInfo ::= SEQUENCE { algorithm AlgorithmIdentifier,
// subjectPublicKey BIT STRING }, read whole; throws CRYPT_E_ASN1_* when it
// is not. The key bits are whole octets or the key is refused.
struct SpkiParts {
    Input algorithmOid;  // contents
    Input algorithmParams;
    Input keyBits;
    bool wholeOctets = false;
};

SpkiParts ReadSpki(Input spki)
{
    DER::Reader outer(spki);
    DER::Reader info = outer.ReadSequence();
    outer.ExpectEnd();
    DER::Reader alg = info.ReadSequence();
    SpkiParts parts;
    parts.algorithmOid = alg.Read(DER::kOid);
    parts.algorithmParams = alg.rest();
    unsigned unused = 0;
    parts.keyBits = info.ReadBitString(DER::kBitString, &unused);
    info.ExpectEnd();
    parts.wholeOctets = unused == 0;
    return parts;
}

UniqueEvpPkey MakeKey(Input spki)
{
    if (spki.empty() || spki.size() > 0x7FFFFFFF)
        return {};
    try {
        const SpkiParts k = ReadSpki(spki);
        if (OidBytesAre(k.algorithmOid, kRsaEncryptionOidDer))
            return k.wholeOctets ? RsaFromComponents(k.algorithmParams, k.keyBits) : UniqueEvpPkey();
        if (OidBytesAre(k.algorithmOid, kEcPublicKeyOidDer))
            return k.wholeOctets ? EcFromComponents(k.algorithmParams, k.keyBits) : UniqueEvpPkey();
        if (IsGostKeyOid(DER::OidToText(k.algorithmOid)))
            GostAvailable();  // the engine's decoder reads these
    } catch (const CAtlException&) {
        return {};
    }
    // RSA-PSS, Ed25519, GOST and the rest: OpenSSL's own decoder.
    const unsigned char* p = spki.data();
    UniqueEvpPkey key(d2i_PUBKEY(nullptr, &p, static_cast<long>(spki.size())));
    if (key && p != spki.data() + spki.size())
        key.reset();
    return key;
}

#if QUORVEX_RSA_KEYS
// The bare RSA key of an rsaEncryption SubjectPublicKeyInfo, for the
// checks of PKCS #1 v1.5 signatures; null for any other key.
UniqueRsa MakeRsaKey(Input spki)
{
    if (spki.empty() || spki.size() > 0x7FFFFFFF)
        return {};
    try {
        const SpkiParts parts = ReadSpki(spki);
        RsaNumbers k;
        if (!OidBytesAre(parts.algorithmOid, kRsaEncryptionOidDer) || !parts.wholeOctets ||
            !ReadRsaNumbers(parts.algorithmParams, parts.keyBits, k))
            return {};
        QUORVEX_OPENSSL_3_0_BEGIN
        UniqueRsa rsa(RSA_new());
        if (!rsa || RSA_set0_key(rsa.get(), k.n.get(), k.e.get(), nullptr) != 1)
            return {};
        QUORVEX_OPENSSL_3_0_END
        k.n.release();  // the key owns them now
        k.e.release();
        return rsa;
    } catch (const CAtlException&) {
        return {};
    }
}

UniqueRsa ShareRsa(RSA* k)
{
    QUORVEX_OPENSSL_3_0_BEGIN
    RSA_up_ref(k);
    QUORVEX_OPENSSL_3_0_END
    return UniqueRsa(k);
}
#endif

UniqueEvpPkey SharePkey(EVP_PKEY* k)
{
    EVP_PKEY_up_ref(k);
    return UniqueEvpPkey(k);
}

// Keys by their SubjectPublicKeyInfo bytes. A certificate set from outside
// can bring any number of keys, so the oldest go first past the bound.
template <class Owner, Owner (*Make)(Input), Owner (*Share)(typename Owner::pointer)>
class KeyCache {
public:
    Owner Get(Input spki)
    {
        std::string_view k(reinterpret_cast<const char*>(spki.data()), spki.size());
        {
            std::lock_guard lock(m_mutex);
            auto it = m_keys.find(k);
            if (it != m_keys.end())
                return Share(it->second.get());
        }
        Owner made = Make(spki);
        ERR_clear_error();
        if (!made)
            return {};
        std::lock_guard lock(m_mutex);
        auto it = m_keys.find(k);
        if (it != m_keys.end())
            return Share(it->second.get());
        if (m_order.size() >= kMaxKeys) {
            m_keys.erase(m_order.front());
            m_order.pop_front();
        }
        m_order.emplace_back(k);
        auto* raw = made.get();
        m_keys.emplace(m_order.back(), std::move(made));
        return Share(raw);
    }

    void Clear()
    {
        std::lock_guard lock(m_mutex);
        m_keys.clear();
        m_order.clear();
    }

private:
    static constexpr std::size_t kMaxKeys = 1024;
    std::mutex m_mutex;
    // The map's keys view the strings of m_order (a deque: they never move).
    std::deque<std::string> m_order;
    std::unordered_map<std::string_view, Owner> m_keys;
};

KeyCache<UniqueEvpPkey, MakeKey, SharePkey>& Keys()
{
    static auto* cache = new KeyCache<UniqueEvpPkey, MakeKey, SharePkey>;  // lives to the end of the process
    return *cache;
}

#if QUORVEX_RSA_KEYS
KeyCache<UniqueRsa, MakeRsaKey, ShareRsa>& RsaKeys()
{
    static auto* cache = new KeyCache<UniqueRsa, MakeRsaKey, ShareRsa>;  // lives to the end of the process
    return *cache;
}
#endif

// Verified signatures by the SHA-256 of everything that decides them.
struct IdHash {
    std::size_t operator()(const SignatureId& id) const noexcept
    {
        std::size_t h = 0;
        std::memcpy(&h, id.data(), sizeof h);
        return h;
    }
};

class SignatureMemory {
public:
    bool Known(const SignatureId& id)
    {
        std::lock_guard lock(m_mutex);
        return m_set.count(id) != 0;
    }
    void Add(const SignatureId& id)
    {
        std::lock_guard lock(m_mutex);
        if (!m_set.insert(id).second)
            return;
        m_order.push_back(id);
        if (m_order.size() > kMaxSignatures) {
            m_set.erase(m_order.front());
            m_order.pop_front();
        }
    }

    void Clear()
    {
        std::lock_guard lock(m_mutex);
        m_set.clear();
        m_order.clear();
    }

private:
    static constexpr std::size_t kMaxSignatures = 4096;
    std::mutex m_mutex;
    std::deque<SignatureId> m_order;
    std::unordered_set<SignatureId, IdHash> m_set;
};

SignatureMemory& Signatures()
{
    static SignatureMemory* memory = new SignatureMemory;  // lives to the end of the process
    return *memory;
}

}  // namespace

UniqueEvpPkey PublicKeyFromSpki(DER::Input subjectPublicKeyInfo) { return Keys().Get(subjectPublicKeyInfo); }

#if QUORVEX_RSA_KEYS
void RsaFree::operator()(RSA* key) const noexcept
{
    QUORVEX_OPENSSL_3_0_BEGIN
    RSA_free(key);
    QUORVEX_OPENSSL_3_0_END
}

UniqueRsa RsaKeyFromSpki(DER::Input subjectPublicKeyInfo) { return RsaKeys().Get(subjectPublicKeyInfo); }
#endif

UniqueEvpPkey MakePublicKey(DER::Input subjectPublicKeyInfo)
{
    UniqueEvpPkey key = MakeKey(subjectPublicKeyInfo);
    ERR_clear_error();
    return key;
}

void ForgetKeysAndSignatures()
{
    Keys().Clear();
#if QUORVEX_RSA_KEYS
    RsaKeys().Clear();
#endif
    Signatures().Clear();
}

namespace {

// The bits of an RSA modulus from the key's components, as OpenSSL counts
// them; 0 when `spki` is no RSA key that MakeKey would build.
int RsaModulusBits(Input spki) noexcept
{
    try {
        DER::Reader outer(spki);
        DER::Reader info = outer.ReadSequence();
        DER::Reader alg = info.ReadSequence();
        if (!OidBytesAre(alg.Read(DER::kOid), kRsaEncryptionOidDer))
            return 0;
        unsigned unused = 0;
        DER::Reader bits(info.ReadBitString(DER::kBitString, &unused));
        DER::Reader key = bits.ReadSequence();
        Input n = key.ReadIntegerBytes();
        if (unused != 0 || n.empty() || (n[0] & 0x80))
            return 0;
        while (n.size() > 1 && n[0] == 0)
            n = n.subspan(1);
        int top = 0;
        for (unsigned b = n[0]; b; b >>= 1)
            ++top;
        return static_cast<int>((n.size() - 1) * 8) + top;
    } catch (const CAtlException&) {
        return 0;
    }
}

}  // namespace

DER::Input SpkiAlgorithmOid(DER::Input subjectPublicKeyInfo) noexcept
{
    try {
        DER::Reader outer(subjectPublicKeyInfo);
        DER::Reader info = outer.ReadSequence();
        DER::Reader alg = info.ReadSequence();
        return alg.Read(DER::kOid);
    } catch (const CAtlException&) {
        return {};
    }
}

int PublicKeyBits(DER::Input subjectPublicKeyInfo)
{
    // An RSA key's is counted from its modulus, without a lookup of the key.
    if (const int bits = RsaModulusBits(subjectPublicKeyInfo); bits > 0)
        return bits;
    UniqueEvpPkey key = PublicKeyFromSpki(subjectPublicKeyInfo);
    return key ? EVP_PKEY_get_bits(key.get()) : 0;
}

SignatureId SignatureIdOf(const SignedItem& item)
{
    // Each part with its length first, so no two different items run
    // together into the same input.
    const Input parts[] = {item.algorithm, item.signedBytes, item.signature, item.signerSpki};
    std::array<std::array<BYTE, 8>, 4> lengths{};
    std::array<Input, 8> input;
    for (std::size_t k = 0; k < 4; ++k) {
        const std::uint64_t n = parts[k].size();
        for (int i = 0; i < 8; ++i)
            lengths[k][i] = static_cast<BYTE>(n >> (8 * (7 - i)));
        input[2 * k] = Input(lengths[k].data(), lengths[k].size());
        input[2 * k + 1] = parts[k];
    }
    const Digest d = HashParts(kOidSha256, input);
    SignatureId id{};
    std::memcpy(id.data(), d.bytes, id.size());
    return id;
}

bool SignatureKnownGood(const SignatureId& id) { return Signatures().Known(id); }
void RememberGoodSignature(const SignatureId& id) { Signatures().Add(id); }
bool SignatureKnownGood(const SignedItem& item) { return SignatureKnownGood(SignatureIdOf(item)); }
void RememberGoodSignature(const SignedItem& item) { RememberGoodSignature(SignatureIdOf(item)); }

}  // namespace Velkaro::Crypt
