// Finding the user's proxy when none was set: the proxy environment that
// every command-line HTTP client reads, then libproxy (the desktop's proxy
// settings and automatic configuration) where it is installed.
#include "transport/http_settings.h"

#include <quorvex/base/error.h>

#include "base/address_credentials.h"
#include "base/utf.h"
#include "foundation/trace.h"

#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string_view>

namespace Velkaro::PKI::OCSP::Client {

namespace {

// The first non-empty variable among `names`.
std::string FromEnvironment(std::initializer_list<const char*> names)
{
    for (const char* name : names) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0')
            return value;
    }
    return {};
}

// A CGI server hands each request header to the program as an HTTP_*
// variable, so there HTTP_PROXY is whatever the client sent as "Proxy:".
// libproxy's environment module reads that variable like http_proxy.
bool ProxyVariableFromClient()
{
    const bool cgi = !FromEnvironment({"GATEWAY_INTERFACE"}).empty() || !FromEnvironment({"REQUEST_METHOD"}).empty();
    return cgi && !FromEnvironment({"HTTP_PROXY"}).empty();
}

// libproxy's C interface, loaded when the library is there. Loading it on
// demand keeps it from being a dependency of every user of this library.
// One factory serves the process: it keeps the desktop's settings (and a
// helper reading them) between calls, where a new one would read them
// afresh for every exchange (tens of milliseconds with GNOME's), and its
// lookups may run on several threads at once. It is never freed: another
// thread may still be asking while the process ends.
struct LibProxy {
    using NewFactory = void* (*)();
    using GetProxies = char** (*)(void*, const char*);
    using FreeProxies = void (*)(char**);

    void* module = nullptr;
    void* factory = nullptr;
    GetProxies getProxies = nullptr;
    FreeProxies freeProxies = nullptr;

    static const LibProxy& Get()
    {
        static const LibProxy instance = [] {
            LibProxy lib;
            lib.module = ::dlopen("libproxy.so.1", RTLD_NOW | RTLD_LOCAL);
            if (lib.module == nullptr)
                return lib;
            const auto newFactory = reinterpret_cast<NewFactory>(::dlsym(lib.module, "px_proxy_factory_new"));
            lib.getProxies = reinterpret_cast<GetProxies>(::dlsym(lib.module, "px_proxy_factory_get_proxies"));
            lib.freeProxies = reinterpret_cast<FreeProxies>(::dlsym(lib.module, "px_proxy_factory_free_proxies"));
            if (newFactory != nullptr && lib.getProxies != nullptr)
                lib.factory = newFactory();
            return lib;
        }();
        return instance;
    }
    bool usable() const { return factory != nullptr; }
};

// The scheme of a proxy entry, for traces: the rest may hold a password.
std::wstring SchemeOf(std::string_view entry)
{
    const std::size_t end = entry.find("://");
    return ToWide(std::string(entry.substr(0, end == std::string_view::npos ? 0 : end)));
}

}  // namespace

std::string ProxyFromList(const char* const* list)
{
    for (const char* const* p = list; *p != nullptr; ++p) {
        const std::string_view entry(*p);
        if (Http::StartsWithNoCase(entry, "direct://"))
            return {};
        if (Http::StartsWithNoCase(entry, "http://"))
            return std::string(entry);
        VKTRACE(3, L"libproxy names a proxy of a kind this client does not use (%ls); passed over\n",
                SchemeOf(entry).c_str());
    }
    return {};
}

