/*
 * Moves messages and secrets between files, standard streams, the terminal and the library's
 * blobs, and turns command-line options into request and chain-engine settings. Input runs from
 * ReadBytes through DecodeMessageBytes, which tells DER from text and passes text on to the Base64
 * decoder; output runs the other way through WriteMessage. TransportOptions does its checking,
 * file reading and prompting in the constructor, so ApplyTo only copies settings into a request.
 * Bad options and unusable files end in UsageError, while failed certificate calls go through
 * ThrowLastWin32Error.
 */
#include "tool_support.h"

#include <quorvex/base/error.h>

#include "base/utf.h"

#include <openssl/crypto.h>

#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>

namespace quorvex::cli {

using namespace Velkaro;
using Velkaro::PKI::OCSP::Client::CRequest;
using Velkaro::PKI::OCSP::Client::enumAuthTypes;

namespace {

// Message and secret files larger than this are refused rather than read.
constexpr std::size_t kMaxFileBytes = 16 * 1024 * 1024;

// Never returns, so callers can use the checked value right after the call without an else branch.
[[noreturn]] void FileError(const std::string& path, const std::string& what)
{
    throw UsageError(path + ": " + what);
}

// Reads in chunks until end of input, so pipes work as well as files. An empty input gives an
// empty vector, not an error; callers decide what that means.
std::vector<BYTE> ReadBytes(const std::string& path)
{
    std::vector<BYTE> bytes;
    std::FILE* f = path == "-" ? stdin : std::fopen(path.c_str(), "rb");
    if (f == nullptr)
        FileError(path, std::strerror(errno));
    BYTE chunk[65536];
    std::size_t n = 0;
    bool tooLarge = false;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) {
        // Tested before the insert, so the vector never grows past the limit; an input of exactly
        // 16 MiB still passes.
        if (bytes.size() + n > kMaxFileBytes) {
            tooLarge = true;
            break;
        }
        bytes.insert(bytes.end(), chunk, chunk + n);
    }
    // The error flag has to be read before fclose ends the stream's life, and both failures are
    // thrown only after the close so that the handle is not leaked. Standard input is left open
    // because it was not opened here.
    const bool failed = std::ferror(f) != 0;
    if (f != stdin)
        std::fclose(f);
    if (tooLarge)
        FileError(path, "larger than 16 MiB");
    if (failed)
        FileError(path, "cannot be read");
    return bytes;
}

// Maps one character to its six-bit value, or -1 if it is not Base64. Both the standard pair '+'
// and '/' and the URL-safe pair '-' and '_' are accepted, even mixed in one text.
int Base64Value(unsigned char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+' || c == '-')
        return 62;
    if (c == '/' || c == '_')
        return 63;
    return -1;
}

// The Base64 text between an armour's lines (or the whole text), decoded;
// white space is skipped, anything else that is not Base64 fails.
std::optional<std::vector<BYTE>> DecodeBase64Text(std::string text)
{
    // Only the first armoured block is used, and text before it is ignored. The body starts after
    // the line break that ends the BEGIN line, so an END found on that same line fails.
    if (const auto begin = text.find("-----BEGIN"); begin != std::string::npos) {
        const auto bodyStart = text.find('\n', begin);
        const auto end = text.find("-----END", begin);
        if (bodyStart == std::string::npos || end == std::string::npos || end < bodyStart)
            return std::nullopt;
        text = text.substr(bodyStart + 1, end - bodyStart - 1);
    }
    std::vector<BYTE> out;
    unsigned buffer = 0;
    int bits = 0;
    bool padding = false;
    for (const unsigned char c : text) {
        if (std::isspace(c))
            continue;
        // After the first '=', only white space and further '=' may follow; a later Base64
        // character fails at the test below.
        if (c == '=') {
            padding = true;
            continue;
        }
        const int v = Base64Value(c);
        if (v < 0 || padding)
            return std::nullopt;
        // Six bits enter at the low end, and a byte leaves as soon as eight are waiting. For
        // "TWFu", 'T' (19) and 'W' (22) give 1238 with 12 bits; shifting right by 4 yields 77, the
        // byte 'M', and 4 bits stay for the next round. Older bits overflow out of the unsigned
        // buffer harmlessly, since the mask keeps only the current byte.
        buffer = (buffer << 6) | static_cast<unsigned>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<BYTE>((buffer >> bits) & 0xFF));
        }
    }
    // Text without a single decoded byte counts as a failure, so callers never get an empty
    // message from here.
    if (out.empty())
        return std::nullopt;
    return out;
}

