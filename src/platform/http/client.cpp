#include "platform/http/client.h"

#include <quorvex/base/error.h>

#include "base/address_credentials.h"
#include "base/utf.h"
#include "platform/crypt/context.h"
#include "platform/crypt/owners.h"
#include "platform/http/idle_pool.h"
#include "platform/crypt/private_key.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <cctype>
#include <cwchar>
#include <cstring>
#include <mutex>

namespace Velkaro::Http {

namespace {

CURLcode StartCurl()
{
    static const CURLcode started = curl_global_init(CURL_GLOBAL_DEFAULT);
    return started;
}

}  // namespace

void GlobalInit() { (void)StartCurl(); }

void RequireCurl()
{
    if (StartCurl() == CURLE_FAILED_INIT)
        ThrowWin32Error(ERROR_MOD_NOT_FOUND);
}

void Cleanse(std::string& s) noexcept
{
    if (!s.empty())
        OPENSSL_cleanse(s.data(), s.size());
    s.clear();
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) noexcept
{
    if (text.size() < prefix.size())
        return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
            return false;
    return true;
}

namespace {

struct UrlDeleter {
    void operator()(CURLU* u) const noexcept { curl_url_cleanup(u); }
};
using UniqueUrl = std::unique_ptr<CURLU, UrlDeleter>;

struct SlistDeleter {
    void operator()(curl_slist* l) const noexcept { curl_slist_free_all(l); }
};
using UniqueSlist = std::unique_ptr<curl_slist, SlistDeleter>;

struct CurlFree {
    void operator()(char* p) const noexcept { curl_free(p); }
};
using CurlString = std::unique_ptr<char, CurlFree>;

// One part of a parsed URL; empty when the part is absent.
std::string Part(CURLU* url, CURLUPart which, unsigned flags = 0)
{
    char* text = nullptr;
    if (curl_url_get(url, which, &text, flags) != CURLUE_OK || text == nullptr)
        return {};
    CurlString owned(text);
    return owned.get();
}

unsigned long CurlAuthOf(unsigned schemes)
{
    unsigned long bits = CURLAUTH_NONE;
    if (schemes & kSchemeBasic)
        bits |= CURLAUTH_BASIC;
    if (schemes & kSchemeNtlm)
        bits |= CURLAUTH_NTLM;
    if (schemes & kSchemeDigest)
        bits |= CURLAUTH_DIGEST;
    if (schemes & kSchemeNegotiate)
        bits |= CURLAUTH_NEGOTIATE;
    return bits;
}

// What the TLS set-up of a new connection needs, and the reason it failed
// when it did (curl only knows that it did).
struct TlsSetup {
    PCCERT_CONTEXT clientCertificate = nullptr;
    long error = 0;
};

// The set-up of the exchange running on this thread (an exchange runs
// synchronously on its caller's thread), for the alert watcher below.
thread_local TlsSetup* t_tls = nullptr;

// A server that wants a certificate we did not offer says so in an alert
// (certificate_required in TLS 1.3, handshake_failure or bad_certificate
// before); the caller is told that rather than of a broken line. Only alerts
// the server sent count: the ones we send (bad_certificate and its
// neighbours when we refuse the server's certificate) share the alert bit
// and say nothing of what the server wants.
void WatchAlerts(const SSL*, int where, int ret)
{
    if ((where & SSL_CB_ALERT) == 0 || (where & SSL_CB_READ) == 0 || t_tls == nullptr ||
        t_tls->clientCertificate != nullptr)
        return;
    const int description = ret & 0xFF;
    if (description == SSL_AD_CERTIFICATE_REQUIRED || description == SSL_AD_BAD_CERTIFICATE ||
        description == SSL_AD_HANDSHAKE_FAILURE)
        t_tls->error = ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED;
}

struct PkeyDeleter {
    void operator()(EVP_PKEY* k) const noexcept { EVP_PKEY_free(k); }
};
using UniquePkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

// The private key of a client certificate: the key file whose path the
// certificate's key-location property holds (PEM or DER, PKCS#8 or the
// traditional forms, an unprotected PKCS#12).
UniquePkey LoadClientKey(PCCERT_CONTEXT cert, long& error)
{
    DWORD size = 0;
    if (!CertGetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size) || size == 0) {
        error = ERROR_WINHTTP_CLIENT_CERT_NO_PRIVATE_KEY;
        return nullptr;
    }
    std::vector<BYTE> value(size);
    if (!CertGetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, value.data(), &size)) {
        error = ERROR_WINHTTP_CLIENT_CERT_NO_PRIVATE_KEY;
        return nullptr;
    }
    std::wstring widePath(reinterpret_cast<const wchar_t*>(value.data()), size / sizeof(wchar_t));
    widePath.resize(std::wcslen(widePath.c_str()));
    // The key is read as a request's signing key is: every key file form,
    // without a passphrase (the transport has none to give).
    try {
        const Crypt::CKey key = Crypt::LoadPrivateKey(ToUtf8(widePath), nullptr);
        if (EVP_PKEY_up_ref(key.get()) == 1)
            return UniquePkey(key.get());
    } catch (const CAtlException&) {
    }
    error = ERROR_WINHTTP_CLIENT_CERT_NO_ACCESS_PRIVATE_KEY;
    return nullptr;
}

