// System stores: folders of certificate files, and the system's trust
// anchors behind "ROOT"; and the view of them that chain builds keep.
//
// Folders are read when a store is opened. What was read is kept per
// folder and reused while the folder's watch saw nothing, or, where no
// watch is armed, while its listing (names, sizes, modification times) is
// unchanged, so that opening a store (every response judgement opens some)
// neither parses nor lists the same files again and again. An anchors
// folder holds hundreds of files; it is checked by the folder's own stamp
// only (FolderStamp), which changes whenever a file is added, removed or
// replaced the way the system's tools do it. Chain builds do not open the stores: they ask the kept view
// (SystemIssuers) by subject, which reads the anchors a subject at a time.
#include "platform/crypt/store.h"

#include "base/utf.h"
#include "platform/crypt/names.h"
#include "platform/os/path_watch.h"

#include <openssl/err.h>
#include <openssl/x509.h>

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cwctype>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <unordered_set>

namespace Velkaro::Crypt {

namespace {

constexpr LONG kErrorFileExists = 80;

struct FileStamp {
    std::string name;
    std::int64_t size;
    std::int64_t mtimeNs;
    bool operator==(const FileStamp&) const = default;
};

std::int64_t MtimeNs(const struct stat& st)
{
    return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// What tells that a folder's entries changed without reading them: a file
// added, removed or renamed changes the folder's times, and on most file
// systems its size or link count too. Times come from the kernel's clock
// tick: two changes within one tick (a few milliseconds) can leave the same
// times, which the other fields then have to tell.
struct FolderStamp {
    bool present = false;
    dev_t dev = 0;
    ino_t ino = 0;
    std::int64_t size = 0, links = 0, mtimeNs = 0, ctimeNs = 0;
    bool operator==(const FolderStamp&) const = default;
};

FolderStamp StampOf(const std::string& dir)
{
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return {};
    return {true,
            st.st_dev,
            st.st_ino,
            static_cast<std::int64_t>(st.st_size),
            static_cast<std::int64_t>(st.st_nlink),
            MtimeNs(st),
            static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec};
}

// An anchors folder as last read, under the stamp it had then.
struct FolderCache {
    FolderStamp folder;
    std::vector<CertRef> certs;
};

// Whether a file name is one OpenSSL's rehash tool gives a certificate: the
// subject hash in eight lower-case hex digits, a dot, a number.
bool IsHashName(std::string_view name)
{
    if (name.size() < 10 || name[8] != '.')
        return false;
    const auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    return std::all_of(name.begin(), name.begin() + 8, hex) && std::all_of(name.begin() + 9, name.end(), digit);
}

// The regular files of a folder (following links), sorted by name; hidden
// files and the temporary files of an addition in progress are left out.
// `linked`, when given, tells whether any entry is a symbolic link.
std::vector<FileStamp> ListFolder(const std::string& dir, bool* linked = nullptr)
{
    std::vector<FileStamp> out;
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr)
        return out;
    while (dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        if (name.empty() || name[0] == '.')
            continue;
        const std::string path = dir + "/" + name;
        struct stat st {};
        if (linked && !*linked &&
            (e->d_type == DT_LNK || (e->d_type == DT_UNKNOWN && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))))
            *linked = true;
        if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            continue;
        out.push_back({name, static_cast<std::int64_t>(st.st_size), MtimeNs(st)});
    }
    ::closedir(d);
    std::sort(out.begin(), out.end(), [](const FileStamp& a, const FileStamp& b) { return a.name < b.name; });
    return out;
}

// Every certificate of the listed files, each (by SHA-1) once, and every
// CRL into `crls` when given. Files that hold neither (keys, notes) are
// passed over.
std::vector<CertRef> LoadFiles(const std::string& dir, const std::vector<FileStamp>& files,
                               std::vector<CrlRef>* crls)
{
    std::vector<CertRef> out;
    std::unordered_set<std::string> seen;
    for (const auto& f : files) {
        std::vector<BYTE> bytes;
        try {
            bytes = ReadWholeFile(dir + "/" + f.name, 1u << 20);
        } catch (const CAtlException&) {
            continue;
        }
        if (crls)
            for (auto& crl : ReadCrls(bytes))
                crls->push_back(std::move(crl));
        for (auto& c : ReadCertificates(bytes, true)) {
            const auto& h = c->sha1();
            if (seen.insert(std::string(h.begin(), h.end())).second)
                out.push_back(std::move(c));
        }
    }
    return out;
}

std::mutex g_cacheMutex;
std::map<std::string, FolderCache>& Caches()
{
    static std::map<std::string, FolderCache> caches;
    return caches;
}

// A store folder's contents, kept between opens. While the folder's watch
// is quiet they are taken as they are, without a look at the folder; where
// no watch is armed (the first looks of a process, a folder the kernel
// cannot watch, an entry that is a link, whose file can change without an
// event in the folder) the folder's listing tells, as it always did.
struct FolderContents {
    std::vector<CertRef> certs;
    std::vector<CrlRef> crls;
};

struct KeptFolder {
    std::shared_mutex mutex;  // Quiet() beside Quiet(); all else alone
    Os::CPathWatch watch;
    // Looks are the drains and armings of the watch, counted: the contents
    // are those read after look `readAt`; a change was last seen at look
    // `changedAt`.
    std::uint64_t looks = 0, readAt = 0, changedAt = 0;
    bool linked = false;
    std::vector<FileStamp> stamp;
    std::shared_ptr<const FolderContents> contents;
    std::atomic<std::uint64_t> lastUse{0};
};

// The folders kept, each with its watch (two descriptors). Opens name the
// few folders of the user's stores; any more push out the one unused
// longest.
constexpr std::size_t kMaxKeptFolders = 8;
std::shared_mutex g_keptMutex;
std::atomic<std::uint64_t> g_keptUses{0};

std::map<std::string, std::shared_ptr<KeptFolder>>& KeptFolders()
{
    static auto* kept = new std::map<std::string, std::shared_ptr<KeptFolder>>;  // lives to the end of the process
    return *kept;
}

std::shared_ptr<KeptFolder> KeptFolderOf(const std::string& dir)
{
    auto& kept = KeptFolders();
    const std::uint64_t use = ++g_keptUses;
    {
        std::shared_lock lock(g_keptMutex);
        if (auto it = kept.find(dir); it != kept.end()) {
            it->second->lastUse = use;
            return it->second;
        }
    }
    // Let go of after the lock: closing a watch waits for the kernel.
    std::shared_ptr<KeptFolder> pushedOut;
    std::unique_lock lock(g_keptMutex);
    auto& slot = kept[dir];
    if (!slot) {
        if (kept.size() > kMaxKeptFolders) {
            auto oldest = kept.end();
            for (auto it = kept.begin(); it != kept.end(); ++it)
                if (it->second && (oldest == kept.end() || it->second->lastUse < oldest->second->lastUse))
                    oldest = it;
            if (oldest != kept.end()) {
                pushedOut = std::move(oldest->second);
                kept.erase(oldest);
            }
        }
        slot = std::make_shared<KeptFolder>();
    }
    slot->lastUse = use;
    return slot;
}

std::vector<CertRef> ReadFolder(const std::string& dir, std::vector<CrlRef>& crls)
{
    const std::shared_ptr<KeptFolder> kept = KeptFolderOf(dir);
    KeptFolder& k = *kept;
    const std::vector<Os::CPathWatch::Target> targets = {{dir, true}};
    {
        // The usual case: read since the watch was last drained or armed,
        // and nothing seen to change since.
        std::shared_lock lock(k.mutex);
        if (k.contents && k.readAt == k.looks && !k.linked && k.watch.Quiet() && k.watch.targets() == targets) {
            crls = k.contents->crls;
            return k.contents->certs;
        }
    }
    std::uint64_t look = 0;
    std::shared_ptr<const FolderContents> was;
    std::vector<FileStamp> wasStamp;
    {
        std::unique_lock lock(k.mutex);
        // Watch first, folder second: a change after this is an event for
        // the next open, one before it is seen by the listing below. The
        // watch is armed from the few looks on that the hives' watch waits
        // for too.
        const bool changed = k.watch.armed() && !k.watch.Quiet();
        if (!k.watch.Drain() || k.watch.targets() != targets)
            k.watch.Arm(targets);
        look = ++k.looks;
        if (changed)
            k.changedAt = look;
        // A change the watch saw is read whatever the listing says: a file
        // rewritten within one clock tick keeps its size and times.
        if (k.contents && k.readAt >= k.changedAt) {
            was = k.contents;
            wasStamp = k.stamp;
        }
    }
    bool linked = false;
    std::vector<FileStamp> files = ListFolder(dir, &linked);
    std::shared_ptr<const FolderContents> now = was;
    if (!now || files != wasStamp) {
        auto fresh = std::make_shared<FolderContents>();
        fresh->certs = LoadFiles(dir, files, &fresh->crls);
        now = std::move(fresh);
    }
    {
        // Of two opens reading at once, the later look's contents stay.
        std::unique_lock lock(k.mutex);
        if (look > k.readAt) {
            k.readAt = look;
            k.contents = now;
            k.stamp = std::move(files);
            k.linked = linked;
        }
    }
    crls = now->crls;
    return now->certs;
}

// OpenSSL's certificate folder, or the folders SSL_CERT_DIR lists.
std::vector<std::string> AnchorFolders()
{
    std::vector<std::string> out;
    // As OpenSSL does, a set-user-id or file-capability program does not let
    // the caller choose its trust anchors.
    const char* env = ::secure_getenv(X509_get_default_cert_dir_env());
    std::string list = env ? env : X509_get_default_cert_dir();
    std::size_t pos = 0;
    while (pos <= list.size()) {
        std::size_t end = list.find(':', pos);
        if (end == std::string::npos)
            end = list.size();
        if (end > pos)
            out.push_back(list.substr(pos, end - pos));
        pos = end + 1;
    }
    return out;
}

// The anchors of one folder: the subject-hash files (HASH.N) where the
// folder is laid out the way OpenSSL's rehash tool does it, else every file.
std::vector<CertRef> ReadAnchorFolder(const std::string& dir)
{
    const FolderStamp stamp = StampOf(dir);
    if (!stamp.present)
        return {};
    {
        std::lock_guard lock(g_cacheMutex);
        auto it = Caches().find("anchors:" + dir);
        if (it != Caches().end() && it->second.folder == stamp)
            return it->second.certs;
    }
    auto files = ListFolder(dir);
    std::vector<FileStamp> hashed;
    for (const auto& f : files)
        if (IsHashName(f.name))
            hashed.push_back(f);
    auto certs = LoadFiles(dir, hashed.empty() ? files : hashed, nullptr);
    std::lock_guard lock(g_cacheMutex);
    Caches()["anchors:" + dir] = FolderCache{stamp, certs};
    return certs;
}

// ${XDG_DATA_HOME:-~/.local/share}/quorvex/stores; read at every open, so
// that a change of the environment takes effect at once.
std::string StoresRoot()
{
    // Not the caller's choice in a set-user-id or file-capability program.
    const char* xdg = ::secure_getenv("XDG_DATA_HOME");
    std::string base;
    if (xdg && xdg[0] == '/') {
        base = xdg;
    } else {
        const char* home = ::secure_getenv("HOME");
        if (home == nullptr || home[0] != '/') {
            const passwd* pw = ::getpwuid(::getuid());
            home = pw ? pw->pw_dir : nullptr;
        }
        if (home == nullptr)
            ThrowWin32Error(ERROR_PATH_NOT_FOUND);
        base = std::string(home) + "/.local/share";
    }
    return base + "/quorvex/stores";
}

// The folder name of a store: the four known names in their usual
// spelling whatever the case given; other names only when they cannot
// leave the stores folder.
std::string StoreFolderName(const std::wstring& name)
{
    static const wchar_t* known[] = {L"MY", L"CA", L"ROOT", L"AddressBook"};
    for (const wchar_t* k : known) {
        std::wstring_view kv(k);
        if (kv.size() == name.size() &&
            std::equal(kv.begin(), kv.end(), name.begin(), [](wchar_t a, wchar_t b) {
                return std::towlower(static_cast<wint_t>(a)) == std::towlower(static_cast<wint_t>(b));
            }))
            return ToUtf8(kv);
    }
    if (name.empty() || name.size() > 64)
        ThrowHResult(E_INVALIDARG);
    for (wchar_t c : name)
        if (!((c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || (c >= L'0' && c <= L'9') || c == L'-' ||
              c == L'_'))
            ThrowHResult(E_INVALIDARG);
    return ToUtf8(name);
}

bool IsFolder(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void MakeFolders(const std::string& path)
{
    for (std::size_t pos = 1; pos <= path.size(); ++pos) {
        if (pos != path.size() && path[pos] != '/')
            continue;
        std::string part = path.substr(0, pos);
        if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
            ThrowWin32Error(errno == EACCES ? ERROR_ACCESS_DENIED : ERROR_PATH_NOT_FOUND);
    }
}

std::string HexName(const Sha1& h)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (BYTE b : h) {
        s.push_back(digits[b >> 4]);
        s.push_back(digits[b & 15]);
    }
    return s;
}

class SystemStore final : public MemoryStore {
public:
    SystemStore(std::string folder, bool readOnly, bool withAnchors)
        : MemoryStore(readOnly), m_folder(std::move(folder)), m_withAnchors(withAnchors)
    {
        std::vector<CrlRef> crls;
        Load(ReadFolder(m_folder, crls));
        LoadCrls(std::move(crls));
        if (m_withAnchors)
            for (const auto& dir : AnchorFolders()) {
                auto certs = ReadAnchorFolder(dir);
                m_anchors.insert(m_anchors.end(), certs.begin(), certs.end());
            }
    }

protected:
    void Collect(std::vector<CertRef>& out) const override
    {
        MemoryStore::Collect(out);
        out.insert(out.end(), m_anchors.begin(), m_anchors.end());
    }

    // Writes the certificate as HASH.der, through a temporary file so that
    // a reader never sees half a certificate.
    void Persist(const CertRef& cert) override
    {
        MakeFolders(m_folder);
        std::string final = m_folder + "/" + HexName(cert->sha1()) + ".der";
        std::string temp = m_folder + "/.tmp-" + HexName(cert->sha1()) + "-" + std::to_string(::getpid());
        int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0)
            ThrowWin32Error(errno == EACCES ? ERROR_ACCESS_DENIED : ERROR_PATH_NOT_FOUND);
        auto der = cert->der();
        std::size_t done = 0;
        while (done < der.size()) {
            ssize_t n = ::write(fd, der.data() + done, der.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                ::close(fd);
                ::unlink(temp.c_str());
                ThrowWin32Error(ERROR_CANTREAD);
            }
            done += static_cast<std::size_t>(n);
        }
        if (::close(fd) != 0 || ::rename(temp.c_str(), final.c_str()) != 0) {
            ::unlink(temp.c_str());
            ThrowWin32Error(ERROR_ACCESS_DENIED);
        }
    }

private:
    std::string m_folder;
    bool m_withAnchors;
    std::vector<CertRef> m_anchors;
};

// ---------------------------------------------------------------------------
// The view chain builds keep.

using FoundList = std::vector<SystemIssuers::Found>;

// Certificates read at once, indexed by subject.
class IndexedCerts {
public:
    explicit IndexedCerts(std::vector<CertRef> certs) : m_certs(std::move(certs))
    {
        for (std::size_t i = 0; i < m_certs.size(); ++i)
            m_bySubject.emplace(m_certs[i]->canonicalSubject(), i);
    }

