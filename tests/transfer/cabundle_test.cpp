// Finding the system's root certificates wherever the distribution keeps them: the search order on a
// scratch tree, and the real launcher fetching over HTTPS inside a private mount namespace in which
// Debian's store is hidden and the test CA sits at another distribution's place.

#include <elf.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cabundle.hpp"
#include "http_fixture.hpp"
#include "testutil.hpp"

namespace {

namespace fs = std::filesystem;

const std::vector<std::string> usualFiles = {
    "/etc/ssl/certs/ca-certificates.crt",
    "/etc/pki/tls/certs/ca-bundle.crt",
    "/etc/ssl/ca-bundle.pem",
    "/etc/pki/tls/cacert.pem",
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
    "/etc/ssl/cert.pem",
};
const std::vector<std::string> usualDirs = {"/etc/ssl/certs", "/etc/pki/tls/certs"};

void put(const std::string& path, const std::string& content = "-----BEGIN CERTIFICATE-----\n") {
    fs::create_directories(fs::path(path).parent_path());
    writeTextFile(path, content);
}

EnvLookup envOf(std::map<std::string, std::string> vars) {
    return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
        if (auto it = vars.find(name); it != vars.end())
            return it->second;
        return std::nullopt;
    };
}

std::vector<std::string> under(const std::string& root, const std::vector<std::string>& paths) {
    std::vector<std::string> out;
    for (const auto& p : paths)
        out.push_back(root + p);
    return out;
}

// ---- the search order, on a scratch tree ----

TEST(TrustStoreSearch, NothingFoundNamesEveryPlaceLookedAt) {
    TempDir root;
    TrustStore store = findTrustStore(envOf({}), root.path());
    EXPECT_FALSE(store.found());
    EXPECT_EQ(store.filesTried, under(root.path(), usualFiles));
    EXPECT_EQ(store.dirsTried, under(root.path(), usualDirs));
    std::string message = trustStoreNotFound(store);
    EXPECT_NE(message.find("не найдены корневые сертификаты"), std::string::npos) << message;
    for (const auto& place : under(root.path(), usualFiles))
        EXPECT_NE(message.find(place), std::string::npos) << place;
    for (const auto& place : under(root.path(), usualDirs))
        EXPECT_NE(message.find(place), std::string::npos) << place;
    EXPECT_NE(message.find("SSL_CERT_FILE"), std::string::npos);
}

TEST(TrustStoreSearch, EachUsualBundleIsFoundAlone) {
    for (const auto& file : usualFiles) {
        TempDir root;
        put(root.path() + file);
        TrustStore store = findTrustStore(envOf({}), root.path());
        EXPECT_EQ(store.file, root.path() + file);
        EXPECT_EQ(store.dirs, "") << file;  // a bundle is no hashed certificate
    }
}

TEST(TrustStoreSearch, FirstBundleOfTheListWins) {
    TempDir root;
    for (size_t i = 2; i < usualFiles.size(); ++i)
        put(root.path() + usualFiles[i]);
    fs::create_directories(root.path() + usualFiles[1]);  // a directory under a bundle's name: skipped
    EXPECT_EQ(findTrustStore(envOf({}), root.path()).file, root.path() + usualFiles[2]);
}

TEST(TrustStoreSearch, DirectoriesCountOnlyWithHashedCertificates) {
    struct Case {
        const char* what;
        std::vector<std::string> files;  // relative to the scratch root
        std::string dirs;                // expected, with "@" for the root
    };
    const std::vector<Case> cases = {
        {"hashed names in the Debian directory", {"/etc/ssl/certs/1a2b3c4d.0"}, "@/etc/ssl/certs"},
        {"hashed names in the Fedora directory", {"/etc/pki/tls/certs/0badcafe.1"}, "@/etc/pki/tls/certs"},
        {"both",
         {"/etc/ssl/certs/1a2b3c4d.0", "/etc/pki/tls/certs/0badcafe.12"},
         "@/etc/ssl/certs:@/etc/pki/tls/certs"},
        {"only bundles and other names",
         {"/etc/pki/tls/certs/ca-bundle.trust.crt", "/etc/ssl/certs/README", "/etc/ssl/certs/1a2b3c4d.pem",
          "/etc/ssl/certs/1A2B3C4D.0"},
         ""},
    };
    for (const auto& c : cases) {
        TempDir root;
        for (const auto& f : c.files)
            put(root.path() + f);
        // Replaced left to right, past each insertion: the scratch path may itself hold the marker.
        std::string expected;
        for (char ch : std::string(c.dirs))
            expected += ch == '@' ? root.path() : std::string(1, ch);
        EXPECT_EQ(findTrustStore(envOf({}), root.path()).dirs, expected) << c.what;
    }
}