// Every new TLS connection trusts exactly the "ROOT" store and offers the
// client certificate when there is one.
CURLcode SetUpTls(CURL*, void* sslCtx, void* userData)
{
    auto* setup = static_cast<TlsSetup*>(userData);
    auto* ctx = static_cast<SSL_CTX*>(sslCtx);
    X509_STORE* trust = X509_STORE_new();
    if (trust == nullptr)
        return CURLE_OUT_OF_MEMORY;
    SSL_CTX_set_cert_store(ctx, trust);
    SSL_CTX_set_info_callback(ctx, &WatchAlerts);
    Crypt::UniqueCertStore root(CertOpenSystemStoreW(0, L"ROOT"));
    if (root) {
        for (PCCERT_CONTEXT c = CertEnumCertificatesInStore(root.get(), nullptr); c != nullptr;
             c = CertEnumCertificatesInStore(root.get(), c)) {
            if (::X509* x = Crypt::CertObject::From(c)->x509())
                X509_STORE_add_cert(trust, x);
        }
    }
    ERR_clear_error();
    if (setup->clientCertificate != nullptr) {
        ::X509* x = Crypt::CertObject::From(setup->clientCertificate)->x509();
        UniquePkey key = LoadClientKey(setup->clientCertificate, setup->error);
        if (!key)
            return CURLE_SSL_CERTPROBLEM;
        if (x == nullptr || SSL_CTX_use_certificate(ctx, x) != 1 || SSL_CTX_use_PrivateKey(ctx, key.get()) != 1 ||
            SSL_CTX_check_private_key(ctx) != 1) {
            ERR_clear_error();
            setup->error = ERROR_WINHTTP_CLIENT_CERT_NO_ACCESS_PRIVATE_KEY;
            return CURLE_SSL_CERTPROBLEM;
        }
    }
    return CURLE_OK;
}

// The response as it comes in: its challenges and a bounded body.
struct Incoming {
    std::vector<std::string> serverChallenges;
    std::vector<std::string> proxyChallenges;
    std::vector<std::uint8_t> body;
    std::size_t maxBody = 0;
    bool overflow = false;
    // Whether the body of the response under way has begun: header lines
    // after it are its trailers.
    bool inBody = false;
    // Whether a status line has come.
    bool statusSeen = false;
};

std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* userData)
{
    auto* in = static_cast<Incoming*>(userData);
    std::string_view line(data, size * count);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n'))
        line.remove_suffix(1);
    // Trailers belong to the response whose body they follow: whatever
    // their names, they start nothing and challenge nothing.
    if (in->inBody)
        return size * count;
    // Each status line starts a new response (curl's own authentication
    // rounds and a proxy's CONNECT answer come before the final one, and
    // their bodies are never handed over).
    if (StartsWithNoCase(line, "HTTP/")) {
        in->serverChallenges.clear();
        in->proxyChallenges.clear();
        in->body.clear();
        in->statusSeen = true;
    } else if (StartsWithNoCase(line, "WWW-Authenticate:")) {
        in->serverChallenges.emplace_back(line.substr(17));
    } else if (StartsWithNoCase(line, "Proxy-Authenticate:")) {
        in->proxyChallenges.emplace_back(line.substr(19));
    }
    return size * count;
}