    void BySubject(const std::string& canonical, bool trusted, FoundList& out) const
    {
        const auto [from, to] = m_bySubject.equal_range(canonical);
        for (auto it = from; it != to; ++it)
            out.push_back({m_certs[it->second], trusted});
    }

    bool Has(const CertObject& c) const
    {
        const auto [from, to] = m_bySubject.equal_range(c.canonicalSubject());
        for (auto it = from; it != to; ++it)
            if (m_certs[it->second].get() == &c || SameBytes(m_certs[it->second]->der(), c.der()))
                return true;
        return false;
    }

private:
    std::vector<CertRef> m_certs;
    // Views of the certificates' own canonical names, which live as long
    // as the certificates.
    std::unordered_multimap<std::string_view, std::size_t> m_bySubject;
};

// Whether two paths name the same folder, through links or not.
bool SameFolder(const std::string& a, const char* b)
{
    struct stat sa {}, sb {};
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b, &sb) == 0 && S_ISDIR(sa.st_mode) && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

// One anchors folder. Laid out the way OpenSSL's rehash tool does it, its
// files are read by subject when first asked for; what was found for a
// subject (nothing, too) is kept for the folder's life. Names come from the
// certificates being checked, so what is kept is bounded.
class AnchorFolder {
public:
    AnchorFolder(std::string dir, const FolderStamp& stamp) : m_dir(std::move(dir)), m_stamp(stamp)
    {
        // The system's own anchors folder is kept laid out by hash by the
        // system's tools (OpenSSL reads it by hash names only): its files
        // are looked for by name, without a listing, which costs as much as
        // a whole chain build for a folder of a few hundred anchors.
        if (SameFolder(m_dir, X509_get_default_cert_dir())) {
            m_byName = true;
            return;
        }
        auto files = ListNames();
        for (auto& f : files)
            if (IsHashName(f))
                m_hashNames.insert(std::move(f));
        if (m_hashNames.empty()) {
            auto listed = ListFolder(m_dir);
            m_all = std::make_unique<IndexedCerts>(LoadFiles(m_dir, listed, nullptr));
        }
    }

