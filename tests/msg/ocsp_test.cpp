// OCSP messages against the openssl program: CertIDs it computes, requests
// it reads back, responses it makes as a responder in file mode.
#include "base/certificate.h"
#include "msg_pki.h"
#include "platform/crypt/digest.h"

#include <quorvex/msg/ocsp.h>
#include <quorvex/msg/ocsp_ext.h>
#include <quorvex/base/error.h>

#include <cstdio>
#include <sstream>

using namespace Velkaro;
using namespace Velkaro::PKI::OCSP;
using msgtest::Bytes;
using msgtest::Openssl;
using msgtest::TestPki;
using qvtest::Hex;

namespace {

// Copies a view into an owned vector. Together with the CBlob overload it lets EXPECT_EQ compare
// views, blobs and vectors as the same type.
Bytes ToBytes(ASN1::CBytes in) { return Bytes(in.begin(), in.end()); }
Bytes ToBytes(const CBlob& in) { return in.bytes(); }

const char* const kSha1 = "1.3.14.3.2.26";
const char* const kSha256 = "2.16.840.1.101.3.4.2.1";

// The CertID of the first single request of an encoded request.
const CCertID& FirstCertID(const CRequestMessage& m)
{
    EXPECT_FALSE(m.get_requestList().empty());
    const CCertID* id = m.get_requestList().front().get_reqCert().get_certID();
    EXPECT_NE(id, nullptr);
    // The reference points into the message, so the caller has to keep that message alive while
    // using it.
    return *id;
}

// Builds the same CertID twice, once by openssl inside a request and once by the constructor from
// the certificate and its issuer, for SHA-1 and SHA-256. All four certificates are issued by ca,
// which is why one issuer serves the whole table.
TEST(CertID, EqualsWhatOpensslComputes)
{
    const auto& pki = TestPki();
    struct Case {
        const char* hashOid;
        const char* opensslDigest;
        const msgtest::Cert& cert;
    };
    const Case cases[] = {
        {kSha1, "-sha1", pki.leaf},
        {kSha256, "-sha256", pki.ecLeaf},
        {kSha1, "-sha1", pki.resp},
        {kSha256, "-sha256", pki.highSerial},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.hashOid) + " " + c.cert.pem.filename().string());
        // The digest option comes first because openssl uses it for the -cert options that follow.
        const Bytes req = msgtest::OcspRequest(
            "certid.der", {c.opensslDigest, "-issuer", pki.ca.pem.string(), "-cert", c.cert.pem.string(), "-no_nonce"});
        CRequestMessage m;
        m.decode(req);
        const CCertID& theirs = FirstCertID(m);
        const CCertID ours(ASN1::CAlgorithmIdentifierEx(c.hashOid), c.cert.der, pki.ca.der);
        // Equality and encoding are checked separately: operator== could hold for two values whose
        // DER differs, for instance in the algorithm parameters.
        EXPECT_TRUE(ours == theirs);
        EXPECT_EQ(ToBytes(ours.encode()), ToBytes(theirs.encode())) << "same DER, NULL parameters included";
        EXPECT_STREQ(ours.get_hashAlgorithm().get_algorithm(), c.hashOid);
    }
}

