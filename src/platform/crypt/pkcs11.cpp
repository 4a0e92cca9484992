// libp11's keys are RSA and EC_KEY objects with methods of their own, which
// OpenSSL 3 reaches only through the interfaces it deprecates; each key we
// hand out is an EVP_PKEY of our own around them (see LoadPkcs11Key).
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include "platform/crypt/pkcs11.h"
#include "base/hex.h"

#include <quorvex/base/error.h>

#include <libp11.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <dlfcn.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace Velkaro::Crypt {

bool IsPkcs11Uri(std::string_view location) noexcept
{
    constexpr std::string_view kScheme = "pkcs11:";
    if (location.size() < kScheme.size())
        return false;
    for (std::size_t i = 0; i < kScheme.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(location[i])) != kScheme[i])
            return false;
    return true;
}

namespace {

// libp11's soname on Debian 12 (libp11-3).
constexpr char kLibp11[] = "libp11.so.3";
// p11-kit's proxy module, found on the loader's search path so that the
// multiarch folder needs no spelling here.
constexpr char kProxyModule[] = "p11-kit-proxy.so";

// PKCS #11 return values libp11 passes on as reasons of its errors.
constexpr unsigned long kCkrPinIncorrect = 0xA0;
constexpr unsigned long kCkrPinInvalid = 0xA1;
constexpr unsigned long kCkrPinLenRange = 0xA2;
constexpr unsigned long kCkrPinLocked = 0xA4;

// ---------------------------------------------------------------------------
// The URI

struct Pkcs11Uri {
    std::optional<std::string> token, manufacturer, model, serial, object;
    std::optional<std::string> slotDescription, slotManufacturer, slotId;
    std::optional<std::string> libraryManufacturer, libraryDescription;
    std::optional<std::string> id;  // bytes
    std::optional<std::string> type;
    std::optional<std::string> modulePath;
};

using UriField = std::optional<std::string> Pkcs11Uri::*;

struct UriAttribute {
    std::string_view name;
    UriField field;
};

constexpr UriAttribute kPathAttributes[] = {
    {"token", &Pkcs11Uri::token},
    {"manufacturer", &Pkcs11Uri::manufacturer},
    {"model", &Pkcs11Uri::model},
    {"serial", &Pkcs11Uri::serial},
    {"object", &Pkcs11Uri::object},
    {"id", &Pkcs11Uri::id},
    {"type", &Pkcs11Uri::type},
    {"slot-description", &Pkcs11Uri::slotDescription},
    {"slot-manufacturer", &Pkcs11Uri::slotManufacturer},
    {"slot-id", &Pkcs11Uri::slotId},
    {"library-manufacturer", &Pkcs11Uri::libraryManufacturer},
    {"library-description", &Pkcs11Uri::libraryDescription},
};

constexpr UriAttribute kQueryAttributes[] = {
    {"module-path", &Pkcs11Uri::modulePath},
};

std::string PercentDecode(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        const int high = i + 2 < text.size() ? HexDigitValue(text[i + 1]) : -1;
        const int low = high >= 0 ? HexDigitValue(text[i + 2]) : -1;
        if (low < 0)
            ThrowHResult(E_INVALIDARG);
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return out;
}

// One part of the URI (the path with ';', the query with '&' between its
// attributes) into `uri`. An attribute given twice, or one we do not know, is
// refused rather than passed over: a URI that says more than we match would
// otherwise lead to a key its writer did not mean.
void ParseAttributes(std::string_view part, char separator, std::span<const UriAttribute> known, Pkcs11Uri& uri)
{
    while (!part.empty()) {
        const std::size_t end = std::min(part.find(separator), part.size());
        const std::string_view attribute = part.substr(0, end);
        part.remove_prefix(std::min(end + 1, part.size()));
        if (attribute.empty())
            continue;
        const std::size_t eq = attribute.find('=');
        if (eq == std::string_view::npos)
            ThrowHResult(E_INVALIDARG);
        const std::string_view name = attribute.substr(0, eq);
        // A PIN in the URI is a secret in the clear; it is refused, whether
        // given itself or as where to read it from.
        if (name == "pin-value" || name == "pin-source")
            ThrowHResult(E_INVALIDARG);
        UriField field = nullptr;
        for (const UriAttribute& a : known)
            if (a.name == name)
                field = a.field;
        if (!field || (uri.*field).has_value())
            ThrowHResult(E_INVALIDARG);
        uri.*field = PercentDecode(attribute.substr(eq + 1));
    }
}

Pkcs11Uri ParseUri(std::string_view text)
{
    if (!IsPkcs11Uri(text))
        ThrowHResult(E_INVALIDARG);
    text.remove_prefix(std::string_view("pkcs11:").size());
    const std::size_t query = text.find('?');
    Pkcs11Uri uri;
    ParseAttributes(text.substr(0, query), ';', kPathAttributes, uri);
    if (query != std::string_view::npos)
        ParseAttributes(text.substr(query + 1), '&', kQueryAttributes, uri);
    if (uri.type && *uri.type != "private")
        ThrowHResult(E_INVALIDARG);
    if (uri.modulePath && (uri.modulePath->empty() || uri.modulePath->front() != '/'))
        ThrowHResult(E_INVALIDARG);
    return uri;
}

// ---------------------------------------------------------------------------
// libp11, opened on first use

struct Libp11 {
    decltype(&PKCS11_CTX_new) ctxNew;
    decltype(&PKCS11_CTX_load) ctxLoad;
    decltype(&PKCS11_CTX_unload) ctxUnload;
    decltype(&PKCS11_CTX_free) ctxFree;
    decltype(&PKCS11_enumerate_slots) enumerateSlots;
    decltype(&PKCS11_release_all_slots) releaseAllSlots;
    decltype(&PKCS11_get_slotid_from_slot) slotId;
    decltype(&PKCS11_is_logged_in) isLoggedIn;
    decltype(&PKCS11_login) login;
    decltype(&PKCS11_enumerate_keys) enumerateKeys;
    decltype(&PKCS11_get_private_key) privateKey;
    decltype(&ERR_get_CKR_code) ckrLibrary;  // may be null
};

std::optional<Libp11> OpenLibp11() noexcept
{
    // Kept open for the life of the process: keys libp11 made point into it.
    void* handle = dlopen(kLibp11, RTLD_NOW | RTLD_LOCAL);
    if (!handle)
        return std::nullopt;
    Libp11 api{};
    bool complete = true;
    auto resolve = [&](auto& fn, const char* name, bool required = true) {
        fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(handle, name));
        complete = complete && (fn || !required);
    };
    resolve(api.ctxNew, "PKCS11_CTX_new");
    resolve(api.ctxLoad, "PKCS11_CTX_load");
    resolve(api.ctxUnload, "PKCS11_CTX_unload");
    resolve(api.ctxFree, "PKCS11_CTX_free");
    resolve(api.enumerateSlots, "PKCS11_enumerate_slots");
    resolve(api.releaseAllSlots, "PKCS11_release_all_slots");
    resolve(api.slotId, "PKCS11_get_slotid_from_slot");
    resolve(api.isLoggedIn, "PKCS11_is_logged_in");
    resolve(api.login, "PKCS11_login");
    resolve(api.enumerateKeys, "PKCS11_enumerate_keys");
    resolve(api.privateKey, "PKCS11_get_private_key");
    resolve(api.ckrLibrary, "ERR_get_CKR_code", false);
    if (!complete) {
        dlclose(handle);
        return std::nullopt;
    }
    return api;
}