std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* userData)
{
    auto* in = static_cast<Incoming*>(userData);
    const std::size_t n = size * count;
    in->inBody = true;
    if (n > in->maxBody - in->body.size()) {
        in->overflow = true;
        return 0;  // ends the transfer
    }
    in->body.insert(in->body.end(), data, data + n);
    return n;
}

// What was wrong with the server's certificate, from the verification
// result of the handshake. curl checks the name itself after a good
// handshake, before it records the result: a name that does not match
// leaves X509_V_OK or curl's "not verified yet" (X509_V_ERR_UNSPECIFIED).
long CertificateErrorOf(long verifyResult)
{
    switch (verifyResult) {
    case X509_V_OK:
    case X509_V_ERR_UNSPECIFIED:
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
        return ERROR_WINHTTP_SECURE_CERT_CN_INVALID;
    case X509_V_ERR_CERT_NOT_YET_VALID:
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD:
    case X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD:
        return ERROR_WINHTTP_SECURE_CERT_DATE_INVALID;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_UNTRUSTED:
    case X509_V_ERR_INVALID_CA:
        return ERROR_WINHTTP_SECURE_INVALID_CA;
    case X509_V_ERR_CERT_REVOKED:
        return ERROR_WINHTTP_SECURE_CERT_REVOKED;
    case X509_V_ERR_INVALID_PURPOSE:
        return ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE;
    default:
        return ERROR_WINHTTP_SECURE_INVALID_CERT;
    }
}

// How much of the stack below an exchange's caller its frames (libcurl's,
// the C library's, the dynamic linker's) may have written: a plain
// exchange through a proxy reaches some 12 KB below it; kept small for
// callers on small thread stacks.
constexpr std::size_t kScrubbedStackBytes = 32 * 1024;

// The stack and the vector registers after an exchange that sent a login.
// The C library's copies move the request, headers and all, through the
// vector registers, which keep it until overwritten; the dynamic linker's
// lazy binding (and any signal) saves them on the stack, and a core holds
// them too. The registers are cleared first, then the stack below the
// caller is overwritten.
[[gnu::noinline]] void ScrubAfterLogin() noexcept
{
#if defined(__x86_64__)
    if (__builtin_cpu_supports("avx512f"))
        asm volatile(
            "vpxord %%zmm16, %%zmm16, %%zmm16\n\tvpxord %%zmm17, %%zmm17, %%zmm17\n\t"
            "vpxord %%zmm18, %%zmm18, %%zmm18\n\tvpxord %%zmm19, %%zmm19, %%zmm19\n\t"
            "vpxord %%zmm20, %%zmm20, %%zmm20\n\tvpxord %%zmm21, %%zmm21, %%zmm21\n\t"
            "vpxord %%zmm22, %%zmm22, %%zmm22\n\tvpxord %%zmm23, %%zmm23, %%zmm23\n\t"
            "vpxord %%zmm24, %%zmm24, %%zmm24\n\tvpxord %%zmm25, %%zmm25, %%zmm25\n\t"
            "vpxord %%zmm26, %%zmm26, %%zmm26\n\tvpxord %%zmm27, %%zmm27, %%zmm27\n\t"
            "vpxord %%zmm28, %%zmm28, %%zmm28\n\tvpxord %%zmm29, %%zmm29, %%zmm29\n\t"
            "vpxord %%zmm30, %%zmm30, %%zmm30\n\tvpxord %%zmm31, %%zmm31, %%zmm31" ::
                : "memory");
    // vzeroall clears the whole of registers 0 to 15, the AVX-512 widths
    // included.
    if (__builtin_cpu_supports("avx"))
        asm volatile("vzeroall" ::
                         : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10",
                           "xmm11", "xmm12", "xmm13", "xmm14", "xmm15", "memory");
    else
        asm volatile(
            "pxor %%xmm0, %%xmm0\n\tpxor %%xmm1, %%xmm1\n\tpxor %%xmm2, %%xmm2\n\tpxor %%xmm3, %%xmm3\n\t"
            "pxor %%xmm4, %%xmm4\n\tpxor %%xmm5, %%xmm5\n\tpxor %%xmm6, %%xmm6\n\tpxor %%xmm7, %%xmm7\n\t"
            "pxor %%xmm8, %%xmm8\n\tpxor %%xmm9, %%xmm9\n\tpxor %%xmm10, %%xmm10\n\tpxor %%xmm11, %%xmm11\n\t"
            "pxor %%xmm12, %%xmm12\n\tpxor %%xmm13, %%xmm13\n\tpxor %%xmm14, %%xmm14\n\tpxor %%xmm15, %%xmm15" ::
                : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10", "xmm11",
                  "xmm12", "xmm13", "xmm14", "xmm15", "memory");
#endif
    unsigned char area[kScrubbedStackBytes];
    ::explicit_bzero(area, sizeof area);
    asm volatile("" : : "r"(area) : "memory");
}

