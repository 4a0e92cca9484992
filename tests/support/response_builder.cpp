/*
 * Builds OCSP responses and small DER values for tests, going through OpenSSL objects and then,
 * for what OpenSSL would not produce, through the encoded bytes. BuildResponse reads the signer,
 * adds the single responses and extensions, signs, encodes, and patches last. That order matters:
 * what the signature covers must be in place before signing, while the embedded certificates, the
 * response type and the signature bytes lie outside it and can change afterwards. Failures go
 * through Fail, which throws, so OpenSSL objects are mostly held in the owning pointers defined
 * first.
 */
#include "support/response_builder.h"

#include <openssl/ocsp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <ctime>
#include <memory>
#include <stdexcept>

namespace qvtest {

namespace {

// The free function is a template argument, so the deleter has no state and each pointer type
// below is tied to its own OpenSSL function.
template <class T, void (*F)(T*)>
struct Free {
    void operator()(T* p) const { F(p); }
};
using X509Ptr = std::unique_ptr<X509, Free<X509, X509_free>>;
using KeyPtr = std::unique_ptr<EVP_PKEY, Free<EVP_PKEY, EVP_PKEY_free>>;
using BasicPtr = std::unique_ptr<OCSP_BASICRESP, Free<OCSP_BASICRESP, OCSP_BASICRESP_free>>;
using ResponsePtr = std::unique_ptr<OCSP_RESPONSE, Free<OCSP_RESPONSE, OCSP_RESPONSE_free>>;
using TimePtr = std::unique_ptr<ASN1_TIME, Free<ASN1_TIME, ASN1_TIME_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Free<X509_EXTENSION, X509_EXTENSION_free>>;
using ObjPtr = std::unique_ptr<ASN1_OBJECT, Free<ASN1_OBJECT, ASN1_OBJECT_free>>;
using OctetPtr = std::unique_ptr<ASN1_OCTET_STRING, Free<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free>>;

[[noreturn]] void Fail(const std::string& what) { throw std::runtime_error("response builder: " + what); }

X509Ptr ReadCert(const std::filesystem::path& path)
{
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f)
        Fail("cannot open " + path.string());
    // Only the first certificate in the file is read. The file is closed before the result is
    // checked, so the throw does not leak it.
    X509Ptr cert(PEM_read_X509(f, nullptr, nullptr, nullptr));
    std::fclose(f);
    if (!cert)
        Fail("no certificate in " + path.string());
    return cert;
}

KeyPtr ReadKey(const std::filesystem::path& path)
{
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f)
        Fail("cannot open " + path.string());
    KeyPtr key(PEM_read_PrivateKey(f, nullptr, nullptr, nullptr));
    std::fclose(f);
    if (!key)
        Fail("no key in " + path.string());
    return key;
}

ExtPtr MakeExtension(const ExtensionSpec& e)
{
    // The 1 accepts dotted numbers only, not OpenSSL's short or long names.
    ObjPtr obj(OBJ_txt2obj(e.oid.c_str(), 1));
    OctetPtr value(ASN1_OCTET_STRING_new());
    if (!obj || !value || !ASN1_OCTET_STRING_set(value.get(), e.value.data(), static_cast<int>(e.value.size())))
        Fail("bad extension " + e.oid);
    // The extension takes copies of the OID and the value, so both locals may be freed on return.
    // The value's bytes are not parsed, which lets a test put malformed DER in.
    ExtPtr ext(X509_EXTENSION_create_by_OBJ(nullptr, obj.get(), e.critical ? 1 : 0, value.get()));
    if (!ext)
        Fail("cannot make extension " + e.oid);
    return ext;
}

Bytes Encode(OCSP_RESPONSE* r)
{
    // A null pointer makes OpenSSL allocate the output buffer, which must then go back through
    // OPENSSL_free.
    unsigned char* out = nullptr;
    const int n = i2d_OCSP_RESPONSE(r, &out);
    if (n <= 0)
        Fail("cannot encode the response");
    Bytes der(out, out + n);
    OPENSSL_free(out);
    return der;
}

