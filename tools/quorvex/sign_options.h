// --sign CERT --key FILE|pkcs11:URI [--pin-file FILE] [--include WHICH]
// [--sign-hash HASH]: the
// requestor's certificate and key a request is signed with, read and checked
// in one place for every subcommand that builds or sends a request.
#pragma once

#include "cli.h"

#include <quorvex/CRequest.h>

#include <string>

namespace quorvex::cli {

class SignOptions {
public:
    explicit SignOptions(const Args& args);
    ~SignOptions();
    SignOptions(const SignOptions&) = delete;
    SignOptions& operator=(const SignOptions&) = delete;
    bool Signs() const { return m_cert != nullptr; }
    // Signs `request` as it stands. Without --pin-file a key that needs a
    // PIN has it asked for on the terminal, without echo, once per run.
    void ApplyTo(Velkaro::PKI::OCSP::Client::CRequest& request) const;

private:
    CertPtr m_cert;
    std::string m_key;
    // The PIN, read from its file at the start or asked for at the first
    // signing that needs it; wiped at the end of the run.
    mutable std::wstring m_pin;
    mutable bool m_pinKnown = false;
    std::string m_hashOid;  // --sign-hash; empty: the key's own order
    Velkaro::PKI::OCSP::Client::enumCertToInclude m_include = Velkaro::PKI::OCSP::Client::IncludeSigner;
};

#define QUORVEX_SIGN_OPTIONS {"--sign", true}, {"--key", true}, {"--pin-file", true}, {"--include", true}, {"--sign-hash", true}

#define QUORVEX_SIGN_HELP \
    "  --sign CERT --key FILE|pkcs11:URI\n" \
    "                           sign the request with the key of CERT: a key file\n" \
    "                           (PEM or DER, PKCS #8 plain or encrypted, the\n" \
    "                           traditional forms, PKCS #12) or a key on a PKCS #11\n" \
    "                           token (an RFC 7512 URI)\n" \
    "  --pin-file FILE          the key's passphrase or the token's PIN ('-':\n" \
    "                           standard input); without it a key that needs one\n" \
    "                           has it asked for on the terminal\n" \
    "  --include WHICH          the certificates the signed request carries: none,\n" \
    "                           signer (the default), chain, chain-no-root, or\n" \
    "                           policy (the policy's \"CertsToInclude\")\n" \
    "  --sign-hash HASH         the hash the signature is made with: sha1, sha256,\n" \
    "                           sha384, sha512, streebog256, streebog512 or an OID;\n" \
    "                           without it the key's own choice (SHA-256 for RSA\n" \
    "                           and EC keys); SHA-1 is signed with only so\n"

}  // namespace quorvex::cli