// CURLE_TOO_LARGE of libcurl 8.6 and later, by number: the headers built
// against may be older.
constexpr CURLcode kCurleTooLarge = static_cast<CURLcode>(100);

long ErrorOf(CURLcode code)
{
    switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
        return ERROR_WINHTTP_TIMEOUT;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
        return ERROR_WINHTTP_NAME_NOT_RESOLVED;
    case CURLE_COULDNT_CONNECT:
        return ERROR_WINHTTP_CANNOT_CONNECT;
    case CURLE_URL_MALFORMAT:
        return ERROR_WINHTTP_INVALID_URL;
    // The address's scheme was checked before the exchange: what curl
    // does not recognise is the reply (no HTTP/1.x status line: plain text,
    // a bare DER body, a status code of many digits).
    case CURLE_UNSUPPORTED_PROTOCOL:
        return ERROR_WINHTTP_INVALID_SERVER_RESPONSE;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_USE_SSL_FAILED:
    case CURLE_SSL_CRL_BADFILE:
        return ERROR_WINHTTP_SECURE_FAILURE;
    case CURLE_SSL_CLIENTCERT:
        return ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED;
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
        return ERROR_WINHTTP_CONNECTION_ERROR;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_BAD_CONTENT_ENCODING:
        return ERROR_WINHTTP_INVALID_SERVER_RESPONSE;
    case CURLE_LOGIN_DENIED:
    case CURLE_AUTH_ERROR:
        return ERROR_WINHTTP_LOGIN_FAILURE;
    case CURLE_PROXY:
        return ERROR_WINHTTP_CANNOT_CONNECT;
    default:
        return ERROR_WINHTTP_INTERNAL_ERROR;
    }
}

}  // namespace

Credentials::~Credentials()
{
    Cleanse(password);
}