// Text of a message file as UTF-8: UTF-16 (either order, by its byte-order
// mark) is converted, a UTF-8 byte-order mark dropped.
std::string TextOf(const std::vector<BYTE>& bytes)
{
    if (bytes.size() >= 2 && ((bytes[0] == 0xFF && bytes[1] == 0xFE) || (bytes[0] == 0xFE && bytes[1] == 0xFF))) {
        const bool little = bytes[0] == 0xFF;
        std::u16string wide;
        // Starts after the two-byte mark and takes whole pairs only. With the mark FF FE, the
        // bytes 4D 00 become 0x004D, 'M'; with FE FF the same character is stored as 00 4D.
        for (std::size_t i = 2; i + 1 < bytes.size(); i += 2)
            wide.push_back(static_cast<char16_t>(little ? bytes[i] | (bytes[i + 1] << 8)
                                                        : (bytes[i] << 8) | bytes[i + 1]));
        return ToUtf8(wide);
    }
    std::size_t skip = bytes.size() >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF ? 3 : 0;
    return std::string(bytes.begin() + static_cast<std::ptrdiff_t>(skip), bytes.end());
}

// A secret's file ("-": standard input): its first line, without the line
// break.
std::wstring ReadSecretFile(const std::string& path)
{
    std::vector<BYTE> bytes = ReadBytes(path);
    std::string text(bytes.begin(), bytes.end());
    OPENSSL_cleanse(bytes.data(), bytes.size());
    // Cutting at whichever of the two characters comes first handles both line endings: "pw\r\n"
    // and "pw\n" each leave "pw".
    const auto eol = text.find_first_of("\r\n");
    if (eol != std::string::npos)
        text.resize(eol);
    std::wstring secret = ToWide(text);
    OPENSSL_cleanse(text.data(), text.size());
    return secret;
}

// Asks on the terminal, without echo.
std::wstring PromptSecret(const std::string& prompt)
{
    // The terminal is opened directly rather than through standard input, so the prompt still
    // works when standard input is redirected, for instance to supply a message.
    std::FILE* tty = std::fopen("/dev/tty", "r+");
    if (tty == nullptr)
        throw UsageError(prompt + ": no terminal to ask on; give the password in a file");
    const int fd = fileno(tty);
    termios saved{};
    const bool isTerminal = tcgetattr(fd, &saved) == 0;
    if (isTerminal) {
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        // TCSAFLUSH also discards input typed before the prompt, which would otherwise be taken as
        // part of the password.
        tcsetattr(fd, TCSAFLUSH, &quiet);
    }
    std::fprintf(tty, "%s: ", prompt.c_str());
    std::fflush(tty);
    char line[1024] = {};
    const bool got = std::fgets(line, sizeof line, tty) != nullptr;
    // Echo is restored before the result is examined, so the exception for an empty read cannot
    // leave the terminal silent.
    if (isTerminal)
        tcsetattr(fd, TCSAFLUSH, &saved);
    // The user's Enter was not echoed, so the line break is written here to keep later output off
    // the prompt's line.
    std::fputc('\n', tty);
    std::fclose(tty);
    std::string text(line);
    OPENSSL_cleanse(line, sizeof line);
    if (!got)
        throw UsageError(prompt + ": nothing read");
    const auto eol = text.find_first_of("\r\n");
    if (eol != std::string::npos)
        text.resize(eol);
    std::wstring secret = ToWide(text);
    OPENSSL_cleanse(text.data(), text.size());
    return secret;
}

// Names must match exactly, in lower case; `option` serves only to name the culprit in the error
// message.
enumAuthTypes AuthType(const std::string& option, const std::string& name)
{
    using namespace Velkaro::PKI::OCSP::Client;
    if (name == "anonymous")
        return AuthAnonym;
    if (name == "basic")
        return AuthBasic;
    if (name == "digest")
        return AuthDigest;
    if (name == "ntlm")
        return AuthNTLM;
    if (name == "negotiate")
        return AuthNegotiate;
    throw UsageError(option + " takes anonymous, basic, digest, ntlm or negotiate, not " + name);
}

// An address whose user part carries a password ("scheme://user:pw@host")
// would leave the secret in the process's arguments for everyone to read.
void RefuseAddressPassword(const std::string& option, const std::string& address)
{
    const auto scheme = address.find("://");
    const auto start = scheme == std::string::npos ? 0 : scheme + 3;
    const auto end = address.find_first_of("/?#", start);
    const std::string authority = address.substr(start, end == std::string::npos ? std::string::npos : end - start);
    const auto at = authority.rfind('@');
    if (at != std::string::npos && authority.substr(0, at).find(':') != std::string::npos)
        throw UsageError(option + " must not carry a password; give it with a password file");
}

