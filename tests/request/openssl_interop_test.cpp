// Our requests against the openssl program: the CertIDs it computes for the
// same certificates, and what it reads back from the DER we export.
#include "request_support.h"

#include <quorvex/msg/ocsp.h>
#include <quorvex/msg/ocsp_ext.h>

#include <regex>
#include <sstream>

namespace {

using namespace Velkaro;
using namespace Velkaro::PKI::OCSP;
using namespace qvtest::request;
using qvtest::Hex;

// The request openssl writes for the certificates (no nonce).
std::vector<unsigned char> OpenSslRequest(const std::vector<std::string>& certs, const std::string& issuer,
                                          const std::string& digest)
{
    qvtest::TempDir dir;
    const auto& pki = qvtest::TestPki();
    // The order of the arguments matters: openssl builds each CertID when it meets a -cert, from
    // the issuer and digest read so far, so -issuer has to stand before them.
    std::vector<std::string> argv = {"openssl", "ocsp", "-no_nonce", "-issuer", pki.path(issuer).string()};
    if (!digest.empty())
        argv.push_back("-" + digest);  // must come before the -cert it applies to
    // A digest given once holds for the -cert options after it, so in a case with several
    // certificates all CertIDs use the same hash.
    for (const auto& c : certs) {
        argv.push_back("-cert");
        argv.push_back(pki.path(c).string());
    }
    argv.push_back("-reqout");
    argv.push_back((dir / "req.der").string());
    const auto r = qvtest::Run(argv);
    if (r.exitCode != 0)
        throw std::runtime_error("openssl ocsp -reqout failed: " + r.err);
    return qvtest::ReadFile(dir / "req.der");
}

TEST(RequestOpenSsl, CertIdsEqualTheOnesOpenSslComputes)
{
    struct Case {
        std::vector<std::string> certs;
        // Must not be null, since it is joined to a std::string and passed as one; an empty text
        // adds no digest option.
        const char* digest;    // openssl's name
        const char* hashOid;   // ours; null: the default (SHA-1 for these certificates)
    };
    const Case cases[] = {
        {{"leaf-rsa.pem"}, "", nullptr},
        {{"leaf-rsa.pem"}, "sha256", "2.16.840.1.101.3.4.2.1"},
        {{"leaf-ec.pem", "leaf-revoked.pem", "leaf-noaia.pem"}, "sha1", "1.3.14.3.2.26"},
        {{"leaf-ec.pem", "leaf-rsa.pem"}, "sha256", "2.16.840.1.101.3.4.2.1"},
    };
    const auto issuer = PkiCert("intermediate-ca.der");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.certs.front() + " " + c.digest);
        const auto theirs = OpenSslRequest(c.certs, "intermediate-ca.pem", c.digest);
        CRequestMessage decoded;
        decoded.decode(theirs);
        // The loops below walk this list by the number of certificates, so a shorter list must end
        // the test here.
        ASSERT_EQ(decoded.get_requestList().size(), c.certs.size());

        CRequest request;
        // openssl was run with -no_nonce, and a nonce on our side would spoil the comparison of
        // whole messages at the end.
        request.put_UseNonce(false);
        for (DWORD i = 0; i < c.certs.size(); ++i) {
            // A new request already has room for single request 0, so one is added only from the
            // second certificate on: three certificates take two calls and fill the indexes 0, 1
            // and 2.
            if (i > 0)
                request.AddSingleRequest();
            const auto cert = PkiCert(c.certs[i]);
            request.put_SRCertIDFromCert(cert.get(), issuer.get(), i, c.hashOid);
        }
        auto single = decoded.get_requestList().begin();
        for (DWORD i = 0; i < c.certs.size(); ++i, ++single) {
            // The fields are compared one by one before the whole message, so that a difference in
            // the bytes can be traced to the algorithm, a hash or the serial number.
            const CCertID ours = request.get_SRCertID(i);
            const CCertID& expected = *single->get_reqCert().get_certID();
            EXPECT_STREQ(ours.get_hashAlgorithm().get_algorithm(), expected.get_hashAlgorithm().get_algorithm());
            EXPECT_EQ(Hex(ours.get_issuerNameHash()), Hex(expected.get_issuerNameHash()));
            EXPECT_EQ(Hex(ours.get_issuerKeyHash()), Hex(expected.get_issuerKeyHash()));
            EXPECT_EQ(Hex(ours.get_serialNumber()), Hex(expected.get_serialNumber()));
        }
        // With no extensions the whole message is the same, byte for byte
        // (the hash algorithm with its NULL parameters included).
        EXPECT_EQ(ExportBytes(request), theirs);
    }
}

