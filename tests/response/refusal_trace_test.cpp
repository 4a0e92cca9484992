// A refused message says where: real responses, requests and certificates
// of the corpus, each with one field damaged, give the code they always
// gave and one trace line naming the production and field, with an offset
// inside the damaged element.
#include "response_support.h"
#include "support/trace_capture.h"

#include "base/certificate.h"
#include "base/der.h"

#include <quorvex/base/error.h>

#include <functional>
#include <optional>
#include <regex>

namespace qvtest::response {
namespace {

using namespace Velkaro;
using DER::Input;
using DER::Reader;

// Where an element lies in the message it was read from.
struct Span {
    std::size_t begin = 0, end = 0;
};

Span Where(const Bytes& message, Input element)
{
    const auto begin = static_cast<std::size_t>(element.data() - message.data());
    return {begin, begin + element.size()};
}

// The elements of a response the table damages, found by walking it.
struct ResponseParts {
    Input responseType, producedAt, serial, thisUpdate, signature, signatureBits;
};

ResponseParts PartsOfResponse(const Bytes& der)
{
    ResponseParts p;
    Reader outer = DER::ReadSingle(der);
    outer.ReadEnumerated();
    Reader wrapper(outer.Read(DER::ContextConstructed(0)));
    Reader bytes = wrapper.ReadSequence();
    bytes.Read(DER::kOid, p.responseType);
    Reader basic = DER::ReadSingle(bytes.Read(DER::kOctetString));
    Reader tbs = basic.ReadSequence();
    basic.ReadSequence();  // signatureAlgorithm
    p.signatureBits = basic.Read(DER::kBitString, p.signature);
    if (tbs.Peek(DER::ContextConstructed(0)))
        tbs.Read(DER::ContextConstructed(0));
    DER::Tag tag;
    tbs.ReadAny(tag);  // responderID
    tbs.Read(DER::kGeneralizedTime, p.producedAt);
    Reader responses = tbs.ReadSequence();
    Reader single = responses.ReadSequence();
    Reader certID = single.ReadSequence();
    certID.ReadSequence();
    certID.Read(DER::kOctetString);
    certID.Read(DER::kOctetString);
    certID.Read(DER::kInteger, p.serial);
    single.ReadAny(tag);  // certStatus
    single.Read(DER::kGeneralizedTime, p.thisUpdate);
    return p;
}

struct Damage {
    const char* name;
    Bytes message;
    Span element;
    std::function<void(const Bytes&)> decode;
    HRESULT hr;
    const char* fields;
    // The refusal the line names, when the code thrown is another decoder's.
    HRESULT traced = S_OK;
};

// `edit` changes the copy of `message` at offsets it finds in the original.
Bytes Damaged(const Bytes& message, const std::function<void(Bytes&)>& edit)
{
    Bytes out = message;
    edit(out);
    return out;
}

void ImportResponse(const Bytes& der)
{
    PKI::OCSP::Client::CResponse r;
    ImportInto(r, der);
}

void ImportRequest(const Bytes& der)
{
    CRequest r;
    r.Import(der.data(), static_cast<DWORD>(der.size()));
}

void ParseCertificate(const Bytes& der)
{
    Velkaro::X509::CertificateFields fields;
    Velkaro::X509::ParseCertificate(der, fields);
}

std::vector<Damage> Table()
{
    const Corpus& c = Corpus::Get();
    std::vector<Damage> table;

    const Bytes response = c.Response("revoked");
    const ResponseParts rp = PartsOfResponse(response);
    const auto at = [&](Input element) { return Where(response, element); };
    table.push_back({"responseType with an unfinished last arc",
                     Damaged(response, [&](Bytes& b) { b[at(rp.responseType).end - 1] |= 0x80; }),
                     // The code is that of the bare BasicOCSPResponse tried
                     // next, as it always was; the line names the refusal of
                     // the decoder the message was meant for.
                     at(rp.responseType), ImportResponse, CRYPT_E_ASN1_BADTAG,
                     "OCSPResponse.responseBytes.ResponseBytes.responseType", CRYPT_E_ASN1_CORRUPT});
    table.push_back({"producedAt with a letter for a digit",
                     Damaged(response, [&](Bytes& b) { b[at(rp.producedAt).begin + 6] = 'X'; }), at(rp.producedAt),
                     ImportResponse, CRYPT_E_ASN1_CORRUPT,
                     "BasicOCSPResponse.tbsResponseData.ResponseData.producedAt"});
    table.push_back({"serialNumber under another tag",
                     Damaged(response, [&](Bytes& b) { b[at(rp.serial).begin] = DER::kOctetString; }), at(rp.serial),
                     ImportResponse, CRYPT_E_ASN1_BADTAG,
                     "BasicOCSPResponse.tbsResponseData.ResponseData.responses.SingleResponse.certID.CertID."
                     "serialNumber"});
    table.push_back({"thisUpdate without its Z",
                     Damaged(response, [&](Bytes& b) { b[at(rp.thisUpdate).end - 1] = '0'; }), at(rp.thisUpdate),
                     ImportResponse, CRYPT_E_ASN1_CORRUPT,
                     "BasicOCSPResponse.tbsResponseData.ResponseData.responses.SingleResponse.thisUpdate"});
    table.push_back({"signature with unused bits",
                     Damaged(response,
                             [&](Bytes& b) { b[Where(response, rp.signatureBits).begin] = 1; }),
                     at(rp.signature), ImportResponse, CRYPT_E_ASN1_CORRUPT, "BasicOCSPResponse.signature"});

    // A request: the serial number of its only CertID.
    const Bytes request = c.Request("good");
    {
        Reader outer = DER::ReadSingle(request);
        Reader tbs = outer.ReadSequence();
        if (tbs.Peek(DER::ContextConstructed(0)))
            tbs.Read(DER::ContextConstructed(0));
        Reader list = tbs.ReadSequence();
        Reader one = list.ReadSequence();
        Reader certID = one.ReadSequence();
        certID.ReadSequence();
        certID.Read(DER::kOctetString);
        certID.Read(DER::kOctetString);
        Input serial;
        const std::size_t contents = Where(request, certID.Read(DER::kInteger, serial)).begin;
        // A leading zero byte before one whose top bit is clear: the INTEGER
        // is not minimal.
        Bytes b = request;
        b[contents] = 0;
        b[contents + 1] &= 0x7F;
        const Span s = Where(request, serial);
        table.push_back({"request serialNumber not minimal", b, s, ImportRequest, CRYPT_E_ASN1_CORRUPT,
                         "OCSPRequest.tbsRequest.TBSRequest.requestList.Request.reqCert.CertID.serialNumber"});
    }

    // A certificate: a date of its validity, and a critical flag written
    // as FALSE.
    const Bytes cert = ReadFile(c.path("inter-ca.der"));
    {
        Reader outer = DER::ReadSingle(cert);
        Reader tbs = outer.ReadSequence();
        tbs.Read(DER::ContextConstructed(0));  // version
        tbs.ReadIntegerBytes();
        tbs.ReadSequence();
        tbs.ReadSequence();  // issuer
        Reader validity = tbs.ReadSequence();
        Input notBefore;
        DER::Tag tag;
        validity.ReadAny(tag, &notBefore);
        table.push_back({"notBefore with a letter for a digit",
                         Damaged(cert, [&](Bytes& b) { b[Where(cert, notBefore).begin + 3] = 'X'; }),
                         Where(cert, notBefore), ParseCertificate, CRYPT_E_ASN1_CORRUPT,
                         "Certificate.tbsCertificate.TBSCertificate.validity.Validity.notBefore"});
        tbs.ReadSequence();  // subject
        tbs.ReadSequence();  // subjectPublicKeyInfo
        Reader wrapper(tbs.Read(DER::ContextConstructed(3)));
        Reader list = wrapper.ReadSequence();
        std::optional<Input> critical;
        while (!list.empty() && !critical) {
            Reader ext = list.ReadSequence();
            ext.Read(DER::kOid);
            Input flag;
            if (ext.Peek(DER::kBoolean))
                ext.Read(DER::kBoolean, flag), critical = flag;
        }
        if (critical)
            table.push_back({"critical written as FALSE",
                             Damaged(cert, [&](Bytes& b) { b[Where(cert, *critical).end - 1] = 0x00; }),
                             Where(cert, *critical), ParseCertificate, CRYPT_E_ASN1_CORRUPT,
                             "Certificate.tbsCertificate.TBSCertificate.extensions.Extension.critical"});
    }
    return table;
}

TEST(RefusalTrace, EachDamagedFieldIsNamedWithItsOffset)
{
    const std::vector<Damage> table = Table();
    ASSERT_EQ(table.size(), 8u) << "the corpus lacks an element the table damages";
    const std::regex line(R"(Decoding refused at ([A-Za-z.]+), offset (\d+) \(0x([0-9A-F]{8})\)\.)");
    for (const Damage& d : table) {
        TraceCapture capture;
        EXPECT_HRESULT(d.hr, d.decode(d.message)) << d.name;
        std::vector<std::string> refusals;
        std::smatch m;
        for (const TraceLine& l : capture.Finish())
            if (l.message.starts_with("Decoding refused"))
                refusals.push_back(l.message);
        // One line: a decoder tried first on a message not meant for it
        // stays quiet.
        ASSERT_EQ(refusals.size(), 1u) << d.name << ": " << testing::PrintToString(refusals);
        ASSERT_TRUE(std::regex_match(refusals[0], m, line)) << d.name << ": " << refusals[0];
        EXPECT_EQ(m[1].str(), d.fields) << d.name;
        const std::size_t offset = std::stoul(m[2].str());
        EXPECT_GE(offset, d.element.begin) << d.name;
        EXPECT_LT(offset, d.element.end) << d.name;
        EXPECT_EQ(std::stoul(m[3].str(), nullptr, 16), static_cast<std::uint32_t>(d.traced != S_OK ? d.traced : d.hr))
            << d.name;
    }
}

// The undamaged messages decode without a refusal line.
TEST(RefusalTrace, WholeMessagesWriteNone)
{
    const Corpus& c = Corpus::Get();
    TraceCapture capture;
    ImportResponse(c.Response("revoked"));
    ImportRequest(c.Request("good"));
    ParseCertificate(ReadFile(c.path("inter-ca.der")));
    for (const TraceLine& l : capture.Finish())
        EXPECT_FALSE(l.message.starts_with("Decoding refused")) << l.message;
}

}  // namespace
}  // namespace qvtest::response