UrlParts CrackUrl(std::string_view url)
{
    RequireCurl();
    UniqueUrl parsed(curl_url());
    if (!parsed)
        ThrowHResult(E_OUTOFMEMORY);
    const std::string text(url);
    // Only the two schemes are accepted; a text without scheme is no URL.
    const CURLUcode rc = curl_url_set(parsed.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
    if (rc != CURLUE_OK)
        ThrowWin32Error(ERROR_WINHTTP_INVALID_URL);
    UrlParts parts;
    parts.scheme = Part(parsed.get(), CURLUPART_SCHEME);
    std::transform(parts.scheme.begin(), parts.scheme.end(), parts.scheme.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (parts.scheme != "http" && parts.scheme != "https")
        ThrowWin32Error(ERROR_WINHTTP_UNRECOGNIZED_SCHEME);
    parts.secure = parts.scheme == "https";
    parts.host = Part(parsed.get(), CURLUPART_HOST);
    if (parts.host.empty())
        ThrowWin32Error(ERROR_WINHTTP_INVALID_URL);
    const std::string port = Part(parsed.get(), CURLUPART_PORT);
    parts.explicitPort = !port.empty();
    parts.port = parts.explicitPort ? static_cast<unsigned>(std::stoul(port)) : (parts.secure ? 443u : 80u);
    parts.userName = Part(parsed.get(), CURLUPART_USER, CURLU_URLDECODE);
    parts.password = Part(parsed.get(), CURLUPART_PASSWORD, CURLU_URLDECODE);

    // The path as written: from the first '/' after the authority to the end.
    const std::size_t schemeEnd = text.find("://");
    const std::size_t authority = schemeEnd == std::string::npos ? 0 : schemeEnd + 3;
    const std::size_t pathStart = text.find_first_of("/?#", authority);
    if (pathStart != std::string::npos) {
        parts.path = text.substr(pathStart);
        const std::size_t extraStart = parts.path.find_first_of("?#");
        if (extraStart != std::string::npos)
            parts.extra = parts.path.substr(extraStart);
    }
    return parts;
}

void Session::ReadTarget(const std::string& url, UrlParts& parts, std::string& clean)
{
    if (!m_targetUrl.empty() && url == m_targetUrl) {
        parts = m_targetParts;
        clean = m_targetClean;
        return;
    }
    parts = CrackUrl(url);
    clean = WithoutUserInfo(url);
    // An address with credentials is not kept: no secret stays behind in
    // the session for it.
    if (parts.userName.empty() && parts.password.empty()) {
        m_targetUrl = url;
        m_targetParts = parts;
        m_targetClean = clean;
    } else {
        m_targetUrl.clear();
    }
}

void ParseChallenges(const std::vector<std::string>& values, unsigned& offered, unsigned& first)
{
    offered = 0;
    first = 0;
    static constexpr struct {
        std::string_view name;
        unsigned bit;
    } kSchemes[] = {{"Basic", kSchemeBasic},
                    {"NTLM", kSchemeNtlm},
                    {"Passport1.4", kSchemePassport},
                    {"Digest", kSchemeDigest},
                    {"Negotiate", kSchemeNegotiate}};
    for (const std::string& value : values) {
        std::string_view v(value);
        while (!v.empty() && (v.front() == ' ' || v.front() == '\t'))
            v.remove_prefix(1);
        const std::string_view token = v.substr(0, v.find_first_of(" \t,"));
        for (const auto& s : kSchemes) {
            if (token.size() == s.name.size() && StartsWithNoCase(token, s.name)) {
                offered |= s.bit;
                if (first == 0)
                    first = s.bit;
            }
        }
    }
}

// The easy handle and what has been set on it. Options that stay the same
// from one exchange to the next are set once; those that may change are set
// again only when they do. An exchange that authenticated (or was asked to)
// leaves the handle to be reset before the next one, so that no
// credentials or scheme choice carry over.
struct Session::Handle {
    CURL* easy = nullptr;
    bool configured = false;
    bool resetFirst = false;
    bool freshConnect = false;
    std::string url;
    std::string proxy;
    std::string bypass;
    bool proxySet = false;
    std::string headerLine;
    UniqueSlist headers;
    Limits limits;
    bool limitsSet = false;
    // Where the callbacks write, for the exchange under way.
    TlsSetup tls;
    Incoming in;
    // The client certificate the kept connections were opened with.
    std::vector<BYTE> lastClientThumbprint;

    ~Handle()
    {
        if (easy != nullptr)
            curl_easy_cleanup(easy);
    }

    // A reset keeps the connection cache, which is what the session is for.
    void Reset()
    {
        curl_easy_reset(easy);
        configured = false;
        resetFirst = false;
        freshConnect = false;
        url.clear();
        proxySet = false;
        headerLine.clear();
        headers.reset();
        limitsSet = false;
    }

    void Configure(const std::string& userAgent)
    {
        curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy, CURLOPT_POST, 1L);
        curl_easy_setopt(easy, CURLOPT_USERAGENT, userAgent.c_str());
        curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
        curl_easy_setopt(easy, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(easy, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
        curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
        curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
        curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &SetUpTls);
        curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, &tls);
        curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &OnHeader);
        curl_easy_setopt(easy, CURLOPT_HEADERDATA, &in);
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &OnBody);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, &in);
        configured = true;
    }

    void SetHeaderLine(const std::string& line)
    {
        if (headers && line == headerLine)
            return;
        UniqueSlist list;
        auto add = [&list](const char* text) {
            curl_slist* next = curl_slist_append(list.get(), text);
            if (next == nullptr)
                ThrowHResult(E_OUTOFMEMORY);
            (void)list.release();
            list.reset(next);
        };
        if (!line.empty())
            add(line.c_str());
        // No "Expect: 100-continue" pause before a small body.
        add("Expect:");
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list.get());
        headers = std::move(list);
        headerLine = line;
    }

    void SetLimits(const Limits& wanted)
    {
        if (limitsSet && wanted.connectTimeoutMs == limits.connectTimeoutMs &&
            wanted.sendTimeoutMs == limits.sendTimeoutMs && wanted.receiveTimeoutMs == limits.receiveTimeoutMs &&
            wanted.totalTimeoutMs == limits.totalTimeoutMs)
            return;
        const long stallSeconds =
            std::max(1L, (std::max(wanted.sendTimeoutMs, wanted.receiveTimeoutMs) + 999) / 1000);
        curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, wanted.connectTimeoutMs);
        curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, wanted.totalTimeoutMs);
        curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, stallSeconds);
        limits = wanted;
        limitsSet = true;
    }

    void SetProxy(const std::string& wantedProxy, const std::string& wantedBypass)
    {
        if (proxySet && wantedProxy == proxy && wantedBypass == bypass)
            return;
        // Always named, so curl never takes a proxy from the environment on
        // its own: discovery is the transport's decision. "" is a direct line.
        curl_easy_setopt(easy, CURLOPT_PROXY, wantedProxy.c_str());
        curl_easy_setopt(easy, CURLOPT_NOPROXY, wantedBypass.empty() ? nullptr : wantedBypass.c_str());
        proxy = wantedProxy;
        bypass = wantedBypass;
        proxySet = true;
    }
};

