// Certificate contexts: made from DER by our own field parser, with the
// hashes and the OpenSSL view computed only when someone asks.
#include "platform/crypt/context.h"

#include "base/der.h"
#include "platform/crypt/digest.h"
#include "platform/crypt/keys.h"
#include "platform/crypt/names.h"
#include "platform/crypt/owners.h"

#include <openssl/err.h>
#include <openssl/pem.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <string_view>

namespace Velkaro::Crypt {

namespace {

// Turns certificate bytes, DER or PEM, from memory or a file, into reference-counted objects, and
// offers the Cert* calls that work on them. MakeParse copies the bytes into one Parse; the
// CERT_INFO pointers handed to callers lead into it, and fresh copies of a certificate share it.
// Hashes, properties and remembered signature results belong to the single object instead. Derived
// values are made on first request behind once-guards, while properties and signature results
// change under two separate mutexes. The inner functions throw CAtlException; the public calls
// that create contexts or handle properties run in Guarded and return null or FALSE.
constexpr LONG kErrorFileTooLarge = 223;

// Splits the 64-bit count into its two halves: 116444736000000000 (0x019DB1DED53E8000, the start
// of 1970) becomes high 0x019DB1DE and low 0xD53E8000. CertVerifyTimeValidity joins them again.
FILETIME ToFileTime(std::int64_t ticks) noexcept
{
    auto v = static_cast<std::uint64_t>(ticks);
    return FILETIME{static_cast<DWORD>(v & 0xFFFFFFFFu), static_cast<DWORD>(v >> 32)};
}

// The blob only points at the bytes of `s`, so it is good for as long as their owner is. An empty
// span gives a null pointer with length 0.
CRYPT_INTEGER_BLOB Blob(std::span<const BYTE> s) noexcept
{
    return CRYPT_INTEGER_BLOB{static_cast<DWORD>(s.size()), s.empty() ? nullptr : s.data()};
}

// The output array fixes the digest size expected. A digest of another length throws before
// anything is written to `out`, so a wrong OID cannot leave a half-filled hash.
template <std::size_t N>
void HashInto(const char* oid, std::span<const BYTE> data, std::array<BYTE, N>& out)
{
    auto h = Hash(oid, data);
    if (h.size != N)
        ThrowHResult(NTE_BAD_ALGID);
    std::copy_n(h.bytes, N, out.begin());
}

}  // namespace

bool SameBytes(std::span<const BYTE> a, std::span<const BYTE> b) noexcept
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

// Equal bytes give equal fingerprints, but not the other way round, so a match still has to be
// confirmed with SameBytes. Only the last 32 bytes and the length are read: for a 1000-byte
// certificate, bytes 968 to 999, which are part of its signature value and so differ between
// certificates whose beginnings look alike.
std::uint64_t DerFingerprint(std::span<const BYTE> der) noexcept
{
    constexpr std::size_t kTail = 32;
    const auto tail = der.size() > kTail ? der.last(kTail) : der;
    return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(tail.data()), tail.size())) ^
           (static_cast<std::uint64_t>(der.size()) * 0x9E3779B97F4A7C15ull);
}