TEST(CertID, FieldsAndComparison)
{
    const auto& pki = TestPki();
    // highSerial has a serial whose first byte has its top bit set, so its DER needs a leading 00
    // to stay positive.
    const CCertID id(ASN1::CAlgorithmIdentifierEx(kSha1), pki.highSerial.der, pki.ca.der);
    // 0xFF01 as the certificate encodes it: the sign byte stays.
    EXPECT_EQ(Hex(id.get_serialNumber()), "00FF01");
    EXPECT_EQ(id.get_issuerNameHash().size(), 20u);
    EXPECT_EQ(id.get_issuerKeyHash().size(), 20u);

    X509::CertificateFields ca;
    X509::ParseCertificate(pki.ca.der, ca);
    // The issuer key hash covers the CA's publicKey field, not the whole certificate or its name.
    EXPECT_EQ(Hex(id.get_issuerKeyHash()), Hex(Crypt::Hash(kSha1, ca.publicKey).span()));

    // As the contents of an INTEGER, FF 01 means -255 while 00 FF 01 means 65281. The comparison
    // must see two different serials and not strip or add the sign byte.
    const CCertID same(ASN1::CAlgorithmIdentifierEx(kSha1), id.get_issuerNameHash(), id.get_issuerKeyHash(),
                       Bytes{0xFF, 0x01});  // contents given without their sign byte
    EXPECT_FALSE(same == id) << "FF01 is negative, 00FF01 is not";
    const CCertID padded(ASN1::CAlgorithmIdentifierEx(kSha1), id.get_issuerNameHash(), id.get_issuerKeyHash(),
                         Bytes{0x00, 0xFF, 0x01});
    EXPECT_TRUE(padded == id);
    // Same issuer and hash algorithm, so both hashes agree and the serial alone makes the
    // difference.
    const CCertID other(ASN1::CAlgorithmIdentifierEx(kSha1), pki.leaf.der, pki.ca.der);
    EXPECT_FALSE(other == id);

    // A default-constructed CertID is a valid object that reports itself as empty, but it has no
    // encoding. An unknown hash OID, in contrast, is refused in the constructor already.
    const CCertID empty;
    EXPECT_TRUE(empty.empty());
    EXPECT_HRESULT(E_INVALIDARG, empty.encode());
    EXPECT_HRESULT(NTE_BAD_ALGID, CCertID(ASN1::CAlgorithmIdentifierEx("1.2.3.4"), pki.leaf.der, pki.ca.der));
}

// A request with what a client puts into one: two single requests, one with
// a service locator, a nonce and the acceptable response types.
CRequestMessage TypicalRequest(const CBlob& nonce)
{
    const auto& pki = TestPki();
    CSingleRequestList list;
    list.emplace_back(CReqCert(CCertID(ASN1::CAlgorithmIdentifierEx(kSha1), pki.leaf.der, pki.ca.der)));
    list.emplace_back(CReqCert(CCertID(ASN1::CAlgorithmIdentifierEx(kSha256), pki.highSerial.der, pki.ca.der)));
    // The service locator is filled from the leaf's own fields: its issuer and its authority
    // information access extension. The extension is dereferenced without a check, so this
    // certificate must carry one.
    X509::CertificateFields leaf;
    X509::ParseCertificate(pki.leaf.der, leaf);
    CExtServiceLocator locator;
    locator.put_issuer(leaf.issuer);
    const ASN1::CAuthorityInfoAccessSyntax aia(leaf.FindExtension("1.3.6.1.5.5.7.1.1")->value);
    locator.put_locator(&aia);
    ASN1::CExtensions single;
    single.emplace_back(locator, false);
    // The first single request gets the locator and the second stays without extensions. The
    // reading test checks both, so the order of the list matters.
    list.front().put_singleRequestExtensions(&single);

    CExtNonce n;
    n.put_nonce(nonce);
    CExtAcceptableResponses acceptable;
    acceptable.put_acceptableResponses({szOID_PKIX_OCSP_BASIC_SIGNED_RESPONSE});
    ASN1::CExtensions exts;
    exts.emplace_back(n, false);
    exts.emplace_back(acceptable, false);
    CRequestMessage m;
    m.put_requestList(list);
    m.put_requestExtensions(&exts);
    return m;
}

// The nonce includes its own OCTET STRING header: 04 08, then the eight bytes 01 to EF. The text
// expected from openssl therefore begins with 0408 as well.
const CBlob kNonce(std::vector<BYTE>{0x04, 0x08, 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF});

