// System stores: folders of certificate files, and the system's trust
// anchors behind "ROOT".
//
// Folders are read when a store is opened. What was read is cached per
// folder and reused while the folder's listing (names, sizes, modification
// times) is unchanged, so that building chains, which opens the system
// stores every time, does not parse the same files again and again. The
// anchors folder holds hundreds of files; it is checked by the folder's own
// modification time only, which changes whenever a file is added, removed
// or replaced the way the system's tools do it.
#include "platform/crypt/store.h"

#include "base/utf.h"

#include <openssl/x509.h>

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cwctype>
#include <map>
#include <mutex>
#include <regex>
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

struct FolderCache {
    std::vector<FileStamp> stamp;
    std::vector<CertRef> certs;
    std::vector<CrlRef> crls;
};

std::int64_t MtimeNs(const struct stat& st)
{
    return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// The regular files of a folder (following links), sorted by name; hidden
// files and the temporary files of an addition in progress are left out.
std::vector<FileStamp> ListFolder(const std::string& dir)
{
    std::vector<FileStamp> out;
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr)
        return out;
    while (dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        if (name.empty() || name[0] == '.')
            continue;
        struct stat st {};
        if (::stat((dir + "/" + name).c_str(), &st) != 0 || !S_ISREG(st.st_mode))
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

std::vector<CertRef> ReadFolder(const std::string& dir, std::vector<CrlRef>& crls)
{
    auto files = ListFolder(dir);
    {
        std::lock_guard lock(g_cacheMutex);
        auto it = Caches().find(dir);
        if (it != Caches().end() && it->second.stamp == files) {
            crls = it->second.crls;
            return it->second.certs;
        }
    }
    auto certs = LoadFiles(dir, files, &crls);
    std::lock_guard lock(g_cacheMutex);
    Caches()[dir] = FolderCache{std::move(files), certs, crls};
    return certs;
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
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return {};
    std::vector<FileStamp> stamp{{dir, 0, MtimeNs(st)}};
    {
        std::lock_guard lock(g_cacheMutex);
        auto it = Caches().find("anchors:" + dir);
        if (it != Caches().end() && it->second.stamp == stamp)
            return it->second.certs;
    }
    auto files = ListFolder(dir);
    static const std::regex hashName("[0-9a-f]{8}\\.[0-9]+");
    std::vector<FileStamp> hashed;
    for (const auto& f : files)
        if (std::regex_match(f.name, hashName))
            hashed.push_back(f);
    auto certs = LoadFiles(dir, hashed.empty() ? files : hashed, nullptr);
    std::lock_guard lock(g_cacheMutex);
    Caches()["anchors:" + dir] = FolderCache{std::move(stamp), certs, {}};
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

}  // namespace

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

StoreRef OpenSystemStoreIfPresent(const std::wstring& name)
{
    std::string folderName = StoreFolderName(name);
    std::string folder = StoresRoot() + "/" + folderName;
    bool root = folderName == "ROOT";
    if (!root && !IsFolder(folder))
        return {};
    return StoreRef::Adopt(new SystemStore(folder, true, root));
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