std::shared_ptr<const CertObject::Parse> CertObject::MakeParse(std::span<const BYTE> der)
{
    auto parse = std::make_shared<Parse>();
    Parse& p = *parse;
    // The copy has to come before parsing: the parsed fields are views into p.der, and the
    // CERT_INFO below is made of pointers to the same bytes. Changing or moving p.der afterwards
    // would leave all of them dangling.
    p.der.assign(der.begin(), der.end());
    X509::ParseCertificate(p.der, p.fields);

    // The usual OIDs have lasting texts; the others are kept with the parse.
    const auto text = [&p](DER::Input oid) {
        if (const char* known = DER::KnownOidText(oid))
            return known;
        // The returned pointer is kept in CERT_INFO and in the extensions, so the strings in
        // p.oids must stay where they are while later ones are added.
        return p.oids.emplace_back(DER::OidToText(oid)).c_str();
    };
    const char* signatureOid = text(p.fields.signatureAlgorithmOid);
    const char* keyOid = text(p.fields.publicKeyAlgorithmOid);
    p.extensions.reserve(p.fields.extensions.size());
    for (const auto& e : p.fields.extensions)
        p.extensions.push_back(CERT_EXTENSION{text(e.oid), e.critical ? TRUE : FALSE, Blob(e.value)});

    CERT_INFO& info = p.info;
    const X509::CertificateFields& f = p.fields;
    info.dwVersion = f.version;
    info.SerialNumber = Blob(f.serialNumber);
    info.SignatureAlgorithm = {signatureOid, Blob(f.signatureAlgorithmParams)};
    info.Issuer = Blob(f.issuer);
    info.NotBefore = ToFileTime(f.notBefore);
    info.NotAfter = ToFileTime(f.notAfter);
    info.Subject = Blob(f.subject);
    info.SubjectPublicKeyInfo.Algorithm = {keyOid, Blob(f.publicKeyAlgorithmParams)};
    auto key = Blob(f.publicKey);
    // The trailing 0 is cUnusedBits: the key is presented as a whole number of octets.
    info.SubjectPublicKeyInfo.PublicKey = CRYPT_BIT_BLOB{key.cbData, key.pbData, 0};
    info.IssuerUniqueId = CRYPT_BIT_BLOB{0, nullptr, 0};
    info.SubjectUniqueId = CRYPT_BIT_BLOB{0, nullptr, 0};
    info.cExtension = static_cast<DWORD>(p.extensions.size());
    // Taken only once the vector is full, since growing it could move the array that rgExtension
    // points to.
    info.rgExtension = p.extensions.empty() ? nullptr : p.extensions.data();
    return parse;
}

// m_der and m_fields are initialised from m_parse, so m_parse has to stay declared before them in
// the class, whatever the order written here.
CertObject::CertObject(std::span<const BYTE> der)
    : m_parse(MakeParse(der)), m_der(m_parse->der), m_fields(m_parse->fields)
{
    BindContext();
}

// Shares the source's parse, so nothing is decoded again and the chain facts kept in the parse
// serve both objects. Properties, hashes, the kept key and remembered signatures are not taken
// over; the copy starts without them.
CertObject::CertObject(const CertObject& source, FreshCopy)
    : m_parse(source.m_parse), m_der(m_parse->der), m_fields(m_parse->fields)
{
    BindContext();
}

void CertObject::BindContext() noexcept
{
    dwCertEncodingType = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
    pbCertEncoded = m_der.data();
    cbCertEncoded = static_cast<DWORD>(m_der.size());
    pCertInfo = &m_parse->info;
    hCertStore = nullptr;
}

// X509_free accepts null, which is what m_x509 holds when the OpenSSL view was never asked for or
// could not be decoded.
CertObject::~CertObject() { X509_free(m_x509); }

// The hash covers the whole encoded certificate. The reference returned is to a member, so it is
// good only while the caller holds the object.
const Sha1& CertObject::sha1() const
{
    m_sha1Once.Run([this] { HashInto(kOidSha1, m_der, m_sha1); });
    return m_sha1;
}

const std::array<BYTE, 16>& CertObject::md5() const
{
    m_md5Once.Run([this] { HashInto(kOidMd5, m_der, m_md5); });
    return m_md5;
}

const std::array<BYTE, 32>& CertObject::sha256() const
{
    m_sha256Once.Run([this] { HashInto(kOidSha256, m_der, m_sha256); });
    return m_sha256;
}

const Sha1& CertObject::subjectNameSha1() const
{
    // Both hashes are made in one go because an OCSP CertID is matched against the name and the
    // key together. The key hash covers the publicKey field alone, not the whole
    // subjectPublicKeyInfo.
    m_issuerIdOnce.Run([this] {
        HashInto(kOidSha1, m_fields.subject, m_subjectNameSha1);
        HashInto(kOidSha1, m_fields.publicKey, m_publicKeySha1);
    });
    return m_subjectNameSha1;
}

const Sha1& CertObject::publicKeySha1() const
{
    // Called for its effect: it fills m_publicKeySha1 as well. Without it the array could be
    // returned before anything was hashed.
    subjectNameSha1();
    return m_publicKeySha1;
}

