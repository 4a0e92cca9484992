/*
 * Turns the transport options of the command line into settings on a request, and reads the
 * message files and secrets they need. The TransportOptions constructor does the checking, reading
 * and prompting once; ApplyTo then only hands over what was given and can be repeated for several
 * requests. Credential options are checked against each other before a password file is read or a
 * prompt shown. Bad option values and combinations end in UsageError, unusable files in ToolError.
 */
#include "send_options.h"
#include "ToolSupport.h"

#include <quorvex/base/error.h>
#include <quorvex/ui/MessageFiles.h>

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
namespace UI = Velkaro::PKI::OCSP::UI;
using Velkaro::PKI::OCSP::Client::CRequest;
using Velkaro::PKI::OCSP::Client::enumAuthTypes;

void Wipe(void* data, std::size_t size)
{
    // Unlike memset, explicit_bzero is not dropped by the optimizer when the buffer is never read
    // again.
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
    // strtod by itself would skip leading blanks and accept a sign, "inf" or "nan"; asking for a
    // digit first rules these out. It also means half a second is written 0.5, not .5.
    if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0])))
        throw UsageError(usage);
    // strtod reports a range error through errno and never clears it, so an older error would
    // otherwise be taken for this one.
    errno = 0;
    char* end = nullptr;
    const double seconds = std::strtod(text.c_str(), &end);
    // The library's deadline is a 32-bit count of milliseconds.
    constexpr double kMaxSeconds = 4294967.0;
    // The end check refuses trailing text such as "5s". The upper bound keeps the conversion below
    // in range: 4294967 seconds are 4294967000 ms, just under the 32-bit maximum of 4294967295.
    if (errno != 0 || *end != '\0' || !(seconds > 0) || seconds > kMaxSeconds)
        throw UsageError(usage);
    // Rounds to the nearest millisecond: 1.5 gives 1500. A tiny value such as 0.0004 becomes 0.9
    // and truncates to 0, so it is raised to 1, because ApplyTo takes 0 to mean that no timeout
    // was given.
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
    // Stopping at either character handles both LF and CRLF files. A file without a line break is
    // used whole, and an empty first line gives an empty secret.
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
    // The controlling terminal is opened directly, so the prompt works even when standard input is
    // redirected or supplies a message.
    std::FILE* tty = std::fopen("/dev/tty", "r+");
    if (tty == nullptr)
        throw UsageError(prompt + ": no terminal to ask on; give the password in a file");
    const int fd = fileno(tty);
    termios saved{};
    const bool isTerminal = tcgetattr(fd, &saved) == 0;
    if (isTerminal) {
        termios quiet = saved;
        // Only echo is turned off; line editing stays, so the user can still correct a typing
        // error before Enter.
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        // TCSAFLUSH discards input typed but not yet read, so keys pressed before the prompt do
        // not end up in the password.
        tcsetattr(fd, TCSAFLUSH, &quiet);
    }
    std::fprintf(tty, "%s: ", prompt.c_str());
    std::fflush(tty);
    char line[1024] = {};
    // The result is kept rather than acted on here, because the terminal has to be restored and
    // closed before a failed read may throw.
    const bool got = std::fgets(line, sizeof line, tty) != nullptr;
    if (isTerminal)
        tcsetattr(fd, TCSAFLUSH, &saved);
    // The user's Enter was not echoed either, so the cursor is moved to the next line here.
    std::fputc('\n', tty);
    std::fclose(tty);
    std::string text(line);
    Wipe(line, sizeof line);
    // Only end of file or a read error counts as nothing read. Pressing Enter alone yields "\n",
    // which becomes an empty secret.
    if (!got)
        throw UsageError(prompt + ": nothing read");
    const auto eol = text.find_first_of("\r\n");
    if (eol != std::string::npos)
        text.resize(eol);
    std::wstring secret = tool::ToWide(text);
    Wipe(text.data(), text.size());
    return secret;
}