namespace {

// The proxy libproxy names for `url`; empty for a direct line or when it
// has nothing to say.
std::string FromLibProxy(const std::string& url)
{
    const LibProxy& lib = LibProxy::Get();
    if (!lib.usable())
        return {};
    char** list = lib.getProxies(lib.factory, url.c_str());
    if (list == nullptr)
        return {};
    std::string proxy = ProxyFromList(list);
    // The entries may carry the proxy's password.
    for (char** p = list; *p != nullptr; ++p)
        OPENSSL_cleanse(*p, std::strlen(*p));
    if (lib.freeProxies != nullptr) {
        lib.freeProxies(list);
    } else {
        for (char** p = list; *p != nullptr; ++p)
            std::free(*p);
        std::free(list);
    }
    return proxy;
}

// Takes a found proxy into the copy as scheme, host and port. A user name
// and password in its address leave the address: they answer the proxy's
// challenge (with the configured scheme, or Basic when none is, as curl
// reads such an address) instead of riding in the session's proxy text to
// traces, and to a proxy that never asked for them. The port is always
// written: a proxy without one is on the scheme's port, not on the HTTP
// stack's own default for proxies (1080).
void Adopt(CHttpSettingsState& copy, std::string proxy, const wchar_t* source)
{
    // The environment's short form, "host:port", is an HTTP proxy.
    if (proxy.find("://") == std::string::npos)
        proxy.insert(0, "http://");
    try {
        Http::UrlParts parts = Http::CrackUrl(proxy);
        if (!parts.userName.empty() && copy.proxyUserName.empty()) {
            copy.proxyUserName = ToWide(parts.userName);
            copy.proxyPassword = ToWide(parts.password);
            if (copy.proxyAuthType == AuthAnonym)
                copy.proxyAuthType = AuthBasic;
        }
        Http::Cleanse(proxy);
        Http::Cleanse(parts.password);
        proxy = parts.scheme + "://" + parts.host + ":" + std::to_string(parts.port);
    } catch (const CAtlException&) {
        // Not an address the exchange can split: it is passed on as found,
        // and the exchange fails with its own error for it.
        const std::string clean = WithoutUserInfo(proxy);
        VKTRACE(3, L"Proxy from %ls: %ls\n", source, ToWide(clean).c_str());
        copy.proxyAddress = ToWide(proxy);
        Http::Cleanse(proxy);
        return;
    }
    VKTRACE(3, L"Proxy from %ls: %ls\n", source, ToWide(proxy).c_str());
    copy.proxyAddress = ToWide(proxy);
}

// The variables libproxy decides by once the proxy environment of
// FromEnvironment is empty: its environment module's, the desktop session's
// and where the desktop's settings are read from. Their values and the
// address are the key of what it answered.
std::string LibProxyKey(const std::string& url)
{
    std::string key;
    for (const char* name : {"HTTP_PROXY", "no_proxy", "NO_PROXY", "DESKTOP_SESSION", "GNOME_DESKTOP_SESSION_ID",
                             "KDE_FULL_SESSION", "KDE_SESSION_VERSION", "XDG_CURRENT_DESKTOP", "GSETTINGS_BACKEND",
                             "XDG_CONFIG_HOME", "HOME", "PX_CONFIG_ORDER"}) {
        const char* value = std::getenv(name);
        // Unset and empty differ for some modules: '\1' marks the unset.
        key += value != nullptr ? value : "\1";
        key += '\0';
    }
    key += url;
    return key;
}

// libproxy's answer for `url`, from the process's memory when it answered
// for the same address and environment a moment ago (`remembered` says so).
std::string FromLibProxyRemembered(const std::string& url, bool& remembered)
{
    remembered = false;
    if (!LibProxy::Get().usable())
        return {};
    CDiscoveredProxies& memory = CDiscoveredProxies::Process();
    const std::string key = LibProxyKey(url);
    const auto now = CDiscoveredProxies::Clock::now();
    if (std::optional<std::string> known = memory.Find(key, now)) {
        remembered = true;
        return std::move(*known);
    }
    std::string found = FromLibProxy(url);
    if (!HasUserInfo(found))
        memory.Remember(key, found, now);
    return found;
}

}  // namespace

std::optional<std::string> CDiscoveredProxies::Find(const std::string& key, Clock::time_point now) const
{
    const std::lock_guard<std::mutex> hold(m_lock);
    const auto it = m_index.find(key);
    if (it == m_index.end() || it->second->expires <= now)
        return std::nullopt;
    return it->second->proxy;
}

void CDiscoveredProxies::Remember(const std::string& key, const std::string& proxy, Clock::time_point now)
{
    // Logins stay with the answer that brought them, never in here.
    if (HasUserInfo(proxy))
        return;
    const std::lock_guard<std::mutex> hold(m_lock);
    if (const auto it = m_index.find(key); it != m_index.end()) {
        m_order.splice(m_order.end(), m_order, it->second);
        it->second->proxy = proxy;
        it->second->expires = now + kLifetime;
        return;
    }
    while (!m_order.empty() && (m_order.size() >= kMaxEntries || m_order.front().expires <= now)) {
        m_index.erase(m_order.front().key);
        m_order.pop_front();
    }
    m_order.push_back(Entry{key, proxy, now + kLifetime});
    // The view is of the key the list keeps, which never moves.
    m_index.emplace(m_order.back().key, std::prev(m_order.end()));
}

void CDiscoveredProxies::Clear()
{
    const std::lock_guard<std::mutex> hold(m_lock);
    m_index.clear();
    m_order.clear();
}

std::size_t CDiscoveredProxies::size() const
{
    const std::lock_guard<std::mutex> hold(m_lock);
    return m_order.size();
}

CDiscoveredProxies& CDiscoveredProxies::Process()
{
    // Lives to the end of the process: threads may still ask while it ends.
    static auto* memory = new CDiscoveredProxies;
    return *memory;
}

void DiscoverProxy(CHttpSettingsState& copy)
{
    const std::string address = ToUtf8(copy.responderAddress);
    const bool secure = Http::StartsWithNoCase(address, "https://");

    const std::string bypass = FromEnvironment({"no_proxy", "NO_PROXY"});
    if (!bypass.empty())
        copy.proxyBypass = ToWide(bypass);
    // The upper-case HTTP_PROXY is left alone on purpose: under CGI it is
    // set from a request header, so a client could choose our proxy.
    std::string proxy = secure ? FromEnvironment({"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
                               : FromEnvironment({"http_proxy", "all_proxy", "ALL_PROXY"});
    if (!proxy.empty()) {
        Adopt(copy, std::move(proxy), L"the environment");
        return;
    }
    if (ProxyVariableFromClient()) {
        VKTRACE(3, L"HTTP_PROXY comes from a client's request under CGI: libproxy, which reads it, is not asked\n");
        return;
    }
    // libproxy is asked for the address without its credentials: its
    // automatic configuration may hand the address to a PAC script.
    bool remembered = false;
    std::string found = FromLibProxyRemembered(WithoutUserInfo(address), remembered);
    if (!found.empty())
        Adopt(copy, std::move(found), remembered ? L"libproxy (remembered)" : L"libproxy");
}

}  // namespace Velkaro::PKI::OCSP::Client
