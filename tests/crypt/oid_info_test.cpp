// The OID table: lookups by each key kind, and the properties signing and
// the pages rely on.
#include "crypt_helpers.h"

#include <cstring>

namespace {

using namespace crypttest;

// Reads the first four bytes of the extra info as a little-endian number, byte by byte so that
// alignment and host order don't matter: 00 24 00 00 gives 0x2400. With fewer than four bytes it
// returns 0, which matches none of the key ids it is compared with.
DWORD ExtraKey(PCCRYPT_OID_INFO info)
{
    if (info->ExtraInfo.cbData < 4)
        return 0;
    const BYTE* p = info->ExtraInfo.pbData;
    return DWORD(p[0]) | DWORD(p[1]) << 8 | DWORD(p[2]) << 16 | DWORD(p[3]) << 24;
}

TEST(OidInfo, ByOid)
{
    // `group` is what the lookup is asked for, `foundGroup` what the entry must say of itself.
    // With 0 in the first, the second shows which group the search ended in.
    struct Case {
        const char* oid;
        DWORD group;  // 0: any
        const wchar_t* name;
        DWORD foundGroup;
        ALG_ID algid;
    } cases[] = {
        {"1.3.14.3.2.26", 0, L"sha1", CRYPT_HASH_ALG_OID_GROUP_ID, CALG_SHA1},
        {"1.2.840.113549.2.5", 0, L"md5", CRYPT_HASH_ALG_OID_GROUP_ID, CALG_MD5},
        {"2.16.840.1.101.3.4.2.1", 0, L"sha256", CRYPT_HASH_ALG_OID_GROUP_ID, CALG_SHA_256},
        {"1.2.643.2.2.9", 0, L"GOST R 34.11-94", CRYPT_HASH_ALG_OID_GROUP_ID, CALG_GR3411},
        {"1.2.643.7.1.1.2.2", 0, L"GOST R 34.11-2012 256 bit", CRYPT_HASH_ALG_OID_GROUP_ID, CALG_GR3411_2012_256},
        {"1.2.840.113549.1.1.1", 0, L"RSA", CRYPT_PUBKEY_ALG_OID_GROUP_ID, CALG_RSA_KEYX},
        {"1.2.840.10045.2.1", 0, L"ECC", CRYPT_PUBKEY_ALG_OID_GROUP_ID, CALG_ECDSA},
        {"1.2.643.2.2.19", 0, L"GOST R 34.10-2001", CRYPT_PUBKEY_ALG_OID_GROUP_ID, CALG_GR3410EL},
        {"1.2.643.7.1.1.1.2", 0, L"GOST R 34.10-2012 512 bit", CRYPT_PUBKEY_ALG_OID_GROUP_ID, CALG_GR3410_12_512},
        // Ed25519 names a key and a signature: the group decides.
        {"1.3.101.112", CRYPT_PUBKEY_ALG_OID_GROUP_ID, L"Ed25519", CRYPT_PUBKEY_ALG_OID_GROUP_ID, CALG_OID_INFO_CNG_ONLY},
        {"1.3.101.112", CRYPT_SIGN_ALG_OID_GROUP_ID, L"Ed25519", CRYPT_SIGN_ALG_OID_GROUP_ID, CALG_OID_INFO_CNG_ONLY},
        // A signature's ALG_ID is its hash's.
        {"1.2.840.113549.1.1.11", 0, L"sha256RSA", CRYPT_SIGN_ALG_OID_GROUP_ID, CALG_SHA_256},
        {"1.2.840.113549.1.1.4", 0, L"md5RSA", CRYPT_SIGN_ALG_OID_GROUP_ID, CALG_MD5},
        {"1.2.840.10045.4.3.2", 0, L"sha256ECDSA", CRYPT_SIGN_ALG_OID_GROUP_ID, CALG_SHA_256},
        {"1.2.643.2.2.3", 0, L"GOST R 34.11-94 with GOST R 34.10-2001", CRYPT_SIGN_ALG_OID_GROUP_ID, CALG_GR3411},
        {"1.3.6.1.5.5.7.48.1.1", 0, L"Basic OCSP Response", CRYPT_EXT_OR_ATTR_OID_GROUP_ID, 0},
        {"1.3.6.1.5.5.7.48.1.2", 0, L"OCSP Nonce", CRYPT_EXT_OR_ATTR_OID_GROUP_ID, 0},
        {"1.2.643.2.2.47.5", 0, L"Historical Request", CRYPT_EXT_OR_ATTR_OID_GROUP_ID, 0},
        {"1.3.6.1.5.5.7.1.1", 0, L"Authority Information Access", CRYPT_EXT_OR_ATTR_OID_GROUP_ID, 0},
        {"1.3.6.1.5.5.7.3.9", 0, L"OCSP Signing", CRYPT_ENHKEY_USAGE_OID_GROUP_ID, 0},
        {"2.5.4.3", 0, L"CN", CRYPT_RDN_ATTR_OID_GROUP_ID, 0},
    };
    for (const auto& c : cases) {
        PCCRYPT_OID_INFO info = CryptFindOIDInfo(CRYPT_OID_INFO_OID_KEY, c.oid, c.group);
        // Fatal, because the lines below read through the pointer.
        ASSERT_NE(info, nullptr) << c.oid;
        EXPECT_STREQ(info->pszOID, c.oid);
        EXPECT_STREQ(info->pwszName, c.name) << c.oid;
        EXPECT_EQ(info->dwGroupId, c.foundGroup) << c.oid;
        EXPECT_EQ(info->Algid, c.algid) << c.oid;
        EXPECT_EQ(info->cbSize, sizeof(CRYPT_OID_INFO));
    }
    // The OID is in the table, but as a hash: a group that is given must limit the search, not
    // merely be preferred.
    EXPECT_EQ(CryptFindOIDInfo(CRYPT_OID_INFO_OID_KEY, "1.3.14.3.2.26", CRYPT_SIGN_ALG_OID_GROUP_ID), nullptr);
    EXPECT_EQ(CryptFindOIDInfo(CRYPT_OID_INFO_OID_KEY, "1.2.3.4", 0), nullptr);
    // This is the SHA-1 OID without its last arc. It must find nothing, so OIDs have to be
    // compared whole and not by prefix.
    EXPECT_EQ(CryptFindOIDInfo(CRYPT_OID_INFO_OID_KEY, "1.3.14.3.2", 0), nullptr);
    EXPECT_EQ(CryptFindOIDInfo(CRYPT_OID_INFO_OID_KEY, nullptr, 0), nullptr);
}

TEST(OidInfo, ByNameAndAlgid)
{
    // The entry's own name is "sha256", as the test above shows, so finding it by "SHA256" means
    // that case is ignored.
    PCCRYPT_OID_INFO byName = CryptFindOIDInfo(CRYPT_OID_INFO_NAME_KEY, L"SHA256", 0);
    ASSERT_NE(byName, nullptr);
    EXPECT_STREQ(byName->pszOID, "2.16.840.1.101.3.4.2.1");

    struct Case {
        ALG_ID algid;
        DWORD group;
        const char* oid;
    } cases[] = {
        {CALG_SHA1, CRYPT_HASH_ALG_OID_GROUP_ID, "1.3.14.3.2.26"},
        {CALG_MD5, CRYPT_HASH_ALG_OID_GROUP_ID, "1.2.840.113549.2.5"},
        {CALG_GR3411, CRYPT_HASH_ALG_OID_GROUP_ID, "1.2.643.2.2.9"},
        {CALG_RSA_KEYX, CRYPT_PUBKEY_ALG_OID_GROUP_ID, "1.2.840.113549.1.1.1"},
        // The hash entry comes first when all groups are searched.
        {CALG_SHA_256, 0, "2.16.840.1.101.3.4.2.1"},
        {CALG_SHA_256, CRYPT_SIGN_ALG_OID_GROUP_ID, "1.2.840.113549.1.1.11"},
    };
    // The key is passed as the address of an ALG_ID. One id can belong to several entries:
    // sha256RSA and sha256ECDSA both carry CALG_SHA_256, and in the signature group the RSA one
    // must be returned.
    for (const auto& c : cases) {
        PCCRYPT_OID_INFO info = CryptFindOIDInfo(CRYPT_OID_INFO_ALGID_KEY, &c.algid, c.group);
        ASSERT_NE(info, nullptr) << std::hex << c.algid;
        EXPECT_STREQ(info->pszOID, c.oid);
    }
    // Entries for extensions, key usages and name attributes have an Algid of 0. Searching for 0
    // must not return one of them as if it were an algorithm.
    ALG_ID none = 0;
    EXPECT_EQ(CryptFindOIDInfo(CRYPT_OID_INFO_ALGID_KEY, &none, 0), nullptr);
}

TEST(OidInfo, SignatureByHashAndKey)
{
    struct Case {
        ALG_ID hash, key;
        const char* oid;  // null: no such signature
    } cases[] = {
        {CALG_SHA1, CALG_RSA_SIGN, "1.2.840.113549.1.1.5"},
        {CALG_SHA_256, CALG_RSA_SIGN, "1.2.840.113549.1.1.11"},
        {CALG_SHA_512, CALG_RSA_SIGN, "1.2.840.113549.1.1.13"},
        {CALG_MD5, CALG_RSA_SIGN, "1.2.840.113549.1.1.4"},
        {CALG_SHA_256, CALG_ECDSA, "1.2.840.10045.4.3.2"},
        {CALG_SHA1, CALG_DSS_SIGN, "1.2.840.10040.4.3"},
        {CALG_GR3411, CALG_GR3410EL, "1.2.643.2.2.3"},
        {CALG_GR3411_2012_256, CALG_GR3410_12_256, "1.2.643.7.1.1.3.2"},
        {CALG_GR3411_2012_512, CALG_GR3410_12_512, "1.2.643.7.1.1.3.3"},
        // The key-exchange ALG_ID of an RSA key is not a signing one; the
        // signer replaces it first.
        {CALG_SHA1, CALG_RSA_KEYX, nullptr},
        {CALG_GR3411, CALG_RSA_SIGN, nullptr},
    };
    for (const auto& c : cases) {
        // The signature key is an array of two ids, hash first and then public key; the order
        // matters because both have the same type.
        ALG_ID pair[2] = {c.hash, c.key};
        PCCRYPT_OID_INFO info = CryptFindOIDInfo(CRYPT_OID_INFO_SIGN_KEY, pair, CRYPT_SIGN_ALG_OID_GROUP_ID);
        // A row without an OID expects no entry, and the loop has to move on before the pointer is
        // read.
        if (c.oid == nullptr) {
            EXPECT_EQ(info, nullptr) << std::hex << c.hash << " " << c.key;
            continue;
        }
        ASSERT_NE(info, nullptr) << std::hex << c.hash << " " << c.key;
        EXPECT_STREQ(info->pszOID, c.oid);
        // A signature entry's own Algid names its hash, so the key's id is kept in the extra info:
        // for sha256RSA that is CALG_RSA_SIGN.
        EXPECT_EQ(ExtraKey(info), c.key);
    }
}

// What choosing a signature algorithm does: key OID -> key ALG_ID (RSA's
// key-exchange id replaced by the signing one) -> the signature of a hash
// and that key. Every signing key kind the system handles gets one with
// its usual hash.
TEST(OidInfo, EverySigningKeyHasASignature)
{
    struct Case {
        const char* keyOid;
        ALG_ID hash;
    } cases[] = {
        {"1.2.840.113549.1.1.1", CALG_SHA1},    {"1.2.840.113549.1.1.1", CALG_SHA_256},
        {"1.2.840.10045.2.1", CALG_SHA_256},   {"1.2.840.10040.4.1", CALG_SHA1},
        {"1.2.643.2.2.19", CALG_GR3411},       {"1.2.643.7.1.1.1.1", CALG_GR3411_2012_256},
        {"1.2.643.7.1.1.1.2", CALG_GR3411_2012_512},
    };
    for (const auto& c : cases) {
        PCCRYPT_OID_INFO key = CryptFindOIDInfo(CRYPT_OID_INFO_OID_KEY, c.keyOid, 0);
        ASSERT_NE(key, nullptr) << c.keyOid;
        // Key entries may carry a key-exchange id, which signature entries aren't found by. For
        // RSA, CALG_RSA_KEYX becomes CALG_RSA_SIGN, and with CALG_SHA1 that pair leads to
        // 1.2.840.113549.1.1.5. CALG_DH_SF becomes CALG_DSS_SIGN in the same way, and other ids
        // are used as they are.
        ALG_ID keyAlg = key->Algid == CALG_RSA_KEYX ? CALG_RSA_SIGN : key->Algid == CALG_DH_SF ? CALG_DSS_SIGN : key->Algid;
        ALG_ID pair[2] = {c.hash, keyAlg};
        EXPECT_NE(CryptFindOIDInfo(CRYPT_OID_INFO_SIGN_KEY, pair, CRYPT_SIGN_ALG_OID_GROUP_ID), nullptr) << c.keyOid;
    }
}

TEST(OidInfo, PkiSignatureAndKeyOidsAreKnown)
{
    std::vector<std::string> names = {"root-ca", "leaf-rsa", "leaf-ec", "ocsp-responder"};
    // The MD5 and GOST certificates are added only where the test PKI reports having them, so the
    // test still runs on the rest.
    if (qvtest::TestPki().hasMd5())
        names.push_back("leaf-md5");
    if (qvtest::TestPki().hasGost())
        names.push_back("gost-leaf");
    for (const auto& n : names) {
        auto c = PkiCert(n);
        // The group is given because one OID can name both a key and a signature, as Ed25519's
        // does. A match in the wrong group would hide a missing entry.
        EXPECT_NE(CryptFindOIDInfo(CRYPT_OID_INFO_OID_KEY, c->pCertInfo->SignatureAlgorithm.pszObjId,
                                   CRYPT_SIGN_ALG_OID_GROUP_ID),
                  nullptr)
            << n;
        EXPECT_NE(CryptFindOIDInfo(CRYPT_OID_INFO_OID_KEY, c->pCertInfo->SubjectPublicKeyInfo.Algorithm.pszObjId,
                                   CRYPT_PUBKEY_ALG_OID_GROUP_ID),
                  nullptr)
            << n;
    }
}

}  // namespace