namespace {

// The idle sessions of the process. Never destroyed: threads still sending
// at exit may give theirs back; the system closes the connections.
IdlePool<Session::Handle>& IdleSessions()
{
    static auto* pool = new IdlePool<Session::Handle>(kMaxIdleSessions, std::chrono::seconds(kIdleSessionSeconds));
    return *pool;
}

// What makes two exchanges' connections interchangeable: the user agent,
// the responder's scheme, host and port, the proxy and its bypass list.
std::string IdleKey(const std::string& userAgent, const Exchange& exchange)
{
    const std::string& url = exchange.url;
    const std::size_t schemeEnd = url.find("://");
    const std::size_t authority = schemeEnd == std::string::npos ? 0 : schemeEnd + 3;
    const std::size_t end = std::min(url.find_first_of("/?#", authority), url.size());
    std::string key = userAgent;
    key += '\n';
    key.append(url, 0, end);
    key += '\n';
    key += exchange.proxy;
    key += '\n';
    key += exchange.proxyBypass;
    return key;
}

bool IsPrivate(const Exchange& exchange)
{
    return exchange.privateConnection || exchange.server.scheme != 0 || exchange.proxyCredentials.scheme != 0 ||
           exchange.clientCertificate != nullptr || exchange.proxy.find('@') != std::string::npos;
}

}  // namespace

std::size_t CloseIdleSessions()
{
    const std::size_t idle = IdleSessions().size();
    IdleSessions().Clear();
    return idle;
}

Session::Session(std::string userAgent) : m_userAgent(std::move(userAgent))
{
    RequireCurl();
}

Session::~Session() = default;

