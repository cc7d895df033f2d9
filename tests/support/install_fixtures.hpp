#pragma once
// Fixtures for the installation tests: an in-process HTTP file server that counts requests, the
// launcher's own output captured into a file, archives made by real tools, and the local world
// (tools/world/world.py) served by nginx.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <optional>

#include <nlohmann/json.hpp>

#include "testutil.hpp"

namespace httplib {
class Server;
}

// Serves registered bodies on 127.0.0.1 at an ephemeral port; anything else is 404.
class FileServer {
public:
    FileServer();
    ~FileServer();
    FileServer(const FileServer&) = delete;
    FileServer& operator=(const FileServer&) = delete;

    std::string url(const std::string& path) const;  // path starts with "/"
    void put(const std::string& path, std::string body, int status = 200);
    void remove(const std::string& path);
    int hits(const std::string& path) const;
    int totalHits() const;
    std::vector<std::string> requested() const;  // every path asked for, in arrival order

private:
    struct route {
        std::string body;
        int status = 200;
    };
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
    mutable std::mutex lock_;
    std::map<std::string, route> routes_;
    std::map<std::string, int> hits_;
    std::vector<std::string> requested_;
};

// Everything the launcher writes through writeStdout/logf while alive.
class CapturedOutput {
public:
    CapturedOutput();
    ~CapturedOutput();
    std::string text() const;

private:
    TempDir dir_;
    int fd_ = -1;
};

// Archives made with the real tools. members: relative name → content; a name ending in "/" is a directory.
std::string makeZip(const TempDir& scratch, const std::map<std::string, std::string>& members);
std::string makeTarGz(const TempDir& scratch, const std::map<std::string, std::string>& members,
                      const std::map<std::string, mode_t>& modes = {});

std::string sha1Hex(const std::string& data);
std::string sha256Hex(const std::string& data);

// How a local world is served over HTTPS: with this certificate and key (PEM), offering HTTP/2 by ALPN
// or HTTP/1.1 only. The access log then names each request's connection and protocol.
struct WorldTLS {
    std::string certPath;
    std::string keyPem;
    bool http2 = true;
};

// A generated local world served by nginx for the lifetime of the object.
class LocalWorld {
public:
    // variant "small" or "full"; publisher: the base URL that the publisher's documents name when
    // another server stands in for the publisher (default: nginx serves its paths itself); client: the
    // jar to publish, empty for a placeholder that cannot start; generateOptions: more options of
    // "world.py generate" (such as "--lwjgl"); unprivilegedWorkers: nginx's workers run as user 65534, so
    // that a file only its owner may read answers 403 (needs root).
    explicit LocalWorld(const std::string& variant = "small", const std::string& publisher = "",
                        const std::string& client = "", const std::vector<std::string>& generateOptions = {},
                        bool unprivilegedWorkers = false, const std::optional<WorldTLS>& tls = std::nullopt);
    ~LocalWorld();
    LocalWorld(const LocalWorld&) = delete;
    LocalWorld& operator=(const LocalWorld&) = delete;

    const std::string& root() const { return dir_.path(); }
    std::string www(const std::string& rel) const { return dir_.path() + "/www/" + rel; }
    const nlohmann::json& expect() const { return expect_; }
    std::string baseURL() const { return env_.at("TARNWICK_BASE_URL"); }
    // The mirror tree beside the publisher's paths: the same files under <authority>/<path>.
    std::string mirrorURL() const { return env_.at("TARNWICK_MIRROR_URL"); }
    // The served version document's path under www/ and its address.
    std::string versionDocPath() const { return www("mojang/v1/packages/version/1.5.1.json"); }
    std::string versionDocURL() const;
    // After a test changed the version document: the version list's entry names its new SHA-1, as the
    // publisher's would.
    void restampVersionList() const;
    // Adds the pin of the served version document (its address and SHA-1) to the served manifest.
    void pinVersion() const;
    // Every path nginx was asked for so far, in order (over HTTPS: "<connection> <protocol> <path>").
    std::vector<std::string> requests() const;
    // The publisher endpoints for the launcher's environment.
    std::map<std::string, std::optional<std::string>> launcherEnv() const;

private:
    TempDir dir_;
    nlohmann::json expect_;
    std::map<std::string, std::string> env_;
};

std::string worldTool();

// Runs a program found on PATH; true when it exits with status 0.
bool runTool(std::vector<std::string> argv);
