// A Kerberos realm of the test's own, for Negotiate: a KDC (MIT krb5kdc) on a
// free port of 127.0.0.1 (TCP only) over a database in a temporary folder,
// one user with a random password, and a credential cache of its own. The
// machine's Kerberos set-up (/etc/krb5.conf, its KDC, the user's cache) is
// neither read nor touched: for the life of the object the Kerberos
// variables of this process (KRB5_CONFIG, KRB5_KDC_PROFILE, KRB5CCNAME,
// KRB5RCACHEDIR) point into the folder, so the library's HTTP stack in this
// process and the servers it starts (which inherit them) use this realm.
// The KDC is stopped and the variables restored by the destructor.
//
//     if (auto missing = qvtest::KerberosRealm::MissingProgram(); !missing.empty())
//         GTEST_SKIP() << missing << " is not installed";
//     qvtest::KerberosRealm realm;                    // throws when it cannot start
//     auto keytab = realm.ServiceKeytab("HTTP/localhost", serverUid);
//     realm.Kinit();                                  // a ticket for realm.user()
#pragma once

#include "support/http_servers.h"
#include "support/test_support.h"

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace qvtest {

class KerberosRealm {
public:
    // The first of the realm's programs (krb5kdc, kdb5_util, kadmin.local,
    // kinit, kdestroy) that is not installed; empty when all are.
    static std::string MissingProgram();

    KerberosRealm();
    ~KerberosRealm();
    KerberosRealm(const KerberosRealm&) = delete;
    KerberosRealm& operator=(const KerberosRealm&) = delete;

    const std::string& realm() const { return m_realm; }
    // The user's principal without and with the realm.
    const std::string& user() const { return m_user; }
    std::string userPrincipal() const { return m_user + "@" + m_realm; }
    unsigned kdcPort() const { return m_port; }
    const std::filesystem::path& dir() const { return m_dir.path(); }

    // Makes the service principal (random key) on first use and exports its
    // keys into a keytab file for `owner`, readable by that user only (a
    // server that drops its privileges reads it as that user).
    std::filesystem::path ServiceKeytab(const std::string& service, uid_t owner, gid_t group);

    // Fills the credential cache with a ticket for the user (kinit, the
    // password on standard input); throws when the KDC refuses.
    void Kinit();
    // Empties the credential cache (kdestroy).
    void Kdestroy();

private:
    void WriteConfiguration(unsigned port);
    // Whether the KDC just started is up on its port (false when it ended).
    bool KdcServing();
    // Runs one kadmin.local query; throws unless its output has `success`.
    void Admin(const std::string& query, const std::string& success);

    // Process variables set for the life of the realm, restored on every
    // way out (a constructor that throws half-way included).
    class Env {
    public:
        Env() = default;
        ~Env();
        Env(const Env&) = delete;
        Env& operator=(const Env&) = delete;
        void Set(const char* name, const std::string& value);

    private:
        std::vector<std::pair<const char*, std::optional<std::string>>> m_saved;
    };

    TempDir m_dir;
    std::string m_realm;
    std::string m_user;
    std::string m_password;
    unsigned m_port = 0;
    std::set<std::string> m_services;
    Env m_env;
    std::unique_ptr<ServerProcess> m_kdc;
};

}  // namespace qvtest
