#include "support/response_builder.h"

#include <openssl/bn.h>
#include <openssl/ocsp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <ctime>
#include <memory>
#include <stdexcept>

namespace qvtest {

namespace {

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
    ObjPtr obj(OBJ_txt2obj(e.oid.c_str(), 1));
    OctetPtr value(ASN1_OCTET_STRING_new());
    if (!obj || !value || !ASN1_OCTET_STRING_set(value.get(), e.value.data(), static_cast<int>(e.value.size())))
        Fail("bad extension " + e.oid);
    ExtPtr ext(X509_EXTENSION_create_by_OBJ(nullptr, obj.get(), e.critical ? 1 : 0, value.get()));
    if (!ext)
        Fail("cannot make extension " + e.oid);
    return ext;
}

Bytes Encode(OCSP_RESPONSE* r)
{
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
    auto it = std::search(der.begin(), der.end(), from.begin(), from.end());
    if (it == der.end() || from.size() != to.size())
        Fail("nothing to patch");
    std::copy(to.begin(), to.end(), it);
}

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

// One element of DER: where it starts, where its contents start, where it
// ends.
struct Element {
    std::size_t start, contents, end;
};

Element ReadElement(const Bytes& der, std::size_t at)
{
    if (at + 2 > der.size())
        Fail("truncated DER");
    std::size_t pos = at + 1, length = der[pos++];
    if (length & 0x80) {
        const std::size_t n = length & 0x7F;
        length = 0;
        for (std::size_t i = 0; i < n; ++i)
            length = (length << 8) | der.at(pos++);
    }
    if (pos + length > der.size())
        Fail("truncated DER");
    return {at, pos, pos + length};
}

Bytes Slice(const Bytes& der, std::size_t from, std::size_t to) { return Bytes(der.begin() + from, der.begin() + to); }

// Changes a bare BasicOCSPResponse after signing: producedAt (signed over
// again with `key` and `md`) and the signatureAlgorithm's parameters.
Bytes Rework(const Bytes& basic, const ResponseSpec& spec, EVP_PKEY* key, const EVP_MD* md)
{
    const Element outer = ReadElement(basic, 0);
    const Element tbs = ReadElement(basic, outer.contents);
    const Element alg = ReadElement(basic, tbs.end);
    const Element sig = ReadElement(basic, alg.end);
    Bytes tbsDer = Slice(basic, tbs.start, tbs.end);
    Bytes sigDer = Slice(basic, sig.start, sig.end);
    if (spec.producedAt) {
        // ResponseData: [0] version (never written for v1), responderID, producedAt.
        std::size_t at = ReadElement(tbsDer, 0).contents;
        if (tbsDer[at] == 0xA0)
            at = ReadElement(tbsDer, at).end;
        const Element produced = ReadElement(tbsDer, ReadElement(tbsDer, at).end);
        const TimePtr t(ASN1_TIME_adj(nullptr, *spec.producedAt, 0, 0));
        const TimePtr g(ASN1_TIME_to_generalizedtime(t.get(), nullptr));
        const Bytes text(g->data, g->data + g->length);
        if (tbsDer[produced.start] != 0x18 || text.size() != produced.end - produced.contents)
            Fail("producedAt not as expected");
        std::copy(text.begin(), text.end(), tbsDer.begin() + static_cast<long>(produced.contents));
        std::unique_ptr<EVP_MD_CTX, Free<EVP_MD_CTX, EVP_MD_CTX_free>> ctx(EVP_MD_CTX_new());
        std::size_t n = 0;
        if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, md, nullptr, key) != 1 ||
            EVP_DigestSign(ctx.get(), nullptr, &n, tbsDer.data(), tbsDer.size()) != 1)
            Fail("cannot sign again");
        Bytes value(n + 1, 0);
        if (EVP_DigestSign(ctx.get(), value.data() + 1, &n, tbsDer.data(), tbsDer.size()) != 1)
            Fail("cannot sign again");
        value.resize(n + 1);
        if (spec.badSignature)
            value[value.size() / 2] ^= 0x01;
        sigDer = Der(0x03, value);
    }
    Bytes algDer = Slice(basic, alg.start, alg.end);
    if (spec.signatureParams) {
        const Element oid = ReadElement(basic, alg.contents);
        Bytes contents = Slice(basic, oid.start, oid.end);
        contents.insert(contents.end(), spec.signatureParams->begin(), spec.signatureParams->end());
        algDer = Der(0x30, contents);
    }
    Bytes contents = tbsDer;
    contents.insert(contents.end(), algDer.begin(), algDer.end());
    contents.insert(contents.end(), sigDer.begin(), sigDer.end());
    contents.insert(contents.end(), basic.begin() + static_cast<long>(sig.end), basic.begin() + static_cast<long>(outer.end));
    return Der(0x30, contents);
}