TEST(TrustStoreSearch, EnvironmentReplacesTheUsualPlaces) {
    TempDir root, elsewhere;
    put(root.path() + usualFiles[0]);
    put(root.path() + "/etc/ssl/certs/1a2b3c4d.0");
    put(elsewhere / "mine.pem");
    put(elsewhere / "a/0badcafe.0");
    put(elsewhere / "b/README");
    put(elsewhere / "c/00000000.0");

    TrustStore set =
        findTrustStore(envOf({{"SSL_CERT_FILE", elsewhere / "mine.pem"},
                              {"SSL_CERT_DIR", elsewhere / "a" + ":" + elsewhere / "b" + ":" + elsewhere / "c"}}),
                       root.path());
    EXPECT_EQ(set.file, elsewhere / "mine.pem");
    EXPECT_EQ(set.dirs, elsewhere / "a" + ":" + elsewhere / "c");

    // Named but missing: nothing, rather than the usual places the user chose not to use.
    TrustStore missing = findTrustStore(
        envOf({{"SSL_CERT_FILE", elsewhere / "none.pem"}, {"SSL_CERT_DIR", elsewhere / "none"}}), root.path());
    EXPECT_FALSE(missing.found());
    EXPECT_EQ(missing.filesTried, std::vector<std::string>{elsewhere / "none.pem"});
    EXPECT_NE(trustStoreNotFound(missing).find(elsewhere / "none.pem"), std::string::npos);

    // Empty means unset.
    TrustStore empty = findTrustStore(envOf({{"SSL_CERT_FILE", ""}, {"SSL_CERT_DIR", ""}}), root.path());
    EXPECT_EQ(empty.file, root.path() + usualFiles[0]);
    EXPECT_EQ(empty.dirs, root.path() + "/etc/ssl/certs");
}

// ---- the real launcher over HTTPS in a private mount namespace ----

std::string subjectHashName(const std::string& certPem) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(certPem.data(), int(certPem.size())), &BIO_free);
    std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr),
                                                     &X509_free);
    if (!cert)
        return {};
    return fmt::format("{:08x}.0", X509_subject_name_hash(cert.get()));
}

// /etc becomes a private overlay (so places that do not exist on this machine can be made), Debian's
// certificate directory is covered by an empty one, and the test CA is copied to dest (if any).
constexpr const char* namespaceScript = R"sh(
scratch=$1 ca=$2 dest=$3; shift 3
mount -t tmpfs tarnwick-etc "$scratch"
mkdir "$scratch/upper" "$scratch/work" "$scratch/empty"
mount -t overlay overlay -o "lowerdir=/etc,upperdir=$scratch/upper,workdir=$scratch/work" /etc
mount --bind "$scratch/empty" /etc/ssl/certs
if [ -n "$dest" ]; then mkdir -p "$(dirname "$dest")"; cp "$ca" "$dest"; fi
exec "$@"
)sh";

class TrustStoreInNamespace : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0)
            GTEST_SKIP() << "private mount namespaces need root";
        cert = testhttp::makeSelfSignedCertificate(certDir.path());
        server = std::make_unique<testhttp::TestServer>(cert);
        server->serveStatus("/dist/manifest.json", 404);
        server->start();
    }

    // Runs the launcher's -verify against the HTTPS server with the CA at dest, under wrapper (a
    // program that runs its arguments) if one is given.
    ChildResult run(const std::string& dest, std::map<std::string, std::optional<std::string>> env = {},
                    const std::vector<std::string>& wrapper = {}) {
        TempDir scratch, game, home;
        ChildOptions o;
        o.argv = {findExecutable("unshare"), "-m", "--propagation", "private",     "sh", "-euc",
                  namespaceScript,           "sh", scratch.path(),  cert.certPath, dest};
        o.argv.insert(o.argv.end(), wrapper.begin(), wrapper.end());
        for (const std::string& arg : {launcherPath(), std::string("-dir"), game.path(), std::string("-url"),
                                       server->url("/dist"), std::string("-verify")})
            o.argv.push_back(arg);
        o.env = std::move(env);
        for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"})
            o.env[name] = std::nullopt;
        // Every run ends in the server's 404: without a desktop, the fatal error shows no notice window
        // (whose process, traced too, would hold strace for its whole time-out and load X libraries).
        o.env["DISPLAY"] = std::nullopt;
        o.env["WAYLAND_DISPLAY"] = std::nullopt;
        o.env.try_emplace("SSL_CERT_FILE", std::nullopt);
        o.env.try_emplace("SSL_CERT_DIR", std::nullopt);
        o.env["HOME"] = home.path();
        o.env["TARNWICK_TIMINGS"] = "retry=10ms";
        o.stdinPath = "/dev/null";
        return runChild(o);
    }

    // The TLS handshake was verified when the request reached the server (and got its 404).
    void expectVerified(const ChildResult& r, const std::string& what) {
        EXPECT_GE(server->hits("/dist/manifest.json"), 1) << what << "\n" << r.out << r.err;
        EXPECT_NE((r.out + r.err).find("404"), std::string::npos) << what << "\n" << r.out << r.err;
        EXPECT_EQ((r.out + r.err).find("корневые сертификаты"), std::string::npos) << what << "\n" << r.out << r.err;
    }

    TempDir certDir;
    testhttp::TestCertificate cert;
    std::unique_ptr<testhttp::TestServer> server;
};