// Checks the encoder against two readers: openssl's text output must name the parts that were put
// in, and our own decoder must give back the same fields and the same bytes.
TEST(Request, OpensslReadsWhatWeEncode)
{
    const CBlob der = TypicalRequest(kNonce).encode();
    const auto path = msgtest::Temp("ours.der");
    msgtest::Write(path, der.span());
    const std::string text = Openssl({"ocsp", "-reqin", path.string(), "-req_text"});
    // The serial of highSerial is expected as FF01: openssl prints the number, without the sign
    // byte of its encoding. Each certificate's serial and hash algorithm shows that both single
    // requests arrived.
    for (const char* expected : {"Serial Number: 1001", "Serial Number: FF01", "Hash Algorithm: sha1",
                                 "Hash Algorithm: sha256", "OCSP Nonce", "04080123456789ABCDEF",
                                 "Acceptable OCSP Responses", "Basic OCSP Response", "Service Locator",
                                 "CN = Quorvex Test Intermediate CA", "http://127.0.0.1:8888/ocsp"})
        EXPECT_NE(text.find(expected), std::string::npos) << expected << " in\n" << text;

    // And it reads back to the same fields.
    CRequestMessage back;
    back.decode(der);
    EXPECT_EQ(ToBytes(back.encode()), ToBytes(der));
    ASSERT_EQ(back.get_requestList().size(), 2u);
    // Fields that were not put in must read back as absent. Version 0 stands for v1, the DER
    // default, which is not encoded.
    EXPECT_EQ(back.get_requestorName(), nullptr);
    EXPECT_EQ(back.get_signatureAlgorithm(), nullptr);
    EXPECT_EQ(back.get_version(), 0u);
    const ASN1::CExtensions* exts = back.get_requestExtensions();
    ASSERT_NE(exts, nullptr);
    ASSERT_NE(exts->find(szOID_PKIX_OCSP_NONCE), nullptr);
    EXPECT_EQ(CExtNonce(exts->find(szOID_PKIX_OCSP_NONCE)->get_extnValue()).get_nonce(), kNonce);
    const ASN1::CExtensions* single = back.get_requestList().front().get_singleRequestExtensions();
    ASSERT_NE(single, nullptr);
    CExtServiceLocator locator(single->front().get_extnValue());
    ASSERT_NE(locator.get_locator(), nullptr);
    // The URI went from the leaf's extension into the locator, through the encoding and back, so
    // this covers the nested structures from end to end.
    EXPECT_EQ(locator.get_locator()->front().get_accessLocation().get_URI(), L"http://127.0.0.1:8888/ocsp");
    EXPECT_EQ(back.get_requestList().back().get_singleRequestExtensions(), nullptr);
}

// Feeds requests made by openssl to the decoder and demands the same bytes back, over a nonce,
// several certificates, and signatures with an EC and an RSA key.
TEST(Request, OpensslRequestsRoundTrip)
{
    const auto& pki = TestPki();
    const std::vector<std::vector<std::string>> argSets = {
        {"-issuer", pki.ca.pem.string(), "-cert", pki.leaf.pem.string()},
        {"-issuer", pki.ca.pem.string(), "-cert", pki.leaf.pem.string(), "-cert", pki.revoked.pem.string(),
         "-no_nonce"},
        // Signed by a leaf, with its certificate carried and requestorName.
        {"-issuer", pki.ca.pem.string(), "-cert", pki.highSerial.pem.string(), "-signer", pki.ecLeaf.pem.string(),
         "-signkey", pki.ecKey.string()},
        {"-issuer", pki.ca.pem.string(), "-cert", pki.highSerial.pem.string(), "-signer", pki.resp.pem.string(),
         "-signkey", pki.respKey.string(), "-sign_other", pki.ca.pem.string()},
    };
    for (const auto& args : argSets) {
        const Bytes der = msgtest::OcspRequest("theirs.der", args);
        CRequestMessage m;
        m.decode(der);
        EXPECT_EQ(ToBytes(m.encode()), der);
        // The copy is encoded after the object it came from has been overwritten, so a copy that
        // depended on its source would fail here.
        CRequestMessage copy = m;
        m = CRequestMessage();  // the copy keeps its own buffer alive
        EXPECT_EQ(ToBytes(copy.encode()), der);
    }
    // The signed one: requestorName, certificates, a signature that verifies
    // with the signer's certificate only.
    CRequestMessage m;
    // Index 3 is the request signed by the RSA responder with ca added through -sign_other. The
    // checks below depend on that row staying in its place.
    m.decode(msgtest::OcspRequest("signed.der", argSets[3]));
    ASSERT_NE(m.get_requestorName(), nullptr);
    X509::CertificateFields resp;
    X509::ParseCertificate(pki.resp.der, resp);
    // openssl fills the requestor name with the subject of the signing certificate.
    EXPECT_EQ(ToBytes(*m.get_requestorName()), ToBytes(resp.subject));
    ASSERT_NE(m.get_signatureCerts(), nullptr);
    // Two certificates: the signer's own comes first, then the one given with -sign_other.
    ASSERT_EQ(m.get_signatureCerts()->size(), 2u);
    EXPECT_EQ(ToBytes(m.get_signatureCerts()->front()), pki.resp.der);
    EXPECT_EQ(ToBytes(m.get_signatureCerts()->back()), pki.ca.der);
    EXPECT_TRUE(m.verify(pki.resp.der));
    // A certificate with another key makes verify return false; it must not throw.
    EXPECT_FALSE(m.verify(pki.ca.der));
}