// OCSPResponse { successful, [0] { id-pkix-ocsp-basic, OCTET STRING } }
// around bytes OpenSSL might not read back.
Bytes Wrap(const Bytes& basic)
{
    Bytes bytes = OidBytes("1.3.6.1.5.5.7.48.1.1");
    const Bytes octets = Der(0x04, basic);
    bytes.insert(bytes.end(), octets.begin(), octets.end());
    Bytes contents = {0x0A, 0x01, 0x00};
    const Bytes explicitBytes = Der(0xA0, Der(0x30, bytes));
    contents.insert(contents.end(), explicitBytes.begin(), explicitBytes.end());
    return Der(0x30, contents);
}

}  // namespace

Bytes BuildResponse(const ResponseSpec& spec)
{
    const X509Ptr signer = ReadCert(spec.signerCert);
    const KeyPtr key = ReadKey(spec.signerKey);
    BasicPtr basic(OCSP_BASICRESP_new());
    const std::time_t now = std::time(nullptr);

    for (const SingleSpec& s : spec.singles) {
        const X509Ptr cert = ReadCert(s.cert);
        const X509Ptr issuer = ReadCert(s.issuer);
        const EVP_MD* md = EVP_get_digestbyname(s.hash.c_str());
        if (!md)
            Fail("unknown hash " + s.hash);
        OCSP_CERTID* id = nullptr;
        if (s.serial.empty()) {
            id = OCSP_cert_to_id(md, cert.get(), issuer.get());
        } else {
            BIGNUM* number = BN_bin2bn(s.serial.data(), static_cast<int>(s.serial.size()), nullptr);
            ASN1_INTEGER* serial = number ? BN_to_ASN1_INTEGER(number, nullptr) : nullptr;
            BN_free(number);
            if (serial)
                id = OCSP_cert_id_new(md, X509_get_subject_name(issuer.get()), X509_get0_pubkey_bitstr(issuer.get()),
                                      serial);
            ASN1_INTEGER_free(serial);
        }
        if (!id)
            Fail("cannot make a CertID");
        const TimePtr thisUpdate(ASN1_TIME_adj(nullptr, now, 0, s.thisUpdate));
        TimePtr nextUpdate;
        if (s.nextUpdate)
            nextUpdate.reset(ASN1_TIME_adj(nullptr, now, 0, s.thisUpdate + *s.nextUpdate));
        const TimePtr revoked(ASN1_TIME_adj(nullptr, now, 0, -s.revokedAgo));
        // GeneralizedTime throughout, as RFC 6960 wants.
        TimePtr gThis(ASN1_TIME_to_generalizedtime(thisUpdate.get(), nullptr));
        TimePtr gNext(nextUpdate ? ASN1_TIME_to_generalizedtime(nextUpdate.get(), nullptr) : nullptr);
        TimePtr gRev(ASN1_TIME_to_generalizedtime(revoked.get(), nullptr));
        OCSP_SINGLERESP* single = OCSP_basic_add1_status(basic.get(), id, s.status, s.reason,
                                                         s.status == 1 ? gRev.get() : nullptr, gThis.get(),
                                                         gNext.get());
        OCSP_CERTID_free(id);
        if (!single)
            Fail("cannot add a single response");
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

    STACK_OF(X509)* extra = sk_X509_new_null();
    std::vector<X509Ptr> extraCerts;
    for (const auto& p : spec.extraCerts) {
        extraCerts.push_back(ReadCert(p));
        sk_X509_push(extra, extraCerts.back().get());
    }
    unsigned long flags = spec.byKey ? OCSP_RESPID_KEY : 0;
    if (!spec.includeSigner)
        flags |= OCSP_NOCERTS;
    const EVP_MD* signatureMd = EVP_get_digestbyname(spec.signatureHash.c_str());
    if (!signatureMd)
        Fail("unknown hash " + spec.signatureHash);
    const int signedOk = OCSP_basic_sign(basic.get(), signer.get(), key.get(), signatureMd, extra, flags);
    sk_X509_free(extra);
    if (!signedOk)
        Fail("cannot sign");
    if (!spec.includeSigner) {
        // OCSP_NOCERTS drops the extra certificates too; add them back.
        for (const auto& c : extraCerts)
            OCSP_basic_add1_cert(basic.get(), c.get());
    }

    Bytes der;
    if (spec.bare || spec.producedAt || spec.signatureParams) {
        unsigned char* out = nullptr;
        const int n = i2d_OCSP_BASICRESP(basic.get(), &out);
        if (n <= 0)
            Fail("cannot encode the basic response");
        der.assign(out, out + n);
        OPENSSL_free(out);
        if (spec.producedAt || spec.signatureParams)
            der = Rework(der, spec, key.get(), signatureMd);
        if (!spec.bare)
            der = Wrap(der);
        if (!spec.bare && !spec.responseType.empty())
            Patch(der, OidBytes("1.3.6.1.5.5.7.48.1.1"), OidBytes(spec.responseType));
    } else {
        const ResponsePtr response(OCSP_response_create(OCSP_RESPONSE_STATUS_SUCCESSFUL, basic.get()));
        if (!response)
            Fail("cannot wrap the basic response");
        der = Encode(response.get());
        if (!spec.responseType.empty())
            Patch(der, OidBytes("1.3.6.1.5.5.7.48.1.1"), OidBytes(spec.responseType));
    }
    if (spec.badSignature && !spec.producedAt) {
        const ASN1_BIT_STRING* sig = OCSP_resp_get0_signature(basic.get());
        Bytes value(sig->data, sig->data + sig->length);
        Bytes changed = value;
        changed[changed.size() / 2] ^= 0x01;
        Patch(der, value, changed);
    }
    return der;
}

Bytes BuildUnsuccessful(int status)
{
    const ResponsePtr response(OCSP_response_create(status, nullptr));
    if (!response)
        Fail("cannot make the response");
    return Encode(response.get());
}

Bytes Der(unsigned char tag, const Bytes& contents)
{
    Bytes out{tag};
    const std::size_t n = contents.size();
    if (n < 0x80) {
        out.push_back(static_cast<unsigned char>(n));
    } else {
        unsigned char octets[sizeof n];
        std::size_t k = 0;
        for (std::size_t v = n; v != 0; v >>= 8)
            octets[k++] = static_cast<unsigned char>(v);
        out.push_back(static_cast<unsigned char>(0x80 | k));
        while (k > 0)
            out.push_back(octets[--k]);
    }
    out.insert(out.end(), contents.begin(), contents.end());
    return out;
}

Bytes DerGeneralizedTime(const std::string& t)
{
    const std::string text = t + "Z";
    return Der(0x18, Bytes(text.begin(), text.end()));
}

Bytes DerOctetString(const Bytes& bytes) { return Der(0x04, bytes); }

}  // namespace qvtest