TEST_F(TrustStoreInNamespace, FoundAtEachUsualPlace) {
    std::vector<std::string> places = usualFiles;
    std::string hashed = subjectHashName(cert.certPem);
    ASSERT_FALSE(hashed.empty());
    for (const auto& dir : usualDirs)
        places.push_back(dir + "/" + hashed);
    for (const auto& place : places) {
        int before = server->hits("/dist/manifest.json");
        ChildResult r = run(place);
        EXPECT_GT(server->hits("/dist/manifest.json"), before) << place << "\n" << r.out << r.err;
        expectVerified(r, place);
    }
}

TEST_F(TrustStoreInNamespace, FoundThroughTheEnvironment) {
    TempDir own;
    std::string hashed = subjectHashName(cert.certPem);
    put(own / "bundle.pem", cert.certPem);
    put(own / ("dir/" + hashed), cert.certPem);
    expectVerified(run("", {{"SSL_CERT_FILE", own / "bundle.pem"}}), "SSL_CERT_FILE");
    int before = server->hits("/dist/manifest.json");
    expectVerified(run("", {{"SSL_CERT_DIR", own / "missing" + ":" + own / "dir"}}), "SSL_CERT_DIR");
    EXPECT_GT(server->hits("/dist/manifest.json"), before);
}

// True when the executable asks for no program interpreter, so that nothing but itself is loaded.
bool isStaticExecutable(const std::string& path) {
    std::string image = readTextFile(path);
    Elf64_Ehdr eh = {};
    if (image.size() < sizeof eh)
        return false;
    std::memcpy(&eh, image.data(), sizeof eh);
    // A program header starts with its 32-bit type (the field's own name is a macro of <resolv.h>).
    for (int i = 0; i < eh.e_phnum; ++i) {
        uint32_t type = 0;
        size_t at = eh.e_phoff + size_t(i) * eh.e_phentsize;
        if (at + sizeof(Elf64_Phdr) > image.size())
            return false;
        std::memcpy(&type, image.data() + at, sizeof type);
        if (type == PT_INTERP)
            return false;
    }
    return true;
}

// A configuration that activates the legacy provider would make libcrypto load the host's provider
// module (and, for a static libcrypto, a second libcrypto with it). The launcher never reads it.
TEST_F(TrustStoreInNamespace, HostOpenSSLConfigurationIsNeverRead) {
    TempDir own;
    const std::string conf = own / "openssl.cnf";
    const std::string trace = own / "trace";
    put(conf,
        "openssl_conf = init\n[init]\nproviders = providers\n[providers]\ndefault = on\nlegacy = on\n"
        "[on]\nactivate = 1\n");
    ChildResult r = run("/etc/pki/tls/certs/ca-bundle.crt", {{"OPENSSL_CONF", conf}},
                        {findExecutable("strace"), "-f", "-qq", "-s", "4096", "-e", "trace=%file", "-o", trace});
    expectVerified(r, "OPENSSL_CONF");
    std::string opened = readTextFile(trace);
    ASSERT_NE(opened.find("execve("), std::string::npos) << opened;
    EXPECT_EQ(opened.find(conf), std::string::npos) << opened;
    EXPECT_EQ(opened.find("ossl-modules"), std::string::npos) << opened;
    // A dynamically linked build loads its libraries before main; a static one loads nothing at all.
    if (isStaticExecutable(launcherPath())) {
        EXPECT_EQ(opened.find(".so"), std::string::npos) << opened;
    }
}

TEST_F(TrustStoreInNamespace, NoneFoundSaysWhereItLooked) {
    ChildResult r = run("");
    std::string all = r.out + r.err;
    EXPECT_NE(r.exitStatus, 0);
    EXPECT_EQ(server->hits("/dist/manifest.json"), 0);
    EXPECT_NE(all.find("не найдены корневые сертификаты для проверки HTTPS"), std::string::npos) << all;
    for (const auto& place : usualFiles)
        EXPECT_NE(all.find(place), std::string::npos) << place << "\n" << all;
    for (const auto& place : usualDirs)
        EXPECT_NE(all.find(place), std::string::npos) << place << "\n" << all;
}

} // namespace