// Replaces the first occurrence of `from` by `to` (same length).
void Patch(Bytes& der, const Bytes& from, const Bytes& to)
{
    // Equal lengths keep the DER length fields around the patched bytes correct.
    auto it = std::search(der.begin(), der.end(), from.begin(), from.end());
    if (it == der.end() || from.size() != to.size())
        Fail("nothing to patch");
    std::copy(to.begin(), to.end(), it);
}

// Gives the whole DER element, tag and length included: 1.3.6.1.5.5.7.48.1.1 becomes 06 09 and
// nine content bytes, 11 in all.
Bytes OidBytes(const std::string& dotted)
{
    ObjPtr obj(OBJ_txt2obj(dotted.c_str(), 1));
    if (!obj)
        Fail("bad OID " + dotted);
    unsigned char* out = nullptr;
    const int n = i2d_ASN1_OBJECT(obj.get(), &out);
    Bytes der(out, out + n);
    OPENSSL_free(out);
    return der;
}

}  // namespace

Bytes BuildResponse(const ResponseSpec& spec)
{
    const X509Ptr signer = ReadCert(spec.signerCert);
    const KeyPtr key = ReadKey(spec.signerKey);
    BasicPtr basic(OCSP_BASICRESP_new());
    // Read once, so that all offsets in the response count from the same second.
    const std::time_t now = std::time(nullptr);

    for (const SingleSpec& s : spec.singles) {
        const X509Ptr cert = ReadCert(s.cert);
        const X509Ptr issuer = ReadCert(s.issuer);
        const EVP_MD* md = EVP_get_digestbyname(s.hash.c_str());
        if (!md)
            Fail("unknown hash " + s.hash);
        OCSP_CERTID* id = OCSP_cert_to_id(md, cert.get(), issuer.get());
        const TimePtr thisUpdate(ASN1_TIME_adj(nullptr, now, 0, s.thisUpdate));
        TimePtr nextUpdate;
        // The offset adds to thisUpdate: with thisUpdate -3600 and nextUpdate 7200 the field is
        // one hour from now. Without a value the field is left out.
        if (s.nextUpdate)
            nextUpdate.reset(ASN1_TIME_adj(nullptr, now, 0, s.thisUpdate + *s.nextUpdate));
        const TimePtr revoked(ASN1_TIME_adj(nullptr, now, 0, -s.revokedAgo));
        // GeneralizedTime throughout, as RFC 6960 wants.
        TimePtr gThis(ASN1_TIME_to_generalizedtime(thisUpdate.get(), nullptr));
        TimePtr gNext(nextUpdate ? ASN1_TIME_to_generalizedtime(nextUpdate.get(), nullptr) : nullptr);
        TimePtr gRev(ASN1_TIME_to_generalizedtime(revoked.get(), nullptr));
        // The revocation time goes in only for status 1. The call copies the certificate ID, so
        // ours is freed next, while the returned single belongs to the basic response.
        OCSP_SINGLERESP* single = OCSP_basic_add1_status(basic.get(), id, s.status, s.reason,
                                                         s.status == 1 ? gRev.get() : nullptr, gThis.get(),
                                                         gNext.get());
        OCSP_CERTID_free(id);
        if (!single)
            Fail("cannot add a single response");
        // Position -1 appends, so repeated OIDs all stay, in the order given.
        for (const ExtensionSpec& e : s.extensions) {
            const ExtPtr ext = MakeExtension(e);
            if (!OCSP_SINGLERESP_add_ext(single, ext.get(), -1))
                Fail("cannot add a single extension");
        }
    }
    for (const ExtensionSpec& e : spec.extensions) {
        const ExtPtr ext = MakeExtension(e);
        if (!OCSP_BASICRESP_add_ext(basic.get(), ext.get(), -1))
            Fail("cannot add a response extension");
    }

    // The stack only borrows the certificates; extraCerts owns them and must outlive the signing.
    // Freeing the stack later leaves them alive for the second use below.
    STACK_OF(X509)* extra = sk_X509_new_null();
    std::vector<X509Ptr> extraCerts;
    for (const auto& p : spec.extraCerts) {
        extraCerts.push_back(ReadCert(p));
        sk_X509_push(extra, extraCerts.back().get());
    }
    unsigned long flags = spec.byKey ? OCSP_RESPID_KEY : 0;
    if (!spec.includeSigner)
        flags |= OCSP_NOCERTS;
    if (spec.producedAt != 0) {
        // Signing writes the current time unless told not to; the field is
        // set beforehand instead.
        auto* producedAt = const_cast<ASN1_GENERALIZEDTIME*>(OCSP_resp_get0_produced_at(basic.get()));
        if (!ASN1_GENERALIZEDTIME_adj(producedAt, now, 0, spec.producedAt))
            Fail("cannot set producedAt");
        flags |= OCSP_NOTIME;
    }
    const int signedOk = OCSP_basic_sign(basic.get(), signer.get(), key.get(), EVP_sha256(), extra, flags);
    sk_X509_free(extra);
    if (!signedOk)
        Fail("cannot sign");
    if (!spec.includeSigner) {
        // OCSP_NOCERTS drops the extra certificates too; add them back.
        for (const auto& c : extraCerts)
            OCSP_basic_add1_cert(basic.get(), c.get());
    }

    Bytes der;
    if (spec.bare) {
        unsigned char* out = nullptr;
        const int n = i2d_OCSP_BASICRESP(basic.get(), &out);
        if (n <= 0)
            Fail("cannot encode the basic response");
        der.assign(out, out + n);
        OPENSSL_free(out);
    } else {
        const ResponsePtr response(OCSP_response_create(OCSP_RESPONSE_STATUS_SUCCESSFUL, basic.get()));
        if (!response)
            Fail("cannot wrap the basic response");
        der = Encode(response.get());
        // The type OID precedes the basic response in the encoding, so the first match is the
        // right one. The new OID must also encode to 11 bytes, or Patch throws.
        if (!spec.responseType.empty())
            Patch(der, OidBytes("1.3.6.1.5.5.7.48.1.1"), OidBytes(spec.responseType));
    }
    if (spec.badSignature) {
        const ASN1_BIT_STRING* sig = OCSP_resp_get0_signature(basic.get());
        Bytes value(sig->data, sig->data + sig->length);
        Bytes changed = value;
        // Done on the encoded bytes, so it works for the bare and the wrapped form alike. In a
        // 256-byte signature the lowest bit of byte 128 flips.
        changed[changed.size() / 2] ^= 0x01;
        Patch(der, value, changed);
    }
    return der;
}

