// Memory and collection stores, and the store calls.
#include "platform/crypt/store.h"

#include "platform/crypt/names.h"

#include "base/utf.h"

#include <algorithm>
#include <cstring>
#include <cwctype>
#include <unordered_set>

namespace Velkaro::Crypt {

// Keeps certificates and CRLs in lists of counted references and serves them through Win32-style
// calls, where a handle is the address of a Store object. Readers work on a Snapshot, built by the
// virtual Collect: a memory store copies its own list, a collection walks its siblings, and
// repeats are dropped by object identity when the store says they may occur. Additions go through
// the virtual Add and AddCrl, which report refusal by throwing. The calls at the end check their
// arguments, run the throwing work inside Guarded with a failure value, and hand out references
// that the caller must release.
std::vector<CertRef> Store::Snapshot() const
{
    std::vector<CertRef> all;
    Collect(all);
    if (!MayRepeat())
        return all;
    // Identity, not content, decides here: siblings listing [a, b] and [b, c] give a, b, c, while
    // two separate contexts with equal bytes both stay. The first occurrence keeps its place, so
    // store order survives.
    std::unordered_set<const CertObject*> seen;
    std::vector<CertRef> out;
    out.reserve(all.size());
    for (auto& c : all)
        if (seen.insert(c.get()).second)
            out.push_back(std::move(c));
    return out;
}

// The default for stores without additions. CollectionStore does not override it, so adding a
// certificate to a collection fails with E_ACCESSDENIED instead of picking a sibling.
void Store::Add(const CertRef&, DWORD, CertRef&) { ThrowHResult(E_ACCESSDENIED); }
void Store::AddCrl(const CrlRef&, DWORD, CrlRef&) { ThrowHResult(E_ACCESSDENIED); }

// Replaces the whole list; CRLs loaded earlier are dropped, not merged.
void MemoryStore::LoadCrls(std::vector<CrlRef> crls)
{
    std::unique_lock lock(m_mutex);
    m_crls = std::move(crls);
}

void MemoryStore::CollectCrls(std::vector<CrlRef>& out) const
{
    std::shared_lock lock(m_mutex);
    // Appends without clearing `out`, because a collection passes one vector through its siblings
    // in turn.
    out.insert(out.end(), m_crls.begin(), m_crls.end());
}

void MemoryStore::AddCrl(const CrlRef& crl, DWORD disposition, CrlRef& inStore)
{
    // Read before locking: m_readOnly is set by the constructor and not changed afterwards.
    if (m_readOnly)
        ThrowHResult(E_ACCESSDENIED);
    // The switch below treats unlisted values as replacements, so values outside the range must be
    // refused here.
    if (disposition < CERT_STORE_ADD_NEW || disposition > CERT_STORE_ADD_NEWER_INHERIT_PROPERTIES)
        ThrowHResult(E_INVALIDARG);
    std::unique_lock lock(m_mutex);
    auto same = std::find_if(m_crls.begin(), m_crls.end(), [&](const CrlRef& c) {
        return c.get() == crl.get() || SameBytes(c->der(), crl->der());
    });
    // With no equal CRL the disposition makes no difference. CERT_STORE_ADD_ALWAYS appends even
    // beside an equal one, so the list may hold the same DER twice.
    if (same == m_crls.end() || disposition == CERT_STORE_ADD_ALWAYS) {
        m_crls.push_back(crl);
        inStore = crl;
        return;
    }
    switch (disposition) {
    case CERT_STORE_ADD_NEW:
        ThrowHResult(CRYPT_E_EXISTS);
    case CERT_STORE_ADD_USE_EXISTING:
        inStore = *same;
        return;
    default:  // the replacing dispositions: the same bytes either way
        *same = crl;
        inStore = crl;
        return;
    }
}

void MemoryStore::Load(std::vector<CertRef> certs)
{
    std::unique_lock lock(m_mutex);
    m_certs = std::move(certs);
}

// The shared lock lets several readers copy at once while Load and Add wait. The copied references
// keep the contexts alive after the lock is gone, even if Add replaces one in the list.
void MemoryStore::Collect(std::vector<CertRef>& out) const
{
    std::shared_lock lock(m_mutex);
    out.insert(out.end(), m_certs.begin(), m_certs.end());
}

void MemoryStore::Add(const CertRef& cert, DWORD disposition, CertRef& inStore)
{
    if (m_readOnly)
        ThrowHResult(E_ACCESSDENIED);
    if (disposition < CERT_STORE_ADD_NEW || disposition > CERT_STORE_ADD_NEWER_INHERIT_PROPERTIES)
        ThrowHResult(E_INVALIDARG);
    std::unique_lock lock(m_mutex);
    // Certificates count as equal by SHA-1 hash, so a separately created context of the same
    // certificate is found too; the pointer test spares hashing for the very same object. The
    // exclusive lock is held from this search to the change, which keeps `same` valid.
    auto same = std::find_if(m_certs.begin(), m_certs.end(), [&](const CertRef& c) {
        return c.get() == cert.get() || c->sha1() == cert->sha1();
    });
    auto append = [&] {
        // Persist comes before the list changes: if it throws to refuse the addition, m_certs and
        // inStore are still as they were.
        Persist(cert);
        m_certs.push_back(cert);
        inStore = cert;
    };
    // Overwrites the slot in place, so the new context takes the old one's position in the store
    // order.
    auto replace = [&] {
        Persist(cert);
        *same = cert;
        inStore = cert;
    };
    if (same == m_certs.end()) {
        append();
        return;
    }
    switch (disposition) {
    case CERT_STORE_ADD_NEW:
        ThrowHResult(CRYPT_E_EXISTS);
    case CERT_STORE_ADD_USE_EXISTING:
        // The caller gets the context already stored, which may be a different object from the one
        // passed in.
        inStore = *same;
        return;
    case CERT_STORE_ADD_REPLACE_EXISTING:
    case CERT_STORE_ADD_REPLACE_EXISTING_INHERIT_PROPERTIES:
        replace();
        return;
    case CERT_STORE_ADD_ALWAYS:
        // The very same context is never listed twice: enumeration finds
        // its place by identity.
        if (same->get() == cert.get())
            inStore = *same;
        else
            append();
        return;
    default: {  // NEWER
        auto notBefore = [](const CertRef& c) { return Ticks(c->pCertInfo->NotBefore); };
        // A strictly later NotBefore is required; an equal one ends in CRYPT_E_EXISTS. The range
        // check above leaves just the two NEWER dispositions for this branch.
        if (notBefore(cert) <= notBefore(*same))
            ThrowHResult(CRYPT_E_EXISTS);
        replace();
        return;
    }
    }
}

void CollectionStore::AddSibling(const StoreRef& sibling)
{
    // Refuses a sibling that leads back here, since Collect and Reaches would recurse without end
    // on a cycle. If A already lists B, adding A to B finds B through A and throws; adding a
    // collection to itself fails the same way.
    if (sibling->Reaches(this))
        ThrowHResult(E_INVALIDARG);
    std::lock_guard lock(m_mutex);
    m_siblings.push_back(sibling);
}

void CollectionStore::RemoveSibling(const Store* sibling)
{
    std::lock_guard lock(m_mutex);
    // Removes one entry per call: a sibling added twice is still listed once afterwards.
    auto it = std::find_if(m_siblings.begin(), m_siblings.end(),
                           [&](const StoreRef& s) { return s.get() == sibling; });
    if (it == m_siblings.end())
        ThrowHResult(CRYPT_E_NOT_FOUND);
    m_siblings.erase(it);
}

bool CollectionStore::Reaches(const Store* other) const
{
    // Tested before locking, so a search that arrives at its target does not take that
    // collection's mutex.
    if (this == other)
        return true;
    // The lock stays held while the siblings are searched, so a nested search holds the mutexes of
    // the collections along its path.
    std::lock_guard lock(m_mutex);
    return std::any_of(m_siblings.begin(), m_siblings.end(), [&](const StoreRef& s) { return s->Reaches(other); });
}

void CollectionStore::CollectCrls(std::vector<CrlRef>& out) const
{
    // Works like Collect below, but nothing drops repeats here: a CRL held by two siblings is
    // appended twice.
    std::vector<StoreRef> siblings;
    {
        std::lock_guard lock(m_mutex);
        siblings = m_siblings;
    }
    for (const auto& s : siblings)
        s->CollectCrls(out);
}

void CollectionStore::Collect(std::vector<CertRef>& out) const
{
    // The sibling list is copied so that the mutex is not held while the siblings take their own
    // locks. The copied references also keep a sibling alive if it is removed and closed during
    // the walk.
    std::vector<StoreRef> siblings;
    {
        std::lock_guard lock(m_mutex);
        siblings = m_siblings;
    }
    for (const auto& s : siblings)
        s->Collect(out);
}

}  // namespace Velkaro::Crypt