    const FolderStamp& stamp() const { return m_stamp; }

    void BySubject(DER::Input name, const std::string& canonical, FoundList& out) const
    {
        if (m_all) {
            m_all->BySubject(canonical, true, out);
            return;
        }
        for (auto& c : Lookup(name, canonical))
            out.push_back({std::move(c), true});
    }

    bool Has(const CertObject& c) const
    {
        if (m_all)
            return m_all->Has(c);
        for (const auto& a : Lookup(c.fields().subject, c.canonicalSubject()))
            if (a.get() == &c || SameBytes(a->der(), c.der()))
                return true;
        return false;
    }

private:
    static constexpr std::size_t kMaxSubjectsKept = 4096;

    // The entry names of the folder, without looking at each file.
    std::vector<std::string> ListNames() const
    {
        std::vector<std::string> out;
        DIR* d = ::opendir(m_dir.c_str());
        if (d == nullptr)
            return out;
        while (dirent* e = ::readdir(d))
            if (e->d_name[0] != '.')
                out.emplace_back(e->d_name);
        ::closedir(d);
        return out;
    }

    bool HasHashName(const std::string& file) const
    {
        struct stat st {};
        return m_byName ? ::stat((m_dir + "/" + file).c_str(), &st) == 0 : m_hashNames.count(file) != 0;
    }

