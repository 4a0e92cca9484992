// The HTTP client under the transport: URL splitting, a session that keeps
// its connections between exchanges, and one synchronous POST at a time.
//
// Contract: every failure is thrown as the HRESULT form of an HTTP error
// number (ERROR_WINHTTP_TIMEOUT 12002 and its neighbours), never as a curl
// code, so callers and texts see one family of errors. A response is never
// read without bound: each exchange has a connect time-out, a stall time-out
// for sending and receiving, a bound on its total time and a bound on the
// size of the body kept. TLS peers are always verified against the "ROOT"
// store (the user's anchors and the system's).
#pragma once

#include <quorvex/platform/crypt.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace Velkaro::Http {

// Loads libcurl (on first use) and starts it, once for the process, with
// allocation functions that wipe what libcurl frees; every entry into
// libcurl comes after it. Safe on any thread.
void GlobalInit();
// The same for an exchange: throws ERROR_MOD_NOT_FOUND when libcurl could not
// be loaded (it is loaded at run time and may be missing), rather than let a
// handle that libcurl would have made read as memory running out.
void RequireCurl();

// Overwrites a secret's bytes, then empties it.
void Cleanse(std::string& secret) noexcept;
// Whether `text` starts with `prefix`, ASCII letters of either case alike.
bool StartsWithNoCase(std::string_view text, std::string_view prefix) noexcept;

// HTTP error numbers the client reports (their texts are in the library's
// text table).
inline constexpr long ERROR_MOD_NOT_FOUND = 126;
inline constexpr long ERROR_WINHTTP_TIMEOUT = 12002;
inline constexpr long ERROR_WINHTTP_INTERNAL_ERROR = 12004;
inline constexpr long ERROR_WINHTTP_INVALID_URL = 12005;
inline constexpr long ERROR_WINHTTP_UNRECOGNIZED_SCHEME = 12006;
inline constexpr long ERROR_WINHTTP_NAME_NOT_RESOLVED = 12007;
inline constexpr long ERROR_WINHTTP_LOGIN_FAILURE = 12015;
inline constexpr long ERROR_WINHTTP_CANNOT_CONNECT = 12029;
inline constexpr long ERROR_WINHTTP_CONNECTION_ERROR = 12030;
inline constexpr long ERROR_WINHTTP_RESEND_REQUEST = 12032;
inline constexpr long ERROR_WINHTTP_SECURE_CERT_DATE_INVALID = 12037;
inline constexpr long ERROR_WINHTTP_SECURE_CERT_CN_INVALID = 12038;
inline constexpr long ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED = 12044;
inline constexpr long ERROR_WINHTTP_SECURE_INVALID_CA = 12045;
inline constexpr long ERROR_WINHTTP_INVALID_SERVER_RESPONSE = 12152;
inline constexpr long ERROR_WINHTTP_SECURE_INVALID_CERT = 12169;
inline constexpr long ERROR_WINHTTP_SECURE_CERT_REVOKED = 12170;
inline constexpr long ERROR_WINHTTP_SECURE_FAILURE = 12175;
inline constexpr long ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE = 12179;
inline constexpr long ERROR_WINHTTP_AUTODETECTION_FAILED = 12180;
inline constexpr long ERROR_WINHTTP_HEADER_SIZE_OVERFLOW = 12182;
inline constexpr long ERROR_WINHTTP_RESPONSE_DRAIN_OVERFLOW = 12184;
inline constexpr long ERROR_WINHTTP_CLIENT_CERT_NO_PRIVATE_KEY = 12185;
inline constexpr long ERROR_WINHTTP_CLIENT_CERT_NO_ACCESS_PRIVATE_KEY = 12186;
inline constexpr long ERROR_INVALID_OPERATION = 4317;

// Authentication scheme bits, as the request's authentication types carry
// them.
inline constexpr unsigned kSchemeBasic = 1;
inline constexpr unsigned kSchemeNtlm = 2;
inline constexpr unsigned kSchemePassport = 4;
inline constexpr unsigned kSchemeDigest = 8;
inline constexpr unsigned kSchemeNegotiate = 16;

// Who asked for authentication.
enum class AuthTarget { Server = 0, Proxy = 1 };

// How long an exchange may take and how much it may bring back. The
// defaults are the usual ones of the platform's HTTP stack (connect 60 s,
// send 30 s, receive 30 s); a stall of the send or receive time-out without
// any byte moving ends the exchange. The total bound keeps a peer that
// trickles bytes from holding a caller for ever.
struct Limits {
    long connectTimeoutMs = 60000;
    long sendTimeoutMs = 30000;
    long receiveTimeoutMs = 30000;
    long totalTimeoutMs = 180000;
    std::size_t maxBodyBytes = 4u << 20;
};