TEST(Request, SignsAndOpensslChecksTheSignature)
{
    const auto& pki = TestPki();
    struct Case {
        const std::filesystem::path& key;
        const msgtest::Cert& signer;
        const char* hash;
        const char* dgst;
        const char* sigOid;
    };
    // One RSA and one EC key with different hashes, so the signature OID has to follow from key
    // type and hash together. The dgst option names the same hash for openssl's own check.
    const Case cases[] = {
        {pki.respKey, pki.resp, kSha256, "-sha256", "1.2.840.113549.1.1.11"},
        {pki.ecKey, pki.ecLeaf, kSha1, "-sha1", "1.2.840.10045.4.1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sigOid);
        const Crypt::CKey key = Crypt::CKey::FromBytes(msgtest::Read(c.key));
        const Crypt::SignatureAlgorithm sa = Crypt::SignatureAlgorithmFor(key, c.hash);
        EXPECT_EQ(sa.oid, c.sigOid);
        CRequestMessage m = TypicalRequest(kNonce);
        X509::CertificateFields signer;
        X509::ParseCertificate(c.signer.der, signer);
        // The requestor name is part of the signed bytes and a change of content drops the
        // signature, so it has to be set before sign.
        m.put_requestorName(signer.subject);
        // Taken after the name is set and before signing, so that the comparison below shows
        // whether sign itself alters the content.
        const CBlob unsignedTbs = m.get_tbsRequest();
        m.sign(key, 2, ASN1::CAlgorithmIdentifierEx(sa.oid.c_str()), {CBlob(c.signer.der), CBlob(pki.ca.der)});
        EXPECT_EQ(m.get_tbsRequest(), unsignedTbs) << "signing leaves the content alone";
        ASSERT_NE(m.get_signatureAlgorithm(), nullptr);
        EXPECT_STREQ(m.get_signatureAlgorithm()->get_algorithm(), c.sigOid);
        EXPECT_TRUE(m.verify(c.signer.der));

        // openssl checks the signature over the signed bytes independently,
        // and reads the whole signed request.
        msgtest::Write(msgtest::Temp("tbs.bin"), m.get_tbsRequest().span());
        // The signature goes out as bare bytes next to the tbsRequest, the two inputs that openssl
        // dgst takes as separate files.
        msgtest::Write(msgtest::Temp("sig.bin"), *m.get_signature());
        // dgst -verify wants a public key and not a certificate, so the key is first extracted as
        // PEM.
        Openssl({"x509", "-in", c.signer.pem.string(), "-noout", "-pubkey", "-out", msgtest::Temp("pub.pem").string()});
        // openssl exits with an error when the signature does not match, and the helper turns that
        // into an exception. The absence of an exception is thus the proof that it verifies.
        EXPECT_NO_THROW(Openssl({"dgst", c.dgst, "-verify", msgtest::Temp("pub.pem").string(), "-signature",
                                 msgtest::Temp("sig.bin").string(), msgtest::Temp("tbs.bin").string()}));
        const CBlob der = m.encode();
        msgtest::Write(msgtest::Temp("signedreq.der"), der.span());
        const std::string text = Openssl({"ocsp", "-reqin", msgtest::Temp("signedreq.der").string(), "-req_text"});
        EXPECT_NE(text.find("Requestor Name: "), std::string::npos) << text;

        CRequestMessage back;
        back.decode(der);
        // The signature has to survive encoding and decoding, not merely hold in the object that
        // made it.
        EXPECT_TRUE(back.verify(c.signer.der));
        ASSERT_NE(back.get_signatureCerts(), nullptr);
        EXPECT_EQ(back.get_signatureCerts()->size(), 2u);

        // Any change of content drops the signature.
        back.put_requestExtensions(nullptr);
        // Without a signature verify answers false, even for the right certificate.
        EXPECT_EQ(back.get_signatureAlgorithm(), nullptr);
        EXPECT_FALSE(back.verify(c.signer.der));
    }
}

TEST(Request, SignatureOverReceivedBytes)
{
    // A signature that holds over the bytes as received must verify even
    // when a re-encoding would differ: we flip nothing, we only make sure the
    // verification reads the received tbsRequest. Flipping one signed byte
    // (in the nonce) then breaks it.
    const auto& pki = TestPki();
    Bytes der = msgtest::OcspRequest("signed2.der", {"-issuer", pki.ca.pem.string(), "-cert", pki.leaf.pem.string(),
                                                     "-signer", pki.resp.pem.string(), "-signkey", pki.respKey.string()});
    CRequestMessage m;
    m.decode(der);
    EXPECT_TRUE(m.verify(pki.resp.der));
    // The nonce is located by its value in the encoded message, so the test does not depend on
    // offsets in openssl's output.
    const CBlob nonce = CExtNonce(m.get_requestExtensions()->find(szOID_PKIX_OCSP_NONCE)->get_extnValue()).get_nonce();
    auto at = std::search(der.begin(), der.end(), nonce.bytes().begin(), nonce.bytes().end());
    ASSERT_NE(at, der.end());
    // Offset 4 lies past a leading tag and length pair such as 04 08, so a value byte changes and
    // the DER stays well formed. Decoding then succeeds and verification is the step that fails.
    at[4] ^= 0x01;
    CRequestMessage changed;
    changed.decode(der);
    EXPECT_FALSE(changed.verify(pki.resp.der));
}

// Covers the forms of reqCert other than CertID. The requests are written by hand, decoded, and
// then encoded from a new message that holds just the request list.
TEST(Request, OtherReqCertChoicesDecodeAndStay)
{
    const auto& pki = TestPki();
    X509::CertificateFields ca;
    X509::ParseCertificate(pki.ca.der, ca);
    // Builds one element with the given tag around whatever the body writes, so each case states
    // only its contents.
    auto element = [](DER::Tag tag, const std::function<void(DER::Writer&)>& body) {
        std::vector<BYTE> out;
        DER::Writer w(out);
        w.Add(tag, [&] { body(w); });
        return out;
    };
    struct Case {
        const char* what;
        std::vector<BYTE> reqCert;
        CReqCert::Type type;
    };
    const Case cases[] = {
        {"issuerSerial",
         element(DER::ContextConstructed(0),
                 [&](DER::Writer& w) {
                     // The issuer's name and a serial inside a SEQUENCE, with the explicit [0]
                     // around them.
                     w.Add(DER::kSequence, [&] {
                         w.AddRaw(ca.subject);
                         w.AddUint64(0x1234);
                     });
                 }),
         CReqCert::Type::issuerSerial},
        {"pKCert", element(DER::ContextConstructed(1), [&](DER::Writer& w) { w.AddRaw(pki.leaf.der); }),
         CReqCert::Type::pKCert},
        {"name", element(DER::ContextConstructed(2), [&](DER::Writer& w) {
             // The two tags numbered 2 mean different things: the outer, constructed one selects
             // the name form of reqCert, and the inner, primitive one marks the GeneralName as a
             // DNS name, here "a.b".
             w.AddElement(DER::ContextPrimitive(2), Bytes{'a', '.', 'b'});
         }),
         CReqCert::Type::name},
        {"certHash", element(DER::ContextConstructed(3), [&](DER::Writer& w) { w.AddOctetString(Bytes(20, 0xAB)); }),
         CReqCert::Type::certHash},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<BYTE> der;
        DER::Writer w(der);
        // Four SEQUENCEs from outside in: the request, its signed part, the request list, and the
        // single request around reqCert.
        w.Add(DER::kSequence, [&] {
            w.Add(DER::kSequence, [&] {
                w.Add(DER::kSequence, [&] { w.Add(DER::kSequence, [&] { w.AddRaw(c.reqCert); }); });
            });
        });
        CRequestMessage m;
        m.decode(der);
        const CReqCert& rc = m.get_requestList().front().get_reqCert();
        EXPECT_EQ(rc.get_type(), c.type);
        // Asking for a CertID when another form is present gives null, so callers have to look at
        // the type first.
        EXPECT_EQ(rc.get_certID(), nullptr);
        EXPECT_EQ(ToBytes(rc.encode()), c.reqCert);
        // Rebuilt from its parts, not from the kept message bytes.
        CRequestMessage rebuilt;
        // Version, requestor name and extensions are absent in der too, so the list alone is
        // enough to reproduce the whole message.
        rebuilt.put_requestList(m.get_requestList());
        EXPECT_EQ(ToBytes(rebuilt.encode()), der);
    }
}

// --- Responses --------------------------------------------------------------

struct Decoded {
    // Both levels are returned together: the basic response is decoded from the buffer of the
    // message next to it.
    CResponseMessage message;
    CBasicResponse basic;
};

Decoded DecodeResponse(const Bytes& der)
{
    Decoded d;
    d.message.decode(der);
    // EXPECT and not ASSERT, since a fatal assertion can only be used in a function that returns
    // void. The null check below keeps the decode from running on a missing response.
    EXPECT_EQ(d.message.get_responseStatus(), ResponseStatus::successful);
    EXPECT_STREQ(d.message.get_responseType(), szOID_PKIX_OCSP_BASIC_SIGNED_RESPONSE);
    if (const CBytes* bytes = d.message.get_response())
        d.basic.decode(d.message.get_buffer(), *bytes);
    return d;
}

// When ca's database has the certificate with this serial revoked. Its rows
// are tab separated: status, expiry, revocation time[,reason], serial, file,
// subject; the times are UTCTime, YYMMDDHHMMSSZ.
CDateTime RevokedAt(const std::string& serial)
{
    const Bytes bytes = msgtest::Read(TestPki().index);
    std::istringstream rows(std::string(bytes.begin(), bytes.end()));
    for (std::string row; std::getline(rows, row);) {
        std::vector<std::string> fields;
        std::istringstream cells(row);
        // Splitting at each tab keeps empty cells in the middle of a row. A certificate that is
        // not revoked has an empty third cell, and its serial still lands at index 3.
        for (std::string cell; std::getline(cells, cell, '\t');)
            fields.push_back(cell);
        if (fields.size() < 4 || fields[0] != "R" || fields[3] != serial)
            continue;
        int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
        // Each %2d takes two digits: "250102030405Z" gives 25, 1, 2, 3, 4, 5. A reason after the
        // time is not read. Fewer than six numbers ends the search and leads to the failure below.
        if (std::sscanf(fields[2].c_str(), "%2d%2d%2d%2d%2d%2dZ", &year, &month, &day, &hour, &minute, &second) != 6)
            break;
        // Adding 2000 fits UTCTime years 00 to 49; 50 to 99 would mean the 1900s.
        return CDateTime::FromFields(2000 + year, month, day, hour, minute, second);
    }
    ADD_FAILURE() << "no revocation of " << serial << " in " << TestPki().index;
    return CDateTime();
}

// Each case has openssl make a request and answer it as the responder, then compares the decoded
// fields with the request, the responder's certificate and the database. The table varies status,
// responder ID form, nonce, nextUpdate and carried certificates.
TEST(Response, OpensslResponsesDecodeFieldByField)
{
    const auto& pki = TestPki();
    // Read from the database and not written as a constant, because the time depends on when the
    // PKI was made. 1002 is the serial of the revoked certificate.
    const CDateTime revokedAt = RevokedAt("1002");
    struct Case {
        const char* what;
        const msgtest::Cert& cert;
        std::vector<std::string> requestArgs, respondArgs;
        CCertStatus::Type status;
        CResponderID::Type responderType;
        bool nonce, nextUpdate, certs;
    };
    const Case cases[] = {
        {"good", pki.leaf, {}, {}, CCertStatus::good, CResponderID::byName, true, false, true},
        {"revoked", pki.revoked, {}, {"-ndays", "1"}, CCertStatus::revoked, CResponderID::byName, true, true, true},
        {"unknown", pki.ecLeaf, {"-no_nonce"}, {}, CCertStatus::unknown, CResponderID::byName, false, false, true},
        {"by key", pki.leaf, {"-sha256"}, {"-resp_key_id", "-resp_no_certs"}, CCertStatus::good, CResponderID::byKey,
         true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> reqArgs = c.requestArgs;  // a digest goes before -cert
        reqArgs.insert(reqArgs.end(), {"-issuer", pki.ca.pem.string(), "-cert", c.cert.pem.string()});
        const Bytes reqDer = msgtest::OcspRequest("req.der", reqArgs);
        // The responder reads the req.der just written. Both file names are reused, so each round
        // overwrites the files of the one before.
        const Bytes der = msgtest::OcspRespond(msgtest::Temp("req.der"), "resp.der", c.respondArgs);
        CRequestMessage req;
        req.decode(reqDer);

        // A margin of one day on either side of now keeps the check on producedAt from depending
        // on whole-second rounding.
        const CDateTime before = CDateTime::Now() - CDateTimeSpan(1, 0);
        Decoded d = DecodeResponse(der);
        const CBasicResponse& b = d.basic;
        EXPECT_EQ(ToBytes(d.message.encode()), der) << "re-encoding is byte-identical";
        // The basic response is encoded on its own and compared with the bytes the outer message
        // carries, which the comparison of the outer message does not cover.
        EXPECT_EQ(ToBytes(b.encode()), ToBytes(*d.message.get_response()));
        EXPECT_EQ(b.get_version(), 0u);

        CResponderID expected;
        // The expected ID is computed from the responder's certificate, by name or by key hash,
        // and compared as a whole with the decoded one.
        expected.fromCert(c.responderType, pki.resp.der);
        EXPECT_EQ(b.get_responderID().get_type(), c.responderType);
        EXPECT_TRUE(b.get_responderID() == expected);
        EXPECT_GT(b.get_producedAt(), before);
        EXPECT_LT(b.get_producedAt(), CDateTime::Now() + CDateTimeSpan(1, 0));

        ASSERT_EQ(b.get_responses().size(), 1u);
        const CSingleResponse& sr = b.get_responses().front();
        ASSERT_NE(sr.get_reqCert().get_certID(), nullptr);
        // The responder repeats the CertID it was asked about. In the "by key" case this includes
        // the SHA-256 hashes chosen by the request.
        EXPECT_TRUE(*sr.get_reqCert().get_certID() == FirstCertID(req));
        EXPECT_EQ(sr.get_certStatus().get_type(), c.status);
        if (c.status == CCertStatus::revoked) {
            ASSERT_NE(sr.get_certStatus().get_revocationTime(), nullptr);
            EXPECT_EQ(*sr.get_certStatus().get_revocationTime(), revokedAt);
            ASSERT_NE(sr.get_certStatus().get_revocationReason(), nullptr);
            EXPECT_EQ(*sr.get_certStatus().get_revocationReason(), ASN1::CrlReason::keyCompromise);
        } else {
            // Time and reason belong to the revoked status; for good and unknown both must read as
            // null.
            EXPECT_EQ(sr.get_certStatus().get_revocationTime(), nullptr);
            EXPECT_EQ(sr.get_certStatus().get_revocationReason(), nullptr);
        }
        EXPECT_EQ(sr.get_nextUpdate() != nullptr, c.nextUpdate);
        if (sr.get_nextUpdate()) {
            // -ndays 1 puts nextUpdate exactly one day after thisUpdate.
            EXPECT_EQ(*sr.get_nextUpdate() - sr.get_thisUpdate(), CDateTimeSpan(1, 0));
        }

        // The nonce comes back unchanged.
        const ASN1::CExtensions* exts = b.get_responseExtensions();
        // ASSERT stops the test when presence and expectation differ, so inside the block below
        // the request is known to have had a nonce and therefore extensions.
        ASSERT_EQ(exts != nullptr, c.nonce);
        if (exts) {
            const ASN1::CExtension* theirs = exts->find(szOID_PKIX_OCSP_NONCE);
            const ASN1::CExtension* ours = req.get_requestExtensions()->find(szOID_PKIX_OCSP_NONCE);
            ASSERT_NE(theirs, nullptr);
            EXPECT_EQ(CExtNonce(theirs->get_extnValue()).get_nonce(), CExtNonce(ours->get_extnValue()).get_nonce());
        }

        EXPECT_EQ(b.get_certs() != nullptr, c.certs);
        if (b.get_certs()) {
            ASSERT_EQ(b.get_certs()->size(), 1u);
            EXPECT_EQ(ToBytes(b.get_certs()->front()), pki.resp.der);
        }
        EXPECT_STREQ(b.get_signatureAlgorithm().get_algorithm(), "1.2.840.113549.1.1.11");
        EXPECT_TRUE(b.verify(pki.resp.der));
        // ca also has an RSA key, so the algorithm fits here and only the key is wrong. The next
        // check has a key of another type, which must give false as well and not an exception.
        EXPECT_FALSE(b.verify(pki.ca.der));
        EXPECT_FALSE(b.verify(pki.ecLeaf.der)) << "an EC key cannot verify an RSA signature";
    }
}

TEST(Response, ViewsOutliveTheMessage)
{
    const auto& pki = TestPki();
    msgtest::OcspRequest("req.der", {"-issuer", pki.ca.pem.string(), "-cert", pki.leaf.pem.string()});
    const Bytes der = msgtest::OcspRespond(msgtest::Temp("req.der"), "resp.der", {});
    // Declared outside the inner block so that they outlive the message and the basic response
    // they are copied from.
    CSingleResponse single;
    CBasicResponse basic;
    {
        Decoded d = DecodeResponse(der);
        single = d.basic.get_responses().front();
        basic = d.basic;
    }
    // Everything still points into the buffer the copies keep alive (the
    // sanitizer build catches a dangling view here).
    ASSERT_NE(single.get_reqCert().get_certID(), nullptr);
    // The serial is read after the original objects are gone; 1001 is the leaf's serial in hex.
    EXPECT_EQ(Hex(single.get_reqCert().get_certID()->get_serialNumber()), "1001");
    EXPECT_TRUE(basic.verify(pki.resp.der));
    EXPECT_EQ(ToBytes(basic.get_certs()->front()), pki.resp.der);
}

TEST(Response, UnsuccessfulAndBuiltMessages)
{
    struct Case {
        ResponseStatus status;
        Bytes der;
    };
    // Each message is an ENUMERATED of one byte inside a SEQUENCE, without response bytes. The
    // value 8 has no enumerator and must still be kept and encoded again as 8.
    const Case cases[] = {
        {ResponseStatus::malformedRequest, {0x30, 0x03, 0x0A, 0x01, 0x01}},
        {ResponseStatus::tryLater, {0x30, 0x03, 0x0A, 0x01, 0x03}},
        {ResponseStatus::unauthorized, {0x30, 0x03, 0x0A, 0x01, 0x06}},
        {static_cast<ResponseStatus>(8), {0x30, 0x03, 0x0A, 0x01, 0x08}},  // kept as it came
    };
    for (const Case& c : cases) {
        CResponseMessage m;
        m.decode(c.der);
        EXPECT_EQ(m.get_responseStatus(), c.status);
        EXPECT_EQ(m.get_response(), nullptr);
        EXPECT_EQ(m.get_responseType(), nullptr);
        // The opposite direction: the same bytes must come out of a message built from the status,
        // with no type and no response.
        EXPECT_EQ(ToBytes(CResponseMessage(c.status, nullptr, {}).encode()), c.der);
    }
    // An empty SEQUENCE is no complete basic response. It passes because the outer message carries
    // these bytes without decoding them.
    const Bytes inner = {0x30, 0x00};
    CResponseMessage built(ResponseStatus::successful, szOID_PKIX_OCSP_BASIC_SIGNED_RESPONSE, inner);
    CResponseMessage back;
    back.decode(built.encode());
    ASSERT_NE(back.get_response(), nullptr);
    EXPECT_EQ(ToBytes(*back.get_response()), inner);
}

TEST(ResponderID, FromCertificate)
{
    const auto& pki = TestPki();
    X509::CertificateFields resp;
    X509::ParseCertificate(pki.resp.der, resp);
    CResponderID byName, byKey;
    // The same certificate gives both forms: the name form holds the subject, the key form a hash
    // of the public key.
    byName.fromCert(CResponderID::byName, pki.resp.der);
    byKey.fromCert(CResponderID::byKey, pki.resp.der);
    EXPECT_EQ(ToBytes(byName.get_value()), ToBytes(resp.subject));
    // The key hash is the SHA-1 of the key bits: what openssl's -resp_key_id
    // puts in the subject key identifier's place.
    EXPECT_EQ(ToBytes(byKey.get_value()), ToBytes(Crypt::Hash(kSha1, resp.publicKey).span()));
    // Both IDs name the same responder, but comparison goes by form and value, so they count as
    // different.
    EXPECT_FALSE(byName == byKey);
    for (const CResponderID* id : {&byName, &byKey}) {
        CResponderID back;
        // Each form must encode with its own tag, or decoding could not tell the two apart.
        back.decode(id->encode());
        EXPECT_TRUE(back == *id);
    }
    CResponderID other;
    // Same form with another certificate's subject, so here the value alone has to make the
    // difference.
    other.fromCert(CResponderID::byName, pki.ca.der);
    EXPECT_TRUE(other != byName);
}

}  // namespace
