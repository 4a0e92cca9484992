// quorvex check --connect HOST[:PORT] [--servername NAME] [--stapled-only]:
// one TLS handshake that only collects what the server presents (its chain
// and the response it staples), then the leaf judged by that response as
// `verify` judges a file and, unless --stapled-only, online as `check` does.
#include "connect.h"

#include "ToolSupport.h"
#include "build_options.h"
#include "online.h"
#include "send_options.h"

#include <quorvex/CRequest.h>
#include <quorvex/CResponse.h>
#include <quorvex/CVerifyingResponseHandler.h>
#include <quorvex/ResultCodes.h>
#include <quorvex/base/error.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorvex::cli {

namespace {

using namespace Velkaro;
using Velkaro::ASN1::CBytes;
using Velkaro::PKI::OCSP::kNoRequestedStatus;
using Velkaro::PKI::OCSP::Client::CRequest;
using Velkaro::PKI::OCSP::Client::CResponse;
using Velkaro::PKI::OCSP::Client::CVerifyingResponseHandler;
using Clock = std::chrono::steady_clock;

// Each phase of the handshake has its own limit, as each exchange of the
// library has; --timeout shortens them.
constexpr auto kConnectLimit = std::chrono::seconds(10);
constexpr auto kHandshakeLimit = std::chrono::seconds(10);
// The server's certificate message may be this long at most; a stapled
// response travels in a message OpenSSL bounds by itself (16 KiB).
constexpr long kCertificateListLimit = 100 * 1024;
// Presented certificates beyond these are not looked at.
constexpr std::size_t kChainLimit = 16;

struct Endpoint {
    std::string host;  // without the brackets of an IPv6 address
    std::string port;
    std::string shown;  // as given, for messages
};

bool IsAddressLiteral(const std::string& host)
{
    unsigned char buffer[sizeof(in6_addr)];
    return inet_pton(AF_INET, host.c_str(), buffer) == 1 || inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

// HOST, HOST:PORT, [IPV6] or [IPV6]:PORT; an IPv6 address without brackets
// is taken whole, without a port.
Endpoint ParseEndpoint(const std::string& text)
{
    const std::string usage = "--connect takes HOST[:PORT] ([ADDRESS]:PORT for IPv6), not \"" +
                              EscapeControls(text) + "\"";
    Endpoint e{{}, "443", EscapeControls(text)};
    std::string rest;
    if (!text.empty() && text[0] == '[') {
        const auto close = text.find(']');
        if (close == std::string::npos)
            throw UsageError(usage);
        e.host = text.substr(1, close - 1);
        rest = text.substr(close + 1);
        if (!rest.empty() && rest[0] != ':')
            throw UsageError(usage);
    } else if (std::count(text.begin(), text.end(), ':') == 1) {
        const auto colon = text.find(':');
        e.host = text.substr(0, colon);
        rest = text.substr(colon);
    } else {
        e.host = text;
    }
    if (!rest.empty()) {
        e.port = rest.substr(1);
        char* end = nullptr;
        const long port = std::strtol(e.port.c_str(), &end, 10);
        if (e.port.empty() || !std::isdigit(static_cast<unsigned char>(e.port[0])) || *end != '\0' || port < 1 ||
            port > 65535)
            throw UsageError(usage);
    }
    if (e.host.empty() || std::any_of(e.host.begin(), e.host.end(),
                                      [](unsigned char c) { return c <= 0x20 || c == 0x7F; }))
        throw UsageError(usage);
    return e;
}

class Socket {
public:
    explicit Socket(int fd) : m_fd(fd) {}
    ~Socket()
    {
        if (m_fd >= 0)
            close(m_fd);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    Socket(Socket&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    int get() const { return m_fd; }

private:
    int m_fd;
};

// Waits for `events` on `fd` until `deadline`; false when the time ran out.
bool WaitFor(int fd, short events, Clock::time_point deadline)
{
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            return false;
        pollfd p{fd, events, 0};
        const int n = poll(&p, 1, static_cast<int>(std::min<long long>(left, 60000)));
        if (n > 0)
            return true;
        if (n < 0 && errno != EINTR)
            return false;
    }
}

// A connected, non-blocking socket to one of the host's addresses, tried in
// turn until `deadline`.
Socket Connect(const Endpoint& to, Clock::time_point deadline)
{
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_family = AF_UNSPEC;
    addrinfo* found = nullptr;
    if (const int rc = getaddrinfo(to.host.c_str(), to.port.c_str(), &hints, &found); rc != 0)
        throw ToolError(to.shown + ": " + gai_strerror(rc));
    const std::unique_ptr<addrinfo, void (*)(addrinfo*)> addresses(found, freeaddrinfo);
    std::string why = "no address";
    for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
        Socket s(socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol));
        if (s.get() < 0) {
            why = std::strerror(errno);
            continue;
        }
        if (connect(s.get(), a->ai_addr, a->ai_addrlen) == 0)
            return s;
        if (errno != EINPROGRESS) {
            why = std::strerror(errno);
            continue;
        }
        if (!WaitFor(s.get(), POLLOUT, deadline)) {
            why = "connection timed out";
            break;
        }
        int error = 0;
        socklen_t size = sizeof error;
        if (getsockopt(s.get(), SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0)
            return s;
        why = std::strerror(error != 0 ? error : errno);
    }
    throw ToolError(to.shown + ": cannot connect: " + why);
}

// A server that closes while the handshake writes to it makes the write
// raise SIGPIPE, which would end the tool: held back while this lives, and
// one that came meanwhile is taken before the mask is restored.
class SigpipeHeld {
public:
    SigpipeHeld()
    {
        sigemptyset(&m_pipe);
        sigaddset(&m_pipe, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        m_wasPending = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &m_pipe, &m_old);
    }
    ~SigpipeHeld()
    {
        if (!m_wasPending) {
            const timespec now{0, 0};
            while (sigtimedwait(&m_pipe, nullptr, &now) == SIGPIPE) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &m_old, nullptr);
    }
    SigpipeHeld(const SigpipeHeld&) = delete;
    SigpipeHeld& operator=(const SigpipeHeld&) = delete;

private:
    sigset_t m_pipe{}, m_old{};
    bool m_wasPending = false;
};

std::string OpenSslError()
{
    const unsigned long e = ERR_get_error();
    ERR_clear_error();
    if (e == 0)
        return "the connection closed";
    char text[256];
    ERR_error_string_n(e, text, sizeof text);
    return text;
}

// What the server presents in a handshake.
struct Presented {
    std::vector<UniqueCertContext> chain;  // the leaf first
    std::vector<BYTE> stapled;             // empty: no response stapled
};

// One handshake with the server: its chain and stapled response, nothing
// judged (the server's trust and name are not the question, so neither
// fails the handshake). `serverName` empty: no SNI. Each phase has its own
// limit, and neither goes past `deadline`.
Presented FetchPresented(const Endpoint& to, const std::string& serverName, Clock::time_point deadline)
{
    const std::unique_ptr<SSL_CTX, void (*)(SSL_CTX*)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    if (!ctx)
        throw ToolError(to.shown + ": TLS: " + OpenSslError());
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
    // Nothing secret travels and nothing the server says is believed: a
    // server too old for today's defaults is one whose certificate an
    // administrator still checks.
    SSL_CTX_set_security_level(ctx.get(), 0);
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_VERSION);
    SSL_CTX_set_max_cert_list(ctx.get(), kCertificateListLimit);
    const std::unique_ptr<SSL, void (*)(SSL*)> ssl(SSL_new(ctx.get()), SSL_free);
    if (!ssl || SSL_set_tlsext_status_type(ssl.get(), TLSEXT_STATUSTYPE_ocsp) != 1 ||
        (!serverName.empty() && SSL_set_tlsext_host_name(ssl.get(), serverName.c_str()) != 1))
        throw ToolError(to.shown + ": TLS: " + OpenSslError());

    const Socket socket = Connect(to, std::min(deadline, Clock::now() + kConnectLimit));
    const Clock::time_point handshakeBy = std::min(deadline, Clock::now() + kHandshakeLimit);
    const SigpipeHeld quiet;
    SSL_set_fd(ssl.get(), socket.get());
    SSL_set_connect_state(ssl.get());
    for (;;) {
        const int rc = SSL_do_handshake(ssl.get());
        if (rc == 1)
            break;
        const int want = SSL_get_error(ssl.get(), rc);
        short events = 0;
        if (want == SSL_ERROR_WANT_READ)
            events = POLLIN;
        else if (want == SSL_ERROR_WANT_WRITE)
            events = POLLOUT;
        else
            throw ToolError(to.shown + ": TLS handshake failed: " +
                            (want == SSL_ERROR_SYSCALL && errno != 0 ? std::strerror(errno) : OpenSslError()));
        if (!WaitFor(socket.get(), events, handshakeBy))
            throw ToolError(to.shown + ": TLS handshake timed out");
    }

    Presented presented;
    // The client's view of the chain starts with the leaf.
    const STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl.get());
    const int count = chain == nullptr ? 0 : sk_X509_num(chain);
    for (int i = 0; i < count && presented.chain.size() < kChainLimit; ++i) {
        unsigned char* der = nullptr;
        const int length = i2d_X509(sk_X509_value(chain, i), &der);
        if (length <= 0)
            continue;
        PCCERT_CONTEXT cert = CertCreateCertificateContext(X509_ASN_ENCODING, der, static_cast<DWORD>(length));
        OPENSSL_free(der);
        // A certificate the library cannot read cannot be checked; only the
        // leaf's absence stops the check.
        if (cert != nullptr)
            presented.chain.emplace_back(cert);
        else if (i == 0)
            throw ToolError(to.shown + ": the server's certificate cannot be read");
    }
    if (presented.chain.empty())
        throw ToolError(to.shown + ": the server presents no certificate");
    const unsigned char* stapled = nullptr;
    const long length = SSL_get_tlsext_status_ocsp_resp(ssl.get(), &stapled);
    if (stapled != nullptr && length > 0)
        presented.stapled.assign(stapled, stapled + length);
    // A polite close, not waited for.
    SSL_shutdown(ssl.get());
    return presented;
}