const Libp11& Api()
{
    static const std::optional<Libp11> api = OpenLibp11();
    if (!api)
        ThrowHResult(NTE_PROV_TYPE_NOT_DEF);
    return *api;
}

// ---------------------------------------------------------------------------
// Loaded modules

// A PKCS #11 module loaded through libp11, with its slots. Modules refuse a
// second initialisation in one process, and finalising one ends the
// sessions of every user of it, so there is one per module path, shared by
// every key made from it and unloaded with the last of them.
class Module {
public:
    Module(const Libp11& api, PKCS11_CTX* ctx, PKCS11_SLOT* slots, unsigned slotCount, std::string name) noexcept
        : m_api(api), m_ctx(ctx), m_slots(slots), m_slotCount(slotCount), m_name(std::move(name))
    {
    }
    ~Module();
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    const Libp11& api() const noexcept { return m_api; }
    PKCS11_CTX* ctx() const noexcept { return m_ctx; }
    std::span<PKCS11_SLOT> slots() noexcept { return {m_slots, m_slotCount}; }
    // Serialises finding and logging in: libp11's slot lists and a token's
    // login state are not for two threads at once.
    std::mutex& lock() noexcept { return m_lock; }

    // A token stays logged in while keys of it live, and the token takes a
    // second login without looking at its PIN; so the PIN that logged it in
    // is remembered as a salted hash, and a later load must give the same.
    void rememberLogin(const PKCS11_SLOT& slot, const char* pin);
    // Whether `pin` is the one that logged the slot's token in; empty when
    // we did not log it in (someone else in the process did).
    std::optional<bool> samePin(const PKCS11_SLOT& slot, const char* pin) const;

private:
    const Libp11& m_api;
    PKCS11_CTX* m_ctx;
    PKCS11_SLOT* m_slots;
    unsigned m_slotCount;
    std::string m_name;  // its key in the table
    std::mutex m_lock;

