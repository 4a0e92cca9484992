#include "msg_pki.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace msgtest {

namespace {

const char* const kConfig = R"([req]
distinguished_name = dn
[dn]
[v3_ca]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
[responder]
basicConstraints = CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = OCSPSigning
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[leaf]
basicConstraints = CA:FALSE
keyUsage = digitalSignature
subjectAltName = DNS:leaf.example,DNS:www.leaf.example
authorityInfoAccess = OCSP;URI:http://127.0.0.1:8888/ocsp,caIssuers;URI:http://127.0.0.1/ca.cer
crlDistributionPoints = URI:http://127.0.0.1/ca.crl
authorityKeyIdentifier = keyid
)";

struct Holder {
    qvtest::TempDir temp;
    Pki pki;
};

Holder* Make()
{
    auto* h = new Holder;
    Pki& p = h->pki;
    p.dir = h->temp.path();
    auto f = [&](const char* name) { return (p.dir / name).string(); };
    qvtest::WriteFile(p.dir / "pki.cnf", std::string(kConfig));
    const std::string cnf = f("pki.cnf");
    p.caKey = f("ca.key");
    p.caCert = f("ca.pem");
    p.respKey = f("resp.key");
    p.respCert = f("resp.pem");
    p.leafKey = f("leaf.key");
    p.leafCert = f("leaf.pem");
    p.leaf2Cert = f("leaf2.pem");
    p.leaf3Cert = f("leaf3.pem");
    p.v1Cert = f("v1.pem");
    Openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", p.caKey, "-out", p.caCert, "-subj",
             "/C=RU/O=quorvex test/CN=Test CA", "-days", "3650", "-config", cnf, "-extensions", "v3_ca"});
    auto issue = [&](const std::string& keyArgs, const std::filesystem::path& key, const std::filesystem::path& cert,
                     const char* subject, const char* serial, const char* ext) {
        const std::string csr = cert.string() + ".csr";
        std::vector<std::string> args = {"req", "-new", "-nodes", "-keyout", key.string(), "-out", csr,
                                         "-subj", subject, "-config", cnf};
        args.push_back("-newkey");
        args.push_back(keyArgs);
        if (keyArgs == "ec") {
            args.push_back("-pkeyopt");
            args.push_back("ec_paramgen_curve:P-256");
        }
        Openssl(args);
        std::vector<std::string> x = {"x509", "-req", "-in", csr, "-CA", p.caCert.string(), "-CAkey",
                                      p.caKey.string(), "-set_serial", serial, "-days", "365", "-out", cert.string()};
        if (ext) {
            x.insert(x.end(), {"-extfile", cnf, "-extensions", ext});
        }
        Openssl(x);
    };
    issue("rsa:2048", p.respKey, p.respCert, "/O=quorvex test/CN=Test Responder", "0x0A", "responder");
    issue("ec", p.leafKey, p.leafCert, "/O=quorvex test/CN=leaf.example", "0x1234", "leaf");
    issue("ec", p.dir / "leaf2.key", p.leaf2Cert, "/CN=revoked leaf", "0x00FF01", "leaf");
    issue("ec", p.dir / "leaf3.key", p.leaf3Cert, "/CN=unknown leaf", "0x7777", "leaf");
    issue("ec", p.dir / "v1.key", p.v1Cert, "/CN=v1 leaf", "1", nullptr);
    p.caDer = Der(p.caCert);
    p.respDer = Der(p.respCert);
    p.leafDer = Der(p.leafCert);
    p.leaf2Der = Der(p.leaf2Cert);
    p.leaf3Der = Der(p.leaf3Cert);
    p.v1Der = Der(p.v1Cert);
    // The CA database `openssl ocsp -index` reads: V(alid) and R(evoked)
    // lines, tab separated: status, expiry, revocation[,reason], serial,
    // file, subject.
    p.index = p.dir / "index.txt";
    qvtest::WriteFile(p.index, std::string("V\t301231235959Z\t\t1234\tunknown\t/CN=leaf.example\n"
                                           "R\t301231235959Z\t240102030405Z,keyCompromise\tFF01\tunknown\t/CN=revoked leaf\n"));
    qvtest::WriteFile(p.dir / "index.txt.attr", std::string("unique_subject = no\n"));
    return h;
}

}  // namespace

std::string Openssl(const std::vector<std::string>& args)
{
    std::vector<std::string> argv = {"openssl"};
    argv.insert(argv.end(), args.begin(), args.end());
    qvtest::RunResult r = qvtest::Run(argv, 120);
    if (r.exitCode != 0) {
        std::string line;
        for (const auto& a : argv)
            line += a + " ";
        throw std::runtime_error(line + "failed: " + r.err);
    }
    return r.out;
}

Bytes Read(const std::filesystem::path& path) { return qvtest::ReadFile(path); }

void Write(const std::filesystem::path& path, std::span<const Velkaro::BYTE> bytes)
{
    qvtest::WriteFile(path, std::vector<unsigned char>(bytes.begin(), bytes.end()));
}

Bytes Der(const std::filesystem::path& pem)
{
    const std::string out = pem.string() + ".der";
    Openssl({"x509", "-in", pem.string(), "-outform", "DER", "-out", out});
    return Read(out);
}

std::filesystem::path Temp(const std::string& name) { return TestPki().dir / name; }

Bytes OcspRequest(const std::string& name, const std::vector<std::string>& args)
{
    const auto path = Temp(name);
    std::vector<std::string> all = {"ocsp", "-reqout", path.string()};
    all.insert(all.end(), args.begin(), args.end());
    Openssl(all);
    return Read(path);
}

Bytes OcspRespond(const std::filesystem::path& request, const std::string& name, const std::vector<std::string>& args)
{
    const Pki& p = TestPki();
    const auto path = Temp(name);
    std::vector<std::string> all = {"ocsp",  "-index", p.index.string(),   "-rsigner", p.respCert.string(),
                                    "-rkey", p.respKey.string(), "-CA", p.caCert.string(), "-reqin",
                                    request.string(), "-respout", path.string()};
    all.insert(all.end(), args.begin(), args.end());
    Openssl(all);
    return Read(path);
}

const Pki& TestPki()
{
    // Never destroyed while tests run; the folder goes when the process
    // exits through the holder's destructor.
    static std::unique_ptr<Holder> holder(Make());
    return holder->pki;
}

}  // namespace msgtest