// The parts of an http or https address. Throws ERROR_WINHTTP_INVALID_URL
// for text that is no URL and ERROR_WINHTTP_UNRECOGNIZED_SCHEME for another
// scheme.
struct UrlParts {
    bool secure = false;
    std::string scheme;       // "http" or "https"
    std::string host;         // as written (an IPv6 literal keeps its brackets)
    unsigned port = 0;        // the scheme's default when none is written
    std::string userName;     // decoded
    std::string password;     // decoded
    std::string path;         // from the path on to the end (query included), "" when none
    std::string extra;        // the query and fragment with their '?' / '#'
    bool explicitPort = false;
};
UrlParts CrackUrl(std::string_view url);

// Credentials to answer a challenge with: a scheme bit, and the user name
// and password. An empty user name with NTLM or Negotiate means the
// logged-on user's own credentials.
struct Credentials {
    unsigned scheme = 0;  // 0: none set
    std::string userName;
    std::string password;
    bool logonUser = false;
    Credentials() = default;
    Credentials(const Credentials&) = default;
    Credentials(Credentials&&) = default;
    Credentials& operator=(const Credentials&) = default;
    Credentials& operator=(Credentials&&) = default;
    ~Credentials();
};

// Whether a challenge of `schemes` can be answered with the password of a
// named user. Not when Negotiate is among them: the GSS-API under the HTTP
// stack always speaks for the process's own Kerberos ticket (its credential
// cache), so the name and password would be ignored and the ticket's owner
// logged in in that user's place.
constexpr bool TakesNamedCredentials(unsigned schemes) noexcept
{
    return (schemes & kSchemeNegotiate) == 0;
}

// One POST.
struct Exchange {
    std::string url;  // without credentials
    std::string proxy;
    std::string proxyBypass;
    std::string headerLine;
    std::span<const std::uint8_t> body;  // the caller's, read during Send only
    PCCERT_CONTEXT clientCertificate = nullptr;
    Credentials server;
    Credentials proxyCredentials;
    // The request may send a login or offer a client certificate: its
    // connections are its own, never taken from the process's idle ones
    // nor left to them. (An exchange that carries credentials or a
    // certificate, or goes through a proxy named with a login, is private
    // whatever this says.)
    bool privateConnection = false;
};

// Idle sessions kept process-wide for the next request to the same
// responder (scheme, host, port, proxy and user agent alike): at most this
// many, none idle longer than this.
inline constexpr std::size_t kMaxIdleSessions = 32;
inline constexpr int kIdleSessionSeconds = 30;

// Closes the process's idle sessions and their connections; the number of
// them that were idle.
std::size_t CloseIdleSessions();

// What one send brought back.
struct Reply {
    unsigned status = 0;
    // The schemes of the last challenge (401 or 407), the first one offered
    // and whose challenge it was; 0 when the response is no challenge.
    unsigned offeredSchemes = 0;
    unsigned firstScheme = 0;
    AuthTarget target = AuthTarget::Server;
    std::vector<std::uint8_t> body;  // kept only for a 2xx status
};

// A session: one connection cache (and what goes with it: resolved names,
// TLS sessions) kept from one exchange to the next. Between exchanges the
// connection of a session without logins waits among the process's idle
// ones, where the next exchange (of this request or another) to the same
// responder takes it; a session that sent a login or offered a certificate
// keeps its own. Copying is not possible; a request copy opens its own.
class Session {
public:
    // An easy handle and what has been set on it (client.cpp).
    struct Handle;

    explicit Session(std::string userAgent);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Sends and receives once. The body is kept only for a 2xx status.
    Reply Send(const Exchange& exchange, const Limits& limits);

    // The proxy set on the session by an earlier exchange (empty: direct).
    const std::string& proxy() const noexcept { return m_proxy; }
    const std::string& proxyBypass() const noexcept { return m_bypass; }
    void SetProxy(std::string proxy, std::string bypass)
    {
        m_proxy = std::move(proxy);
        m_bypass = std::move(bypass);
    }

    // The status of the last answer, also when its exchange then failed
    // (0 when none came).
    unsigned lastStatus() const noexcept { return m_lastStatus; }

    // Number of connections this session opened so far (for reuse checks).
    long connectionsOpened() const noexcept { return m_connects; }

    // CrackUrl of `url`, and `url` without credentials: the last address
    // without credentials is kept, as a session asks the same responder
    // again and again. Throws as CrackUrl.
    void ReadTarget(const std::string& url, UrlParts& parts, std::string& clean);

private:
    Reply Perform(Handle& h, const Exchange& exchange, const Limits& limits);
    // Null between exchanges unless the session is private.
    std::unique_ptr<Handle> m_handle;
    std::string m_userAgent;
    std::string m_proxy;
    std::string m_bypass;
    long m_connects = 0;
    // Once set, the session's handle is never shared.
    bool m_private = false;
    // Where the handle waits between exchanges.
    std::string m_idleKey;
    unsigned m_lastStatus = 0;
    // The last address read by ReadTarget (never one with credentials).
    std::string m_targetUrl;
    UrlParts m_targetParts;
    std::string m_targetClean;
};

// The scheme bits named in challenge header values ("Basic realm=...",
// "Negotiate", ...), and the first of them.
void ParseChallenges(const std::vector<std::string>& values, unsigned& offered, unsigned& first);

}  // namespace Velkaro::Http