// Checks the shape only: digits and single inner dots, with at least one dot. "1.2" passes, while
// "12", ".1" and "1..2" do not. The empty test must come first, because front() and back() need a
// character.
bool LooksLikeOid(const std::string& text)
{
    if (text.empty() || text.front() == '.' || text.back() == '.')
        return false;
    for (char c : text)
        if (c != '.' && !std::isdigit(static_cast<unsigned char>(c)))
            return false;
    return text.find("..") == std::string::npos && text.find('.') != std::string::npos;
}

}  // namespace

CertPtr ReadCertificate(const std::string& path)
{
    CertPtr cert(CertCreateCertificateContextFromFile(path.c_str()));
    if (!cert)
        ThrowLastWin32Error();
    return cert;
}

// Opened read-only, as the stores serve only as a source of certificates for the chain engine.
StorePtr OpenFileStore(const std::string& path)
{
    const std::wstring wide = ToWide(path);
    StorePtr store(CertOpenStore(CERT_STORE_PROV_FILENAME_W, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0,
                                 CERT_STORE_READONLY_FLAG, wide.c_str()));
    if (!store)
        ThrowLastWin32Error();
    return store;
}

// Builds an engine from the given files and makes it the default. With no paths at all m_engine
// stays null and the default is left alone. m_stores owns the stores, while m_extra holds plain
// handles to those from storePaths; trust files are not added to m_extra.
RunChainEngine::RunChainEngine(const std::vector<std::string>& storePaths, const std::vector<std::string>& trustPaths)
{
    if (storePaths.empty() && trustPaths.empty())
        return;
    for (const std::string& path : storePaths) {
        m_stores.push_back(OpenFileStore(path));
        m_extra.push_back(m_stores.back().get());
    }
    StorePtr roots;
    if (!trustPaths.empty()) {
        // The configuration takes one root handle, so several trust files are joined in a
        // collection.
        roots.reset(CertOpenStore(CERT_STORE_PROV_COLLECTION, 0, 0, 0, nullptr));
        if (!roots)
            ThrowLastWin32Error();
        for (const std::string& path : trustPaths) {
            m_stores.push_back(OpenFileStore(path));
            if (!CertAddStoreToCollection(roots.get(), m_stores.back().get(), 0, 0))
                ThrowLastWin32Error();
        }
    }
    CERT_CHAIN_ENGINE_CONFIG config{};
    config.cbSize = sizeof config;
    config.cAdditionalStore = static_cast<DWORD>(m_extra.size());
    config.rghAdditionalStore = m_extra.empty() ? nullptr : m_extra.data();
    config.hAdditionalRoot = roots.get();
    HCERTCHAINENGINE engine = nullptr;
    if (!CertCreateCertificateChainEngine(&config, &engine))
        ThrowLastWin32Error();
    m_engine.reset(engine);
    // The move has to wait until the engine is created, because config holds the raw handle taken
    // from `roots`. Without trust paths this appends a null pointer, so code walking m_stores must
    // expect one.
    m_stores.push_back(std::move(roots));
    if (!CertSetDefaultChainEngine(m_engine.get()))
        ThrowLastWin32Error();
}

// The default is reset here because members are destroyed only after this body; otherwise m_engine
// would be released while still set as the default.
RunChainEngine::~RunChainEngine()
{
    if (m_engine)
        CertSetDefaultChainEngine(nullptr);
}

// A dotted OID is returned unchanged, so algorithms beyond the named ones can be requested.
std::string HashOid(const std::string& name)
{
    if (name == "sha1")
        return "1.3.14.3.2.26";
    if (name == "sha256")
        return "2.16.840.1.101.3.4.2.1";
    if (name == "sha384")
        return "2.16.840.1.101.3.4.2.2";
    if (name == "sha512")
        return "2.16.840.1.101.3.4.2.3";
    if (LooksLikeOid(name))
        return name;
    throw UsageError("--hash takes sha1, sha256, sha384, sha512 or a dotted OID, not " + name);
}