    struct PinHash {
        unsigned char salt[32];
        unsigned char hash[32];
    };
    std::map<const PKCS11_SLOT*, PinHash> m_logins;
    static void HashPin(const unsigned char (&salt)[32], const char* pin, unsigned char (&hash)[32]);
};

void Module::HashPin(const unsigned char (&salt)[32], const char* pin, unsigned char (&hash)[32])
{
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    unsigned size = 0;
    if (!md || !EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) || !EVP_DigestUpdate(md.get(), salt, sizeof salt) ||
        !EVP_DigestUpdate(md.get(), pin, std::strlen(pin)) || !EVP_DigestFinal_ex(md.get(), hash, &size))
        ThrowHResult(NTE_FAIL);
}

void Module::rememberLogin(const PKCS11_SLOT& slot, const char* pin)
{
    PinHash h{};
    if (RAND_bytes(h.salt, sizeof h.salt) != 1)
        ThrowHResult(NTE_FAIL);
    HashPin(h.salt, pin, h.hash);
    m_logins[&slot] = h;
    OPENSSL_cleanse(&h, sizeof h);
}

std::optional<bool> Module::samePin(const PKCS11_SLOT& slot, const char* pin) const
{
    const auto found = m_logins.find(&slot);
    if (found == m_logins.end())
        return std::nullopt;
    if (!pin)
        return false;
    unsigned char hash[32];
    HashPin(found->second.salt, pin, hash);
    const bool same = CRYPTO_memcmp(hash, found->second.hash, sizeof hash) == 0;
    OPENSSL_cleanse(hash, sizeof hash);
    return same;
}

// The loaded modules by path. An entry stays while its module is being
// finalised (its last key let go), and a load of the same module waits for
// it to go: the module's own end would otherwise end the new start too.
struct ModuleTable {
    std::mutex lock;
    std::condition_variable finalised;
    std::map<std::string, std::weak_ptr<Module>, std::less<>> modules;
};

ModuleTable& Modules()
{
    static ModuleTable* table = new ModuleTable;  // outlives keys freed at exit
    return *table;
}

Module::~Module()
{
    ModuleTable& table = Modules();
    {
        std::lock_guard guard(table.lock);
        if (m_slots)
            m_api.releaseAllSlots(m_ctx, m_slots, m_slotCount);
        m_api.ctxUnload(m_ctx);
        m_api.ctxFree(m_ctx);
        for (auto& [slot, login] : m_logins)
            OPENSSL_cleanse(&login, sizeof login);
        table.modules.erase(m_name);
    }
    table.finalised.notify_all();
}

bool FileExists(const std::string& path) noexcept
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

std::shared_ptr<Module> AcquireModule(const std::string& path, bool searched)
{
    const Libp11& api = Api();
    // One module under two names (a link beside the file) is still one.
    std::string name = path;
    if (!searched) {
        std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), std::free);
        if (real)
            name = real.get();
    }
    std::shared_ptr<Module> module;  // let go after the table's lock, which ~Module takes
    ModuleTable& table = Modules();
    std::unique_lock guard(table.lock);
    for (auto found = table.modules.find(name); found != table.modules.end(); found = table.modules.find(name)) {
        if ((module = found->second.lock()))
            return module;
        table.finalised.wait(guard);
    }

    // The module is opened here first, to tell a missing module from one
    // that is no PKCS #11 module (libp11 says neither, and writes the
    // loader's complaint to standard error); holding it open meanwhile
    // keeps libp11's load of it from running its constructors again.
    if (!searched && !FileExists(path))
        ThrowHResult(NTE_PROV_DLL_NOT_FOUND);
    std::unique_ptr<void, int (*)(void*)> probe(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL), dlclose);
    if (!probe)
        ThrowHResult(searched ? NTE_PROV_DLL_NOT_FOUND : NTE_PROVIDER_DLL_FAIL);
    if (!dlsym(probe.get(), "C_GetFunctionList"))
        ThrowHResult(NTE_PROVIDER_DLL_FAIL);

    PKCS11_CTX* ctx = api.ctxNew();
    if (!ctx)
        ThrowHResult(E_OUTOFMEMORY);
    if (api.ctxLoad(ctx, path.c_str()) != 0) {
        // It is a module, but it would not start.
        ERR_clear_error();
        api.ctxFree(ctx);
        ThrowHResult(NTE_PROVIDER_DLL_FAIL);
    }
    PKCS11_SLOT* slots = nullptr;
    unsigned count = 0;
    if (api.enumerateSlots(ctx, &slots, &count) != 0) {
        ERR_clear_error();
        api.ctxUnload(ctx);
        api.ctxFree(ctx);
        ThrowHResult(NTE_PROVIDER_DLL_FAIL);
    }
    module = std::make_shared<Module>(api, ctx, slots, count, name);
    table.modules[name] = module;
    return module;
}

