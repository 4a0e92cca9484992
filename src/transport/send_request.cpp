// One exchange with a responder: the POST, the proxy, and the loop that
// answers the server's and the proxy's authentication challenges.
#include "transport/http_settings.h"

#include <quorvex/base/error.h>

#include "base/address_credentials.h"
#include "base/utf.h"
#include "foundation/trace.h"
#include "platform/http/fetch.h"

#include <chrono>

namespace Velkaro::PKI::OCSP::Client {

namespace {

bool IsLogonScheme(enumAuthTypes type)
{
    return type == AuthNTLM || type == AuthNegotiate;
}

// The credentials that answer a challenge of `type`: the logged-on user's
// own for NTLM and Negotiate without a user name, else the given ones.
Http::Credentials CredentialsFor(enumAuthTypes type, const std::wstring& user, const std::wstring& password)
{
    Http::Credentials c;
    c.scheme = static_cast<unsigned>(type);
    if (user.empty() && IsLogonScheme(type)) {
        c.logonUser = true;
    } else {
        c.userName = ToUtf8(user);
        c.password = ToUtf8(password);
    }
    return c;
}

// A named user cannot be logged in with Negotiate here (only the process's
// own ticket can); the challenge is left unanswered, as a refused login,
// rather than answered in someone else's name.
bool CanAnswer(enumAuthTypes type, const std::wstring& user)
{
    if (user.empty() || Http::TakesNamedCredentials(static_cast<unsigned>(type)))
        return true;
    VKTRACE(2, L"Negotiate answers only with the process's own Kerberos ticket, not as a named user\n");
    return false;
}

// The exchange's limits within the deadline of the thread's fetch route
// (the whole check's): a passed deadline is a time-out before anything is
// sent.
Http::Limits WithinDeadline(const Http::Limits& limits)
{
    const Http::FetchRoute* route = Http::CurrentFetchRoute();
    if (!route || !route->deadline)
        return limits;
    const long left = static_cast<long>(
        std::chrono::ceil<std::chrono::milliseconds>(*route->deadline - std::chrono::steady_clock::now()).count());
    if (left <= 0)
        ThrowWin32Error(Http::ERROR_WINHTTP_TIMEOUT);
    Http::Limits capped = limits;
    // A bound of 0 is the HTTP stack's own default, which may be longer.
    if (capped.connectTimeoutMs <= 0 || capped.connectTimeoutMs > left)
        capped.connectTimeoutMs = left;
    if (capped.totalTimeoutMs <= 0 || capped.totalTimeoutMs > left)
        capped.totalTimeoutMs = left;
    return capped;
}

// Whether the request may send a login (its own, the logged-on user's, a
// proxy's) or offer a client certificate: then its connections are its own.
bool MaySendCredentials(const CHttpSettingsState& s)
{
    return !s.userName.empty() || !s.password.empty() || IsLogonScheme(s.authType) || !s.proxyUserName.empty() ||
           !s.proxyPassword.empty() || IsLogonScheme(s.proxyAuthType) || s.clientCertificate != nullptr;
}

std::string WithPort(const Http::UrlParts& parts)
{
    return parts.scheme + "://" + parts.host + ":" + std::to_string(parts.port);
}

// Fills the working copy's proxy: the one the settings name, taken apart
// (its login into the proxy login, the port always written), or, when none
// was ever set, the one discovery finds, kept with the settings for the
// same responder address. Returns whether the proxy was discovered.
bool ChooseProxy(CHttpSettings& settings, CHttpSettingsState& copy)
{
    if (!copy.proxyAddress.empty()) {
        const Http::UrlParts proxy = Http::CrackUrl(ToUtf8(copy.proxyAddress));
        if (!proxy.path.empty())
            ThrowWin32Error(Http::ERROR_WINHTTP_INVALID_URL);
        if (!proxy.userName.empty() && copy.proxyUserName.empty()) {
            copy.proxyUserName = ToWide(proxy.userName);
            if (!proxy.password.empty())
                copy.proxyPassword = ToWide(proxy.password);
        }
        // The port is always written: a proxy without one is on the
        // scheme's port, not on some other default of the HTTP stack.
        copy.proxyAddress = ToWide(WithPort(proxy));
        return false;
    }
    if (copy.proxyAddressSet)
        return false;
    CHttpSettings::DiscoveredProxy& memo = settings.discovered;
    if (memo.valid && memo.responderAddress == copy.responderAddress) {
        copy.proxyAddress = memo.proxyAddress;
        copy.proxyBypass = memo.proxyBypass;
        return true;
    }
    memo = {};
    DiscoverProxy(copy);
    // A proxy found with credentials (in its address, or taken out of it
    // into the proxy login) is looked for again rather than kept: no
    // secret stays behind in the settings, and the login comes with the
    // proxy each time.
    const bool login = copy.proxyUserName != settings.proxyUserName || copy.proxyAuthType != settings.proxyAuthType ||
                       copy.proxyAddress.find(L'@') != std::wstring::npos;
    if (!login)
        memo = {copy.responderAddress, copy.proxyAddress, copy.proxyBypass, true};
    return true;
}

// Group policy's judgement of the login that would answer a discovered
// proxy. A login that came with the proxy is dropped when refused (the
// proxy is still used, without it); the settings' own one is refused as
// with a named proxy.
void JudgeDiscoveredLogin(const CHttpSettings& settings, CHttpSettingsState& copy, const ProxyLoginRule& rule)
{
    if (!rule || copy.proxyAddress.empty() || copy.proxyAuthType == AuthAnonym)
        return;
    HRESULT hr = rule(copy.proxyAddress, copy.proxyAuthType);
    const bool found = copy.proxyUserName != settings.proxyUserName || copy.proxyAuthType != settings.proxyAuthType;
    if (hr != S_OK && found) {
        VKTRACE(2, L"The login found with the proxy %ls is not used: group policy refuses it (0x%08X)\n",
                copy.proxyAddress.c_str(), static_cast<unsigned>(hr));
        copy.proxyUserName = settings.proxyUserName;
        copy.proxyPassword = settings.proxyPassword;
        copy.proxyAuthType = settings.proxyAuthType;
        hr = copy.proxyAuthType == AuthAnonym ? S_OK : rule(copy.proxyAddress, copy.proxyAuthType);
    }
    if (hr != S_OK)
        ThrowHResult(hr);
}

}  // namespace

Http::FetchRoute FetchRouteOf(CHttpSettings& settings)
{
    CHttpSettingsState copy;
    copy.responderAddress = settings.responderAddress;
    copy.proxyAddress = settings.proxyAddress;
    copy.proxyAddressSet = settings.proxyAddressSet;
    copy.proxyAuthType = settings.proxyAuthType;
    copy.proxyUserName = settings.proxyUserName;
    Http::FetchRoute route;
    route.proxy = Http::FetchRoute::Proxy::Direct;
    try {
        ChooseProxy(settings, copy);
    } catch (const CAtlException&) {
        // A proxy address the exchange cannot use fails it before anything
        // is fetched.
        return route;
    }
    if (!copy.proxyAddress.empty()) {
        route.proxy = Http::FetchRoute::Proxy::Given;
        // Taken apart above, the address holds no login; what another
        // protocol's address would carry is taken out all the same.
        route.proxyUrl = WithoutUserInfo(ToUtf8(copy.proxyAddress));
        route.proxyBypass = ToUtf8(copy.proxyBypass);
    }
    return route;
}

CBlob SendRequest(CHttpSettings& settings, const wchar_t* userAgent, const wchar_t* headers, const CBlob& body,
                  const ProxyLoginRule& rule)
{
    settings.httpStatus = 0;
    CHttpSettingsState copy = settings;
    // Credentials given for the exchange go only to the address they were
    // given for, never to one a certificate named (unless the caller says so).
    const bool withheld = copy.addressFromCertificate && !copy.authAnyResponder && copy.authType != AuthAnonym;
    if (withheld) {
        copy.authType = AuthAnonym;
        copy.userName.clear();
        copy.password = std::wstring();
    }

    // A kept session knows the address it was last asked for.
    const std::string address = ToUtf8(copy.responderAddress);
    Http::UrlParts target;
    std::string cleanAddress;
    if (settings.session) {
        settings.session->ReadTarget(address, target, cleanAddress);
    } else {
        target = Http::CrackUrl(address);
        cleanAddress = WithoutUserInfo(address);
    }
    if (!target.userName.empty() && copy.userName.empty()) {
        copy.userName = ToWide(target.userName);
        if (!target.password.empty())
            copy.password = ToWide(target.password);
    }

    if (!settings.session)
        settings.session = std::make_unique<Http::Session>(ToUtf8(userAgent ? userAgent : L""));
    Http::Session& session = *settings.session;

    if (ChooseProxy(settings, copy))
        JudgeDiscoveredLogin(settings, copy, rule);
    if (!copy.proxyAddress.empty())
        session.SetProxy(ToUtf8(copy.proxyAddress), ToUtf8(copy.proxyBypass));

    Http::Exchange exchange;
    exchange.url = std::move(cleanAddress);
    exchange.proxy = session.proxy();
    exchange.proxyBypass = session.proxyBypass();
    exchange.headerLine = ToUtf8(headers ? headers : L"");
    exchange.body = std::span<const std::uint8_t>(body.pbData(), body.cbData());
    exchange.clientCertificate = copy.clientCertificate;
    exchange.privateConnection = MaySendCredentials(copy);
    if (!copy.clientCertificate && target.secure)
        VKTRACE(2, L"WinHttpSetOption(WINHTTP_NO_CLIENT_CERT_CONTEXT) succeeded\n");

    Http::Reply reply;
    DWORD previousStatus = 0;
    for (int sends = 0;; ++sends) {
        if (sends == kMaxSendsPerExchange) {
            // The status of the last answer stays; its body is not kept.
            reply.body.clear();
            break;
        }
        if (!copy.proxyUserName.empty() && previousStatus != 0 &&
            Http::TakesNamedCredentials(static_cast<unsigned>(copy.proxyAuthType)))
            exchange.proxyCredentials = CredentialsFor(copy.proxyAuthType, copy.proxyUserName, copy.proxyPassword);
        try {
            reply = session.Send(exchange, WithinDeadline(copy.limits));
        } catch (...) {
            // A resend that fails without an answer keeps the status of the
            // one before (a 401, then the connection dropped).
            if (session.lastStatus() != 0)
                settings.httpStatus = session.lastStatus();
            throw;
        }
        settings.httpStatus = reply.status;
        if (reply.status != 401 && reply.status != 407)
            break;
        if (reply.offeredSchemes == 0)
            return CBlob();
        if (reply.target == Http::AuthTarget::Server) {
            if (withheld)
                VKTRACE(2, L"A certificate named this responder: the credentials given for the exchange are not "
                           L"sent to it\n");
            if ((copy.authType & reply.offeredSchemes) == 0 || !CanAnswer(copy.authType, copy.userName))
                break;
            exchange.server = CredentialsFor(copy.authType, copy.userName, copy.password);
        } else {
            if ((copy.proxyAuthType & reply.offeredSchemes) == 0 || !CanAnswer(copy.proxyAuthType, copy.proxyUserName))
                break;
            exchange.proxyCredentials = CredentialsFor(copy.proxyAuthType, copy.proxyUserName, copy.proxyPassword);
        }
        if (reply.status == previousStatus)
            break;
        previousStatus = reply.status;
    }

    if (reply.status >= 200 && reply.status <= 299)
        return CBlob(std::move(reply.body));
    return CBlob();
}

}  // namespace Velkaro::PKI::OCSP::Client