// The stapled response judged against a request for the leaf, as `verify`
// judges a file: no nonce, at the current time.
Outcome JudgeStapled(const std::vector<BYTE>& der, PCCERT_CONTEXT leaf, PCCERT_CONTEXT issuer,
                     std::vector<HCERTSTORE>& stores, bool verify)
{
    Outcome outcome;
    outcome.source = "stapled";
    CRequest request;
    request.put_UseNonce(false);
    request.put_SRCertIDFromCert(leaf, issuer, 0, nullptr);
    std::optional<SeenResponse> seen;
    HRESULT verdict = S_OK;
    try {
        CResponse response;
        response.Import(der.data(), static_cast<DWORD>(der.size()), nullptr);
        seen.emplace(response, request);
        if (verify) {
            CVerifyingResponseHandler handler(request, stores.empty() ? nullptr : stores.data(),
                                              static_cast<DWORD>(stores.size()));
            verdict = handler.OnResponse(response);
        }
    } catch (const CAtlException& e) {
        verdict = e.m_hr;
    }
    Describe(outcome, seen ? &*seen : nullptr, request.get_SRCertID(0), verdict, verify, request);
    return outcome;
}

}  // namespace

bool AsksToConnect(const Args& args)
{
    return args.Has("--connect") || args.Has("--servername") || args.Has("--stapled-only");
}