const std::vector<BYTE>& CertObject::keyIdentifier() const
{
    m_keyIdOnce.Run([this] {
        // The subject key identifier is used when it decodes as one OCTET STRING with nothing
        // after it: 04 14 and 20 bytes give those 20 bytes. m_keyId is assigned only after
        // ExpectEnd, so a failed read leaves nothing behind for the fallback to clear up.
        if (const auto* ski = m_fields.FindExtension("2.5.29.14")) {
            try {
                DER::Reader r = DER::Reader(ski->value);
                auto id = r.Read(DER::kOctetString);
                r.ExpectEnd();
                m_keyId.assign(id.begin(), id.end());
                // Leaves the lambda only; the function goes on to return m_keyId.
                return;
            } catch (const CAtlException&) {
                // A malformed extension: fall back to the key hash, as for
                // a certificate without one.
            }
        }
        Sha1 h;
        HashInto(kOidSha1, m_fields.publicKey, h);
        m_keyId.assign(h.begin(), h.end());
    });
    return m_keyId;
}

namespace {

// Lets a name that has no canonical form still take part in comparisons: two such names are equal
// only when their bytes are, and the caller gets a string instead of an exception.
std::string CanonicalOrRaw(DER::Input name)
{
    try {
        return CanonicalName(name);
    } catch (const CAtlException&) {
        return "raw:" + std::string(reinterpret_cast<const char*>(name.data()), name.size());
    }
}

}  // namespace

const ChainFacts& CertObject::chainFacts() const
{
    // The guard and the result live in the shared parse, not in this object, so a certificate and
    // its fresh copies have their extensions read once between them.
    const Parse& p = *m_parse;
    p.factsOnce.Run([&p] { p.facts = ReadChainFacts(p.fields); });
    return p.facts;
}

const std::string& CertObject::canonicalSubject() const
{
    m_canonSubjectOnce.Run([this] { m_canonSubject = CanonicalOrRaw(m_fields.subject); });
    return m_canonSubject;
}

// Apart from the subject's: an end certificate's issuer name is compared
// with every build, its subject name seldom.
const std::string& CertObject::canonicalIssuer() const
{
    // A self-issued certificate uses the subject's string, so the same name is not canonicalized
    // and stored twice.
    if (SameBytes(m_fields.subject, m_fields.issuer))
        return canonicalSubject();
    m_canonIssuerOnce.Run([this] { m_canonIssuer = CanonicalOrRaw(m_fields.issuer); });
    return m_canonIssuer;
}

::X509* CertObject::x509() const
{
    m_x509Once.Run([this] {
        // A GOST key decodes only with the GOST engine loaded; other
        // certificates do not pay for loading it.
        const auto alg = m_fields.publicKeyAlgorithmOid;
        // The three octets are the start of the encoded OID: 1.2 is 1*40+2 = 42 (0x2A), and 643 is
        // 5*128+3, written 0x85 0x03. The size test keeps the indexing within a shorter OID.
        if (alg.size() >= 3 && alg[0] == 0x2A && alg[1] == 0x85 && alg[2] == 0x03)  // 1.2.643 (GOST)
            GostAvailable();
        // d2i_X509 moves the pointer it is given past what it read, so it gets a local one.
        const unsigned char* p = m_der.data();
        m_x509 = d2i_X509(nullptr, &p, static_cast<long>(m_der.size()));
        // A failed decode leaves entries in the thread's OpenSSL error queue, where a later,
        // unrelated call could take them for its own. The null result itself is kept and not tried
        // again, so callers have to check for it.
        ERR_clear_error();
    });
    return m_x509;
}

// Results are filed under the issuer's complete key info, so two issuer certificates with the same
// key share one answer. `valid` is written only when the function returns true.
bool CertObject::KnownSignature(std::span<const BYTE> issuerSpki, bool& valid) const
{
    std::lock_guard lock(m_sigMutex);
    for (const auto& [spki, ok] : m_signatures)
        if (SameBytes(spki, issuerSpki)) {
            valid = ok;
            return true;
        }
    return false;
}

