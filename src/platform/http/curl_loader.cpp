// libcurl, loaded when the first exchange needs it rather than when the
// process starts. Linked in the usual way it brings in some thirty shared
// libraries of its own (TLS stacks, Kerberos, LDAP, SSH, ...) whose loading
// and relocation was most of the start-up of every program using this
// library, also of those that never send anything.
//
// This file defines the libcurl functions the HTTP client calls; each one
// forwards to the function of the libcurl loaded on first use. A call made
// when libcurl cannot be loaded fails the way libcurl reports a failure to
// start (CURLE_FAILED_INIT, a null handle). A libcurl function called
// anywhere else in this library must be added here: the library is not
// linked with libcurl, so the build fails until it is.
#include <curl/curl.h>

#include <dlfcn.h>
#include <malloc.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>

namespace {

// libcurl's memory, wiped before it goes back to the heap. Its header
// buffers hold the Base64 of every user name and password it sends (and
// its option strings the plain ones); freed as they are, they stay in the
// process's memory (and in a core of it) long after the exchange. The size
// of a block is the heap's own (malloc_usable_size), so nothing is kept
// beside it.
void Wipe(void* p) noexcept
{
    if (p != nullptr)
        ::explicit_bzero(p, ::malloc_usable_size(p));
}

void* WipingMalloc(std::size_t size)
{
    return std::malloc(size);
}

void WipingFree(void* p)
{
    Wipe(p);
    std::free(p);
}

// Never the heap's realloc: moving a block would leave the old one as it
// was.
void* WipingRealloc(void* p, std::size_t size)
{
    if (p == nullptr)
        return std::malloc(size);
    const std::size_t have = ::malloc_usable_size(p);
    if (size <= have && size != 0)
        return p;
    void* fresh = std::malloc(size != 0 ? size : 1);
    if (fresh == nullptr)
        return nullptr;
    std::memcpy(fresh, p, size < have ? size : have);
    WipingFree(p);
    return fresh;
}

char* WipingStrdup(const char* text)
{
    const std::size_t n = std::strlen(text) + 1;
    auto* copy = static_cast<char*>(std::malloc(n));
    if (copy != nullptr)
        std::memcpy(copy, text, n);
    return copy;
}

void* WipingCalloc(std::size_t count, std::size_t size)
{
    return std::calloc(count, size);
}

struct CurlApi {
    decltype(&::curl_global_init) global_init = nullptr;
    decltype(&::curl_global_init_mem) global_init_mem = nullptr;
    decltype(&::curl_easy_init) easy_init = nullptr;
    decltype(&::curl_easy_setopt) easy_setopt = nullptr;
    decltype(&::curl_easy_perform) easy_perform = nullptr;
    decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
    decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
    decltype(&::curl_easy_reset) easy_reset = nullptr;
    decltype(&::curl_easy_strerror) easy_strerror = nullptr;
    decltype(&::curl_free) free = nullptr;
    decltype(&::curl_slist_append) slist_append = nullptr;
    decltype(&::curl_slist_free_all) slist_free_all = nullptr;
    decltype(&::curl_url) url = nullptr;
    decltype(&::curl_url_cleanup) url_cleanup = nullptr;
    decltype(&::curl_url_get) url_get = nullptr;
    decltype(&::curl_url_set) url_set = nullptr;
    bool loaded = false;
};

template <class F>
void Bind(void* library, const char* name, F& target, bool& ok)
{
    target = reinterpret_cast<F>(::dlsym(library, name));
    ok = ok && target != nullptr;
}

CurlApi Load()
{
    CurlApi api;
    // Kept for the life of the process: its handles may live until exit.
    void* library = ::dlopen("libcurl.so.4", RTLD_LAZY | RTLD_LOCAL);
    if (library == nullptr)
        return api;
    bool ok = true;
    Bind(library, "curl_global_init", api.global_init, ok);
    Bind(library, "curl_global_init_mem", api.global_init_mem, ok);
    Bind(library, "curl_easy_init", api.easy_init, ok);
    Bind(library, "curl_easy_setopt", api.easy_setopt, ok);
    Bind(library, "curl_easy_perform", api.easy_perform, ok);
    Bind(library, "curl_easy_cleanup", api.easy_cleanup, ok);
    Bind(library, "curl_easy_getinfo", api.easy_getinfo, ok);
    Bind(library, "curl_easy_reset", api.easy_reset, ok);
    Bind(library, "curl_easy_strerror", api.easy_strerror, ok);
    Bind(library, "curl_free", api.free, ok);
    Bind(library, "curl_slist_append", api.slist_append, ok);
    Bind(library, "curl_slist_free_all", api.slist_free_all, ok);
    Bind(library, "curl_url", api.url, ok);
    Bind(library, "curl_url_cleanup", api.url_cleanup, ok);
    Bind(library, "curl_url_get", api.url_get, ok);
    Bind(library, "curl_url_set", api.url_set, ok);
    if (!ok)
        return CurlApi{};
    // Started here, once, before any other call can reach libcurl (every
    // one comes through Api()): an easy handle made first would start it
    // with the heap's own functions, and the wiping ones could no longer
    // be given. When the process had started libcurl itself before, this
    // call changes nothing.
    if (api.global_init_mem(CURL_GLOBAL_DEFAULT, &WipingMalloc, &WipingFree, &WipingRealloc, &WipingStrdup,
                            &WipingCalloc) != CURLE_OK)
        return CurlApi{};
    api.loaded = true;
    return api;
}

const CurlApi& Api()
{
    static const CurlApi api = Load();
    return api;
}

}  // namespace