    std::vector<CertRef> Lookup(DER::Input name, const std::string& canonical) const
    {
        {
            std::lock_guard lock(m_mutex);
            if (auto it = m_bySubject.find(canonical); it != m_bySubject.end())
                return it->second;
        }
        std::vector<CertRef> found;
        std::uint32_t hash = 0;
        if (SubjectNameHash(name, hash)) {
            // "%08x." by hand: the first printf of a process sets up more
            // than this lookup costs.
            std::string prefix(9, '.');
            for (int i = 7; i >= 0; --i, hash >>= 4)
                prefix[static_cast<std::size_t>(i)] = "0123456789abcdef"[hash & 0xF];
            // As OpenSSL's own lookup: HASH.0, HASH.1, ... up to the first
            // number missing.
            for (unsigned i = 0;; ++i) {
                const std::string file = prefix + std::to_string(i);
                if (!HasHashName(file))
                    break;
                std::vector<BYTE> bytes;
                try {
                    bytes = ReadWholeFile(m_dir + "/" + file, 1u << 20);
                } catch (const CAtlException&) {
                    continue;
                }
                // Another subject may share the hash.
                for (auto& c : ReadCertificates(bytes, true))
                    if (c->canonicalSubject() == canonical)
                        found.push_back(std::move(c));
            }
        }
        std::lock_guard lock(m_mutex);
        if (m_bySubject.size() >= kMaxSubjectsKept)
            m_bySubject.clear();
        m_bySubject.emplace(canonical, found);
        return found;
    }

