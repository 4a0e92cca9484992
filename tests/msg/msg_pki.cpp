/*
 * Supplies the message tests with certificates, keys and OCSP messages made by the openssl
 * program. The certificate data is read from the shared PKI once per process and handed out by
 * reference. The OCSP helpers build a command line, run it through one function that turns a
 * nonzero exit code into an exception, and read back the file openssl wrote. A request has to be
 * written before a response can be made, since openssl takes the request as a path.
 */
#include "msg_pki.h"

#include "support/pki.h"

#include <stdexcept>

namespace msgtest {

namespace {

Pki Load()
{
    const qvtest::Pki& shared = qvtest::TestPki();
    // One base name gives both forms of a certificate: the path of NAME.pem and the contents of
    // NAME.der.
    auto cert = [&](const std::string& name) { return Cert{shared.path(name + ".pem"), shared.bytes(name + ".der")}; };
    Pki p;
    p.root = cert("root-ca");
    p.ca = cert("intermediate-ca");
    p.resp = cert("ocsp-responder-rsa");
    p.leaf = cert("leaf-rsa");
    p.revoked = cert("leaf-revoked");
    p.ecLeaf = cert("leaf-ec");
    p.highSerial = cert("leaf-highserial");
    p.v1 = cert("leaf-v1");
    p.pss = cert("pss-ca");
    p.respKey = shared.path("ocsp-responder-rsa.key");
    p.ecKey = shared.path("ec-leaf.key");
    p.pssKey = shared.path("pss-ca.key");
    p.index = shared.path("index.txt");
    // Without this condition the load would ask for files that were not made, and tests that have
    // nothing to do with GOST would fail as well.
    if (shared.hasGost()) {
        p.gostCa = cert("gost-ca");
        p.gostCaKey = shared.path("gost-ca.key");
    }
    return p;
}

}  // namespace

const Pki& TestPki()
{
    // A function-local static is initialised once, even with several threads. If Load throws, it
    // stays uninitialised and the next call tries again.
    static const Pki pki = Load();
    return pki;
}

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
    // The suffix is appended, not replaced: leaf.pem gives leaf.pem.der.
    const std::string out = pem.string() + ".der";
    Openssl({"x509", "-in", pem.string(), "-outform", "DER", "-out", out});
    return Read(out);
}

std::filesystem::path Temp(const std::string& name)
{
    // The PKI's folder is shared by every test of the process, so what the
    // tests write goes elsewhere and cannot shadow one of its files.
    static const qvtest::TempDir scratch;
    // The same name gives the same path, so a later write replaces the earlier file.
    return scratch / name;
}

Bytes OcspRequest(const std::string& name, const std::vector<std::string>& args)
{
    const auto path = Temp(name);
    std::vector<std::string> all = {"ocsp", "-reqout", path.string()};
    // The caller's order is kept, because openssl applies a digest option to the -cert options
    // after it.
    all.insert(all.end(), args.begin(), args.end());
    Openssl(all);
    return Read(path);
}

Bytes OcspRespond(const std::filesystem::path& request, const std::string& name, const std::vector<std::string>& args)
{
    const Pki& p = TestPki();
    const auto path = Temp(name);
    std::vector<std::string> all = {"ocsp",  "-index", p.index.string(), "-rsigner", p.resp.pem.string(),
                                    "-rkey", p.respKey.string(), "-CA", p.ca.pem.string(), "-reqin",
                                    request.string(), "-respout", path.string()};
    all.insert(all.end(), args.begin(), args.end());
    Openssl(all);
    return Read(path);
}

}  // namespace msgtest