void CertObject::RememberSignature(std::span<const BYTE> issuerSpki, bool valid) const
{
    // A few issuers at most in practice; the bound keeps a certificate that
    // is tried against a crafted store from growing without end.
    constexpr std::size_t kMaxRemembered = 8;
    std::lock_guard lock(m_sigMutex);
    // New results are appended, so the first is the oldest: with eight held, a ninth pushes out
    // the first. Losing one costs no more than another check in VerifySignedBy.
    if (m_signatures.size() >= kMaxRemembered)
        m_signatures.erase(m_signatures.begin());
    m_signatures.emplace_back(std::vector<BYTE>(issuerSpki.begin(), issuerSpki.end()), valid);
}

bool CertObject::GetProperty(DWORD id, std::vector<BYTE>& out) const
{
    std::lock_guard lock(m_propMutex);
    auto it = m_props.find(id);
    if (it == m_props.end())
        return false;
    // Copied while the lock is held, since another thread may replace or remove the value as soon
    // as it is released.
    out = it->second;
    return true;
}

void CertObject::SetProperty(DWORD id, std::vector<BYTE> value)
{
    std::lock_guard lock(m_propMutex);
    m_props[id] = std::move(value);
    // The kept key goes with the provider information that was set until now. Were it left in
    // place, KeptKey would go on returning the old key after the property had changed.
    if (id == CERT_KEY_PROV_INFO_PROP_ID)
        m_keptKey.reset();
}

void CertObject::RemoveProperty(DWORD id)
{
    std::lock_guard lock(m_propMutex);
    m_props.erase(id);
    if (id == CERT_KEY_PROV_INFO_PROP_ID)
        m_keptKey.reset();
}

// Returns a shared owner, so a caller can go on using the key even if a property change drops it
// here meanwhile.
std::shared_ptr<evp_pkey_st> CertObject::KeptKey() const
{
    std::lock_guard lock(m_propMutex);
    return m_keptKey;
}

void CertObject::KeepKey(std::shared_ptr<evp_pkey_st> key) const
{
    std::lock_guard lock(m_propMutex);
    m_keptKey = std::move(key);
}

CertRef MakeCert(std::span<const BYTE> der) { return CertRef::Adopt(new CertObject(der)); }

// `context` must be one of this library's own, because From treats it as a CertObject. The copy
// can be given properties that do not show on the original.
CertRef MakeFreshCopy(PCCERT_CONTEXT context)
{
    return CertRef::Adopt(new CertObject(*CertObject::From(context), CertObject::FreshCopy{}));
}

// With `skipBad` a certificate that does not parse is left out; without it the exception reaches
// the caller. An empty result is no error here, so callers that need a certificate check for it
// themselves.
std::vector<CertRef> ReadCertificates(std::span<const BYTE> bytes, bool skipBad)
{
    std::vector<CertRef> out;
    if (bytes.empty())
        return out;
    // Input that begins with the SEQUENCE tag is taken as exactly one DER certificate. If it is
    // bad and skipped, the result is empty; it is not tried as PEM.
    if (bytes[0] == DER::kSequence) {
        try {
            out.push_back(MakeCert(bytes));
        } catch (const CAtlException&) {
            if (!skipBad)
                throw;
        }
        return out;
    }

    UniqueBio bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(std::min<std::size_t>(bytes.size(), INT32_MAX))));
    if (!bio)
        ThrowHResult(E_OUTOFMEMORY);
    while (true) {
        char* name = nullptr;
        char* header = nullptr;
        unsigned char* data = nullptr;
        long len = 0;
        // The end of the input is also reported as a failure and leaves an error in OpenSSL's
        // queue, which is why the queue is cleared after the loop.
        if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1)
            break;
        std::string_view kind(name);
        std::span<const BYTE> block(data, static_cast<std::size_t>(len));
        try {
            // Blocks of other kinds, such as a private key in the same file, match neither branch
            // and are passed over without an error.
            if (kind == "CERTIFICATE" || kind == "X509 CERTIFICATE") {
                out.push_back(MakeCert(block));
            } else if (kind == "TRUSTED CERTIFICATE") {
                // OpenSSL's form: the certificate followed by its trust
                // settings; only the certificate counts.
                DER::Reader r(block);
                DER::Tag tag;
                DER::Input tlv;
                // `tlv` is the first element with its tag and length, which is the form MakeCert
                // needs; the trust settings stay unread in `r`.
                r.ReadAny(tag, &tlv);
                out.push_back(MakeCert(tlv));
            }
        } catch (const CAtlException&) {
            if (!skipBad) {
                // The rethrow skips the release at the end of the loop body, so the three buffers
                // are freed here first.
                OPENSSL_free(name);
                OPENSSL_free(header);
                OPENSSL_free(data);
                ERR_clear_error();
                throw;
            }
        }
        OPENSSL_free(name);
        OPENSSL_free(header);
        // The certificates already in `out` do not depend on this buffer: MakeParse took its own
        // copy of the bytes.
        OPENSSL_free(data);
    }
    ERR_clear_error();
    return out;
}

