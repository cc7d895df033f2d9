/*
 * Picks the PEM bundle and certificate directories that libcurl verifies HTTPS peers with, and
 * words the error for when there are none. A search takes its environment reader and path prefix
 * as arguments and records each place it considers, so the same record later feeds the message.
 * The process-wide result sits behind a mutex and is shared by the code that configures a curl
 * handle and the code that explains a failed transfer.
 */
#include "cabundle.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

namespace {

// Order matters: the search stops at the first readable entry, so a system that has several of
// these uses the earliest.
const char* const bundleFiles[] = {
    "/etc/ssl/certs/ca-certificates.crt",                // Debian, Ubuntu, Gentoo
    "/etc/pki/tls/certs/ca-bundle.crt",                  // Fedora, RHEL 6
    "/etc/ssl/ca-bundle.pem",                            // openSUSE
    "/etc/pki/tls/cacert.pem",                           // OpenELEC
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem", // CentOS, RHEL 7
    "/etc/ssl/cert.pem",                                 // Alpine, Arch
};

const char* const certDirs[] = {
    "/etc/ssl/certs",     // SLES 10/11, Debian
    "/etc/pki/tls/certs", // Fedora, RHEL
};

// stat follows symbolic links, so a link to a regular bundle counts, while a directory or a
// dangling link does not.
bool readableFile(const std::string& path) {
    struct stat st = {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), R_OK) == 0;
}

// OpenSSL looks certificates up in a directory by subject hash only ("1a2b3c4d.0"), so a directory
// without such names gives it nothing, however many bundles it holds.
bool hasHashedCertificates(const std::string& dir) {
    DIR* d = ::opendir(dir.c_str());
    if (!d)
        return false;
    bool found = false;
    while (dirent* e = ::readdir(d)) {
        std::string_view name = e->d_name;
        auto dot = name.find('.');
        // The dot must follow exactly eight characters and something must follow it: "1a2b3c4d.0"
        // passes, while "..", "ca-bundle.crt" and "1a2b3c4d." are skipped.
        if (dot != 8 || dot + 1 >= name.size())
            continue;
        bool hex = name.substr(0, 8).find_first_not_of("0123456789abcdef") == std::string_view::npos;
        // A suffix such as "r0", which OpenSSL uses for revocation lists, fails here, so a
        // directory holding only those does not count.
        bool digits = name.substr(9).find_first_not_of("0123456789") == std::string_view::npos;
        if (hex && digits) {
            found = true;
            break;
        }
    }
    ::closedir(d);
    return found;
}

// Empty parts are dropped: "a::b" gives "a" and "b", and ":" alone gives an empty list.
std::vector<std::string> splitColons(const std::string& s) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t end = s.find(':', start);
        std::string part = s.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!part.empty())
            out.push_back(part);
        if (end == std::string::npos)
            return out;
        start = end + 1;
    }
}

std::string joined(const std::vector<std::string>& items, const char* sep) {
    std::string out;
    for (const auto& item : items) {
        if (!out.empty())
            out += sep;
        out += item;
    }
    return out;
}

} // namespace

TrustStore findTrustStore(const EnvLookup& env, const std::string& root) {
    TrustStore store;
    // A non-empty variable replaces the usual list entirely. If the file it names is unreadable,
    // store.file stays empty and no usual path is tried.
    if (auto f = env("SSL_CERT_FILE"); f && !f->empty())
        store.filesTried.push_back(*f);
    else
        for (const char* f : bundleFiles)
            store.filesTried.push_back(root + f);
    for (const auto& f : store.filesTried)
        if (readableFile(f)) {
            store.file = f;
            break;
        }

    if (auto d = env("SSL_CERT_DIR"); d && !d->empty())
        store.dirsTried = splitColons(*d);
    else
        for (const char* d : certDirs)
            store.dirsTried.push_back(root + d);
    std::vector<std::string> usable;
    // Unlike the bundle search this does not stop at the first match, since OpenSSL can look
    // through several directories.
    for (const auto& d : store.dirsTried)
        if (hasHashedCertificates(d))
            usable.push_back(d);
    store.dirs = joined(usable, ":");
    return store;
}

std::shared_ptr<const TrustStore> systemTrustStore() {
    auto getEnv = [](const char* name) -> std::optional<std::string> {
        if (const char* v = std::getenv(name))
            return std::string(v);
        return std::nullopt;
    };
    struct Cache {
        std::mutex lock;
        std::optional<std::string> file, dirs;  // the variables the store was looked up with
        std::shared_ptr<const TrustStore> store;
    };
    // Never destroyed: requests may still be running while static destructors run.
    static Cache* cache = new Cache();
    std::optional<std::string> file = getEnv("SSL_CERT_FILE"), dirs = getEnv("SSL_CERT_DIR");
    // Held through the search too, so threads arriving together wait for one lookup instead of
    // each making their own.
    std::lock_guard lock(cache->lock);
    if (!cache->store || file != cache->file || dirs != cache->dirs) {
        // Callers still holding the previous store keep it alive through their own shared_ptr; it
        // is replaced, never modified.
        cache->store = std::make_shared<const TrustStore>(findTrustStore(getEnv));
        cache->file = std::move(file);
        cache->dirs = std::move(dirs);
    }
    return cache->store;
}

void useSystemTrustStore(CURL* easy) {
    // Unset options would fall back to the path compiled into libcurl, which is right on one
    // distribution only; what was not found is set to nothing.
    const auto store = systemTrustStore();
    const char* file = store->file.empty() ? nullptr : store->file.c_str();
    const char* dirs = store->dirs.empty() ? nullptr : store->dirs.c_str();
    // libcurl copies string options, so these pointers need to last only until the calls return,
    // while store is still in scope.
    curl_easy_setopt(easy, CURLOPT_CAINFO, file);
    curl_easy_setopt(easy, CURLOPT_CAPATH, dirs);
    curl_easy_setopt(easy, CURLOPT_PROXY_CAINFO, file);
    curl_easy_setopt(easy, CURLOPT_PROXY_CAPATH, dirs);
}

std::string trustStoreNotFound(const TrustStore& store) {
    return fmt::format("не найдены корневые сертификаты для проверки HTTPS: нет ни одного из файлов {} "
                       "и ни одного каталога сертификатов из {} (другое место можно указать в переменных "
                       "SSL_CERT_FILE и SSL_CERT_DIR)",
                       joined(store.filesTried, ", "), joined(store.dirsTried, ", "));
}

std::optional<std::string> missingTrustStoreMessage(CURLcode code) {
    if (code != CURLE_PEER_FAILED_VERIFICATION && code != CURLE_SSL_CACERT_BADFILE)
        return std::nullopt;
    const auto store = systemTrustStore();
    // With a store present, the failure has another cause, such as a bad server certificate, and
    // the caller keeps curl's own error.
    if (store->found())
        return std::nullopt;
    return trustStoreNotFound(*store);
}
