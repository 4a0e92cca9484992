// One authenticated exchange, then a pause: the process the credential core
// test dumps. It sends through a proxy that wants Basic to a server that
// wants Basic, reading both passwords from files straight into the
// settings, so that none of them is in its arguments, its environment or
// its own code: whatever of them is found in its memory afterwards was left
// there by the exchange.
//
//   qvtest_credential_child URL PROXY USER PASSWORD-FILE PROXY-USER PROXY-PASSWORD-FILE
//
// Prints "ready <status>" when the exchange is over and its settings are
// gone, then waits for its standard input to close.
#include "transport/http_settings.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

using namespace Velkaro::PKI::OCSP::Client;

namespace {

std::wstring Wide(const char* s)
{
    return std::wstring(s, s + std::strlen(s));
}

// Read byte by byte into the secret's own storage: no buffer of the C
// library or the stream classes ever holds it.
bool ReadSecret(const char* path, CSecretString& secret)
{
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    secret.reserve(64);
    char c = 0;
    while (::read(fd, &c, 1) == 1 && c != '\n' && secret.size() < 63)
        secret.push_back(static_cast<wchar_t>(static_cast<unsigned char>(c)));
    ::explicit_bzero(&c, sizeof c);
    ::close(fd);
    return true;
}

unsigned Exchange(char** argv)
{
    CHttpSettings settings;
    settings.responderAddress = Wide(argv[1]);
    settings.proxyAddress = Wide(argv[2]);
    settings.proxyAddressSet = true;
    settings.authType = AuthBasic;
    settings.userName = Wide(argv[3]);
    settings.proxyAuthType = AuthBasic;
    settings.proxyUserName = Wide(argv[5]);
    if (!ReadSecret(argv[4], settings.password) || !ReadSecret(argv[6], settings.proxyPassword))
        return 0;
    settings.limits.connectTimeoutMs = 5000;
    settings.limits.totalTimeoutMs = 20000;
    const std::string body = "request";
    try {
        SendRequest(settings, L"Velkaro quorvex.dll", L"Content-type: application/ocsp-request",
                    Velkaro::CBlob(std::vector<std::uint8_t>(body.begin(), body.end())));
    } catch (...) {
        return 1;
    }
    return settings.httpStatus;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 7)
        return 2;
    // The dumping debugger is the test's child, not ours.
    ::prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
    const unsigned status = Exchange(argv);
    std::printf("ready %u\n", status);
    std::fflush(stdout);
    char c;
    while (::read(0, &c, 1) > 0) {
    }
    return 0;
}