// Unlisted values become ERROR_CANTREAD, so a caller gets an error code whatever errno was. EROFS,
// ENOSPC and EDQUOT belong to writing, not to the reads in ReadWholeFile.
LONG Win32ErrorOfErrno(int err) noexcept
{
    switch (err) {
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EISDIR: return ERROR_ACCESS_DENIED;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case ENAMETOOLONG: return 206;  // ERROR_FILENAME_EXCED_RANGE
    case EROFS: return 19;          // ERROR_WRITE_PROTECT
    case ENOSPC:
    case EDQUOT: return 112;  // ERROR_DISK_FULL
    default: return ERROR_CANTREAD;
    }
}

std::vector<BYTE> ReadWholeFile(const std::string& path, std::size_t limit)
{
    const auto fail = Win32ErrorOfErrno;
    // Without blocking, so that a FIFO or a device at the path is refused
    // below instead of holding the process.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        ThrowWin32Error(fail(errno));
    // Closes the descriptor on every way out, the throws included. The errno passed to a throw is
    // read before this runs, so close cannot change it.
    struct FdCloser {
        int fd;
        ~FdCloser() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        ThrowWin32Error(fail(errno));
    // Opening a directory read-only succeeds on Linux, so it has to be caught here; it gets the
    // same code as EISDIR above.
    if (S_ISDIR(st.st_mode))
        ThrowWin32Error(ERROR_ACCESS_DENIED);
    if (!S_ISREG(st.st_mode))
        ThrowWin32Error(ERROR_UNSUPPORTED_TYPE);
    // An early refusal that saves reading a file known to be too large. A size of exactly `limit`
    // is allowed.
    if (st.st_size > 0 && static_cast<std::uint64_t>(st.st_size) > limit)
        ThrowWin32Error(kErrorFileTooLarge);
    std::vector<BYTE> out;
    out.reserve(static_cast<std::size_t>(st.st_size));
    BYTE buf[65536];
    while (true) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            ThrowWin32Error(fail(errno));
        }
        if (n == 0)
            break;
        // The size from fstat is only a first estimate, as the file may grow while it is read, so
        // the limit is applied again to what arrives. With a limit of 100000, a first read of
        // 65536 bytes fits; a second of 40000 would make 105536 and throws before being stored.
        if (out.size() + static_cast<std::size_t>(n) > limit)
            ThrowWin32Error(kErrorFileTooLarge);
        out.insert(out.end(), buf, buf + n);
    }
    return out;
}

// Answers from the cheapest source first: the subject's own list, then the process-wide record of
// good signatures, and only then a real verification. Just the signature is judged; names, dates
// and CA rights are for the caller to check.
bool VerifySignedBy(const CertObject& subject, const CertObject& issuer)
{
    const auto spki = issuer.fields().subjectPublicKeyInfo;
    bool known = false;
    if (subject.KnownSignature(spki, known))
        return known;
    const auto& f = subject.fields();
    // The same certificate reached through another context, or the same
    // certificate signed again by the same key, was proved before.
    const SignatureId id = SignatureIdOf({f.signatureAlgorithm, f.tbs, f.signatureValue, spki});
    bool ok = SignatureKnownGood(id);
    if (!ok) {
        try {
            ok = Verify(subject.pCertInfo->SignatureAlgorithm.pszObjId, f.signatureAlgorithmParams, spki, f.tbs,
                        f.signatureValue);
        } catch (const CAtlException&) {
            // An algorithm we cannot verify proves nothing: not signed.
            ok = false;
        }
        // Only successes go into the process-wide record. A failure is remembered by the subject
        // alone, in its bounded list.
        if (ok)
            RememberGoodSignature(id);
    }
    // Also done after a hit in the process-wide record, so the next question about this key is
    // answered without computing the id again.
    subject.RememberSignature(spki, ok);
    return ok;
}