    std::string m_dir;
    FolderStamp m_stamp;
    bool m_byName = false;  // hash names looked for one by one, not listed
    std::unordered_set<std::string> m_hashNames;
    std::unique_ptr<IndexedCerts> m_all;  // a folder without hash names, read whole
    mutable std::mutex m_mutex;
    mutable std::unordered_map<std::string, std::vector<CertRef>> m_bySubject;
};

struct UserFolder {
    std::vector<FileStamp> stamp;
    std::shared_ptr<const IndexedCerts> certs;
};

}  // namespace

struct SystemIssuers::Parts {
    std::string storesRoot;
    bool anyStore = false;  // the stores folder exists
    UserFolder root, ca, my;
    std::vector<std::string> anchorDirs;
    std::vector<FolderStamp> anchorStamps;
    std::vector<std::shared_ptr<const AnchorFolder>> anchors;  // null where a folder is missing
};

namespace {

// The user's folder as it is now, the last view's when unchanged.
UserFolder CurrentUserFolder(const std::string& dir, const UserFolder* last)
{
    UserFolder f;
    if (!dir.empty())
        f.stamp = ListFolder(dir);
    if (last && last->stamp == f.stamp) {
        f.certs = last->certs;
        return f;
    }
    f.certs =
        std::make_shared<IndexedCerts>(f.stamp.empty() ? std::vector<CertRef>{} : LoadFiles(dir, f.stamp, nullptr));
    return f;
}

// The watch on the folders of the last view: while it is quiet, a build
// takes that view without looking at a folder. The anchor folders hold
// links to the certificate files; a file changed behind its link without
// the link being made anew is seen by the folder's stamp only once the
// folder changes too, as the system's tools change it.
// The environment variables the places of the stores follow, as they were
// when the places were last worked out: while they say the same, so do the
// places, and nothing needs to be worked out again.
class PlaceVariables {
public:
    static PlaceVariables Now()
    {
        PlaceVariables v;
        for (std::size_t i = 0; i < kCount; ++i)
            if (const char* value = ::secure_getenv(Name(i)))
                v.m_values[i] = value;
        return v;
    }
    bool SameAsNow() const
    {
        for (std::size_t i = 0; i < kCount; ++i) {
            const char* value = ::secure_getenv(Name(i));
            if (value ? !m_values[i] || *m_values[i] != value : m_values[i].has_value())
                return false;
        }
        return true;
    }

private:
    static constexpr std::size_t kCount = 3;
    static const char* Name(std::size_t i)
    {
        return i == 0 ? "XDG_DATA_HOME" : i == 1 ? "HOME" : X509_get_default_cert_dir_env();
    }
    std::optional<std::string> m_values[kCount];
};

struct ViewWatch {
    std::shared_mutex mutex;
    // Apart, so that an event in one reads that part again only: the
    // user's store folders (the stores folder and the three stores), and
    // the anchor folders.
    Os::CPathWatch userWatch, anchorWatch;
    Os::CPathWatchSet both;  // one call asks the two
    bool valid = false;
    PlaceVariables variables;  // what storesRoot and anchorDirs were worked out from
    std::string storesRoot;
    std::vector<std::string> anchorDirs;
    std::shared_ptr<const SystemIssuers> view;
};

ViewWatch& Watched()
{
    static auto* watched = new ViewWatch;  // lives to the end of the process
    return *watched;
}

}  // namespace