// The last named parameters of the two variadic functions are enumerations
// (as libcurl declares them); their type is int-sized and not promoted, which
// clang cannot tell from the enumeration alone.
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wvarargs"
#endif

extern "C" {

CURLcode curl_global_init(long flags)
{
    return Api().loaded ? Api().global_init(flags) : CURLE_FAILED_INIT;
}

CURL* curl_easy_init(void) { return Api().loaded ? Api().easy_init() : nullptr; }

// The one argument after the option has the type the option's number range
// gives it, as libcurl itself reads it.
CURLcode curl_easy_setopt(CURL* curl, CURLoption option, ...)
{
    if (!Api().loaded)
        return CURLE_FAILED_INIT;
    va_list args;
    va_start(args, option);
    CURLcode rc;
    if (option < CURLOPTTYPE_OBJECTPOINT) {
        rc = Api().easy_setopt(curl, option, va_arg(args, long));
    } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
        rc = Api().easy_setopt(curl, option, va_arg(args, void*));
    } else if (option < CURLOPTTYPE_OFF_T) {
        using AnyFunction = void (*)();
        rc = Api().easy_setopt(curl, option, va_arg(args, AnyFunction));
    } else if (option < CURLOPTTYPE_BLOB) {
        rc = Api().easy_setopt(curl, option, va_arg(args, curl_off_t));
    } else {
        rc = Api().easy_setopt(curl, option, va_arg(args, void*));
    }
    va_end(args);
    return rc;
}

CURLcode curl_easy_perform(CURL* curl) { return Api().loaded ? Api().easy_perform(curl) : CURLE_FAILED_INIT; }

void curl_easy_cleanup(CURL* curl)
{
    if (Api().loaded)
        Api().easy_cleanup(curl);
}

// Every piece of information is returned through one pointer.
CURLcode curl_easy_getinfo(CURL* curl, CURLINFO info, ...)
{
    if (!Api().loaded)
        return CURLE_FAILED_INIT;
    va_list args;
    va_start(args, info);
    void* target = va_arg(args, void*);
    va_end(args);
    return Api().easy_getinfo(curl, info, target);
}

void curl_easy_reset(CURL* curl)
{
    if (Api().loaded)
        Api().easy_reset(curl);
}

const char* curl_easy_strerror(CURLcode code)
{
    return Api().loaded ? Api().easy_strerror(code) : "libcurl (libcurl.so.4) could not be loaded";
}

void curl_free(void* p)
{
    if (Api().loaded)
        Api().free(p);
}

struct curl_slist* curl_slist_append(struct curl_slist* list, const char* text)
{
    return Api().loaded ? Api().slist_append(list, text) : nullptr;
}

void curl_slist_free_all(struct curl_slist* list)
{
    if (Api().loaded)
        Api().slist_free_all(list);
}

CURLU* curl_url(void) { return Api().loaded ? Api().url() : nullptr; }

void curl_url_cleanup(CURLU* handle)
{
    if (Api().loaded)
        Api().url_cleanup(handle);
}

CURLUcode curl_url_get(CURLU* handle, CURLUPart what, char** part, unsigned int flags)
{
    return Api().loaded ? Api().url_get(handle, what, part, flags) : CURLUE_OUT_OF_MEMORY;
}

CURLUcode curl_url_set(CURLU* handle, CURLUPart what, const char* part, unsigned int flags)
{
    return Api().loaded ? Api().url_set(handle, what, part, flags) : CURLUE_OUT_OF_MEMORY;
}

}  // extern "C"