Bytes BuildUnsuccessful(int status)
{
    // With no basic response passed, OpenSSL leaves responseBytes out.
    const ResponsePtr response(OCSP_response_create(status, nullptr));
    if (!response)
        Fail("cannot make the response");
    return Encode(response.get());
}

Bytes Der(unsigned char tag, const Bytes& contents)
{
    Bytes out{tag};
    const std::size_t n = contents.size();
    // DER wants the shortest length form: 100 bytes give 64, 200 give 81 C8, 300 give 82 01 2C.
    // Contents must stay below 65536 bytes, since two length bytes are the longest form here.
    if (n < 0x80) {
        out.push_back(static_cast<unsigned char>(n));
    } else if (n < 0x100) {
        out.push_back(0x81);
        out.push_back(static_cast<unsigned char>(n));
    } else {
        out.push_back(0x82);
        out.push_back(static_cast<unsigned char>(n >> 8));
        out.push_back(static_cast<unsigned char>(n));
    }
    out.insert(out.end(), contents.begin(), contents.end());
    return out;
}

Bytes DerGeneralizedTime(const std::string& t)
{
    // The text is not checked, so a test can encode an impossible time. Fourteen digits and the Z
    // make 15 content bytes.
    const std::string text = t + "Z";
    return Der(0x18, Bytes(text.begin(), text.end()));
}

Bytes DerOctetString(const Bytes& bytes) { return Der(0x04, bytes); }

}  // namespace qvtest