// The view as the folders are now, taking from the last one what did not
// change.
std::shared_ptr<const SystemIssuers> SystemIssuers::Look(const std::shared_ptr<const SystemIssuers>& last,
                                                         const std::string& storesRoot,
                                                         const std::vector<std::string>& anchorDirs, bool rereadUser,
                                                         bool rereadAnchors)
{
    // Most users have no store folders at all: one look tells.
    const bool anyStore = !storesRoot.empty() && IsFolder(storesRoot);
    const auto userDir = [&storesRoot, anyStore](const char* name) {
        return anyStore ? storesRoot + "/" + name : std::string();
    };
    std::vector<FolderStamp> anchorStamps;
    for (const auto& dir : anchorDirs)
        anchorStamps.push_back(StampOf(dir));

    const Parts* was = last ? last->m_parts.get() : nullptr;
    if (was && was->storesRoot != storesRoot)
        was = nullptr;
    // The usual case, without a store folder: nothing to list.
    if (was && !rereadUser && !rereadAnchors && !anyStore && !was->anyStore && was->anchorDirs == anchorDirs &&
        was->anchorStamps == anchorStamps)
        return last;
    // A folder the watch saw change is read again whatever its stamp says:
    // two changes within one clock tick can leave the same stamp.
    const Parts* wasUser = rereadUser ? nullptr : was;
    const Parts* wasAnchors = rereadAnchors ? nullptr : was;
    auto parts = std::make_shared<Parts>();
    parts->storesRoot = storesRoot;
    parts->anyStore = anyStore;
    parts->anchorStamps = anchorStamps;
    parts->root = CurrentUserFolder(userDir("ROOT"), wasUser ? &wasUser->root : nullptr);
    parts->ca = CurrentUserFolder(userDir("CA"), wasUser ? &wasUser->ca : nullptr);
    parts->my = CurrentUserFolder(userDir("MY"), wasUser ? &wasUser->my : nullptr);
    parts->anchorDirs = anchorDirs;
    bool same = was && was->anchorDirs == anchorDirs && parts->root.certs == was->root.certs &&
                parts->ca.certs == was->ca.certs && parts->my.certs == was->my.certs;
    for (std::size_t i = 0; i < anchorDirs.size(); ++i) {
        std::shared_ptr<const AnchorFolder> folder;
        if (wasAnchors && wasAnchors->anchorDirs == anchorDirs && wasAnchors->anchors[i] &&
            wasAnchors->anchors[i]->stamp() == anchorStamps[i])
            folder = wasAnchors->anchors[i];
        else if (anchorStamps[i].present)
            folder = std::make_shared<AnchorFolder>(anchorDirs[i], anchorStamps[i]);
        same = same && folder == was->anchors[i];
        parts->anchors.push_back(std::move(folder));
    }
    if (same)
        return last;
    return std::make_shared<const SystemIssuers>(std::move(parts));
}