int RunConnect(const Args& args)
{
    const auto target = args.Value("--connect");
    if (!target)
        throw UsageError("--servername and --stapled-only go with --connect");
    if (!args.Positional().empty())
        throw UsageError("--connect checks the server's certificate: no CERT with it");
    if (args.Has("--save-request") || args.Has("--save-response"))
        throw UsageError("--save-request and --save-response do not go with --connect");
    const bool stapledOnly = args.Has("--stapled-only");
    if (stapledOnly && args.Has("--url"))
        throw UsageError("--stapled-only asks no responder: no --url with it");
    const bool json = args.Has("--json");
    const bool verify = !args.Has("--no-verify");
    const Endpoint endpoint = ParseEndpoint(*target);
    std::string serverName = args.Value("--servername").value_or(IsAddressLiteral(endpoint.host) ? "" : endpoint.host);
    // The name as DNS writes it absolutely is sent without its final dot.
    if (!serverName.empty() && serverName.back() == '.')
        serverName.pop_back();
    if (std::any_of(serverName.begin(), serverName.end(), [](unsigned char c) { return c <= 0x20 || c >= 0x7F; }))
        throw UsageError("--servername: not a host name: \"" + EscapeControls(serverName) + "\"");

    // Options are checked, and files read, before anything is sent.
    BuildInputs inputs = ReadBuildInputs(args);
    const TransportOptions transport(args);
    RunChainEngine engine(args.Values("--store"), args.Values("--trust"));

    // Without --timeout the phases' own limits alone.
    Clock::time_point deadline = Clock::time_point::max();
    if (const auto text = args.Value("--timeout")) {
        // TransportOptions has refused a value that is not a time.
        deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(std::strtod(text->c_str(), nullptr)));
    }
    const Presented presented = FetchPresented(endpoint, serverName, deadline);
    PCCERT_CONTEXT leaf = presented.chain.front().get();

    // The leaf's issuer: of --issuer's certificates the one that issued it,
    // else one the server presented.
    CertPtr issuer;
    if (const auto issuerPath = args.Value("--issuer")) {
        issuer = IssuerAmong(ReadCertificates(*issuerPath), leaf);
        if (!issuer)
            throw ToolError(*issuerPath + ": not the issuer of the certificate " + endpoint.shown + " presents");
    }
    for (std::size_t i = 1; i < presented.chain.size() && !issuer; ++i)
        if (tool::IsIssuerOf(leaf, presented.chain[i].get()))
            issuer.reset(CertDuplicateCertificateContext(presented.chain[i].get()));

    // The presented certificates count where a responder's certificate is
    // looked for, beside the --store ones.
    UniqueCertStore presentedStore(CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr));
    if (!presentedStore)
        ThrowLastWin32Error();
    for (const UniqueCertContext& cert : presented.chain)
        if (!CertAddCertificateContextToStore(presentedStore.get(), cert.get(), CERT_STORE_ADD_USE_EXISTING, nullptr))
            ThrowLastWin32Error();
    std::vector<HCERTSTORE> stores = engine.ExtraStores();
    stores.push_back(presentedStore.get());

    const std::wstring name = DisplayName(leaf);
    const CRYPT_INTEGER_BLOB& serial = leaf->pCertInfo->SerialNumber;
    const std::string serialHex = SerialHex(CBytes(serial.pbData, serial.cbData));

    std::vector<Outcome> outcomes;
    if (!stapledOnly) {
        inputs.paths = {endpoint.shown};
        inputs.certs.clear();
        inputs.certs.emplace_back(CertDuplicateCertificateContext(leaf));
        inputs.issuers.clear();
        inputs.issuers.emplace_back(issuer ? CertDuplicateCertificateContext(issuer.get()) : nullptr);
        inputs.errors.assign(1, std::string());
        inputs.errorCodes.assign(1, S_OK);
        CRequest request;
        ApplyBuildOptions(args, inputs, request);
        transport.ApplyTo(request);
        CheckHandler handler(request, stores, verify);
        request.put_ResponseHandler(&handler);
        const HRESULT verdict = SendAndJudge(request, handler);
        Outcome online;
        online.source = "online";
        Describe(online, handler.Last(), request.get_SRCertID(0), verdict, verify, request);
        request.put_ResponseHandler(nullptr);
        outcomes.push_back(std::move(online));
    }
    Outcome stapled;
    if (!presented.stapled.empty()) {
        stapled = JudgeStapled(presented.stapled, leaf, issuer.get(), stores, verify);
    } else {
        stapled.source = "stapled";
        stapled.status = "none";
        stapled.verdict = kNoRequestedStatus;
        // A server that staples nothing is only a missing status when the
        // staple is the question.
        stapled.exitCode = stapledOnly ? kExitUnknown : kExitOk;
    }
    outcomes.push_back(std::move(stapled));
    for (Outcome& o : outcomes) {
        o.name = name;
        o.serial = serialHex;
    }

    if (!json && presented.stapled.empty()) {
        // Said in words: "unknown" and the no-status error would read as
        // a responder's answer.
        const int code = Report({outcomes.begin(), outcomes.end() - 1}, false);
        PrintLine(name + L" (stapled): none (the server staples no response)");
        return stapledOnly ? kExitUnknown : code;
    }
    return Report(outcomes, json);
}

}  // namespace quorvex::cli