// The extension headers of openssl's text, in order: "N: NAME" for a single
// request's extension (N its position), "R: NAME" for a request
// extension; " critical" is kept.
std::vector<std::string> ExtensionHeaders(const std::string& text)
{
    std::vector<std::string> headers;
    std::istringstream in(text);
    std::string line;
    // Starts at -1 because each Certificate ID heading counts up first, which gives the first
    // single request the number 0.
    int single = -1;
    enum { None, Single, Request } block = None;
    // Matches a name without a colon, then the colon, perhaps " critical", and nothing but spaces
    // after it. A value line such as "URI:http..." has more text behind its colon and does not
    // match.
    static const std::regex header(R"(^ +(\S[^:]*):( critical)? *$)");
    while (std::getline(in, line)) {
        // The headings are compared with their exact indentation. A new Certificate ID also closes
        // the open block, so that its own lines are not searched for extensions.
        if (line == "        Certificate ID:") {
            ++single;
            block = None;
        } else if (line == "        Request Single Extensions:") {
            block = Single;
        } else if (line == "    Request Extensions:") {
            block = Request;
        } else if (block != None) {
            // Extension names stand four columns deeper than the heading of their block: 12 for a
            // single request, 8 for the request. Deeper lines belong to values. A blank line gives
            // npos, which equals neither.
            const std::size_t indent = line.find_first_not_of(' ');
            std::smatch m;
            // In the request block "        OCSP Nonce: " becomes "R: OCSP Nonce". When the
            // critical group did not match, m[2] is an empty string and adds nothing.
            if (indent == (block == Single ? 12u : 8u) && std::regex_match(line, m, header))
                headers.push_back((block == Single ? std::to_string(single) : std::string("R")) + ": " + m[1].str() +
                                  m[2].str());
        }
    }
    return headers;
}

// An extension under an OID that openssl has no name for, so its text shows the OID itself and the
// expected list can tell these entries apart.
ASN1::CExtension Private(const char* oid, bool critical)
{
    static const BYTE value[] = {0x04, 0x02, 0xAB, 0xCD};
    return ASN1::CExtension(oid, critical, value);
}