std::shared_ptr<const SystemIssuers> SystemIssuers::Current()
{
    ViewWatch& w = Watched();
    {
        // The usual case: the same places, and nothing seen to change there.
        std::shared_lock lock(w.mutex);
        if (w.valid && w.variables.SameAsNow() && w.both.Quiet())
            return w.view;
    }
    PlaceVariables variables = PlaceVariables::Now();
    // A process without a home folder has no user stores; the anchors
    // still count.
    std::string storesRoot;
    try {
        storesRoot = StoresRoot();
    } catch (const CAtlException&) {
    }
    std::vector<std::string> anchorDirs = AnchorFolders();
    const auto quiet = [&] {
        return w.valid && w.both.Quiet() && w.storesRoot == storesRoot && w.anchorDirs == anchorDirs;
    };
    std::unique_lock lock(w.mutex);
    w.variables = std::move(variables);
    if (!quiet()) {
        // What the watches saw change while they were armed for these
        // places is read again in any case.
        const bool samePlaces = w.valid && w.storesRoot == storesRoot && w.anchorDirs == anchorDirs;
        const bool userChanged = samePlaces && !w.userWatch.Quiet();
        const bool anchorsChanged = samePlaces && !w.anchorWatch.Quiet();
        // Watches first, folders second: a change after the arming is an
        // event for the next call, one before it is seen by the look.
        w.valid = false;
        std::vector<Os::CPathWatch::Target> userTargets, anchorTargets;
        if (!storesRoot.empty())
            for (const char* sub : {"", "/ROOT", "/CA", "/MY"})
                userTargets.push_back({storesRoot + sub, true});
        for (const auto& dir : anchorDirs)
            anchorTargets.push_back({dir, true});
        if (!w.userWatch.Drain() || w.userWatch.targets() != userTargets)
            w.userWatch.Arm(userTargets);
        if (!w.anchorWatch.Drain() || w.anchorWatch.targets() != anchorTargets)
            w.anchorWatch.Arm(anchorTargets);
        w.view = Look(w.view, storesRoot, anchorDirs, userChanged, anchorsChanged);
        w.storesRoot = storesRoot;
        w.anchorDirs = anchorDirs;
        w.both.Hold({&w.userWatch, &w.anchorWatch});
        // Unwatched, the next call must look at the folders again.
        w.valid = w.userWatch.armed() && w.anchorWatch.armed();
    }
    return w.view;
}

