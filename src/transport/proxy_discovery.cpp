// Finding the user's proxy when none was set: the proxy environment that
// every command-line HTTP client reads, then libproxy (the desktop's proxy
// settings and automatic configuration) where it is installed.
#include "transport/http_settings.h"

#include "base/utf.h"

#include <dlfcn.h>

#include <cstdlib>
#include <cstring>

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

// libproxy's C interface, loaded when the library is there. Loading it on
// demand keeps it from being a dependency of every user of this library.
struct LibProxy {
    using NewFactory = void* (*)();
    using GetProxies = char** (*)(void*, const char*);
    using FreeProxies = void (*)(char**);
    using FreeFactory = void (*)(void*);

    void* module = nullptr;
    NewFactory newFactory = nullptr;
    GetProxies getProxies = nullptr;
    FreeProxies freeProxies = nullptr;
    FreeFactory freeFactory = nullptr;

    static const LibProxy& Get()
    {
        static const LibProxy instance = [] {
            LibProxy lib;
            lib.module = ::dlopen("libproxy.so.1", RTLD_NOW | RTLD_LOCAL);
            if (lib.module == nullptr)
                return lib;
            lib.newFactory = reinterpret_cast<NewFactory>(::dlsym(lib.module, "px_proxy_factory_new"));
            lib.getProxies = reinterpret_cast<GetProxies>(::dlsym(lib.module, "px_proxy_factory_get_proxies"));
            lib.freeProxies = reinterpret_cast<FreeProxies>(::dlsym(lib.module, "px_proxy_factory_free_proxies"));
            lib.freeFactory = reinterpret_cast<FreeFactory>(::dlsym(lib.module, "px_proxy_factory_free"));
            return lib;
        }();
        return instance;
    }
    bool usable() const { return newFactory && getProxies && freeFactory; }
};

// The first proxy libproxy names for `url`; empty for a direct line or when
// it has nothing to say.
std::string FromLibProxy(const std::string& url)
{
    const LibProxy& lib = LibProxy::Get();
    if (!lib.usable())
        return {};
    void* factory = lib.newFactory();
    if (factory == nullptr)
        return {};
    std::string proxy;
    if (char** list = lib.getProxies(factory, url.c_str())) {
        if (list[0] != nullptr && std::strncmp(list[0], "direct://", 9) != 0)
            proxy = list[0];
        if (lib.freeProxies) {
            lib.freeProxies(list);
        } else {
            for (char** p = list; *p != nullptr; ++p)
                std::free(*p);
            std::free(list);
        }
    }
    lib.freeFactory(factory);
    return proxy;
}

}  // namespace

void DiscoverProxy(CHttpSettingsState& copy, Http::Session&)
{
    const std::string address = ToUtf8(copy.responderAddress);
    const bool secure = address.compare(0, 8, "https://") == 0;

    const std::string bypass = FromEnvironment({"no_proxy", "NO_PROXY"});
    if (!bypass.empty())
        copy.proxyBypass = ToWide(bypass);
    // The upper-case HTTP_PROXY is left alone on purpose: under CGI it is
    // set from a request header, so a client could choose our proxy.
    const std::string proxy = secure ? FromEnvironment({"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
                                     : FromEnvironment({"http_proxy", "all_proxy", "ALL_PROXY"});
    if (!proxy.empty()) {
        copy.proxyAddress = ToWide(proxy);
        return;
    }
    const std::string found = FromLibProxy(address);
    if (!found.empty())
        copy.proxyAddress = ToWide(found);
}

}  // namespace Velkaro::PKI::OCSP::Client