CBlob ReadMessage(const std::string& path)
{
    const std::string about = path == "-" ? "standard input" : path;
    CBlob message;
    if (const HRESULT hr = UI::ReadMessageFile(path.c_str(), message); hr < 0) {
        std::string why = DescribeResultCode(hr);
        if (hr == UI::kMessageFileTooLarge) {
            // A file's size is known; of standard input only that it went past the bound.
            std::error_code ec;
            // For standard input ec stays clear and the size is a placeholder; the path test below
            // then selects the "more than" wording. A file whose size cannot be queried gets the
            // same wording.
            const auto size = path == "-" ? 0 : std::filesystem::file_size(path, ec);
            const std::string bound = std::to_string(UI::kMaxMessageFileBytes);
            why += " (" + (path != "-" && !ec ? std::to_string(size) : "more than " + bound) +
                   " bytes; a message file holds at most " + bound + " bytes)";
        }
        throw ToolError(about + ": " + why, hr);
    }
    // Nothing to import: the import's own error would not say why.
    if (message.cbData() == 0)
        throw ToolError(about + ": holds no message (it is empty, or has no Base64 text)");
    return message;
}

void ImportNamed(const std::string& path, const std::function<void()>& import)
{
    // Only CAtlException is translated, and its result code is carried along in the ToolError;
    // other exceptions pass through unchanged.
    try {
        import();
    } catch (const CAtlException& e) {
        throw ToolError((path == "-" ? "standard input" : path) + ": " + DescribeResultCode(e.m_hr), e.m_hr);
    }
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
        // An engaged but empty string differs from an absent one: ApplyTo passes the empty address
        // on, while without either option it leaves the request's proxy setting alone.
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
    // Both would draw on the same stream, and the first read would leave nothing for the second.
    if (passwordFile && proxyPasswordFile && *passwordFile == "-" && *proxyPasswordFile == "-")
        throw UsageError("--password-file and --proxy-password-file cannot both read standard input");
    if (passwordFile && !args.Has("--user"))
        throw UsageError("--password-file needs --user");
    if (proxyPasswordFile && !args.Has("--proxy-user"))
        throw UsageError("--proxy-password-file needs --proxy-user");

    // A missing type counts as needing a password, since only an explicit anonymous rules one out.
    // With --user and --auth anonymous there is no prompt and the password stays unset, though a
    // password file, if given, is still read.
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
        // The path is made absolute so that the stored key location does not depend on the working
        // directory at the time the key is read.
        const auto keyPath = std::filesystem::absolute(*clientKey, ec);
        if (ec || !std::filesystem::is_regular_file(keyPath, ec))
            FileError(*clientKey, "is not a readable key file");
        // The transport reads the key from the file this property names.
        const std::wstring widePath = tool::ToWide(keyPath.string());
        // The size is in bytes and includes the terminating null: with a four-byte wchar_t, "/k"
        // takes (2 + 1) * 4 = 12. The blob points into widePath, which must stay alive until the
        // property is set.
        CRYPT_DATA_BLOB location{static_cast<DWORD>((widePath.size() + 1) * sizeof(wchar_t)),
                                 reinterpret_cast<const BYTE*>(widePath.c_str())};
        if (!CertSetCertificateContextProperty(m_clientCert.get(), CERT_KEY_PROV_INFO_PROP_ID, 0, &location))
            ThrowLastWin32Error();
    }
}

void TransportOptions::ApplyTo(CRequest& request) const
{
    // Emptiness can stand for "not given" here because the constructor refuses an empty --url. The
    // optional members are tested for presence instead, so an empty user name, password or proxy
    // is still passed on.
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
    // The request gets a bare pointer, so this object must outlive the request's use of the
    // certificate.
    if (m_clientCert)
        request.put_ClientCertificate(m_clientCert.get());
    if (m_authAnyResponder)
        request.put_AuthAnyResponder(true);
    if (m_timeoutMs != 0)
        request.put_Timeout(m_timeoutMs);
}

}  // namespace quorvex::cli
