/*
 * Builds an OCSP request from two certificate files named on the command line, the certificate
 * first and its issuer second, and prints the size that Export reports when it is given no buffer.
 */
#include <quorvex/CRequest.h>
#include <quorvex/platform/crypt.h>
#include <quorvex/ErrorText.h>
#include <cstdio>
int main(int argc, char** argv) {
    using namespace Velkaro;
    PCCERT_CONTEXT cert = CertCreateCertificateContextFromFile(argv[1]);
    PCCERT_CONTEXT issuer = CertCreateCertificateContextFromFile(argv[2]);
    if (!cert || !issuer) return 2;
    try {
        PKI::OCSP::Client::CRequest req(cert, issuer);
        DWORD n = 0;
        req.Export(nullptr, &n);
        std::printf("request of %u bytes\n", n);
    } catch (const CAtlException& e) {
        std::printf("error %ls\n", GetErrorText(e.m_hr).c_str());
    }
    CertFreeCertificateContext(cert);
    CertFreeCertificateContext(issuer);
}