std::string MessageFileBase64(const CBlob& bytes)
{
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const BYTE* p = bytes.pbData();
    const DWORD n = bytes.cbData();
    const DWORD groups = n / 3;
    // A full line has 76 characters, that is 19 groups or 57 bytes. The loop runs once more than
    // `lines` to write the remaining groups, possibly none: 57 bytes give one full line and then
    // an empty one.
    const DWORD lines = (4 * groups) / 76;
    std::string text;
    text.reserve(n / 3 * 4 + n / 57 * 2 + 8);
    DWORD g = 0;
    auto putGroup = [&](DWORD i) {
        // Three bytes form a 24-bit number that is read off six bits at a time: 4D 61 6E becomes
        // 19, 22, 5, 46, which is "TWFu".
        const unsigned v = (unsigned{p[3 * i]} << 16) | (unsigned{p[3 * i + 1]} << 8) | p[3 * i + 2];
        text += kAlphabet[(v >> 18) & 63];
        text += kAlphabet[(v >> 12) & 63];
        text += kAlphabet[(v >> 6) & 63];
        text += kAlphabet[v & 63];
    };
    for (DWORD line = 0; line <= lines; ++line) {
        const DWORD count = line < lines ? 19 : ((4 * groups) % 76) / 4;
        for (DWORD k = 0; k < count; ++k)
            putGroup(g++);
        text += "\r\n";
    }
    // Removes the last line break so that the padded tail joins the last line. For empty input
    // this takes away the only break and leaves an empty string.
    text.resize(text.size() - 2);
    const DWORD rest = n % 3;
    if (rest != 0) {
        // The second byte is read only when it exists, as it would otherwise lie past the end. One
        // left-over byte 4D gives "TQ==", two bytes 4D 61 give "TWE=".
        const unsigned v = (unsigned{p[3 * groups]} << 16) | (rest == 2 ? unsigned{p[3 * groups + 1]} << 8 : 0u);
        text += kAlphabet[(v >> 18) & 63];
        text += kAlphabet[(v >> 12) & 63];
        text += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
        text += '=';
    }
    return text;
}

void WriteMessage(const CBlob& der, const std::string& path, bool base64)
{
    // `data` may point into this string, so it must live until the writing is done.
    const std::string text = base64 ? MessageFileBase64(der) : std::string();
    const BYTE* data = base64 ? reinterpret_cast<const BYTE*>(text.data()) : der.pbData();
    const std::size_t size = base64 ? text.size() : der.cbData();
    if (path != "-") {
        CBlob(data, static_cast<DWORD>(size)).writeToFile(path.c_str());
        return;
    }
    if (!base64 && isatty(STDOUT_FILENO))
        throw UsageError("standard output is a terminal: write the DER to a file, or give --base64");
    // The flush is part of the check because a full disk or closed pipe may show only when the
    // buffer is written out. The closing line break is added on standard output alone, not in
    // files.
    if (std::fwrite(data, 1, size, stdout) != size || (base64 && std::fputs("\n", stdout) < 0) ||
        std::fflush(stdout) != 0)
        FileError("standard output", "cannot be written");
}

std::optional<CBlob> DecodeMessageBytes(std::vector<BYTE> bytes)
{
    if (bytes.empty())
        return std::nullopt;
    // 0x30 is the DER tag of a SEQUENCE and also the character '0'. The two do not clash for such
    // messages, since Base64 of data starting with 0x30 begins with 'M'. The rest of the DER is
    // not examined here.
    if (bytes[0] == 0x30)
        return CBlob(std::move(bytes));
    auto decoded = DecodeBase64Text(TextOf(bytes));
    if (!decoded)
        return std::nullopt;
    return CBlob(std::move(*decoded));
}

CBlob ReadMessageFile(const std::string& path)
{
    std::vector<BYTE> bytes = ReadBytes(path);
    // Tested separately because DecodeMessageBytes answers nullopt for empty input too, and the
    // user should learn which of the two happened.
    if (bytes.empty())
        FileError(path, "is empty");
    auto message = DecodeMessageBytes(std::move(bytes));
    if (!message)
        FileError(path, "is neither DER nor Base64 text");
    return std::move(*message);
}

