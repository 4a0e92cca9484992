/*
 * Turns a test PKI folder into what an OCSP judgement needs, then judges answers with it.
 * Certificate files become byte vectors and contexts, the intermediate and a CRL made by the
 * openssl tool go into a memory store, and a new chain engine becomes the default. A judge borrows
 * that store's handle, so the fixtures must be built first and stay in place while it works.
 * Checked setup steps throw on failure, while a judgement reports through its integer verdict.
 */
#include "judge_fixture.h"

#include "base/der.h"
#include "platform/crypt/context.h"
#include "response/OCSPResponse_Impl.h"

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <span>
#include <stdexcept>

using namespace Velkaro;
using namespace Velkaro::PKI::OCSP::Client;

namespace qvbench {

std::vector<BYTE> ReadBytes(const std::filesystem::path& file)
{
    // Binary mode and stream-buffer iterators keep each byte as it is, 0x0A and 0x20 included. An
    // empty file gives an empty vector and no exception.
    std::ifstream in(file, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + file.string());
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

PCCERT_CONTEXT Context(const std::vector<BYTE>& der)
{
    PCCERT_CONTEXT c = CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, der.data(),
                                                    static_cast<DWORD>(der.size()));
    if (!c)
        throw std::runtime_error("a test certificate does not parse");
    return c;
}

std::u16string Thumbprint(PCCERT_CONTEXT cert)
{
    BYTE hash[20];
    DWORD size = sizeof hash;
    if (!CertGetCertificateContextProperty(cert, CERT_SHA1_HASH_PROP_ID, hash, &size))
        throw std::runtime_error("no SHA-1 hash of a test certificate");
    static const char digits[] = "0123456789ABCDEF";
    std::u16string out;
    // High nibble first, so 0xA7 becomes "A7" and the 20 bytes give 40 characters.
    for (BYTE b : hash) {
        out.push_back(static_cast<char16_t>(digits[b >> 4]));
        out.push_back(static_cast<char16_t>(digits[b & 15]));
    }
    return out;
}

std::vector<BYTE> EmptyRootCrl(const std::filesystem::path& dir)
{
    const std::filesystem::path work = dir / "root-crl";
    // The finished file alone marks the work as done, so after a failed run the next call starts
    // again from the files below.
    if (std::filesystem::exists(work / "root.crl"))
        return ReadBytes(work / "root.crl");
    std::filesystem::create_directories(work);
    // openssl ca wants its database to exist; with no entries in it, the CRL lists no revoked
    // certificate.
    std::ofstream(work / "index.txt").close();
    std::ofstream(work / "crlnumber") << "01\n";
    // Each temporary stream is destroyed at the end of its statement, so the files are flushed and
    // closed before openssl reads them.
    std::ofstream(work / "ca.cnf") << "[ca]\ndefault_ca = d\n[d]\ndatabase = " << (work / "index.txt").string()
                                   << "\ncrlnumber = " << (work / "crlnumber").string()
                                   << "\ndefault_md = sha256\ndefault_crl_days = 30\n";
    // Written under another name and renamed, so no reader sees half a file.
    const std::string command = "openssl ca -config '" + (work / "ca.cnf").string() + "' -gencrl -keyfile '" +
                                (dir / "root-ca.key").string() + "' -cert '" + (dir / "root-ca.pem").string() +
                                "' -out '" + (work / "root.crl.pem").string() + "' 2>/dev/null && openssl crl -in '" +
                                (work / "root.crl.pem").string() + "' -outform DER -out '" +
                                (work / "root.crl.part").string() + "'";
    if (std::system(command.c_str()) != 0)
        throw std::runtime_error("openssl could not make the root's CRL");
    std::filesystem::rename(work / "root.crl.part", work / "root.crl");
    return ReadBytes(work / "root.crl");
}

// Members are initialised in the order of their declaration: responderContext parses responder, so
// it must stay declared after it.
Answer::Answer(const std::filesystem::path& pki, const char* responderName, const char* responseName)
    : responder(ReadBytes(pki / responderName)), response(ReadBytes(pki / responseName)),
      responderContext(Context(responder))
{
}

// Declaration order matters here too: the byte vectors come before the contexts parsed from them.
// The RSA answer must stay first, as WriteChecksFile takes answers[0].
Fixtures::Fixtures(const std::filesystem::path& pki)
    : root(ReadBytes(pki / "root-ca.der")), ca(ReadBytes(pki / "intermediate-ca.der")),
      leaf(ReadBytes(pki / "leaf-rsa.der")), rootCrl(EmptyRootCrl(pki)), rootContext(Context(root)),
      caContext(Context(ca)), leafContext(Context(leaf)),
      answers{{pki, "ocsp-responder-rsa.der", "ocsp/response-rsa.der"}, {pki, "ocsp-responder.der", "ocsp/response.der"}},
      extra(CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr))
{
    CertAddCertificateContextToStore(extra, caContext, CERT_STORE_ADD_ALWAYS, nullptr);
    if (!CertAddEncodedCRLToStore(extra, X509_ASN_ENCODING, rootCrl.data(), static_cast<DWORD>(rootCrl.size()),
                                  CERT_STORE_ADD_ALWAYS, nullptr))
        throw std::runtime_error("cannot add the root's CRL");
    // The test PKI's root as a trust anchor of the default engine.
    HCERTSTORE anchors = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    CertAddCertificateContextToStore(anchors, rootContext, CERT_STORE_ADD_ALWAYS, nullptr);
    CERT_CHAIN_ENGINE_CONFIG config{};
    config.cbSize = sizeof config;
    config.hAdditionalRoot = anchors;
    if (!CertCreateCertificateChainEngine(&config, &engine) || !CertSetDefaultChainEngine(engine))
        throw std::runtime_error("cannot install the benchmark chain engine");
    CertCloseStore(anchors, 0);
}

