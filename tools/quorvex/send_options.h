// What the subcommands that exchange messages share: message files, secrets
// and the transport options.
#pragma once

#include "cli.h"

#include <quorvex/CRequest.h>
#include <quorvex/msg/blob.h>
#include <quorvex/platform/crypt.h>

#include <optional>
#include <functional>
#include <string>
#include <vector>

namespace quorvex::cli {

// A message file ("-": standard input) as the viewer reads it: DER, or
// Base64 text with or without an armour, in 8-bit, UTF-8 or UTF-16 text.
// A file that cannot be read, or holds no bytes of a message, throws
// ToolError naming the file and why; whether the bytes are a message is
// left to the import.
Velkaro::CBlob ReadMessage(const std::string& path);
// Runs `import` over bytes read from `path` (ReadMessage); its failure is
// reported with the file's name, as a failure to read is.
void ImportNamed(const std::string& path, const std::function<void()>& import);

// Overwrites a secret's bytes before their memory is let go.
void Wipe(void* data, std::size_t size);
// A secret's file ("-": standard input): its first line, without the line
// break.
std::wstring ReadSecretFile(const std::string& path);
// Asks on the terminal, without echo; a usage error when there is none.
std::wstring PromptSecret(const std::string& prompt);

// The options that say how a request travels (--url, --auth, --user,
// --password-file, --proxy, --no-proxy, --proxy-auth, --proxy-user,
// --proxy-password-file, --client-cert, --client-key, --auth-any-responder,
// --timeout) applied to `request`.
// Passwords come from their files ("-": standard input) or, on a terminal,
// from a prompt without echo; an address carrying a password is refused,
// since it would sit in the process's arguments. The client certificate is
// kept here: the request only borrows it.
class TransportOptions {
public:
    explicit TransportOptions(const Args& args);
    void ApplyTo(Velkaro::PKI::OCSP::Client::CRequest& request) const;
    bool HasUrl() const { return !m_url.empty(); }

private:
    std::wstring m_url;
    std::optional<Velkaro::PKI::OCSP::Client::enumAuthTypes> m_auth, m_proxyAuth;
    std::optional<std::wstring> m_user, m_password, m_proxyUser, m_proxyPassword;
    std::optional<std::wstring> m_proxy;  // empty: a direct connection
    CertPtr m_clientCert;
    bool m_authAnyResponder = false;
    Velkaro::DWORD m_timeoutMs = 0;  // 0: none given
};

// The option specs of TransportOptions, to be listed by each subcommand.
#define QUORVEX_TRANSPORT_OPTIONS                                                                           \
    {"--url", true}, {"--auth", true}, {"--user", true}, {"--password-file", true}, {"--proxy", true},     \
        {"--no-proxy"}, {"--proxy-auth", true}, {"--proxy-user", true}, {"--proxy-password-file", true}, \
        {"--client-cert", true}, {"--client-key", true}, {"--auth-any-responder"}, {"--timeout", true}

// The usage lines of those options.
#define QUORVEX_TRANSPORT_HELP \
    "  --url URL                the responder's address; without it the certificate's\n" \
    "                           AIA, then the policy's \"DefaultOCSPURL\"\n" \
    "  --auth TYPE              responder authentication: anonymous, basic, digest,\n" \
    "                           ntlm or negotiate (your own Kerberos ticket, from\n" \
    "                           kinit: no --user)\n" \
    "  --user NAME              the user name for the responder\n" \
    "  --password-file FILE     the password's file ('-': standard input); without\n" \
    "                           it the password is asked for on the terminal\n" \
    "  --auth-any-responder     give those credentials to a responder a\n" \
    "                           certificate names too (by default only to --url\n" \
    "                           and the policy's \"DefaultOCSPURL\")\n" \
    "  --proxy URL, --no-proxy  this proxy, or none (default: policy, then the\n" \
    "                           environment's http_proxy/https_proxy/no_proxy)\n" \
    "  --proxy-auth TYPE, --proxy-user NAME, --proxy-password-file FILE\n" \
    "                           the same for the proxy\n" \
    "  --client-cert CERT --client-key KEY\n" \
    "                           TLS client certificate and its key file\n" \
    "  --timeout SECONDS        one deadline for the whole check of a certificate\n" \
    "                           (every responder tried, every CRL fetch); each\n" \
    "                           exchange keeps its own limits inside it\n"

}  // namespace quorvex::cli
