#include "support/kerberos_realm.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace qvtest {

namespace {

constexpr const char* kPrograms[] = {"krb5kdc", "kdb5_util", "kadmin.local", "kinit", "kdestroy"};

std::string RandomSecret()
{
    std::random_device random;
    static const char* hex = "0123456789abcdef";
    std::string s;
    for (int i = 0; i < 32; ++i)
        s += hex[random() & 15];
    return s;
}

std::string Slurp(const std::filesystem::path& p)
{
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string Program(const char* name)
{
    std::string path = FindProgram(name);
    if (path.empty())
        throw std::runtime_error(std::string(name) + " is not installed");
    return path;
}

}  // namespace

std::string KerberosRealm::MissingProgram()
{
    for (const char* p : kPrograms)
        if (!HaveProgram(p))
            return p;
    return {};
}

KerberosRealm::KerberosRealm() : m_realm("QUORVEX.TEST"), m_user("alice"), m_password(RandomSecret())
{
    // Servers that drop their privileges read their keytab and write their
    // replay cache in here.
    ::chmod(dir().c_str(), 0755);
    std::filesystem::create_directory(m_dir / "rcache");
    ::chmod((m_dir / "rcache").c_str(), 01777);

    const std::string d = dir().string();
    WriteConfiguration(FreeLoopbackPort());
    m_env.Set("KRB5_CONFIG", d + "/krb5.conf");
    m_env.Set("KRB5_KDC_PROFILE", d + "/kdc.conf");
    m_env.Set("KRB5CCNAME", "FILE:" + d + "/ccache");
    m_env.Set("KRB5RCACHEDIR", d + "/rcache");

    const RunResult made = Run({Program("kdb5_util"), "create", "-s", "-P", RandomSecret(), "-r", m_realm}, 30);
    if (made.exitCode != 0)
        throw std::runtime_error("kdb5_util create failed: " + made.err);
    Admin("addprinc -pw " + m_password + " " + m_user, "Principal \"" + userPrincipal() + "\" created.");

    // The port was free when it was chosen; someone else may have taken it
    // since. A KDC that cannot bind ends at once, and another port is tried.
    for (int attempt = 1;; ++attempt) {
        std::filesystem::remove(m_dir / "kdc.log");
        m_kdc = std::make_unique<ServerProcess>(
            std::vector<std::string>{Program("krb5kdc"), "-n", "-r", m_realm, "-P", d + "/kdc.pid"},
            m_dir / "kdc.out");
        if (KdcServing())
            break;
        m_kdc.reset();
        if (attempt == 3)
            throw std::runtime_error("krb5kdc did not start on 127.0.0.1:" + std::to_string(m_port) + ": " +
                                     Slurp(m_dir / "kdc.out") + Slurp(m_dir / "kdc.log"));
        WriteConfiguration(FreeLoopbackPort());
    }
}

void KerberosRealm::WriteConfiguration(unsigned port)
{
    m_port = port;
    const std::string d = dir().string();
    const std::string kdc = "127.0.0.1:" + std::to_string(port);
    // No DNS anywhere: the service of http://localhost/ is HTTP/localhost
    // as written, and the KDC is reached over TCP only (it listens on no
    // UDP port, which could not be chosen free together with the TCP one).
    WriteFile(m_dir / "krb5.conf", "[libdefaults]\n"
                                   "  default_realm = " + m_realm + "\n"
                                   "  dns_lookup_kdc = false\n"
                                   "  dns_lookup_realm = false\n"
                                   "  dns_canonicalize_hostname = false\n"
                                   "  rdns = false\n"
                                   "  udp_preference_limit = 1\n"
                                   "[realms]\n"
                                   "  " + m_realm + " = {\n    kdc = " + kdc + "\n  }\n"
                                   "[domain_realm]\n"
                                   "  localhost = " + m_realm + "\n");
    WriteFile(m_dir / "kdc.conf", "[kdcdefaults]\n"
                                  "  kdc_listen = \"\"\n"
                                  "  kdc_tcp_listen = " + kdc + "\n"
                                  "[realms]\n"
                                  "  " + m_realm + " = {\n"
                                  "    database_name = " + d + "/principal\n"
                                  "    key_stash_file = " + d + "/stash\n"
                                  "    acl_file = " + d + "/kadm5.acl\n"
                                  "    kdc_listen = \"\"\n"
                                  "    kdc_tcp_listen = " + kdc + "\n"
                                  "  }\n"
                                  "[logging]\n"
                                  "  kdc = FILE:" + d + "/kdc.log\n");
}

bool KerberosRealm::KdcServing()
{
    // Something accepting on the port is not enough: it may be whoever took
    // the port. Ours says so in its log once its sockets are up.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
        if (!m_kdc->Running())
            return false;
        if (Slurp(m_dir / "kdc.log").find("commencing operation") != std::string::npos)
            return m_kdc->WaitListening(m_port, 5);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

KerberosRealm::~KerberosRealm() = default;

KerberosRealm::Env::~Env()
{
    for (auto it = m_saved.rbegin(); it != m_saved.rend(); ++it) {
        if (it->second)
            ::setenv(it->first, it->second->c_str(), 1);
        else
            ::unsetenv(it->first);
    }
}

void KerberosRealm::Env::Set(const char* name, const std::string& value)
{
    const char* old = std::getenv(name);
    m_saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(name, value.c_str(), 1);
}

void KerberosRealm::Admin(const std::string& query, const std::string& success)
{
    const RunResult r = Run({Program("kadmin.local"), "-r", m_realm, "-q", query}, 30);
    // kadmin.local ends with 0 also when the query failed; what it did is
    // only in what it says.
    if (r.exitCode != 0 || (r.out + r.err).find(success) == std::string::npos)
        throw std::runtime_error("kadmin.local \"" + query + "\" failed: " + r.out + r.err);
}

std::filesystem::path KerberosRealm::ServiceKeytab(const std::string& service, uid_t owner, gid_t group)
{
    if (m_services.insert(service).second)
        Admin("addprinc -randkey " + service, "Principal \"" + service + "@" + m_realm + "\" created.");
    std::string name = service;
    for (char& c : name)
        if (c == '/' || c == '@')
            c = '_';
    const std::filesystem::path keytab = m_dir / (name + "." + std::to_string(owner) + ".keytab");
    // The keys as they are: a second keytab of the same service (a server
    // and a proxy both on localhost) must not make the first one stale.
    Admin("ktadd -norandkey -k " + keytab.string() + " " + service, "added to keytab");
    if (::chown(keytab.c_str(), owner, group) != 0 && ::geteuid() == 0)
        throw std::runtime_error("cannot give " + keytab.string() + " to its server");
    ::chmod(keytab.c_str(), 0600);
    return keytab;
}

void KerberosRealm::Kinit()
{
    const RunResult r = Run({Program("kinit"), userPrincipal()}, 30, m_password + "\n");
    if (r.exitCode != 0)
        throw std::runtime_error("kinit failed: " + r.err + Slurp(m_dir / "kdc.log"));
}

void KerberosRealm::Kdestroy()
{
    (void)Run({Program("kdestroy")}, 30);
}

}  // namespace qvtest