namespace {

// CertificateList ::= SEQUENCE { tbsCertList, signatureAlgorithm,
// signatureValue BIT STRING }: the signed bytes and the signature.
void CrlSignedParts(const std::vector<BYTE>& crl, DER::Input& tbs, DER::Input& signature)
{
    DER::Reader outer(crl);
    DER::Reader list = outer.ReadSequence();
    list.Read(DER::kSequence, tbs);
    // The algorithm is read only to step past it; the reader moves forward field by field, so
    // these reads must keep the structure's order.
    list.ReadSequence();
    unsigned unused = 0;
    signature = list.ReadBitString(DER::kBitString, &unused);
}

}  // namespace

void WriteChecksFile(const Fixtures& d, const std::filesystem::path& file)
{
    const Answer& a = d.answers[0];
    CResponse response;
    response.Import(a.response.data(), static_cast<DWORD>(a.response.size()), nullptr);
    const auto& basic = Detail::CResponseAccess::impl(response).basicResponse;
    const auto& responder = Crypt::CertObject::From(a.responderContext)->fields();
    const auto& ca = Crypt::CertObject::From(d.caContext)->fields();
    const auto& root = Crypt::CertObject::From(d.rootContext)->fields();
    DER::Input crlTbs, crlSignature;
    CrlSignedParts(d.rootCrl, crlTbs, crlSignature);
    // The parts carry no tags, so a reader knows each by its position and this order is the
    // format. Signed bytes, signature and checking key follow one another: the answer under the
    // responder's key, the responder under the CA's, then the whole CRL, the CA under the root's
    // key, and last the CRL's signed bytes and signature, for that same root key.
    const std::span<const BYTE> parts[] = {basic.get_tbsResponseData(), basic.get_signature(),
                                           responder.subjectPublicKeyInfo, responder.tbs,
                                           responder.signatureValue,     ca.subjectPublicKeyInfo,
                                           d.rootCrl,                    ca.tbs,
                                           ca.signatureValue,            root.subjectPublicKeyInfo,
                                           crlTbs,                       crlSignature};
    std::vector<char> out;
    for (std::span<const BYTE> part : parts) {
        // Each part is preceded by its length in eight bytes, highest first: 300 is written as six
        // zero bytes, then 0x01 and 0x2C. Widening to 64 bits keeps the shift by 56 defined where
        // size_t has 32.
        for (int i = 7; i >= 0; --i)
            out.push_back(static_cast<char>(static_cast<std::uint64_t>(part.size()) >> (8 * i)));
        out.insert(out.end(), part.begin(), part.end());
    }
    const std::filesystem::path part = file.string() + ".part";
    std::ofstream(part, std::ios::binary).write(out.data(), static_cast<std::streamsize>(out.size()));
    std::filesystem::rename(part, file);
}

// The handler is built from the request and the store array, so both must stay declared before it.
Judge::Judge(const Fixtures& d)
    : m_request(d.leafContext, d.caContext), m_stores{d.extra}, m_handler(m_request, m_stores, 1)
{
}

int Judge::operator()(const std::vector<BYTE>& der, const std::u16string* nocheck)
{
    CResponse response;
    Import(response, der, nocheck);
    return Verdict(response);
}

void Judge::Import(CResponse& response, const std::vector<BYTE>& der, const std::u16string* nocheck)
{
    if (nocheck) {
        // The policy's values are shared read-only: the response takes a
        // copy with the thumbprint added, made once per thumbprint.
        auto& policy = Detail::CResponseAccess::impl(response).policy;
        // One policy is kept, for the last thumbprint: A, A, B makes two copies, while alternating
        // A and B makes one at each call. The copy starts from the policy of the response at hand;
        // later responses with the same thumbprint get it in place of their own.
        if (!m_nocheckPolicy || m_nocheckFor != *nocheck) {
            auto own = std::make_shared<CResponsePolicy>(*policy);
            own->nocheckOCSPs.strings.insert(*nocheck);
            m_nocheckPolicy = std::move(own);
            m_nocheckFor = *nocheck;
        }
        policy = m_nocheckPolicy;
    }
    response.Import(der.data(), static_cast<DWORD>(der.size()), nullptr);
}

// The same handler serves each call, unlike the response object, which operator() makes anew.
int Judge::Verdict(const CResponse& response) { return m_handler.OnResponse(response); }

}  // namespace qvbench
