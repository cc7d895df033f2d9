#pragma once
// Where this system keeps the root certificates that HTTPS servers are checked against.
//
// libcurl only knows the path it was built with, and distributions disagree: Debian and Ubuntu keep
// /etc/ssl/certs/ca-certificates.crt, Fedora and RHEL /etc/pki/tls/certs/ca-bundle.crt, openSUSE
// /etc/ssl/ca-bundle.pem, Alpine and Arch /etc/ssl/cert.pem. The search below is the one Go programs
// make on Linux, so a machine where those work works here too.

#include <curl/curl.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct TrustStore {
    std::string file;  // a PEM bundle, or empty
    std::string dirs;  // hashed certificate directories joined by ':', or empty
    // Where was looked, in order, for the message when nothing was found.
    std::vector<std::string> filesTried;
    std::vector<std::string> dirsTried;
    bool found() const { return !file.empty() || !dirs.empty(); }
};

// The bundle: $SSL_CERT_FILE when set, else the first readable file of the usual list. The
// directories: $SSL_CERT_DIR (':'-separated) when set, else the usual ones; only those holding
// certificates under OpenSSL's hashed names count. env reads a variable (unset or empty: nothing);
// root is put in front of every path of the usual lists (tests give a scratch directory).
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
TrustStore findTrustStore(const EnvLookup& env, const std::string& root = "");

// This process's store, from the real environment and file system. It is looked up at first use and
// again only once SSL_CERT_FILE or SSL_CERT_DIR say something else than they did then: one place to
// point the launcher (or a test) at other roots.
std::shared_ptr<const TrustStore> systemTrustStore();

// Points the verification of servers and of HTTPS proxies at the system's store.
void useSystemTrustStore(CURL* easy);

// When a transfer ended with code and the cause is that no store was found, the message saying so.
std::optional<std::string> missingTrustStoreMessage(CURLcode code);

// The message for a store that was not found, naming the places looked at.
std::string trustStoreNotFound(const TrustStore& store);