Reply Session::Send(const Exchange& exchange, const Limits& limits)
{
    m_lastStatus = 0;
    if (IsPrivate(exchange))
        m_private = true;
    if (!m_handle) {
        m_idleKey = IdleKey(m_userAgent, exchange);
        if (!m_private)
            m_handle = IdleSessions().Take(m_idleKey);
        if (!m_handle) {
            auto fresh = std::make_unique<Handle>();
            fresh->easy = curl_easy_init();
            if (fresh->easy == nullptr)
                ThrowWin32Error(ERROR_WINHTTP_INTERNAL_ERROR);
            m_handle = std::move(fresh);
        }
    }
    Reply reply;
    try {
        reply = Perform(*m_handle, exchange, limits);
    } catch (...) {
        // Given back after a good exchange only: one that failed may have
        // left its connection in any state.
        if (!m_private)
            m_handle.reset();
        throw;
    }
    if (!m_private) {
        // A handle whose connection the server closed (an HTTP/1.0 answer,
        // "Connection: close") has nothing to keep: it goes, and the
        // descriptors libcurl holds for it with it.
        curl_socket_t socket = CURL_SOCKET_BAD;
        if (curl_easy_getinfo(m_handle->easy, CURLINFO_ACTIVESOCKET, &socket) == CURLE_OK &&
            socket != CURL_SOCKET_BAD)
            IdleSessions().Put(m_idleKey, std::move(m_handle));
        else
            m_handle.reset();
    }
    return reply;
}

