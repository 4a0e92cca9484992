// The transport settings of one request: where it is posted, through which
// proxy, with which credentials, and what the last exchange answered; and
// the exchange that carries a request over them.
#pragma once

#include <quorvex/CRequest.h>
#include <quorvex/msg/blob.h>
#include <quorvex/platform/crypt.h>

#include "platform/http/client.h"
#include "platform/http/fetch.h"

#include <openssl/crypto.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace Velkaro::PKI::OCSP::Client {

// Overwrites a secret's characters before the string lets go of them, so a
// password does not linger in freed memory.
inline void WipeSecret(std::wstring& secret) noexcept
{
    if (!secret.empty())
        OPENSSL_cleanse(secret.data(), secret.size() * sizeof(wchar_t));
    secret.clear();
}

// A wide string that wipes its characters whenever it lets go of them: on
// destruction and before it takes another value.
class CSecretString : public std::wstring {
public:
    CSecretString() = default;
    CSecretString(const CSecretString& other) : std::wstring(other) {}
    CSecretString(std::wstring text) : std::wstring(std::move(text)) {}
    CSecretString& operator=(const CSecretString& other)
    {
        if (this != &other) {
            WipeSecret(*this);
            std::wstring::operator=(other);
        }
        return *this;
    }
    CSecretString& operator=(std::wstring text)
    {
        WipeSecret(*this);
        std::wstring::operator=(std::move(text));
        WipeSecret(text);
        return *this;
    }
    ~CSecretString() { WipeSecret(*this); }
};

// Everything of the settings that a copy takes, with the default copy, so a
// new setting is added here and nowhere else.
struct CHttpSettingsState {
    std::wstring responderAddress;
    enumAuthTypes authType = AuthAnonym;
    std::wstring userName;
    CSecretString password;
    PCCERT_CONTEXT clientCertificate = nullptr;  // the caller's, not owned
    std::wstring proxyAddress;
    bool proxyAddressSet = false;
    // Filled only in the working copy of one exchange, by proxy discovery.
    std::wstring proxyBypass;
    enumAuthTypes proxyAuthType = AuthAnonym;
    std::wstring proxyUserName;
    CSecretString proxyPassword;
    DWORD httpStatus = 0;
    // Whether the responder address came from a certificate (its Authority
    // Information Access) rather than from the caller or the policy. The
    // caller's credentials, the logged-on user's included, were given for
    // the caller's own responders: a host a certificate names gets them only
    // when the caller allows it with authAnyResponder.
    bool addressFromCertificate = false;
    bool authAnyResponder = false;
    // Time and size bounds of each exchange (the platform's defaults unless
    // a caller inside the library sets others).
    Http::Limits limits;
};

class CHttpSettings : public CHttpSettingsState {
public:
    CHttpSettings() = default;
    // A copy starts without a session and opens its own when it first
    // sends; requests share connections only through the process's idle
    // ones, never those of a request that may send a login.
    CHttpSettings(const CHttpSettings& other) : CHttpSettingsState(other) {}
    CHttpSettings& operator=(const CHttpSettings& other)
    {
        if (this != &other) {
            CHttpSettingsState::operator=(other);
            // The old session may hold a proxy chosen for the old settings.
            session.reset();
            discovered = {};
        }
        return *this;
    }
    ~CHttpSettings() = default;

    // Replaces a secret, wiping the old characters.
    static void AssignSecret(CSecretString& target, std::wstring fresh) { target = std::move(fresh); }

    // Opened by the first exchange, kept for the later ones of the same
    // request, closed with the settings.
    std::unique_ptr<Http::Session> session;

    // What proxy discovery found for one responder address, kept with the
    // session: asking the desktop's settings (or running its automatic
    // configuration) again for each exchange of one request costs far more
    // than the exchange, and the session holds on to the proxy it was given
    // anyway.
    struct DiscoveredProxy {
        std::wstring responderAddress;
        std::wstring proxyAddress;
        std::wstring proxyBypass;
        bool valid = false;
    };
    DiscoveredProxy discovered;
};

// Most sends of one exchange: the challenge loop answers each challenge at
// most once running, but a peer alternating server and proxy challenges (or
// asking for a resend) would otherwise keep it going.
inline constexpr int kMaxSendsPerExchange = 8;

// The group-policy rules for a proxy login: whether a login of `type` may
// go to `proxy` (scheme://host:port); S_OK, or the code of the rule that
// refuses it.
using ProxyLoginRule = std::function<HRESULT(const std::wstring& proxy, enumAuthTypes type)>;

// Posts `body` to the settings' responder address and returns the body of
// a 2xx answer (empty for any other status or an unanswerable challenge);
// the status is left in the settings. Throws the HTTP error number of a
// failed exchange as an HRESULT (0x80072EE2 for a time-out, ...). The
// exchange ends by the deadline of the thread's fetch route when one is set
// (a passed one is a time-out before anything is sent).
//
// A proxy the settings name was judged with its login before the call. A
// discovered one was not: with `rule`, its login is. A login that came
// with the discovered proxy (in its address) and is refused is dropped, and
// the proxy is used without it; a login of the settings' own that is
// refused throws the rule's code, as it would with a named proxy.
CBlob SendRequest(CHttpSettings& settings, const wchar_t* userAgent, const wchar_t* headers, const CBlob& body,
                  const ProxyLoginRule& rule = {});

// The route that fetches made for an exchange of these settings (the CRLs
// of its judgement) take: the proxy the exchange takes, found as
// SendRequest finds it, without any login; direct when it takes none.
Http::FetchRoute FetchRouteOf(CHttpSettings& settings);

// Fills the working copy's proxy address and bypass list from the user's
// proxy configuration: the proxy environment (https_proxy or http_proxy by
// the address's scheme, then all_proxy; no_proxy as the bypass list), then
// libproxy where it is installed. Nothing found: no proxy.
void DiscoverProxy(CHttpSettingsState& copy);

// The proxy of a libproxy answer, a list to try in order: the exchange
// speaks to HTTP proxies only, so the first HTTP proxy or "direct://" in it
// decides (empty: direct), and entries of other kinds (SOCKS, or any other
// protocol a desktop can name) are passed over.
std::string ProxyFromList(const char* const* list);

// What libproxy answered, remembered for the whole process: a service that
// makes a request object per check would otherwise ask it for every check,
// and its lookups take a process-wide lock. Kept per responder address and
// proxy environment for a short time (the desktop's settings may change
// under a long-lived process), bounded in entries; an answer with a login
// in it is never kept. Thread-safe.
class CDiscoveredProxies {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds kLifetime{30};
    static constexpr std::size_t kMaxEntries = 256;

    // The proxy remembered for `key` ("" for a direct line), if any.
    std::optional<std::string> Find(const std::string& key, Clock::time_point now) const;
    void Remember(const std::string& key, const std::string& proxy, Clock::time_point now);
    void Clear();
    std::size_t size() const;

    static CDiscoveredProxies& Process();

private:
    struct Entry {
        std::string key;
        std::string proxy;
        Clock::time_point expires;
    };
    // Oldest first: every entry lives as long, so the front is also the
    // first to expire, and making room never searches.
    mutable std::mutex m_lock;
    std::list<Entry> m_order;
    std::unordered_map<std::string_view, std::list<Entry>::iterator> m_index;
};

}  // namespace Velkaro::PKI::OCSP::Client