TEST(RequestOpenSsl, ReadsBackSingleRequestsAndExtensionsInOrder)
{
    const auto issuer = PkiCert("intermediate-ca.der");
    const auto rsa = PkiCert("leaf-rsa.der");
    const auto ec = PkiCert("leaf-ec.der");

    // This constructor fills single request 0 from the certificate and its issuer; the second
    // certificate needs AddSingleRequest first and then goes to index 1.
    CRequest request(rsa.get(), issuer.get());
    request.put_UseNonce(true);
    request.put_UseAcceptableResponses(true);
    request.AddSingleRequest();
    request.put_SRCertIDFromCert(ec.get(), issuer.get(), 1, nullptr);

    // Single request 0: all three typed extensions and two additional ones.
    ASN1::CExtensions additional;
    additional.push_back(Private("1.3.6.1.4.1.55555.1", false));
    additional.push_back(Private("1.3.6.1.4.1.55555.2", true));
    // The setters are called in another order than the extensions are written: the service locator
    // is put before the CRL locator and the historical request, yet comes after both in the
    // expected list.
    request.put_SRAdditionalExtensions(&additional, 0);
    request.put_SRServiceLocatorFromCertAIA(rsa.get(), 0);
    request.put_SRCRLLocatorFromCertCDP(rsa.get(), 0);
    CExtHistoricalRequest historical;
    const CDateTime crlTime = CDateTime::FromFields(2024, 5, 1, 12, 0, 0);
    historical.put_crlTime(&crlTime);
    request.put_SRHistoricalRequest(&historical, 0);
    // Single request 1: the historical request only.
    request.put_SRHistoricalRequest(&historical, 1);
    // A request-level extension of the caller's goes before nonce and
    // acceptable responses.
    ASN1::CExtensions requestLevel;
    // Set after the nonce and acceptable responses were switched on, so its first place in the
    // output comes from the encoding and not from the order of calls.
    requestLevel.push_back(Private("1.3.6.1.4.1.55555.9", true));
    request.put_AdditionalExtensions(&requestLevel);

    const std::string text = OpenSslRequestText(ExportBytes(request));
    // Single request 1 has the historical request alone, which identifies 1.2.643.2.2.47.5; the
    // CRL locator of single request 0 is then 1.2.643.2.2.47.2. The additional extensions come
    // first and keep their own order and critical flags.
    const std::vector<std::string> expected = {
        "0: 1.3.6.1.4.1.55555.1",
        "0: 1.3.6.1.4.1.55555.2 critical",
        "0: 1.2.643.2.2.47.2",
        "0: 1.2.643.2.2.47.5 critical",
        "0: OCSP Service Locator",
        "1: 1.2.643.2.2.47.5 critical",
        "R: 1.3.6.1.4.1.55555.9 critical",
        "R: OCSP Nonce",
        "R: Acceptable OCSP Responses",
    };
    EXPECT_EQ(ExtensionHeaders(text), expected) << text;

    // The single requests in order, with their serial numbers.
    const auto& pki = qvtest::TestPki();
    const auto serialBytes = pki.bytes("serials.txt");
    // Kept in a named string because the match results point into it. Each serial number is copied
    // out of m before the next search overwrites it.
    const std::string serials(serialBytes.begin(), serialBytes.end());
    std::smatch m;
    ASSERT_TRUE(std::regex_search(serials, m, std::regex("leaf-rsa ([0-9A-Fa-f]+)")));
    const std::string rsaSerial = m[1];
    ASSERT_TRUE(std::regex_search(serials, m, std::regex("leaf-ec ([0-9A-Fa-f]+)")));
    const std::string ecSerial = m[1];
    // The pattern [^]* also runs across line ends, so this matches only if the RSA serial number
    // is printed before the EC one. Case is ignored because the two sources may write hex letters
    // differently.
    EXPECT_TRUE(std::regex_search(text, std::regex("Serial Number: " + rsaSerial + "[^]*Serial Number: " + ecSerial,
                                                   std::regex::icase)))
        << text;
    // The header list proves only that the extensions are there. These two look at contents: the
    // response type inside acceptable responses, and the responder address that the service
    // locator took from the certificate.
    EXPECT_NE(text.find("Basic OCSP Response"), std::string::npos) << text;
    EXPECT_NE(text.find("URI:http://127.0.0.1:8888/ocsp"), std::string::npos) << text;
}

TEST(RequestOpenSsl, NonceAndAcceptableResponsesEachOnTheirOwn)
{
    const auto issuer = PkiCert("intermediate-ca.der");
    const auto rsa = PkiCert("leaf-rsa.der");
    struct Case {
        // Each switch is set explicitly in both directions, so the result does not hang on the
        // defaults of a new request. Both switched on together is covered by the test above.
        bool nonce, acceptable;
        std::vector<std::string> headers;
    };
    const Case cases[] = {
        {false, false, {}},
        {true, false, {"R: OCSP Nonce"}},
        {false, true, {"R: Acceptable OCSP Responses"}},
    };
    for (const Case& c : cases) {
        CRequest request(rsa.get(), issuer.get());
        request.put_UseNonce(c.nonce);
        request.put_UseAcceptableResponses(c.acceptable);
        const auto der = ExportBytes(request);
        const std::string text = OpenSslRequestText(der);
        EXPECT_EQ(ExtensionHeaders(text), c.headers) << text;
        if (!c.nonce && !c.acceptable) {
            // No requestExtensions field at all, not an empty one.
            EXPECT_EQ(text.find("Request Extensions"), std::string::npos) << text;
            // The text might not tell an empty field from an absent one, so the decoded message is
            // asked as well: a null pointer means that the field was left out.
            CRequestMessage decoded;
            decoded.decode(der);
            EXPECT_EQ(decoded.get_requestExtensions(), nullptr);
        }
    }
}

}  // namespace
