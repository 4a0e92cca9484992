// Malformed messages: what DER forbids is refused with an ASN.1 error, and
// no damaged input crashes a decoder or decodes into something that encodes
// differently.
#include "base/der.h"
#include "msg_pki.h"

#include <quorvex/msg/ocsp.h>
#include <quorvex/base/error.h>

#include <cstring>
#include <functional>

using namespace Velkaro;
using namespace Velkaro::PKI::OCSP;
using msgtest::Bytes;
using msgtest::TestPki;

namespace {

// The codes that count as a clean refusal. S_OK is not among them, so a caller that expects an
// error also fails when the input was accepted.
bool IsAsn1Error(HRESULT hr)
{
    return hr == CRYPT_E_ASN1_EOD || hr == CRYPT_E_ASN1_CORRUPT || hr == CRYPT_E_ASN1_BADTAG ||
           hr == CRYPT_E_ASN1_LARGE;
}

// Decodes `der`; on success returns the re-encoding.
using Decoder = std::function<Bytes(const Bytes&)>;

// Decodes in two layers: the outer message first, then the basic response inside it when there is
// one. An error from the inner decode or from re-encoding the extensions leaves through here too,
// so damage deep in the message counts as refused. The bytes returned are those of the outer
// message.
Bytes DecodeResponse(const Bytes& der)
{
    CResponseMessage m;
    m.decode(der);
    if (const CBytes* inner = m.get_response()) {
        CBasicResponse b;
        b.decode(m.get_buffer(), *inner);
        // Touch what a reader reads.
        for (const CSingleResponse& sr : b.get_responses())
            if (const ASN1::CExtensions* e = sr.get_singleExtensions())
                (void)e->encode();
    }
    return m.encode().bytes();
}

Bytes DecodeRequest(const Bytes& der)
{
    CRequestMessage m;
    m.decode(der);
    return m.encode().bytes();
}

// Every prefix and every one-byte change of a real message: a clean ASN.1
// error, or a message that encodes to exactly the damaged bytes.
void Damage(const Bytes& der, const Decoder& decode)
{
    // The lengths run from zero to one byte short of the whole, so the empty input is tried and
    // the intact message is not. The outer header promises more bytes than a prefix has, so none
    // may decode.
    for (size_t n = 0; n < der.size(); ++n) {
        const Bytes cut(der.begin(), der.begin() + static_cast<std::ptrdiff_t>(n));
        const HRESULT hr = qvtest::ThrownHResult([&] { decode(cut); });
        EXPECT_TRUE(IsAsn1Error(hr)) << "prefix of " << n << " bytes: 0x" << std::hex << hr;
    }
    for (size_t i = 0; i < der.size(); ++i) {
        // The masks flip the lowest bit, the highest bit and the whole byte. A SEQUENCE tag 0x30
        // becomes 0x31, 0xB0 and 0xCF; on a length byte, 0x80 switches between the short and the
        // long form.
        for (BYTE mask : {BYTE{0x01}, BYTE{0x80}, BYTE{0xFF}}) {
            Bytes changed = der;
            changed[i] ^= mask;
            Bytes again;
            // CAtlException is the one type caught, so another exception escapes and fails the
            // test.
            try {
                again = decode(changed);
            } catch (const CAtlException& e) {
                EXPECT_TRUE(IsAsn1Error(e.m_hr)) << "byte " << i << ": 0x" << std::hex << e.m_hr;
                continue;
            }
            // Many changes land in hashes, serials or signature bytes and leave a valid message.
            // Equal bytes then prove that the decoder kept the changed value and did not quietly
            // accept a second encoding of the same one.
            EXPECT_EQ(again, changed) << "byte " << i << " ^ " << int(mask);
        }
    }
}

TEST(Malformed, DamagedResponsesAndRequests)
{
    const auto& pki = TestPki();
    // The request file has to exist before OcspRespond reads it. Asking about the revoked
    // certificate puts the longer revoked status, with its time, into the response that gets
    // damaged.
    msgtest::OcspRequest("req.der", {"-issuer", pki.ca.pem.string(), "-cert", pki.revoked.pem.string()});
    Damage(msgtest::OcspRespond(msgtest::Temp("req.der"), "resp.der", {"-ndays", "1"}), DecodeResponse);
    // A signed request also carries the optional signature, which widens the set of fields that
    // the damage reaches.
    Damage(msgtest::OcspRequest("signed.der", {"-issuer", pki.ca.pem.string(), "-cert", pki.ecLeaf.pem.string(),
                                               "-signer", pki.ecLeaf.pem.string(), "-signkey", pki.ecKey.string()}),
           DecodeRequest);
}

// A basic response assembled from parts, so that one part can be made wrong.
struct Parts {
    // The members hold finished DER elements and Build joins them unchecked. Left as they are they
    // decode cleanly; an empty one adds nothing, which is how an optional field is left out.
    Bytes version;  // [0] element or empty
    // The byKey form: tag [2] with 22 bytes, which are an OCTET STRING header of two and a 20-byte
    // hash.
    Bytes responderID = {0xA2, 0x16, 0x04, 0x14, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
    Bytes producedAt = Time("20250102030405Z");
    Bytes certID = CertID();
    Bytes status = {0x80, 0x00};
    Bytes thisUpdate = Time("20250102030405Z");
    Bytes singleTail;  // nextUpdate, singleExtensions
    Bytes responseExtensions;
    Bytes signatureAlgorithm = {0x30, 0x0D, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0B, 0x05, 0x00};
    // A BIT STRING with no unused bits and two bytes of data. It verifies nothing, which is enough
    // here because decoding looks at the shape alone.
    Bytes signature = {0x03, 0x03, 0x00, 0xAB, 0xCD};
    Bytes certs;

    // The text is not checked, so a test can pass a time that DER forbids. The length goes into
    // one byte, so the text must stay under 128 characters; "20250102030405Z" gives the length
    // 0x0F.
    static Bytes Time(const char* text)
    {
        const size_t n = std::strlen(text);
        Bytes out(2 + n);
        out[0] = DER::kGeneralizedTime;
        out[1] = static_cast<BYTE>(n);
        std::memcpy(out.data() + 2, text, n);
        return out;
    }
    // SHA-1 with two 20-byte hashes, then the serial 0x1234 as 02 02 12 34. The "non-minimal
    // serial" case edits these last four bytes by position, so the serial must stay last and two
    // bytes long.
    static Bytes CertID()
    {
        std::vector<BYTE> out;
        DER::Writer w(out);
        w.Add(DER::kSequence, [&] {
            w.AddRaw(Bytes{0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E, 0x03, 0x02, 0x1A, 0x05, 0x00});
            w.AddOctetString(Bytes(20, 0x11));
            w.AddOctetString(Bytes(20, 0x22));
            w.AddUint64(0x1234);
        });
        return out;
    }
    Bytes Build() const
    {
        std::vector<BYTE> out;
        DER::Writer w(out);
        // The writer works out the enclosing lengths after the parts are in. A part changed in
        // size therefore still sits in a well-formed frame, and the error a test sees comes from
        // the part itself.
        w.Add(DER::kSequence, [&] {
            w.Add(DER::kSequence, [&] {
                w.AddRaw(version);
                w.AddRaw(responderID);
                w.AddRaw(producedAt);
                w.Add(DER::kSequence, [&] {
                    w.Add(DER::kSequence, [&] {
                        w.AddRaw(certID);
                        w.AddRaw(status);
                        w.AddRaw(thisUpdate);
                        w.AddRaw(singleTail);
                    });
                });
                w.AddRaw(responseExtensions);
            });
            w.AddRaw(signatureAlgorithm);
            w.AddRaw(signature);
            w.AddRaw(certs);
        });
        return out;
    }
};

// [0] EXPLICIT around `inner` (short lengths only).
Bytes Explicit0(const Bytes& inner)
{
    // Above 127 bytes the single length byte would be read as a long-form header.
    Bytes out = {0xA0, static_cast<BYTE>(inner.size())};
    out.insert(out.end(), inner.begin(), inner.end());
    return out;
}

// certs [0] with `count` entries, each an empty SEQUENCE: the decoder checks
// their shape only.
Bytes CertsOf(std::size_t count)
{
    // With two bytes per entry, the one-byte lengths hold up to 62 entries: 124 bytes of content,
    // 126 with the list header. With 63 the outer length would be 128, so kMaxCarriedCertificates
    // plus one must not go past 62.
    Bytes list = {0x30, static_cast<BYTE>(2 * count)};
    for (std::size_t i = 0; i < count; ++i)
        list.insert(list.end(), {0x30, 0x00});
    return Explicit0(list);
}

TEST(Malformed, BasicResponseStrictness)
{
    // The nonce extension under the response's tag [1], with an empty value. The lengths nest as
    // 13, 15 and 17 bytes.
    const Bytes nonceExt = {0xA1, 0x11, 0x30, 0x0F, 0x30, 0x0D, 0x06, 0x09, 0x2B, 0x06, 0x01,
                            0x05, 0x05, 0x07, 0x30, 0x01, 0x02, 0x04, 0x00};
    struct Case {
        const char* what;
        std::function<void(Parts&)> change;
        HRESULT hr;
    };
    const Case cases[] = {
        {"as built", [](Parts&) {}, S_OK},
        {"version 2", [](Parts& p) { p.version = {0xA0, 0x03, 0x02, 0x01, 0x01}; }, S_OK},
        {"revoked with reason",
         [](Parts& p) {
             // The 22 bytes (0x16) are a 17-byte time and five bytes for the reason, an ENUMERATED
             // inside its own explicit tag [0].
             p.status = {0xA1, 0x16};
             Bytes t = Parts::Time("20240102030405Z");
             p.status.insert(p.status.end(), t.begin(), t.end());
             p.status.insert(p.status.end(), {0xA0, 0x03, 0x0A, 0x01, 0x01});
         },
         S_OK},
        {"fractional seconds", [](Parts& p) { p.producedAt = Parts::Time("20250102030405.5Z"); }, S_OK},
        {"nonce extension", [&](Parts& p) { p.responseExtensions = nonceExt; }, S_OK},
        {"empty certs list", [](Parts& p) { p.certs = {0xA0, 0x02, 0x30, 0x00}; }, S_OK},
        {"version v1 encoded", [](Parts& p) { p.version = {0xA0, 0x03, 0x02, 0x01, 0x00}; }, CRYPT_E_ASN1_CORRUPT},
        {"revocation reason 7",
         [](Parts& p) {
             // The same layout as the accepted revoked status with one byte changed, since CRL
             // reasons leave the value 7 unused.
             p.status = {0xA1, 0x16};
             Bytes t = Parts::Time("20240102030405Z");
             p.status.insert(p.status.end(), t.begin(), t.end());
             p.status.insert(p.status.end(), {0xA0, 0x03, 0x0A, 0x01, 0x07});
         },
         CRYPT_E_ASN1_CORRUPT},
        {"good with contents", [](Parts& p) { p.status = {0x80, 0x01, 0x00}; }, CRYPT_E_ASN1_CORRUPT},
        {"status of no kind", [](Parts& p) { p.status = {0x83, 0x00}; }, CRYPT_E_ASN1_BADTAG},
        {"responder ID of no kind", [](Parts& p) { p.responderID = {0xA3, 0x02, 0x04, 0x00}; }, CRYPT_E_ASN1_BADTAG},
        {"byName holding no Name", [](Parts& p) { p.responderID = {0xA1, 0x02, 0x04, 0x00}; }, CRYPT_E_ASN1_BADTAG},
        {"byKey with two hashes",
         [](Parts& p) { p.responderID = {0xA2, 0x04, 0x04, 0x00, 0x04, 0x00}; }, CRYPT_E_ASN1_CORRUPT},
        {"producedAt as UTCTime",
         [](Parts& p) { p.producedAt = {0x17, 0x0D, '2', '5', '0', '1', '0', '2', '0', '3', '0', '4', '0', '5', 'Z'}; },
         CRYPT_E_ASN1_BADTAG},
        {"time without Z", [](Parts& p) { p.thisUpdate = Parts::Time("20250102030405"); }, CRYPT_E_ASN1_CORRUPT},
        {"fraction with trailing zero", [](Parts& p) { p.thisUpdate = Parts::Time("20250102030405.50Z"); },
         CRYPT_E_ASN1_CORRUPT},
        {"February 30", [](Parts& p) { p.thisUpdate = Parts::Time("20250230030405Z"); }, CRYPT_E_ASN1_CORRUPT},
        {"empty response extensions", [](Parts& p) { p.responseExtensions = {0xA1, 0x02, 0x30, 0x00}; },
         CRYPT_E_ASN1_CORRUPT},
        {"extensions under the wrong tag", [&](Parts& p) {
             // Starting from the accepted extension and changing just the tag makes the tag the
             // cause of the error.
             p.responseExtensions = nonceExt;
             p.responseExtensions[0] = 0xA2;
         },
         CRYPT_E_ASN1_CORRUPT},
        {"signature with unused bits", [](Parts& p) { p.signature = {0x03, 0x02, 0x04, 0xF0}; }, CRYPT_E_ASN1_CORRUPT},
        {"certs holding a non-SEQUENCE", [](Parts& p) { p.certs = {0xA0, 0x04, 0x30, 0x02, 0x05, 0x00}; },
         CRYPT_E_ASN1_BADTAG},
        {"non-minimal serial", [](Parts& p) {
             // The serial 02 02 12 34 becomes 02 03 00 12 34. Its length byte, third from the end,
             // must be set before the insertion moves it, and the CertID's own length grows by one
             // so that the needless zero is the one thing wrong.
             p.certID[p.certID.size() - 3] = 0x03;
             p.certID.insert(p.certID.end() - 2, 0x00);
             p.certID[1] += 1;
         },
         CRYPT_E_ASN1_CORRUPT},
        {"nextUpdate not explicit", [](Parts& p) { p.singleTail = Parts::Time("20250103030405Z"); },
         CRYPT_E_ASN1_CORRUPT},
        {"nextUpdate", [](Parts& p) { p.singleTail = Explicit0(Parts::Time("20250103030405Z")); }, S_OK},
        {"extra bytes inside nextUpdate's tag",
         [](Parts& p) {
             // The extra NULL goes in before Explicit0 computes the length, 17 + 2 = 19 bytes. The
             // tag is thus consistent with its contents, and the fault is the second element where
             // one belongs.
             Bytes time = Parts::Time("20250103030405Z");
             time.insert(time.end(), {0x05, 0x00});
             p.singleTail = Explicit0(time);
         },
         CRYPT_E_ASN1_CORRUPT},
        {"as many certificates as may be carried",
         [](Parts& p) { p.certs = CertsOf(PKI::OCSP::kMaxCarriedCertificates); }, S_OK},
        {"one certificate more", [](Parts& p) { p.certs = CertsOf(PKI::OCSP::kMaxCarriedCertificates + 1); },
         CRYPT_E_ASN1_LARGE},
    };
    for (const Case& c : cases) {
        // Every case starts from a fresh set of parts, so changes do not add up.
        Parts p;
        c.change(p);
        const Bytes der = p.Build();
        CBasicResponse b;
        EXPECT_HRESULT(c.hr, b.decode(der)) << c.what;
        if (c.hr == S_OK) {
            // Accepted input must come back byte for byte, which also shows that optional fields
            // were kept and not dropped.
            EXPECT_EQ(Bytes(b.encode().begin(), b.encode().end()), der) << c.what;
        }
    }

    Bytes trailing = Parts().Build();
    trailing.push_back(0x00);
    CBasicResponse b;
    EXPECT_HRESULT(CRYPT_E_ASN1_CORRUPT, b.decode(trailing));
    // The indefinite length form, closed by two zero bytes, is legal in BER and forbidden in DER.
    const Bytes indefinite = {0x30, 0x80, 0x00, 0x00};
    EXPECT_HRESULT(CRYPT_E_ASN1_CORRUPT, b.decode(indefinite));

    struct Outer {
        const char* what;
        Bytes der;
        HRESULT hr;
    };
    // The outer OCSPResponse has its own decoder, so its rules are tried on short literals: a
    // status, then optional response bytes under an explicit tag [0]. In the last row the header
    // counts three bytes and a fourth follows.
    const Outer outer[] = {
        {"status not ENUMERATED", {0x30, 0x03, 0x02, 0x01, 0x00}, CRYPT_E_ASN1_BADTAG},
        {"negative status", {0x30, 0x03, 0x0A, 0x01, 0xFF}, CRYPT_E_ASN1_CORRUPT},
        {"response bytes not explicit", {0x30, 0x07, 0x0A, 0x01, 0x00, 0x30, 0x02, 0x06, 0x00}, CRYPT_E_ASN1_CORRUPT},
        {"response type missing", {0x30, 0x09, 0x0A, 0x01, 0x00, 0xA0, 0x04, 0x30, 0x02, 0x04, 0x00},
         CRYPT_E_ASN1_BADTAG},
        {"trailing byte", {0x30, 0x03, 0x0A, 0x01, 0x00, 0x00}, CRYPT_E_ASN1_CORRUPT},
    };
    for (const Outer& o : outer) {
        CResponseMessage m;
        EXPECT_HRESULT(o.hr, m.decode(o.der)) << o.what;
    }
}

TEST(Malformed, RequestStrictness)
{
    const Bytes certID = Parts::CertID();
    // The four arguments are the places where optional fields go: version and requestor name
    // before the request list, extensions of the single request, extensions of the whole request,
    // and the signature after the signed part. Empty arguments give the plainest request.
    auto request = [&](const Bytes& tbsHead, const Bytes& singleTail, const Bytes& tbsTail, const Bytes& after) {
        std::vector<BYTE> out;
        DER::Writer w(out);
        w.Add(DER::kSequence, [&] {
            w.Add(DER::kSequence, [&] {
                w.AddRaw(tbsHead);
                w.Add(DER::kSequence, [&] {
                    w.Add(DER::kSequence, [&] {
                        w.AddRaw(certID);
                        w.AddRaw(singleTail);
                    });
                });
                w.AddRaw(tbsTail);
            });
            w.AddRaw(after);
        });
        return out;
    };
    const Bytes name = {0x30, 0x0D, 0x31, 0x0B, 0x30, 0x09, 0x06, 0x03, 0x55, 0x04, 0x03, 0x0C, 0x02, 'h', 'i'};
    // The requestor is a GeneralName of the directoryName kind, tag [4], inside the field's
    // explicit tag [1]. The name has 15 bytes, so the lengths are 0x0F and 0x11.
    Bytes requestor = {0xA1, 0x11, 0xA4, 0x0F};
    requestor.insert(requestor.end(), name.begin(), name.end());
    struct Case {
        const char* what;
        Bytes der;
        HRESULT hr;
    };
    const Case cases[] = {
        {"plain", request({}, {}, {}, {}), S_OK},
        {"requestor name", request(requestor, {}, {}, {}), S_OK},
        {"requestor as a DNS name", request({0xA1, 0x03, 0x82, 0x01, 'a'}, {}, {}, {}), S_OK},
        {"version v1 encoded", request({0xA0, 0x03, 0x02, 0x01, 0x00}, {}, {}, {}), CRYPT_E_ASN1_CORRUPT},
        {"two requestor names", request({0xA1, 0x06, 0x82, 0x01, 'a', 0x82, 0x01, 'b'}, {}, {}, {}),
         CRYPT_E_ASN1_CORRUPT},
        {"empty single extensions", request({}, {0xA0, 0x02, 0x30, 0x00}, {}, {}), CRYPT_E_ASN1_CORRUPT},
        {"empty request extensions", request({}, {}, {0xA2, 0x02, 0x30, 0x00}, {}), CRYPT_E_ASN1_CORRUPT},
        {"signature not explicit", request({}, {}, {}, {0x30, 0x00}), CRYPT_E_ASN1_CORRUPT},
        {"signature without algorithm", request({}, {}, {}, {0xA0, 0x02, 0x30, 0x00}), CRYPT_E_ASN1_EOD},
        {"reqCert of no kind", [&] {
             Bytes d = request({}, {}, {}, {});
             d[6] = 0xA4;  // the CertID's tag
             return d;
         }(),
         CRYPT_E_ASN1_BADTAG},
    };
    for (const Case& c : cases) {
        CRequestMessage m;
        EXPECT_HRESULT(c.hr, m.decode(c.der)) << c.what;
        if (c.hr == S_OK) {
            EXPECT_EQ(m.encode().bytes(), c.der) << c.what;
        }
    }
    CRequestMessage m;
    // The rows are picked by position, the directory name in 1 and the DNS name in 2, so a row
    // added above them would break these checks.
    m.decode(cases[1].der);
    ASSERT_NE(m.get_requestorName(), nullptr);
    EXPECT_EQ(Bytes(m.get_requestorName()->begin(), m.get_requestorName()->end()), name);
    // The same object decodes a second message, so the name found in the first one must be gone
    // afterwards. A DNS name is no directory name, hence the null here and the text through the
    // general form.
    m.decode(cases[2].der);
    EXPECT_EQ(m.get_requestorName(), nullptr);
    ASSERT_NE(m.get_requestorGeneralName(), nullptr);
    EXPECT_EQ(m.get_requestorGeneralName()->get_text(), "a");
}

}  // namespace
