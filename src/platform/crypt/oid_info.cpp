// The one table of object identifiers the system knows: display names,
// groups and ALG_IDs of hashes, keys and signatures, and the names of the
// extensions, key usages and name attributes it shows.
#include <quorvex/platform/crypt.h>

#include <quorvex/base/error.h>

#include <cstring>
#include <cwctype>

namespace Velkaro {

namespace {

// ExtraInfo of signature entries: the public-key ALG_ID, then flags (0), as
// two little-endian DWORDs. Plain byte arrays keep the table a constant.
#define QV_LE32(v) BYTE((v)&0xFF), BYTE(((v) >> 8) & 0xFF), BYTE(((v) >> 16) & 0xFF), BYTE(((v) >> 24) & 0xFF)
// Lookups walk one constant table from top to bottom and return a pointer to the first entry that
// fits, so table order settles ties and a caller gets a view of static data that is not to be
// freed. Hash, key, attribute and extension entries share one empty blob, while a signature entry
// points its ExtraInfo at one of these eight-byte arrays. CryptFindOIDInfo filters by group, then
// compares by the kind of key given; for a signature pair it rebuilds the key's ALG_ID from those
// bytes. Nothing here is written after start-up, so calls from several threads need no lock.
constexpr BYTE kRsaSign[8] = {QV_LE32(CALG_RSA_SIGN), 0, 0, 0, 0};
constexpr BYTE kEcdsa[8] = {QV_LE32(CALG_ECDSA), 0, 0, 0, 0};
// The same ALG_ID stands in the DSA public-key entry, so a caller can take Algid from that entry
// and use it as the second half of a signing pair. RSA differs: its key entry holds CALG_RSA_KEYX,
// its signatures CALG_RSA_SIGN.
constexpr BYTE kDss[8] = {QV_LE32(CALG_DSS_SIGN), 0, 0, 0, 0};
constexpr BYTE kGost2001[8] = {QV_LE32(CALG_GR3410EL), 0, 0, 0, 0};
constexpr BYTE kGost2012_256[8] = {QV_LE32(CALG_GR3410_12_256), 0, 0, 0, 0};
constexpr BYTE kGost2012_512[8] = {QV_LE32(CALG_GR3410_12_512), 0, 0, 0, 0};
// For a signature whose key has no ALG_ID of its own. The marker is shared, so it tells entries
// apart only together with the hash half: {CNG_ONLY, CNG_ONLY} finds Ed25519, {CNG_ONLY, RSA_SIGN}
// finds sha224RSA.
constexpr BYTE kCngOnly[8] = {QV_LE32(CALG_OID_INFO_CNG_ONLY), 0, 0, 0, 0};
#undef QV_LE32

// A length of zero makes ExtraKeyAlgid answer 0 before it looks at the null pointer.
constexpr CRYPT_DATA_BLOB kNoExtra{0, nullptr};

// The values follow the member order of CRYPT_OID_INFO, and cbSize is filled in here so that no
// row can forget it.
#define QV_OID(oid, name, group, algid) \
    CRYPT_OID_INFO { sizeof(CRYPT_OID_INFO), oid, name, group, algid, kNoExtra }
// `key` has to be the name of an array, not a pointer: sizeof then gives the blob's 8 bytes, where
// a pointer would give its own size whatever it points to.
#define QV_SIG(oid, name, hash, key) \
    CRYPT_OID_INFO { sizeof(CRYPT_OID_INFO), oid, name, CRYPT_SIGN_ALG_OID_GROUP_ID, hash, {sizeof key, key} }

// Order matters where an OID or an ALG_ID appears twice: a search in all
// groups takes the first entry, and the first signature entry of a {hash,
// key} pair is the one signing picks.
constexpr CRYPT_OID_INFO kTable[] = {
    // Hashes.
    QV_OID("1.3.14.3.2.26", L"sha1", CRYPT_HASH_ALG_OID_GROUP_ID, CALG_SHA1),
    QV_OID("1.2.840.113549.2.5", L"md5", CRYPT_HASH_ALG_OID_GROUP_ID, CALG_MD5),
    QV_OID("1.2.840.113549.2.4", L"md4", CRYPT_HASH_ALG_OID_GROUP_ID, CALG_MD4),
    QV_OID("1.2.840.113549.2.2", L"md2", CRYPT_HASH_ALG_OID_GROUP_ID, CALG_MD2),
    QV_OID("2.16.840.1.101.3.4.2.1", L"sha256", CRYPT_HASH_ALG_OID_GROUP_ID, CALG_SHA_256),
    QV_OID("2.16.840.1.101.3.4.2.2", L"sha384", CRYPT_HASH_ALG_OID_GROUP_ID, CALG_SHA_384),
    QV_OID("2.16.840.1.101.3.4.2.3", L"sha512", CRYPT_HASH_ALG_OID_GROUP_ID, CALG_SHA_512),
    QV_OID("2.16.840.1.101.3.4.2.4", L"sha224", CRYPT_HASH_ALG_OID_GROUP_ID, CALG_OID_INFO_CNG_ONLY),
    QV_OID("1.2.643.2.2.9", L"GOST R 34.11-94", CRYPT_HASH_ALG_OID_GROUP_ID, CALG_GR3411),
    QV_OID("1.2.643.7.1.1.2.2", L"GOST R 34.11-2012 256 bit", CRYPT_HASH_ALG_OID_GROUP_ID, CALG_GR3411_2012_256),
    QV_OID("1.2.643.7.1.1.2.3", L"GOST R 34.11-2012 512 bit", CRYPT_HASH_ALG_OID_GROUP_ID, CALG_GR3411_2012_512),

    // Public keys.
    QV_OID("1.2.840.113549.1.1.1", L"RSA", CRYPT_PUBKEY_ALG_OID_GROUP_ID, CALG_RSA_KEYX),
    QV_OID("1.2.840.10040.4.1", L"DSA", CRYPT_PUBKEY_ALG_OID_GROUP_ID, CALG_DSS_SIGN),
    QV_OID("1.2.840.10046.2.1", L"DH", CRYPT_PUBKEY_ALG_OID_GROUP_ID, CALG_DH_SF),
    QV_OID("1.2.840.10045.2.1", L"ECC", CRYPT_PUBKEY_ALG_OID_GROUP_ID, CALG_ECDSA),
    QV_OID("1.2.840.113549.1.1.10", L"RSASSA-PSS", CRYPT_PUBKEY_ALG_OID_GROUP_ID, CALG_OID_INFO_PARAMETERS),
    QV_OID("1.3.101.112", L"Ed25519", CRYPT_PUBKEY_ALG_OID_GROUP_ID, CALG_OID_INFO_CNG_ONLY),
    QV_OID("1.2.643.2.2.19", L"GOST R 34.10-2001", CRYPT_PUBKEY_ALG_OID_GROUP_ID, CALG_GR3410EL),
    QV_OID("1.2.643.7.1.1.1.1", L"GOST R 34.10-2012 256 bit", CRYPT_PUBKEY_ALG_OID_GROUP_ID, CALG_GR3410_12_256),
    QV_OID("1.2.643.7.1.1.1.2", L"GOST R 34.10-2012 512 bit", CRYPT_PUBKEY_ALG_OID_GROUP_ID, CALG_GR3410_12_512),

    // Signatures: Algid is the hash, ExtraInfo the key.
    QV_SIG("1.2.840.113549.1.1.5", L"sha1RSA", CALG_SHA1, kRsaSign),
    QV_SIG("1.2.840.113549.1.1.4", L"md5RSA", CALG_MD5, kRsaSign),
    QV_SIG("1.2.840.113549.1.1.3", L"md4RSA", CALG_MD4, kRsaSign),
    QV_SIG("1.2.840.113549.1.1.2", L"md2RSA", CALG_MD2, kRsaSign),
    QV_SIG("1.2.840.113549.1.1.11", L"sha256RSA", CALG_SHA_256, kRsaSign),
    QV_SIG("1.2.840.113549.1.1.12", L"sha384RSA", CALG_SHA_384, kRsaSign),
    QV_SIG("1.2.840.113549.1.1.13", L"sha512RSA", CALG_SHA_512, kRsaSign),
    QV_SIG("1.2.840.113549.1.1.14", L"sha224RSA", CALG_OID_INFO_CNG_ONLY, kRsaSign),
    QV_SIG("1.3.14.3.2.29", L"sha1RSA", CALG_SHA1, kRsaSign),
    QV_SIG("1.2.840.113549.1.1.10", L"RSASSA-PSS", CALG_OID_INFO_PARAMETERS, kRsaSign),
    QV_SIG("1.2.840.10045.4.1", L"sha1ECDSA", CALG_SHA1, kEcdsa),
    QV_SIG("1.2.840.10045.4.3.2", L"sha256ECDSA", CALG_SHA_256, kEcdsa),
    QV_SIG("1.2.840.10045.4.3.3", L"sha384ECDSA", CALG_SHA_384, kEcdsa),
    QV_SIG("1.2.840.10045.4.3.4", L"sha512ECDSA", CALG_SHA_512, kEcdsa),
    QV_SIG("1.2.840.10040.4.3", L"sha1DSA", CALG_SHA1, kDss),
    QV_SIG("1.3.101.112", L"Ed25519", CALG_OID_INFO_CNG_ONLY, kCngOnly),
    QV_SIG("1.2.643.2.2.3", L"GOST R 34.11-94 with GOST R 34.10-2001", CALG_GR3411, kGost2001),
    QV_SIG("1.2.643.7.1.1.3.2", L"GOST R 34.11-2012 with GOST R 34.10-2012 256 bit", CALG_GR3411_2012_256,
           kGost2012_256),
    QV_SIG("1.2.643.7.1.1.3.3", L"GOST R 34.11-2012 with GOST R 34.10-2012 512 bit", CALG_GR3411_2012_512,
           kGost2012_512),

    // Name attributes: the display names are the keywords of name texts.
    QV_OID("2.5.4.3", L"CN", CRYPT_RDN_ATTR_OID_GROUP_ID, 0),
    QV_OID("2.5.4.6", L"C", CRYPT_RDN_ATTR_OID_GROUP_ID, 0),
    QV_OID("2.5.4.7", L"L", CRYPT_RDN_ATTR_OID_GROUP_ID, 0),
    QV_OID("2.5.4.8", L"S", CRYPT_RDN_ATTR_OID_GROUP_ID, 0),
    QV_OID("2.5.4.9", L"STREET", CRYPT_RDN_ATTR_OID_GROUP_ID, 0),
    QV_OID("2.5.4.10", L"O", CRYPT_RDN_ATTR_OID_GROUP_ID, 0),
    QV_OID("2.5.4.11", L"OU", CRYPT_RDN_ATTR_OID_GROUP_ID, 0),
    QV_OID("2.5.4.12", L"T", CRYPT_RDN_ATTR_OID_GROUP_ID, 0),
    QV_OID("2.5.4.42", L"G", CRYPT_RDN_ATTR_OID_GROUP_ID, 0),
    QV_OID("2.5.4.43", L"I", CRYPT_RDN_ATTR_OID_GROUP_ID, 0),
    QV_OID("2.5.4.4", L"SN", CRYPT_RDN_ATTR_OID_GROUP_ID, 0),
    QV_OID("2.5.4.5", L"SERIALNUMBER", CRYPT_RDN_ATTR_OID_GROUP_ID, 0),
    QV_OID("2.5.4.17", L"PostalCode", CRYPT_RDN_ATTR_OID_GROUP_ID, 0),
    QV_OID("2.5.4.46", L"dnQualifier", CRYPT_RDN_ATTR_OID_GROUP_ID, 0),
    QV_OID("0.9.2342.19200300.100.1.25", L"DC", CRYPT_RDN_ATTR_OID_GROUP_ID, 0),
    QV_OID("0.9.2342.19200300.100.1.1", L"UID", CRYPT_RDN_ATTR_OID_GROUP_ID, 0),
    QV_OID("1.2.840.113549.1.9.1", L"E", CRYPT_RDN_ATTR_OID_GROUP_ID, 0),

    // Extensions and attributes.
    QV_OID("2.5.29.14", L"Subject Key Identifier", CRYPT_EXT_OR_ATTR_OID_GROUP_ID, 0),
    QV_OID("2.5.29.15", L"Key Usage", CRYPT_EXT_OR_ATTR_OID_GROUP_ID, 0),
    QV_OID("2.5.29.17", L"Subject Alternative Name", CRYPT_EXT_OR_ATTR_OID_GROUP_ID, 0),
    QV_OID("2.5.29.18", L"Issuer Alternative Name", CRYPT_EXT_OR_ATTR_OID_GROUP_ID, 0),
    QV_OID("2.5.29.19", L"Basic Constraints", CRYPT_EXT_OR_ATTR_OID_GROUP_ID, 0),
    QV_OID("2.5.29.20", L"CRL Number", CRYPT_EXT_OR_ATTR_OID_GROUP_ID, 0),
    QV_OID("2.5.29.21", L"CRL Reason Code", CRYPT_EXT_OR_ATTR_OID_GROUP_ID, 0),
    QV_OID("2.5.29.24", L"Invalidity Date", CRYPT_EXT_OR_ATTR_OID_GROUP_ID, 0),
    QV_OID("2.5.29.27", L"Delta CRL Indicator", CRYPT_EXT_OR_ATTR_OID_GROUP_ID, 0),
    QV_OID("2.5.29.28", L"Issuing Distribution Point", CRYPT_EXT_OR_ATTR_OID_GROUP_ID, 0),
    QV_OID("2.5.29.29", L"Certificate Issuer", CRYPT_EXT_OR_ATTR_OID_GROUP_ID, 0),
    QV_OID("2.5.29.30", L"Name Constraints", CRYPT_EXT_OR_ATTR_OID_GROUP_ID, 0),
    QV_OID("2.5.29.31", L"CRL Distribution Points", CRYPT_EXT_OR_ATTR_OID_GROUP_ID, 0),
    QV_OID("2.5.29.32", L"Certificate Policies", CRYPT_EXT_OR_ATTR_OID_GROUP_ID, 0),
    QV_OID("2.5.29.33", L"Policy Mappings", CRYPT_EXT_OR_ATTR_OID_GROUP_ID, 0),
    QV_OID("2.5.29.35", L"Authority Key Identifier", CRYPT_EXT_OR_ATTR_OID_GROUP_ID, 0),
    QV_OID("2.5.29.36", L"Policy Constraints", CRYPT_EXT_OR_ATTR_OID_GROUP_ID, 0),
    QV_OID("2.5.29.37", L"Enhanced Key Usage", CRYPT_EXT_OR_ATTR_OID_GROUP_ID, 0),
    QV_OID("2.5.29.46", L"Freshest CRL", CRYPT_EXT_OR_ATTR_OID_GROUP_ID, 0),
    QV_OID("2.5.29.54", L"Inhibit Any Policy", CRYPT_EXT_OR_ATTR_OID_GROUP_ID, 0),
    QV_OID("1.3.6.1.5.5.7.1.1", L"Authority Information Access", CRYPT_EXT_OR_ATTR_OID_GROUP_ID, 0),
    QV_OID("1.3.6.1.5.5.7.1.11", L"Subject Information Access", CRYPT_EXT_OR_ATTR_OID_GROUP_ID, 0),
    QV_OID("1.3.6.1.5.5.7.48.1", L"On-line Certificate Status Protocol", CRYPT_EXT_OR_ATTR_OID_GROUP_ID, 0),
    QV_OID("1.3.6.1.5.5.7.48.2", L"Certification Authority Issuer", CRYPT_EXT_OR_ATTR_OID_GROUP_ID, 0),
    QV_OID("1.3.6.1.5.5.7.48.1.1", L"Basic OCSP Response", CRYPT_EXT_OR_ATTR_OID_GROUP_ID, 0),
    QV_OID("1.3.6.1.5.5.7.48.1.2", L"OCSP Nonce", CRYPT_EXT_OR_ATTR_OID_GROUP_ID, 0),
    QV_OID("1.3.6.1.5.5.7.48.1.3", L"OCSP CRL Reference", CRYPT_EXT_OR_ATTR_OID_GROUP_ID, 0),
    QV_OID("1.3.6.1.5.5.7.48.1.4", L"OCSP Acceptable Responses", CRYPT_EXT_OR_ATTR_OID_GROUP_ID, 0),
    QV_OID("1.3.6.1.5.5.7.48.1.5", L"OCSP No Revocation Checking", CRYPT_EXT_OR_ATTR_OID_GROUP_ID, 0),
    QV_OID("1.3.6.1.5.5.7.48.1.6", L"OCSP Archive Cutoff", CRYPT_EXT_OR_ATTR_OID_GROUP_ID, 0),
    QV_OID("1.3.6.1.5.5.7.48.1.7", L"OCSP Service Locator", CRYPT_EXT_OR_ATTR_OID_GROUP_ID, 0),
    QV_OID("1.2.643.2.2.47.2", L"CRL Locator", CRYPT_EXT_OR_ATTR_OID_GROUP_ID, 0),
    QV_OID("1.2.643.2.2.47.5", L"Historical Request", CRYPT_EXT_OR_ATTR_OID_GROUP_ID, 0),

    // Extended key usages.
    QV_OID("1.3.6.1.5.5.7.3.1", L"Server Authentication", CRYPT_ENHKEY_USAGE_OID_GROUP_ID, 0),
    QV_OID("1.3.6.1.5.5.7.3.2", L"Client Authentication", CRYPT_ENHKEY_USAGE_OID_GROUP_ID, 0),
    QV_OID("1.3.6.1.5.5.7.3.3", L"Code Signing", CRYPT_ENHKEY_USAGE_OID_GROUP_ID, 0),
    QV_OID("1.3.6.1.5.5.7.3.4", L"Secure Email", CRYPT_ENHKEY_USAGE_OID_GROUP_ID, 0),
    QV_OID("1.3.6.1.5.5.7.3.8", L"Time Stamping", CRYPT_ENHKEY_USAGE_OID_GROUP_ID, 0),
    QV_OID("1.3.6.1.5.5.7.3.9", L"OCSP Signing", CRYPT_ENHKEY_USAGE_OID_GROUP_ID, 0),
    QV_OID("2.5.29.37.0", L"Any Purpose", CRYPT_ENHKEY_USAGE_OID_GROUP_ID, 0),

    // Policies.
    QV_OID("2.5.29.32.0", L"All Issuance Policies", CRYPT_POLICY_OID_GROUP_ID, 0),
};

#undef QV_OID
#undef QV_SIG

// Both strings must be non-null and terminated. Case is folded one wchar_t at a time by towlower,
// which follows the C locale in force; the ASCII names of the table compare the same in the usual
// locales.
bool SameNameIgnoringCase(const wchar_t* a, const wchar_t* b) noexcept
{
    for (; *a && *b; ++a, ++b)
        if (std::towlower(static_cast<wint_t>(*a)) != std::towlower(static_cast<wint_t>(*b)))
            return false;
    // The loop stops at the shorter string's end, so the names are equal only if both ended there.
    // For "sha1" against "sha1RSA" it stops after four characters with a terminator facing 'R',
    // which gives false.
    return *a == *b;
}

// The first DWORD of ExtraInfo, or 0 when the entry has none. Meaningful for signature entries
// only, so the caller checks the group as well.
DWORD ExtraKeyAlgid(const CRYPT_OID_INFO& e) noexcept
{
    if (e.ExtraInfo.cbData < sizeof(DWORD))
        return 0;
    const BYTE* p = e.ExtraInfo.pbData;
    // Assembled byte by byte, so the array needs no DWORD alignment and the host's byte order does
    // not matter: 00 24 00 00 gives 0x2400. Each byte is widened to DWORD first, because a high
    // byte of 0x80 or more shifted by 24 would not fit a signed int.
    return DWORD(p[0]) | DWORD(p[1]) << 8 | DWORD(p[2]) << 16 | DWORD(p[3]) << 24;
}

}  // namespace

// pvKey is untyped and dwKeyType alone says how it is read: a narrow string, a wide string, one
// ALG_ID or two in a row. A key of another kind than announced would be misread, not rejected. The
// result stays valid for the life of the program.
PCCRYPT_OID_INFO CryptFindOIDInfo(DWORD dwKeyType, const void* pvKey, DWORD dwGroupId)
{
    // Tested ahead of the switch since each known key type dereferences the pointer.
    if (pvKey == nullptr)
        return nullptr;
    for (const CRYPT_OID_INFO& e : kTable) {
        // Group 0 searches everything. That matters for OIDs listed twice: 1.2.840.113549.1.1.10
        // yields the public-key entry unless the caller asks for the signature group.
        if (dwGroupId != 0 && e.dwGroupId != dwGroupId)
            continue;
        switch (dwKeyType) {
        case CRYPT_OID_INFO_OID_KEY:
            if (std::strcmp(e.pszOID, static_cast<const char*>(pvKey)) == 0)
                return &e;
            break;
        case CRYPT_OID_INFO_NAME_KEY:
            // Display names repeat too. "sha1rsa" stops at 1.2.840.113549.1.1.5 and never reaches
            // 1.3.14.3.2.29, and "Ed25519" gives the public key when no group is named.
            if (SameNameIgnoringCase(e.pwszName, static_cast<const wchar_t*>(pvKey)))
                return &e;
            break;
        case CRYPT_OID_INFO_ALGID_KEY: {
            // Name attributes and extensions carry no ALG_ID.
            ALG_ID id = *static_cast<const ALG_ID*>(pvKey);
            // Without the test for 0, an id of 0 would match the first name attribute, CN.
            // Signature entries keep their hash in Algid, so CALG_SHA1 finds sha1 in all groups
            // but sha1RSA when the signature group is asked for.
            if (e.Algid != 0 && e.Algid == id)
                return &e;
            break;
        }
        case CRYPT_OID_INFO_SIGN_KEY: {
            // Two adjacent ALG_IDs, the hash first and the public key second; a caller passing
            // just one would have memory beyond it read.
            const auto* pair = static_cast<const ALG_ID*>(pvKey);
            // The group test keeps other entries out: their key half reads as 0, so {CALG_SHA1, 0}
            // would otherwise match the plain sha1 hash. It also means that a search by pair in
            // any group but 0 or the signature group finds nothing.
            if (e.dwGroupId == CRYPT_SIGN_ALG_OID_GROUP_ID && e.Algid == pair[0] && ExtraKeyAlgid(e) == pair[1])
                return &e;
            break;
        }
        default:
            // No later entry can make an unknown key type valid, so the search ends at once.
            return nullptr;
        }
    }
    // No match is reported by null alone; no error code is set here.
    return nullptr;
}

}  // namespace Velkaro