std::int64_t NowTicks() noexcept
{
    using namespace std::chrono;
    // Nanoseconds divided by 100 are FILETIME's units. The constant added is the 11644473600
    // seconds from 1601 to 1970 in those units, so one second into 1970 gives 116444736010000000.
    auto since1970 = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count() / 100;
    return since1970 + 116444736000000000LL;
}

}  // namespace Velkaro::Crypt

namespace Velkaro {

using Crypt::CertObject;
using Crypt::CertRef;
using Crypt::FailWith;
using Crypt::Guarded;

PCCERT_CONTEXT CertCreateCertificateContext(DWORD dwCertEncodingType, const BYTE* pbCertEncoded, DWORD cbCertEncoded)
{
    if ((dwCertEncodingType & X509_ASN_ENCODING) == 0 || (pbCertEncoded == nullptr && cbCertEncoded != 0))
        return FailWith<PCCERT_CONTEXT>(E_INVALIDARG, nullptr);
    return Guarded<PCCERT_CONTEXT>(nullptr, [&] {
        // The CertRef is a temporary that gives up its reference at the end of the statement, so
        // the caller is handed one of its own, to be released with CertFreeCertificateContext.
        return Crypt::MakeCert(std::span<const BYTE>(pbCertEncoded, cbCertEncoded)).Duplicate();
    });
}

const void* CertCreateContext(DWORD dwContextType, DWORD dwEncodingType, const BYTE* pbEncoded, DWORD cbEncoded,
                              DWORD dwFlags, const void* pCreatePara)
{
    // Certificates are the only kind of context made here, and flags or creation parameters are
    // refused instead of being ignored.
    if (dwContextType != CERT_STORE_CERTIFICATE_CONTEXT || dwFlags != 0 || pCreatePara != nullptr)
        return FailWith<const void*>(E_INVALIDARG, nullptr);
    return CertCreateCertificateContext(dwEncodingType, pbEncoded, cbEncoded);
}

PCCERT_CONTEXT CertCreateCertificateContextFromBlob(const BYTE* pb, DWORD cb)
{
    if (pb == nullptr && cb != 0)
        return FailWith<PCCERT_CONTEXT>(E_INVALIDARG, nullptr);
    return Guarded<PCCERT_CONTEXT>(nullptr, [&]() -> PCCERT_CONTEXT {
        // Accepts DER or PEM. All blocks are parsed although only the first certificate is
        // returned, so a bad certificate further on makes the call fail.
        auto certs = Crypt::ReadCertificates(std::span<const BYTE>(pb, cb), false);
        if (certs.empty())
            ThrowHResult(CRYPT_E_NOT_FOUND);
        return certs.front().Duplicate();
    });
}

PCCERT_CONTEXT CertCreateCertificateContextFromFile(const char* path)
{
    if (path == nullptr)
        return FailWith<PCCERT_CONTEXT>(E_INVALIDARG, nullptr);
    return Guarded<PCCERT_CONTEXT>(nullptr, [&]() -> PCCERT_CONTEXT {
        auto bytes = Crypt::ReadWholeFile(path);
        auto certs = Crypt::ReadCertificates(bytes, false);
        if (certs.empty())
            ThrowHResult(CRYPT_E_NOT_FOUND);
        return certs.front().Duplicate();
    });
}

// Returns the same pointer with one more reference, not a copy: a property set through one holder
// is seen by the others. MakeFreshCopy is the way to separate properties.
PCCERT_CONTEXT CertDuplicateCertificateContext(PCCERT_CONTEXT pCertContext)
{
    if (pCertContext)
        CertObject::From(pCertContext)->AddRef();
    return pCertContext;
}

BOOL CertFreeCertificateContext(PCCERT_CONTEXT pCertContext)
{
    if (pCertContext)
        CertObject::From(pCertContext)->Release();
    return TRUE;
}

namespace {

// These values are worked out from the certificate itself, so they can be read but not set; a
// stored value could contradict the bytes.
bool IsComputedProperty(DWORD id) noexcept
{
    return id == CERT_SHA1_HASH_PROP_ID || id == CERT_MD5_HASH_PROP_ID || id == CERT_SHA256_HASH_PROP_ID ||
           id == CERT_KEY_IDENTIFIER_PROP_ID;
}

bool IsSettableProperty(DWORD id) noexcept
{
    return id == CERT_FRIENDLY_NAME_PROP_ID || id == CERT_KEY_PROV_INFO_PROP_ID ||
           id == CERT_KEY_PROV_HANDLE_PROP_ID || (id >= CERT_FIRST_USER_PROP_ID && id <= CERT_LAST_USER_PROP_ID);
}

BOOL CopyOut(std::span<const BYTE> value, void* pvData, DWORD* pcbData)
{
    // The caller's room is read before *pcbData is overwritten with the size needed. For a SHA-1
    // hash, a null buffer returns TRUE and 20, while a buffer of 16 fails with ERROR_MORE_DATA and
    // also reports 20, so the caller can allocate and ask again.
    DWORD room = *pcbData;
    *pcbData = static_cast<DWORD>(value.size());
    if (pvData == nullptr)
        return TRUE;
    if (room < value.size())
        return FailWith<BOOL>(ERROR_MORE_DATA, FALSE);
    // memcpy must not be given a null pointer even for zero bytes, and an empty vector may have
    // one.
    if (!value.empty())
        std::memcpy(pvData, value.data(), value.size());
    return TRUE;
}

}  // namespace

BOOL CertGetCertificateContextProperty(PCCERT_CONTEXT pCertContext, DWORD dwPropId, void* pvData, DWORD* pcbData)
{
    if (pCertContext == nullptr || pcbData == nullptr)
        return FailWith<BOOL>(E_INVALIDARG, FALSE);
    return Guarded<BOOL>(FALSE, [&]() -> BOOL {
        const CertObject& c = *CertObject::From(pCertContext);
        switch (dwPropId) {
        case CERT_SHA1_HASH_PROP_ID: return CopyOut(c.sha1(), pvData, pcbData);
        case CERT_MD5_HASH_PROP_ID: return CopyOut(c.md5(), pvData, pcbData);
        case CERT_SHA256_HASH_PROP_ID: return CopyOut(c.sha256(), pvData, pcbData);
        case CERT_KEY_IDENTIFIER_PROP_ID: return CopyOut(c.keyIdentifier(), pvData, pcbData);
        default: break;
        }
        std::vector<BYTE> value;
        if (!c.GetProperty(dwPropId, value))
            return FailWith<BOOL>(CRYPT_E_NOT_FOUND, FALSE);
        return CopyOut(value, pvData, pcbData);
    });
}

BOOL CertSetCertificateContextProperty(PCCERT_CONTEXT pCertContext, DWORD dwPropId, DWORD dwFlags, const void* pvData)
{
    if (pCertContext == nullptr || dwFlags != 0 || IsComputedProperty(dwPropId) || !IsSettableProperty(dwPropId))
        return FailWith<BOOL>(E_INVALIDARG, FALSE);
    return Guarded<BOOL>(FALSE, [&]() -> BOOL {
        CertObject& c = *CertObject::From(pCertContext);
        // Null removes the property, and succeeds as well when there was none.
        if (pvData == nullptr) {
            c.RemoveProperty(dwPropId);
            return TRUE;
        }
        // Every settable id takes its value as a CRYPT_DATA_BLOB. An empty blob stores an empty
        // value, which differs from removal: the property is then found, with size 0.
        const auto* blob = static_cast<const CRYPT_DATA_BLOB*>(pvData);
        if (blob->pbData == nullptr && blob->cbData != 0)
            return FailWith<BOOL>(E_INVALIDARG, FALSE);
        std::vector<BYTE> value(blob->pbData, blob->pbData + blob->cbData);
        c.SetProperty(dwPropId, std::move(value));
        return TRUE;
    });
}

namespace {

std::span<const BYTE> View(const CRYPT_INTEGER_BLOB& b) noexcept
{
    return b.pbData ? std::span<const BYTE>(b.pbData, b.cbData) : std::span<const BYTE>();
}

// An INTEGER's contents without the sign-padding zeros a non-DER writer may
// have left, so that equal numbers compare equal.
std::span<const BYTE> Significant(std::span<const BYTE> v) noexcept
{
    // One byte is always kept, so zero stays 00 and does not become an empty number. Both 00 8F
    // and 8F come out as 8F.
    while (v.size() > 1 && v[0] == 0)
        v = v.subspan(1);
    return v;
}

}  // namespace

// Issuer and serial number together identify a certificate. The issuer is compared byte by byte,
// so the same name in another string encoding counts as different. FALSE is also the answer for a
// null argument, where an error is set.
BOOL CertCompareCertificate(DWORD, PCERT_INFO pCertId1, PCERT_INFO pCertId2)
{
    if (pCertId1 == nullptr || pCertId2 == nullptr)
        return FailWith<BOOL>(E_INVALIDARG, FALSE);
    return Crypt::SameBytes(View(pCertId1->Issuer), View(pCertId2->Issuer)) &&
           Crypt::SameBytes(Significant(View(pCertId1->SerialNumber)), Significant(View(pCertId2->SerialNumber)));
}

BOOL CertCompareCertificateName(DWORD, const CERT_NAME_BLOB* pCertName1, const CERT_NAME_BLOB* pCertName2)
{
    if (pCertName1 == nullptr || pCertName2 == nullptr)
        return FailWith<BOOL>(E_INVALIDARG, FALSE);
    return Crypt::SameBytes(View(*pCertName1), View(*pCertName2));
}

BOOL CertComparePublicKeyInfo(DWORD, const CERT_PUBLIC_KEY_INFO* pPublicKey1, const CERT_PUBLIC_KEY_INFO* pPublicKey2)
{
    if (pPublicKey1 == nullptr || pPublicKey2 == nullptr)
        return FailWith<BOOL>(E_INVALIDARG, FALSE);
    const char* a = pPublicKey1->Algorithm.pszObjId;
    const char* b = pPublicKey2->Algorithm.pszObjId;
    if (a == nullptr || b == nullptr || std::strcmp(a, b) != 0)
        return FALSE;
    const auto& k1 = pPublicKey1->PublicKey;
    const auto& k2 = pPublicKey2->PublicKey;
    // A null key pointer is taken as length 0 whatever cbData says, so it is never read through.
    return k1.cUnusedBits == k2.cUnusedBits &&
           Crypt::SameBytes(std::span<const BYTE>(k1.pbData, k1.pbData ? k1.cbData : 0),
                            std::span<const BYTE>(k2.pbData, k2.pbData ? k2.cbData : 0));
}

LONG CertVerifyTimeValidity(const FILETIME* pTimeToVerify, PCERT_INFO pCertInfo)
{
    if (pCertInfo == nullptr)
        return 0;
    auto ticks = [](const FILETIME& f) {
        // The high half is widened before the shift, because a 32-bit value cannot be shifted by
        // 32.
        return static_cast<std::int64_t>((static_cast<std::uint64_t>(f.dwHighDateTime) << 32) | f.dwLowDateTime);
    };
    std::int64_t t = pTimeToVerify ? ticks(*pTimeToVerify) : Crypt::NowTicks();
    // Both limits belong to the validity period: a time equal to NotBefore or NotAfter gives 0,
    // one tick earlier than NotBefore gives -1, and one tick later than NotAfter gives 1.
    if (t < ticks(pCertInfo->NotBefore))
        return -1;
    if (t > ticks(pCertInfo->NotAfter))
        return 1;
    return 0;
}

const CERT_EXTENSION* CertFindExtension(const char* pszObjId, DWORD cExtensions, const CERT_EXTENSION* rgExtensions)
{
    if (pszObjId == nullptr || (rgExtensions == nullptr && cExtensions != 0))
        return FailWith<const CERT_EXTENSION*>(E_INVALIDARG, nullptr);
    // The first match wins if an OID occurs twice. The result points into the caller's array and
    // lasts only as long as that does; entries without an OID are passed over.
    for (DWORD i = 0; i < cExtensions; ++i)
        if (rgExtensions[i].pszObjId && std::strcmp(rgExtensions[i].pszObjId, pszObjId) == 0)
            return &rgExtensions[i];
    return FailWith<const CERT_EXTENSION*>(CRYPT_E_NOT_FOUND, nullptr);
}

}  // namespace Velkaro