// ---------------------------------------------------------------------------
// The key's hold on its module

void FreeHold(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*)
{
    delete static_cast<std::shared_ptr<Module>*>(ptr);
}

int DupHold(CRYPTO_EX_DATA*, const CRYPTO_EX_DATA*, void** data, int, long, void*)
{
    if (!*data)
        return 1;
    *data = new (std::nothrow) std::shared_ptr<Module>(*static_cast<std::shared_ptr<Module>*>(*data));
    return *data ? 1 : 0;
}

// The EVP_PKEY's own slot for the module its key needs: OpenSSL frees it
// after the key's parts, so the module outlives the last use of the key
// whoever holds the last reference.
int HoldIndex()
{
    static const int index = EVP_PKEY_get_ex_new_index(0, nullptr, nullptr, DupHold, FreeHold);
    if (index < 0)
        ThrowHResult(E_OUTOFMEMORY);
    return index;
}

// ---------------------------------------------------------------------------
// Finding the token and the key

std::string_view Trimmed(const char* text) noexcept
{
    std::string_view s = text ? text : "";
    while (!s.empty() && s.back() == ' ')
        s.remove_suffix(1);
    return s;
}

bool Fits(const std::optional<std::string>& wanted, const char* actual) noexcept
{
    return !wanted || Trimmed(wanted->c_str()) == Trimmed(actual);
}

bool TokenFits(const Module& module, PKCS11_SLOT& slot, const Pkcs11Uri& uri)
{
    const PKCS11_TOKEN* token = slot.token;
    if (!token || !token->initialized)
        return false;
    if (uri.slotId && *uri.slotId != std::to_string(module.api().slotId(&slot)))
        return false;
    return Fits(uri.token, token->label) && Fits(uri.manufacturer, token->manufacturer) &&
           Fits(uri.model, token->model) && Fits(uri.serial, token->serialnr) &&
           Fits(uri.slotDescription, slot.description) && Fits(uri.slotManufacturer, slot.manufacturer) &&
           Fits(uri.libraryManufacturer, module.ctx()->manufacturer) &&
           Fits(uri.libraryDescription, module.ctx()->description);
}

// What a failed login says about the PIN, from the PKCS #11 return value
// libp11 left on OpenSSL's error queue; a login that failed for another
// reason (a token pulled out, a device error) is not the PIN's fault.
HRESULT LoginFailure(const Libp11& api)
{
    const int ckrLibrary = api.ckrLibrary ? api.ckrLibrary() : 0;
    HRESULT hr = NTE_FAIL;
    while (const unsigned long e = ERR_get_error()) {
        if (ckrLibrary && ERR_GET_LIB(e) != ckrLibrary)
            continue;
        switch (ERR_GET_REASON(e)) {
        case kCkrPinLocked:
            hr = SCARD_W_CHV_BLOCKED;
            break;
        case kCkrPinIncorrect:
        case kCkrPinInvalid:
        case kCkrPinLenRange:
            hr = SCARD_W_WRONG_CHV;
            break;
        default:
            break;
        }
    }
    ERR_clear_error();
    return hr;
}

void LogIn(Module& module, PKCS11_SLOT& slot, const char* pin)
{
    const Libp11& api = module.api();
    int loggedIn = 0;
    if (api.isLoggedIn(&slot, 0, &loggedIn) == 0 && loggedIn) {
        if (const std::optional<bool> same = module.samePin(slot, pin); same && !*same)
            ThrowHResult(pin ? SCARD_W_WRONG_CHV : SCARD_W_CARD_NOT_AUTHENTICATED);
        return;
    }
    ERR_clear_error();
    if (slot.token->userPinLocked)
        ThrowHResult(SCARD_W_CHV_BLOCKED);
    if (!pin)
        ThrowHResult(SCARD_W_CARD_NOT_AUTHENTICATED);
    if (api.login(&slot, 0, pin) != 0)
        ThrowHResult(LoginFailure(api));
    module.rememberLogin(slot, pin);
}

