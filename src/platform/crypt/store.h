// The objects behind HCERTSTORE handles.
//
// Every store can give a snapshot of its certificates (each context once,
// in store order); reading is safe from several threads. Memory stores
// (and system stores, which are memory stores filled from a folder) take
// additions; a collection lists its siblings.
#pragma once

#include "platform/crypt/context.h"
#include "platform/crypt/crl.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

namespace Velkaro::Crypt {

class Store {
public:
    Store() = default;
    virtual ~Store() = default;
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    static Store* From(HCERTSTORE h) noexcept { return reinterpret_cast<Store*>(h); }
    HCERTSTORE Handle() noexcept { return reinterpret_cast<HCERTSTORE>(this); }

    void AddRef() noexcept { m_refs.fetch_add(1, std::memory_order_relaxed); }
    void Release() noexcept
    {
        if (m_refs.fetch_sub(1, std::memory_order_acq_rel) == 1)
            delete this;
    }
    long RefCount() const noexcept { return m_refs.load(std::memory_order_relaxed); }

    // The store's certificates, each context once.
    std::vector<CertRef> Snapshot() const;

    // Adds per the CERT_STORE_ADD_* disposition; `inStore` gets the context
    // that is in the store afterwards. Throws (E_ACCESSDENIED when the store
    // takes no additions, CRYPT_E_EXISTS, E_INVALIDARG).
    virtual void Add(const CertRef& cert, DWORD disposition, CertRef& inStore);

    // True when `other` is this store or, for a collection, reachable
    // through its siblings.
    virtual bool Reaches(const Store* other) const { return this == other; }

    // CRLs, held beside the certificates by memory stores (and the system
    // and file stores filled from folders); a collection lists its
    // siblings'. AddCrl follows the certificate dispositions ("equal" is the
    // same DER) and throws E_ACCESSDENIED where the store takes none.
    virtual void CollectCrls(std::vector<CrlRef>& out) const { (void)out; }
    virtual void AddCrl(const CrlRef& crl, DWORD disposition, CrlRef& inStore);

protected:
    // Appends this store's contexts.
    virtual void Collect(std::vector<CertRef>& out) const = 0;
    // Whether Collect may list a context twice (a collection whose siblings
    // share one); Snapshot then drops the repeats.
    virtual bool MayRepeat() const { return false; }
    friend class CollectionStore;

private:
    std::atomic<long> m_refs{1};
};

// A counted reference to a store.
class StoreRef {
public:
    StoreRef() noexcept = default;
    static StoreRef Adopt(Store* s) noexcept
    {
        StoreRef r;
        r.m_p = s;
        return r;
    }
    static StoreRef Share(HCERTSTORE h) noexcept
    {
        StoreRef r;
        r.m_p = h ? Store::From(h) : nullptr;
        if (r.m_p)
            r.m_p->AddRef();
        return r;
    }
    StoreRef(const StoreRef& o) noexcept : m_p(o.m_p)
    {
        if (m_p)
            m_p->AddRef();
    }
    StoreRef(StoreRef&& o) noexcept : m_p(std::exchange(o.m_p, nullptr)) {}
    StoreRef& operator=(StoreRef o) noexcept
    {
        std::swap(m_p, o.m_p);
        return *this;
    }
    ~StoreRef()
    {
        if (m_p)
            m_p->Release();
    }
    Store* get() const noexcept { return m_p; }
    Store* operator->() const noexcept { return m_p; }
    explicit operator bool() const noexcept { return m_p != nullptr; }
    // A new handle for a caller.
    HCERTSTORE Duplicate() const noexcept
    {
        if (m_p)
            m_p->AddRef();
        return m_p ? m_p->Handle() : nullptr;
    }

private:
    Store* m_p = nullptr;
};

class MemoryStore : public Store {
public:
    explicit MemoryStore(bool readOnly = false) : m_readOnly(readOnly) {}
    void Add(const CertRef& cert, DWORD disposition, CertRef& inStore) override;
    // Fills the store while it is being made (no disposition, no checks).
    void Load(std::vector<CertRef> certs);
    void LoadCrls(std::vector<CrlRef> crls);
    void CollectCrls(std::vector<CrlRef>& out) const override;
    void AddCrl(const CrlRef& crl, DWORD disposition, CrlRef& inStore) override;

protected:
    void Collect(std::vector<CertRef>& out) const override;
    // Called, with the store locked, when `cert` was added or replaced an
    // equal one; a system store writes it into its folder here. Throws to
    // refuse the addition.
    virtual void Persist(const CertRef&) {}

private:
    mutable std::shared_mutex m_mutex;
    std::vector<CertRef> m_certs;
    std::vector<CrlRef> m_crls;
    bool m_readOnly;
};

class CollectionStore : public Store {
public:
    void AddSibling(const StoreRef& sibling);
    void RemoveSibling(const Store* sibling);
    bool Reaches(const Store* other) const override;
    void CollectCrls(std::vector<CrlRef>& out) const override;

protected:
    void Collect(std::vector<CertRef>& out) const override;
    bool MayRepeat() const override { return true; }

private:
    mutable std::mutex m_mutex;
    std::vector<StoreRef> m_siblings;
};

// Opens the current user's system store `name` (Win32 open flags); throws
// (E_INVALIDARG for a bad name, ERROR_FILE_NOT_FOUND with
// CERT_STORE_OPEN_EXISTING_FLAG when it does not exist, ...).
StoreRef OpenSystemStore(const std::wstring& name, DWORD flags);

// A read-only store of the certificates of a file or of the files of a
// folder; throws.
StoreRef OpenFileStore(const std::string& path);

// The system stores as chain builds read them: the current user's "ROOT",
// "CA" and "MY" folders and the system's trust anchors, looked up by
// subject name. A view is kept between builds while the folders are
// unchanged; the anchors are read a subject at a time from the hashed
// certificate folders of OpenSSL (all at once from a folder without the
// hash names), so that a build pays for the anchors it asks about only.
class SystemIssuers {
public:
    struct Found {
        CertRef cert;
        bool trusted;  // from "ROOT" (the user's folder or the anchors)
    };

    // The current view: what changed since the last call is read anew.
    // Safe from several threads.
    static std::shared_ptr<const SystemIssuers> Current();

    // Appends the certificates whose subject is `name` (`canonical` being
    // its CanonicalName form, as CertObject keeps it), the "ROOT" ones only
    // when `withRoot`.
    void BySubject(DER::Input name, const std::string& canonical, bool withRoot, std::vector<Found>& out) const;
    // Whether `c` itself is in "ROOT".
    bool InRoot(const CertObject& c) const;

    struct Parts;
    explicit SystemIssuers(std::shared_ptr<const Parts> parts) : m_parts(std::move(parts)) {}

private:
    // The view as the folders are now, taking from the last one what did
    // not change (a part to read again in any case: not taken).
    static std::shared_ptr<const SystemIssuers> Look(const std::shared_ptr<const SystemIssuers>& last,
                                                     const std::string& storesRoot,
                                                     const std::vector<std::string>& anchorDirs, bool rereadUser,
                                                     bool rereadAnchors);

    std::shared_ptr<const Parts> m_parts;
};

}  // namespace Velkaro::Crypt
