#include "send_options.h"
#include "ToolSupport.h"

#include <quorvex/base/error.h>


#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string.h>
#include <filesystem>
#include <optional>

namespace quorvex::cli {

using namespace Velkaro;
using Velkaro::PKI::OCSP::Client::CRequest;
using Velkaro::PKI::OCSP::Client::enumAuthTypes;

void Wipe(void* data, std::size_t size)
{
    explicit_bzero(data, size);
}

namespace {

[[noreturn]] void FileError(const std::string& path, const std::string& what)
{
    throw ToolError(path + ": " + what);
}

std::vector<BYTE> ReadBytes(const std::string& path)
{
    const std::vector<unsigned char> bytes = ReadInput(path);
    return std::vector<BYTE>(bytes.begin(), bytes.end());
}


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
        if (c == '=') {
            padding = true;
            continue;
        }
        const int v = Base64Value(c);
        if (v < 0 || padding)
            return std::nullopt;
        buffer = (buffer << 6) | static_cast<unsigned>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<BYTE>((buffer >> bits) & 0xFF));
        }
    }
    if (out.empty())
        return std::nullopt;
    return out;
}

// Text of a message file as UTF-8: UTF-16 (either order, by its byte-order
// mark) is converted, a UTF-8 byte-order mark dropped. An unpaired surrogate
// becomes U+FFFD, which no Base64 alphabet holds, so a damaged file is
// refused rather than read as a shorter text.
std::string TextOf(const std::vector<BYTE>& bytes)
{
    if (bytes.size() >= 2 && ((bytes[0] == 0xFF && bytes[1] == 0xFE) || (bytes[0] == 0xFE && bytes[1] == 0xFF))) {
        const bool little = bytes[0] == 0xFF;
        std::u16string units;
        for (std::size_t i = 2; i + 1 < bytes.size(); i += 2)
            units.push_back(static_cast<char16_t>(little ? bytes[i] | (bytes[i + 1] << 8) : (bytes[i] << 8) | bytes[i + 1]));
        return tool::ToUtf8(units);
    }
    std::size_t skip = bytes.size() >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF ? 3 : 0;
    return std::string(bytes.begin() + static_cast<std::ptrdiff_t>(skip), bytes.end());
}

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

// An address whose user part carries a password ("scheme://user:pw@host",
// or its colon percent-encoded) would leave the secret in the process's
// arguments for everyone to read.
void RefuseAddressPassword(const std::string& option, const std::string& address)
{
    if (tool::AddressCarriesPassword(address))
        throw UsageError(option + " must not carry a password; give it with a password file");
}

// "--timeout SECONDS": a positive number of seconds, fractions allowed, in
// milliseconds as the library takes it.
Velkaro::DWORD TimeoutMs(const std::string& text)
{
    const std::string usage = "--timeout takes a positive number of seconds, not '" + text + "'";
    if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0])))
        throw UsageError(usage);
    errno = 0;
    char* end = nullptr;
    const double seconds = std::strtod(text.c_str(), &end);
    // The library's deadline is a 32-bit count of milliseconds.
    constexpr double kMaxSeconds = 4294967.0;
    if (errno != 0 || *end != '\0' || !(seconds > 0) || seconds > kMaxSeconds)
        throw UsageError(usage);
    const auto ms = static_cast<Velkaro::DWORD>(seconds * 1000.0 + 0.5);
    return ms == 0 ? 1 : ms;
}

}  // namespace

// A secret's file ("-": standard input): its first line, without the line
// break.
std::wstring ReadSecretFile(const std::string& path)
{
    std::vector<BYTE> bytes = ReadBytes(path);
    std::string text(bytes.begin(), bytes.end());
    Wipe(bytes.data(), bytes.size());
    const auto eol = text.find_first_of("\r\n");
    if (eol != std::string::npos)
        text.resize(eol);
    std::wstring secret = tool::ToWide(text);
    Wipe(text.data(), text.size());
    return secret;
}

// Asks on the terminal, without echo.
std::wstring PromptSecret(const std::string& prompt)
{
    std::FILE* tty = std::fopen("/dev/tty", "r+");
    if (tty == nullptr)
        throw UsageError(prompt + ": no terminal to ask on; give the password in a file");
    const int fd = fileno(tty);
    termios saved{};
    const bool isTerminal = tcgetattr(fd, &saved) == 0;
    if (isTerminal) {
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        tcsetattr(fd, TCSAFLUSH, &quiet);
    }
    std::fprintf(tty, "%s: ", prompt.c_str());
    std::fflush(tty);
    char line[1024] = {};
    const bool got = std::fgets(line, sizeof line, tty) != nullptr;
    if (isTerminal)
        tcsetattr(fd, TCSAFLUSH, &saved);
    std::fputc('\n', tty);
    std::fclose(tty);
    std::string text(line);
    Wipe(line, sizeof line);
    if (!got)
        throw UsageError(prompt + ": nothing read");
    const auto eol = text.find_first_of("\r\n");
    if (eol != std::string::npos)
        text.resize(eol);
    std::wstring secret = tool::ToWide(text);
    Wipe(text.data(), text.size());
    return secret;
}