Reply Session::Perform(Handle& h, const Exchange& exchange, const Limits& limits)
{
    CURL* easy = h.easy;
    if (h.resetFirst)
        h.Reset();
    if (!h.configured)
        h.Configure(m_userAgent);

    Incoming& in = h.in;
    in.serverChallenges.clear();
    in.proxyChallenges.clear();
    in.body.clear();
    in.maxBody = limits.maxBodyBytes;
    in.overflow = false;
    in.inBody = false;
    in.statusSeen = false;
    h.tls = TlsSetup{exchange.clientCertificate, 0};

    h.SetHeaderLine(exchange.headerLine);
    h.SetLimits(limits);
    h.SetProxy(exchange.proxy, exchange.proxyBypass);
    if (exchange.url != h.url) {
        curl_easy_setopt(easy, CURLOPT_URL, exchange.url.c_str());
        h.url = exchange.url;
    }
    static const char kNoBody[] = "";
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(exchange.body.size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS,
                     exchange.body.empty() ? kNoBody : reinterpret_cast<const char*>(exchange.body.data()));

    if (exchange.server.scheme != 0) {
        h.resetFirst = true;
        curl_easy_setopt(easy, CURLOPT_HTTPAUTH, CurlAuthOf(exchange.server.scheme));
        if (exchange.server.logonUser) {
            curl_easy_setopt(easy, CURLOPT_USERPWD, ":");
        } else {
            curl_easy_setopt(easy, CURLOPT_USERNAME, exchange.server.userName.c_str());
            curl_easy_setopt(easy, CURLOPT_PASSWORD, exchange.server.password.c_str());
        }
    }
    if (exchange.proxyCredentials.scheme != 0) {
        h.resetFirst = true;
        curl_easy_setopt(easy, CURLOPT_PROXYAUTH, CurlAuthOf(exchange.proxyCredentials.scheme));
        if (exchange.proxyCredentials.logonUser) {
            curl_easy_setopt(easy, CURLOPT_PROXYUSERPWD, ":");
        } else {
            curl_easy_setopt(easy, CURLOPT_PROXYUSERNAME, exchange.proxyCredentials.userName.c_str());
            curl_easy_setopt(easy, CURLOPT_PROXYPASSWORD, exchange.proxyCredentials.password.c_str());
        }
    }

    // A kept connection was opened with the certificate offered then; it
    // must not carry an exchange that offers another (or none).
    const Crypt::Sha1* sha1 =
        exchange.clientCertificate != nullptr ? &Crypt::CertObject::From(exchange.clientCertificate)->sha1() : nullptr;
    const bool sameCertificate = sha1 != nullptr
                                     ? h.lastClientThumbprint.size() == sha1->size() &&
                                           std::equal(sha1->begin(), sha1->end(), h.lastClientThumbprint.begin())
                                     : h.lastClientThumbprint.empty();
    if (!sameCertificate) {
        if (sha1 != nullptr)
            h.lastClientThumbprint.assign(sha1->begin(), sha1->end());
        else
            h.lastClientThumbprint.clear();
    }
    if (sameCertificate == h.freshConnect) {
        curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, sameCertificate ? 0L : 1L);
        h.freshConnect = !sameCertificate;
    }

    t_tls = &h.tls;
    const CURLcode rc = curl_easy_perform(easy);
    t_tls = nullptr;
    if (exchange.server.scheme != 0 || exchange.proxyCredentials.scheme != 0)
        ScrubAfterLogin();
    long connects = 0;
    curl_easy_getinfo(easy, CURLINFO_NUM_CONNECTS, &connects);
    m_connects += connects;
    // Nothing of the caller's stays with the handle: no body, no
    // credentials.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, kNoBody);
    if (h.resetFirst) {
        curl_easy_setopt(easy, CURLOPT_USERNAME, nullptr);
        curl_easy_setopt(easy, CURLOPT_PASSWORD, nullptr);
        curl_easy_setopt(easy, CURLOPT_PROXYUSERNAME, nullptr);
        curl_easy_setopt(easy, CURLOPT_PROXYPASSWORD, nullptr);
    }

    Reply reply;
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    long connectStatus = 0;
    curl_easy_getinfo(easy, CURLINFO_HTTP_CONNECTCODE, &connectStatus);
    m_lastStatus = static_cast<unsigned>(status != 0 ? status : connectStatus);
    // A challenge starts curl's authentication state for this host or
    // proxy: the next exchange begins from a clean handle.
    if (status == 401 || status == 407 || connectStatus == 407)
        h.resetFirst = true;
    if (rc != CURLE_OK) {
        // A failed transfer may leave state behind that a clean handle
        // does not have.
        h.resetFirst = true;
        // A tunnel the proxy refused with a challenge is an answer, not a
        // broken line: the caller may answer it.
        if (connectStatus == 407 && status == 0) {
            reply.status = 407;
            reply.target = AuthTarget::Proxy;
            ParseChallenges(in.proxyChallenges, reply.offeredSchemes, reply.firstScheme);
            return reply;
        }
        if (in.overflow)
            ThrowWin32Error(ERROR_WINHTTP_RESPONSE_DRAIN_OVERFLOW);
        if (h.tls.error != 0)
            ThrowWin32Error(h.tls.error);
        if (rc == CURLE_PEER_FAILED_VERIFICATION || rc == CURLE_SSL_CONNECT_ERROR) {
            long verifyResult = X509_V_OK;
            curl_easy_getinfo(easy, CURLINFO_SSL_VERIFYRESULT, &verifyResult);
            if (rc == CURLE_PEER_FAILED_VERIFICATION || verifyResult != X509_V_OK)
                ThrowWin32Error(CertificateErrorOf(verifyResult));
        }
        // curl refuses a header line over its bound (100 KB) as a failed
        // allocation (as "too large" in later versions) while the headers
        // come in.
        if ((rc == CURLE_OUT_OF_MEMORY || rc == kCurleTooLarge) && in.statusSeen && !in.inBody)
            ThrowWin32Error(ERROR_WINHTTP_HEADER_SIZE_OVERFLOW);
        ThrowWin32Error(ErrorOf(rc));
    }
    reply.status = static_cast<unsigned>(status);
    if (status == 401) {
        reply.target = AuthTarget::Server;
        ParseChallenges(in.serverChallenges, reply.offeredSchemes, reply.firstScheme);
    } else if (status == 407) {
        reply.target = AuthTarget::Proxy;
        ParseChallenges(in.proxyChallenges, reply.offeredSchemes, reply.firstScheme);
    }
    if (status >= 200 && status <= 299)
        reply.body = std::move(in.body);
    return reply;
}

}  // namespace Velkaro::Http