TransportOptions::TransportOptions(const Args& args)
{
    if (const auto url = args.Value("--url")) {
        if (url->empty())
            throw UsageError("--url needs an address");
        RefuseAddressPassword("--url", *url);
        m_url = ToWide(*url);
    }
    if (args.Has("--proxy") && args.Has("--no-proxy"))
        throw UsageError("--proxy and --no-proxy exclude each other");
    if (const auto proxy = args.Value("--proxy")) {
        RefuseAddressPassword("--proxy", *proxy);
        m_proxy = ToWide(*proxy);
    } else if (args.Has("--no-proxy")) {
        // Set but empty, unlike the unset value: ApplyTo then still passes an address, which
        // overrides the request's default proxy choice.
        m_proxy = std::wstring();
    }
    if (const auto auth = args.Value("--auth"))
        m_auth = AuthType("--auth", *auth);
    if (const auto auth = args.Value("--proxy-auth"))
        m_proxyAuth = AuthType("--proxy-auth", *auth);

    const auto passwordFile = args.Value("--password-file");
    const auto proxyPasswordFile = args.Value("--proxy-password-file");
    // Standard input can be consumed only once, so the second reader would find nothing. These
    // checks precede the reading and prompting below.
    if (passwordFile && proxyPasswordFile && *passwordFile == "-" && *proxyPasswordFile == "-")
        throw UsageError("--password-file and --proxy-password-file cannot both read standard input");
    if (passwordFile && !args.Has("--user"))
        throw UsageError("--password-file needs --user");
    if (proxyPasswordFile && !args.Has("--proxy-user"))
        throw UsageError("--proxy-password-file needs --proxy-user");

    // Leaving the type out counts as needing a password; only an explicit "anonymous" skips the
    // prompt. It reads m_auth and m_proxyAuth, so both must be set before this point. A password
    // file is read whatever the type.
    const auto needsPassword = [](const std::optional<enumAuthTypes>& auth) {
        return !auth || *auth != Velkaro::PKI::OCSP::Client::AuthAnonym;
    };
    if (const auto user = args.Value("--user")) {
        m_user = ToWide(*user);
        if (passwordFile)
            m_password = ReadSecretFile(*passwordFile);
        else if (needsPassword(m_auth))
            m_password = PromptSecret("Password for " + *user);
    }
    if (const auto user = args.Value("--proxy-user")) {
        m_proxyUser = ToWide(*user);
        if (proxyPasswordFile)
            m_proxyPassword = ReadSecretFile(*proxyPasswordFile);
        else if (needsPassword(m_proxyAuth))
            m_proxyPassword = PromptSecret("Proxy password for " + *user);
    }

    const auto clientCert = args.Value("--client-cert");
    const auto clientKey = args.Value("--client-key");
    if (clientCert.has_value() != clientKey.has_value())
        throw UsageError("--client-cert and --client-key go together");
    if (clientCert) {
        m_clientCert = ReadCertificate(*clientCert);
        std::error_code ec;
        // Made absolute so that the stored name does not depend on the working directory. The
        // error_code forms keep filesystem exceptions away, so failures are reported under the
        // name the user gave.
        const auto keyPath = std::filesystem::absolute(*clientKey, ec);
        if (ec || !std::filesystem::is_regular_file(keyPath, ec))
            FileError(*clientKey, "is not a readable key file");
        // The transport reads the key from the file this property names.
        const std::wstring widePath = ToWide(keyPath.string());
        // The size is in bytes and includes the terminating null: a path of 6 characters takes 7 *
        // sizeof(wchar_t). The blob only points at widePath, which must therefore outlive the call
        // below.
        CRYPT_DATA_BLOB location{static_cast<DWORD>((widePath.size() + 1) * sizeof(wchar_t)),
                                 reinterpret_cast<const BYTE*>(widePath.c_str())};
        if (!CertSetCertificateContextProperty(m_clientCert.get(), CERT_KEY_PROV_INFO_PROP_ID, 0, &location))
            ThrowLastWin32Error();
    }
}

// Options that were not given are skipped, leaving the request's own values in place. The URL can
// be tested for emptiness because the constructor refuses an empty one. Nothing here changes the
// object, so it can be applied to several requests.
void TransportOptions::ApplyTo(CRequest& request) const
{
    if (!m_url.empty())
        request.put_OCSPAddress(m_url.c_str());
    if (m_auth)
        request.put_OCSPAuthType(*m_auth);
    if (m_user)
        request.put_OCSPUserName(m_user->c_str());
    if (m_password)
        request.put_OCSPPassword(m_password->c_str());
    if (m_proxy)
        request.put_ProxyAddress(m_proxy->c_str());
    if (m_proxyAuth)
        request.put_ProxyAuthType(*m_proxyAuth);
    if (m_proxyUser)
        request.put_ProxyUserName(m_proxyUser->c_str());
    if (m_proxyPassword)
        request.put_ProxyPassword(m_proxyPassword->c_str());
    if (m_clientCert)
        request.put_ClientCertificate(m_clientCert.get());
}

}  // namespace quorvex::cli