void SystemIssuers::BySubject(DER::Input name, const std::string& canonical, bool withRoot, FoundList& out) const
{
    const Parts& p = *m_parts;
    if (withRoot) {
        p.root.certs->BySubject(canonical, true, out);
        for (const auto& a : p.anchors)
            if (a)
                a->BySubject(name, canonical, out);
    }
    p.ca.certs->BySubject(canonical, false, out);
    p.my.certs->BySubject(canonical, false, out);
}

bool SystemIssuers::InRoot(const CertObject& c) const
{
    const Parts& p = *m_parts;
    if (p.root.certs->Has(c))
        return true;
    return std::any_of(p.anchors.begin(), p.anchors.end(), [&c](const auto& a) { return a && a->Has(c); });
}

StoreRef OpenSystemStore(const std::wstring& name, DWORD flags)
{
    std::string folderName = StoreFolderName(name);
    std::string folder = StoresRoot() + "/" + folderName;
    bool root = folderName == "ROOT";
    bool exists = IsFolder(folder);
    if ((flags & CERT_STORE_OPEN_EXISTING_FLAG) && !exists && !root)
        ThrowWin32Error(ERROR_FILE_NOT_FOUND);
    if ((flags & CERT_STORE_CREATE_NEW_FLAG) && exists)
        ThrowWin32Error(kErrorFileExists);
    return StoreRef::Adopt(new SystemStore(folder, (flags & CERT_STORE_READONLY_FLAG) != 0, root));
}

StoreRef OpenFileStore(const std::string& path)
{
    auto store = StoreRef::Adopt(new MemoryStore(true));
    std::vector<CertRef> certs;
    std::vector<CrlRef> crls;
    if (IsFolder(path)) {
        certs = LoadFiles(path, ListFolder(path), &crls);
    } else {
        auto bytes = ReadWholeFile(path);
        certs = ReadCertificates(bytes, false);
        crls = ReadCrls(bytes);
        if (certs.empty() && crls.empty())
            ThrowHResult(CRYPT_E_NOT_FOUND);
    }
    static_cast<MemoryStore*>(store.get())->Load(std::move(certs));
    static_cast<MemoryStore*>(store.get())->LoadCrls(std::move(crls));
    return store;
}

}  // namespace Velkaro::Crypt