bool KeyFits(const PKCS11_KEY& key, const Pkcs11Uri& uri) noexcept
{
    if (!key.isPrivate)
        return false;
    if (uri.object && Trimmed(uri.object->c_str()) != Trimmed(key.label))
        return false;
    if (uri.id && std::string_view(reinterpret_cast<const char*>(key.id), key.id ? key.id_len : 0) != *uri.id)
        return false;
    return true;
}

// A key of our own around the RSA or EC_KEY object of libp11's key.
// libp11 keeps the EVP_PKEY it hands out in its key object, and gives the
// same one again, until its slots are let go: a hold on the module put
// into that EVP_PKEY would keep the module alive for ever. Ours holds the
// module and a reference to the token key's object; freeing it drops that
// reference first, then the module, whose slots take libp11's EVP_PKEY with
// them.
CKey Rewrapped(EVP_PKEY* tokenKey)
{
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> theirs(tokenKey, EVP_PKEY_free);
    CKey ours(EVP_PKEY_new());
    if (!ours)
        ThrowHResult(E_OUTOFMEMORY);
    bool set = false;
    switch (EVP_PKEY_get_base_id(tokenKey)) {
    case EVP_PKEY_RSA:
        if (RSA* rsa = EVP_PKEY_get1_RSA(tokenKey)) {
            set = EVP_PKEY_assign_RSA(ours.get(), rsa) == 1;
            if (!set)
                RSA_free(rsa);
        }
        break;
    case EVP_PKEY_EC:
        if (EC_KEY* ec = EVP_PKEY_get1_EC_KEY(tokenKey)) {
            set = EVP_PKEY_assign_EC_KEY(ours.get(), ec) == 1;
            if (!set)
                EC_KEY_free(ec);
        }
        break;
    default:
        // libp11 makes RSA and EC keys only.
        ThrowHResult(NTE_BAD_KEY);
    }
    if (!set) {
        ERR_clear_error();
        ThrowHResult(NTE_BAD_KEY);
    }
    return ours;
}

}  // namespace

CKey LoadPkcs11Key(std::string_view uriText, const char* pin)
{
    const Pkcs11Uri uri = ParseUri(uriText);
    const bool searched = !uri.modulePath;
    std::shared_ptr<Module> module = AcquireModule(searched ? kProxyModule : *uri.modulePath, searched);
    const Libp11& api = module->api();
    const int holdIndex = HoldIndex();

    std::lock_guard guard(module->lock());
    PKCS11_SLOT* slot = nullptr;
    for (PKCS11_SLOT& s : module->slots()) {
        if (!TokenFits(*module, s, uri))
            continue;
        // The PIN is tried on one token only: a PIN meant for one card and
        // counted wrong on another would lock that one.
        if (slot)
            ThrowHResult(E_INVALIDARG);
        slot = &s;
    }
    if (!slot)
        ThrowHResult(SCARD_E_NO_SMARTCARD);
    if (slot->token->loginRequired)
        LogIn(*module, *slot, pin);

    PKCS11_KEY* keys = nullptr;
    unsigned count = 0;
    if (api.enumerateKeys(slot->token, &keys, &count) != 0) {
        ERR_clear_error();
        ThrowHResult(NTE_NO_KEY);
    }
    PKCS11_KEY* key = nullptr;
    for (unsigned i = 0; i < count; ++i) {
        if (!KeyFits(keys[i], uri))
            continue;
        if (key)
            ThrowHResult(E_INVALIDARG);
        key = &keys[i];
    }
    if (!key)
        ThrowHResult(NTE_NO_KEY);

    EVP_PKEY* tokenKey = api.privateKey(key);
    if (!tokenKey) {
        ERR_clear_error();
        ThrowHResult(NTE_BAD_KEY);
    }
    CKey result = Rewrapped(tokenKey);
    auto hold = std::make_unique<std::shared_ptr<Module>>(module);
    if (!EVP_PKEY_set_ex_data(result.get(), holdIndex, hold.get()))
        ThrowHResult(E_OUTOFMEMORY);
    hold.release();
    return result;
}

}  // namespace Velkaro::Crypt