std::optional<CBlob> DecodeMessageBytes(std::vector<BYTE> bytes)
{
    if (bytes.empty())
        return std::nullopt;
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
        m_url = tool::ToWide(*url);
    }
    if (args.Has("--proxy") && args.Has("--no-proxy"))
        throw UsageError("--proxy and --no-proxy exclude each other");
    if (const auto proxy = args.Value("--proxy")) {
        RefuseAddressPassword("--proxy", *proxy);
        m_proxy = tool::ToWide(*proxy);
    } else if (args.Has("--no-proxy")) {
        m_proxy = std::wstring();
    }
    if (const auto auth = args.Value("--auth"))
        m_auth = AuthType("--auth", *auth);
    if (const auto auth = args.Value("--proxy-auth"))
        m_proxyAuth = AuthType("--proxy-auth", *auth);

    // Negotiate speaks with the process's own Kerberos ticket only; the
    // library refuses to answer it in another user's name.
    const auto negotiate = [](const std::optional<enumAuthTypes>& auth) {
        return auth && *auth == Velkaro::PKI::OCSP::Client::AuthNegotiate;
    };
    if (negotiate(m_auth) && args.Has("--user"))
        throw UsageError("--auth negotiate logs in with your own Kerberos ticket (kinit): leave out --user");
    if (negotiate(m_proxyAuth) && args.Has("--proxy-user"))
        throw UsageError("--proxy-auth negotiate logs in with your own Kerberos ticket (kinit): leave out --proxy-user");

    const auto passwordFile = args.Value("--password-file");
    const auto proxyPasswordFile = args.Value("--proxy-password-file");
    if (passwordFile && proxyPasswordFile && *passwordFile == "-" && *proxyPasswordFile == "-")
        throw UsageError("--password-file and --proxy-password-file cannot both read standard input");
    if (passwordFile && !args.Has("--user"))
        throw UsageError("--password-file needs --user");
    if (proxyPasswordFile && !args.Has("--proxy-user"))
        throw UsageError("--proxy-password-file needs --proxy-user");

    const auto needsPassword = [](const std::optional<enumAuthTypes>& auth) {
        return !auth || *auth != Velkaro::PKI::OCSP::Client::AuthAnonym;
    };
    if (const auto user = args.Value("--user")) {
        m_user = tool::ToWide(*user);
        if (passwordFile)
            m_password = ReadSecretFile(*passwordFile);
        else if (needsPassword(m_auth))
            m_password = PromptSecret("Password for " + *user);
    }
    if (const auto user = args.Value("--proxy-user")) {
        m_proxyUser = tool::ToWide(*user);
        if (proxyPasswordFile)
            m_proxyPassword = ReadSecretFile(*proxyPasswordFile);
        else if (needsPassword(m_proxyAuth))
            m_proxyPassword = PromptSecret("Proxy password for " + *user);
    }

    m_authAnyResponder = args.Has("--auth-any-responder");
    if (const auto timeout = args.Value("--timeout"))
        m_timeoutMs = TimeoutMs(*timeout);

    const auto clientCert = args.Value("--client-cert");
    const auto clientKey = args.Value("--client-key");
    if (clientCert.has_value() != clientKey.has_value())
        throw UsageError("--client-cert and --client-key go together");
    if (clientCert) {
        m_clientCert = ReadCertificate(*clientCert);
        std::error_code ec;
        const auto keyPath = std::filesystem::absolute(*clientKey, ec);
        if (ec || !std::filesystem::is_regular_file(keyPath, ec))
            FileError(*clientKey, "is not a readable key file");
        // The transport reads the key from the file this property names.
        const std::wstring widePath = tool::ToWide(keyPath.string());
        CRYPT_DATA_BLOB location{static_cast<DWORD>((widePath.size() + 1) * sizeof(wchar_t)),
                                 reinterpret_cast<const BYTE*>(widePath.c_str())};
        if (!CertSetCertificateContextProperty(m_clientCert.get(), CERT_KEY_PROV_INFO_PROP_ID, 0, &location))
            ThrowLastWin32Error();
    }
}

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
    if (m_authAnyResponder)
        request.put_AuthAnyResponder(true);
    if (m_timeoutMs != 0)
        request.put_Timeout(m_timeoutMs);
}

}  // namespace quorvex::cli