namespace Velkaro {

using Crypt::CertObject;
using Crypt::CertRef;
using Crypt::FailWith;
using Crypt::Guarded;
using Crypt::Store;
using Crypt::StoreRef;

namespace {

constexpr DWORD kLocationMask = 0x00FF0000;
constexpr HRESULT CRYPT_E_PENDING_CLOSE = MakeHResult(0x8009200F);

std::span<const BYTE> View(const CRYPT_INTEGER_BLOB& b) noexcept
{
    // A null pointer gives an empty span whatever cbData says, so a stray length is not followed.
    return b.pbData ? std::span<const BYTE>(b.pbData, b.cbData) : std::span<const BYTE>();
}

std::wstring Lower(std::wstring s)
{
    // Converts one wchar_t at a time by the current C locale. Needle and subject text must both
    // pass through here to be comparable.
    for (auto& c : s)
        c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
    return s;
}

// Whether `c` is what CertFindCertificateInStore looks for.
bool Matches(const CertObject& c, DWORD type, const void* para, const std::wstring& lowerNeedle)
{
    // `type` decides what `para` points to, so each cast below is right only for its own case.
    // CertFindCertificateInStore has refused a null `para` for everything but CERT_FIND_ANY.
    const CERT_INFO& info = *c.pCertInfo;
    switch (type) {
    case CERT_FIND_ANY:
        return true;
    case CERT_FIND_SHA1_HASH: {
        auto want = View(*static_cast<const CRYPT_HASH_BLOB*>(para));
        return Crypt::SameBytes(want, c.sha1());
    }
    case CERT_FIND_PUBLIC_KEY:
        return CertComparePublicKeyInfo(X509_ASN_ENCODING, &info.SubjectPublicKeyInfo,
                                        static_cast<const CERT_PUBLIC_KEY_INFO*>(para)) != FALSE;
    case CERT_FIND_ISSUER_NAME:
        // Names are compared as encoded bytes: the same text in another string encoding does not
        // match.
        return Crypt::SameBytes(View(info.Issuer), View(*static_cast<const CERT_NAME_BLOB*>(para)));
    case CERT_FIND_SUBJECT_NAME:
        return Crypt::SameBytes(View(info.Subject), View(*static_cast<const CERT_NAME_BLOB*>(para)));
    case CERT_FIND_SUBJECT_STR_W: {
        std::wstring text;
        try {
            text = Crypt::NameToString(View(info.Subject), CERT_X500_NAME_STR | CERT_NAME_STR_NO_QUOTING_FLAG);
        } catch (const CAtlException&) {
            // A subject that cannot be turned into text counts as no match, so one odd certificate
            // does not end the whole search.
            return false;
        }
        // A substring test: the needle "example" finds a subject containing "CN=Example Root".
        return Lower(std::move(text)).find(lowerNeedle) != std::wstring::npos;
    }
    case CERT_FIND_SUBJECT_CERT:
        return CertCompareCertificate(X509_ASN_ENCODING, &info, static_cast<const CERT_INFO*>(para)) != FALSE;
    case CERT_FIND_EXISTING: {
        auto other = static_cast<PCCERT_CONTEXT>(para);
        return Crypt::SameBytes(c.der(), std::span<const BYTE>(other->pbCertEncoded, other->cbCertEncoded));
    }
    case CERT_FIND_KEY_IDENTIFIER:
        return Crypt::SameBytes(View(*static_cast<const CRYPT_HASH_BLOB*>(para)), c.keyIdentifier());
    default:
        return false;
    }
}

// Must list the same types as Matches. A type handled just there would be refused with
// E_INVALIDARG; one listed just here would match nothing and end in CRYPT_E_NOT_FOUND.
bool KnownFindType(DWORD type) noexcept
{
    switch (type) {
    case CERT_FIND_ANY:
    case CERT_FIND_SHA1_HASH:
    case CERT_FIND_PUBLIC_KEY:
    case CERT_FIND_ISSUER_NAME:
    case CERT_FIND_SUBJECT_NAME:
    case CERT_FIND_SUBJECT_STR_W:
    case CERT_FIND_SUBJECT_CERT:
    case CERT_FIND_EXISTING:
    case CERT_FIND_KEY_IDENTIFIER:
        return true;
    default:
        return false;
    }
}

// The next context after `prev` (null: the first) that satisfies `match`;
// frees `prev`. Null with CRYPT_E_NOT_FOUND at the end.
template <class Match>
PCCERT_CONTEXT Next(HCERTSTORE store, PCCERT_CONTEXT prev, Match&& match)
{
    // Taking ownership first means `prev` is released on every way out, including an exception
    // from Snapshot or `match`.
    CertRef previous = CertRef::Adopt(prev);
    // A new snapshot for each step, so certificates appended during an enumeration are still
    // reached.
    auto all = Store::From(store)->Snapshot();
    std::size_t start = 0;
    if (previous) {
        // The place is found by object identity. If `prev` has been replaced in the store
        // meanwhile, the enumeration ends instead of starting over.
        auto it = std::find_if(all.begin(), all.end(), [&](const CertRef& c) { return c.get() == previous.get(); });
        if (it == all.end())
            return FailWith<PCCERT_CONTEXT>(CRYPT_E_NOT_FOUND, nullptr);
        // Resumes just behind `prev`: found at index 2, the scan goes on from 3, and from the last
        // index it finds nothing more.
        start = static_cast<std::size_t>(it - all.begin()) + 1;
    }
    for (std::size_t i = start; i < all.size(); ++i)
        if (match(*all[i]))
            return all[i].Duplicate();
    return FailWith<PCCERT_CONTEXT>(CRYPT_E_NOT_FOUND, nullptr);
}

}  // namespace

HCERTSTORE CertOpenStore(CertStoreProvider lpszStoreProvider, DWORD, HCRYPTPROV, DWORD dwFlags, const void* pvPara)
{
    return Guarded<HCERTSTORE>(nullptr, [&]() -> HCERTSTORE {
        // Adopt takes over the count of 1 a new store starts with, Duplicate raises it to 2 for
        // the handle, and the temporary's end brings it back to 1, which belongs to the caller.
        if (lpszStoreProvider == CERT_STORE_PROV_MEMORY)
            return StoreRef::Adopt(new Crypt::MemoryStore((dwFlags & CERT_STORE_READONLY_FLAG) != 0)).Duplicate();
        if (lpszStoreProvider == CERT_STORE_PROV_COLLECTION)
            return StoreRef::Adopt(new Crypt::CollectionStore()).Duplicate();
        if (lpszStoreProvider == CERT_STORE_PROV_SYSTEM_W) {
            // An absent location is accepted as the current user; another one, such as the local
            // machine, is refused.
            DWORD location = dwFlags & kLocationMask;
            if (pvPara == nullptr || (location != 0 && location != CERT_SYSTEM_STORE_CURRENT_USER))
                ThrowHResult(E_INVALIDARG);
            return Crypt::OpenSystemStore(static_cast<const wchar_t*>(pvPara), dwFlags).Duplicate();
        }
        if (lpszStoreProvider == CERT_STORE_PROV_FILENAME_W) {
            if (pvPara == nullptr)
                ThrowHResult(E_INVALIDARG);
            return Crypt::OpenFileStore(ToUtf8(static_cast<const wchar_t*>(pvPara))).Duplicate();
        }
        ThrowHResult(E_INVALIDARG);
    });
}

HCERTSTORE CertOpenSystemStoreW(HCRYPTPROV hProv, const wchar_t* szSubsystemProtocol)
{
    return CertOpenStore(CERT_STORE_PROV_SYSTEM_W, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, hProv,
                         CERT_SYSTEM_STORE_CURRENT_USER, szSubsystemProtocol);
}

HCERTSTORE CertDuplicateStore(HCERTSTORE hCertStore)
{
    if (hCertStore)
        Store::From(hCertStore)->AddRef();
    return hCertStore;
}

BOOL CertCloseStore(HCERTSTORE hCertStore, DWORD dwFlags)
{
    if (hCertStore == nullptr)
        return TRUE;
    Store* s = Store::From(hCertStore);
    // Read before Release, which may delete the store.
    bool others = s->RefCount() > 1;
    s->Release();
    // The reference is given up even when this reports failure: with a count of 2 the store drops
    // to 1 and the call returns FALSE, so the caller must not close the handle again.
    if ((dwFlags & CERT_CLOSE_STORE_CHECK_FLAG) && others)
        return FailWith<BOOL>(CRYPT_E_PENDING_CLOSE, FALSE);
    return TRUE;
}

BOOL CertAddStoreToCollection(HCERTSTORE hCollectionStore, HCERTSTORE hSiblingStore, DWORD, DWORD)
{
    if (hCollectionStore == nullptr || hSiblingStore == nullptr)
        return FailWith<BOOL>(E_INVALIDARG, FALSE);
    // Handles carry no type, so the cast tells whether this one is a collection.
    auto* collection = dynamic_cast<Crypt::CollectionStore*>(Store::From(hCollectionStore));
    if (collection == nullptr)
        return FailWith<BOOL>(E_INVALIDARG, FALSE);
    return Guarded<BOOL>(FALSE, [&] {
        // Share takes a reference of its own, so the caller may close the sibling's handle while
        // the collection still lists it.
        collection->AddSibling(StoreRef::Share(hSiblingStore));
        return TRUE;
    });
}

BOOL CertRemoveStoreFromCollection(HCERTSTORE hCollectionStore, HCERTSTORE hSiblingStore)
{
    if (hCollectionStore == nullptr || hSiblingStore == nullptr)
        return FailWith<BOOL>(E_INVALIDARG, FALSE);
    auto* collection = dynamic_cast<Crypt::CollectionStore*>(Store::From(hCollectionStore));
    if (collection == nullptr)
        return FailWith<BOOL>(E_INVALIDARG, FALSE);
    return Guarded<BOOL>(FALSE, [&] {
        collection->RemoveSibling(Store::From(hSiblingStore));
        return TRUE;
    });
}

BOOL CertAddCertificateContextToStore(HCERTSTORE hCertStore, PCCERT_CONTEXT pCertContext, DWORD dwAddDisposition,
                                      PCCERT_CONTEXT* ppStoreContext)
{
    // Cleared before the checks, so that a failed call leaves null and not an old pointer.
    if (ppStoreContext)
        *ppStoreContext = nullptr;
    if (hCertStore == nullptr || pCertContext == nullptr)
        return FailWith<BOOL>(E_INVALIDARG, FALSE);
    return Guarded<BOOL>(FALSE, [&] {
        CertRef inStore;
        Store::From(hCertStore)->Add(CertRef::Share(pCertContext), dwAddDisposition, inStore);
        // Hands out the context in the store, not necessarily pCertContext, with a reference the
        // caller must free.
        if (ppStoreContext)
            *ppStoreContext = inStore.Duplicate();
        return TRUE;
    });
}

BOOL CertAddEncodedCertificateToStore(HCERTSTORE hCertStore, DWORD dwCertEncodingType, const BYTE* pbCertEncoded,
                                      DWORD cbCertEncoded, DWORD dwAddDisposition, PCCERT_CONTEXT* ppCertContext)
{
    if (ppCertContext)
        *ppCertContext = nullptr;
    if (hCertStore == nullptr)
        return FailWith<BOOL>(E_INVALIDARG, FALSE);
    PCCERT_CONTEXT made = CertCreateCertificateContext(dwCertEncodingType, pbCertEncoded, cbCertEncoded);
    if (made == nullptr)
        return FALSE;
    // Frees the new context's first reference on return; the store and ppCertContext hold their
    // own by then.
    CertRef owner = CertRef::Adopt(made);
    return CertAddCertificateContextToStore(hCertStore, made, dwAddDisposition, ppCertContext);
}

PCCERT_CONTEXT CertEnumCertificatesInStore(HCERTSTORE hCertStore, PCCERT_CONTEXT pPrevCertContext)
{
    if (hCertStore == nullptr) {
        // The previous context is consumed on failure too, so a caller's loop need not free it.
        CertFreeCertificateContext(pPrevCertContext);
        return FailWith<PCCERT_CONTEXT>(E_INVALIDARG, nullptr);
    }
    return Guarded<PCCERT_CONTEXT>(nullptr, [&] {
        return Next(hCertStore, pPrevCertContext, [](const CertObject&) { return true; });
    });
}

PCCERT_CONTEXT CertFindCertificateInStore(HCERTSTORE hCertStore, DWORD, DWORD dwFindFlags, DWORD dwFindType,
                                          const void* pvFindPara, PCCERT_CONTEXT pPrevCertContext)
{
    // Checked before the search because Matches would answer an unknown type with false, which
    // would look like an ordinary end of the search.
    if (hCertStore == nullptr || dwFindFlags != 0 || !KnownFindType(dwFindType) ||
        (dwFindType != CERT_FIND_ANY && pvFindPara == nullptr)) {
        CertFreeCertificateContext(pPrevCertContext);
        return FailWith<PCCERT_CONTEXT>(E_INVALIDARG, nullptr);
    }
    return Guarded<PCCERT_CONTEXT>(nullptr, [&] {
        std::wstring needle;
        // Lowered once here instead of for each certificate; for other types pvFindPara is not a
        // string and must not be read as one.
        if (dwFindType == CERT_FIND_SUBJECT_STR_W)
            needle = Lower(static_cast<const wchar_t*>(pvFindPara));
        return Next(hCertStore, pPrevCertContext,
                    [&](const CertObject& c) { return Matches(c, dwFindType, pvFindPara, needle); });
    });
}

}  // namespace Velkaro
