// In a set-user-id program the environment is the caller's: the variables
// that choose files (the user hive, the trust-anchor folders, the stores)
// must not count there. A copy of this test program made set-user-id root
// is run as the unprivileged user and reports what it chose.
#include "crypt_helpers.h"
#include "platform/registry/hive.h"

#include <fcntl.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace {

using namespace crypttest;

constexpr const char* kChildMode = "QUORVEX_TEST_SECURE_CHILD";

// What the copy prints: whether it runs in secure mode, its user hive, and
// whether the root of the environment's anchor folder is a trusted root.
void ReportChoices(const char* rootFile)
{
    UniqueCertStore root(CertOpenSystemStoreW(0, L"ROOT"));
    UniqueCertContext ca(CertCreateCertificateContextFromFile(rootFile));
    bool anchored = false;
    if (root && ca) {
        PCCERT_CONTEXT found = CertFindCertificateInStore(root.get(), X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0,
                                                          CERT_FIND_EXISTING, ca.get(), nullptr);
        anchored = found != nullptr;
        if (found)
            CertFreeCertificateContext(found);
    }
    std::printf("secure=%lu\nhive=%s\nanchored=%d\n", ::getauxval(AT_SECURE), Registry::UserHivePath().c_str(),
                anchored ? 1 : 0);
    std::fflush(stdout);
}

TEST(SecureEnvironment, VariablesThatChooseFilesDoNotCountInSetUserIdPrograms)
{
    if (const char* rootFile = std::getenv(kChildMode)) {
        ReportChoices(rootFile);
        return;
    }
    if (::geteuid() != 0)
        GTEST_SKIP() << "making a set-user-id root program needs root";

    qvtest::TempDir dir;
    struct statvfs fsInfo {};
    if (::statvfs(dir.path().c_str(), &fsInfo) == 0 && (fsInfo.f_flag & ST_NOSUID) != 0)
        GTEST_SKIP() << "the temporary folder is on a file system mounted nosuid";
    namespace fs = std::filesystem;
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
    fs::create_directories(dir / "anchors");
    fs::copy_file(qvtest::TestPki().path("root-ca.pem"), dir / "anchors" / "root.pem");
    fs::permissions(dir / "anchors", fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(dir / "anchors" / "root.pem", fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
    const auto program = dir / "probe";
    fs::copy_file("/proc/self/exe", program);
    const auto out = dir / "out.txt";

    // Runs the copy as nobody with the caller's choice of every variable.
    auto run = [&](mode_t mode) -> std::string {
        ::chmod(program.c_str(), mode);
        qvtest::WriteFile(out, std::string());
        EXPECT_EQ(::chown(out.c_str(), 65534, 65534), 0);
        const std::string anchors = "SSL_CERT_DIR=" + (dir / "anchors").string();
        const std::string config = "XDG_CONFIG_HOME=" + (dir / "config").string();
        const std::string data = "XDG_DATA_HOME=" + (dir / "data").string();
        const std::string home = "HOME=" + (dir / "home").string();
        const std::string child = std::string(kChildMode) + "=" + (dir / "anchors" / "root.pem").string();
        const int rc = qvtest::RunInChild(
            [&] {
                const int fd = ::open(out.c_str(), O_WRONLY | O_CLOEXEC);
                if (fd < 0 || ::dup2(fd, STDOUT_FILENO) < 0)
                    return 3;
                const std::string filter = "--gtest_filter=SecureEnvironment.*";
                char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(filter.c_str()), nullptr};
                char* envp[] = {const_cast<char*>(anchors.c_str()), const_cast<char*>(config.c_str()),
                                const_cast<char*>(data.c_str()), const_cast<char*>(home.c_str()),
                                const_cast<char*>(child.c_str()), nullptr};
                ::execve(program.c_str(), argv, envp);
                return 4;
            },
            60, true);
        EXPECT_EQ(rc, 0);
        const auto bytes = qvtest::ReadFile(out);
        return {bytes.begin(), bytes.end()};
    };

    // Without the set-user-id bit the variables choose, as they should.
    const std::string plain = run(0755);
    EXPECT_NE(plain.find("secure=0\n"), std::string::npos) << plain;
    EXPECT_NE(plain.find("hive=" + (dir / "config").string() + "/quorvex/user.reg\n"), std::string::npos) << plain;
    EXPECT_NE(plain.find("anchored=1\n"), std::string::npos) << plain;

    const std::string setuid = run(04755);
    EXPECT_NE(setuid.find("secure=1\n"), std::string::npos) << setuid;
    EXPECT_NE(setuid.find("hive=\n"), std::string::npos) << setuid;
    EXPECT_NE(setuid.find("anchored=0\n"), std::string::npos) << setuid;
}

}  // namespace
