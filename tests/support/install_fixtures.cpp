/*
 * Gives installation tests real counterparts to work against. FileServer answers from a route
 * table on its own thread, and one mutex guards the routes and counters shared with the test.
 * CapturedOutput points the launcher's output streams at a scratch file. The archive helpers write
 * members to a scratch tree, run an external tool over it and return the archive's bytes.
 * LocalWorld drives world.py through generate, start and stop, then takes its addresses and
 * expectations from files in its directory; its other methods edit the served documents in place
 * or read the access log.
 */
#include "install_fixtures.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <httplib.h>
#include <openssl/evp.h>

#include "output.hpp"

// Binds before the thread starts, so port_ is known and a bind failure throws while there is no
// thread to join. Routes are looked up per request, so tests may add or remove them while the
// server runs.
FileServer::FileServer() : server_(std::make_unique<httplib::Server>()) {
    server_->Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(lock_);
        // Counted before the route lookup, so requests that end in 404 show up in hits() and
        // requested() too. The path excludes the query string.
        ++hits_[req.path];
        requested_.push_back(req.path);
        auto it = routes_.find(req.path);
        if (it == routes_.end()) {
            res.status = 404;
            res.set_content("not found", "text/plain");
            return;
        }
        res.status = it->second.status;
        res.set_content(it->second.body, "application/octet-stream");
    });
    // One request per connection: an idle kept-alive connection would hold stop() for its 5 s timeout.
    server_->set_keep_alive_max_count(1);
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0)
        throw std::runtime_error("FileServer: cannot bind");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // Waits up to 2.5 s (500 polls of 5 ms) for the listening loop, so that a stop() soon after
    // construction finds a running server.
    for (int i = 0; i < 500 && !server_->is_running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

// The join has to finish before the members go, because the handler uses the lock, routes and
// counters through this.
FileServer::~FileServer() {
    server_->stop();
    thread_.join();
}

std::string FileServer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

// Replaces body and status together if the path exists; its hit count carries on.
void FileServer::put(const std::string& path, std::string body, int status) {
    std::lock_guard lock(lock_);
    routes_[path] = route{std::move(body), status};
}

void FileServer::remove(const std::string& path) {
    std::lock_guard lock(lock_);
    routes_.erase(path);
}

// Uses find() because operator[] would insert a zero entry and cannot be called on a const map.
int FileServer::hits(const std::string& path) const {
    std::lock_guard lock(lock_);
    auto it = hits_.find(path);
    return it == hits_.end() ? 0 : it->second;
}

int FileServer::totalHits() const {
    std::lock_guard lock(lock_);
    return int(requested_.size());
}

std::vector<std::string> FileServer::requested() const {
    std::lock_guard lock(lock_);
    return requested_;
}

CapturedOutput::CapturedOutput() {
    // Both streams share this descriptor, and O_APPEND puts each write at the current end of the
    // file. O_CLOEXEC keeps it out of programs the launcher executes.
    fd_ = ::open((dir_ / "out").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_APPEND, 0600);
    if (fd_ < 0)
        throw std::runtime_error("CapturedOutput: open failed");
    setOutputStreams(fd_, fd_);
}

CapturedOutput::~CapturedOutput() {
    // Switch back to 1 and 2 before closing, or the launcher would be left writing to a closed
    // descriptor.
    setOutputStreams(1, 2);
    ::close(fd_);
}

std::string CapturedOutput::text() const { return readTextFile(dir_ / "out"); }

namespace {

// The map iterates in sorted order, so a directory entry such as "a/" is created before "a/b" is
// written.
void writeMembers(const std::string& tree, const std::map<std::string, std::string>& members) {
    for (const auto& [name, content] : members) {
        std::string path = tree + "/" + name;
        if (name.ends_with("/"))
            std::filesystem::create_directories(path);
        else
            writeTextFile(path, content);
    }
}

// argv must not be empty: its first element is looked up and replaced by the result. A non-zero
// exit throws with the tool's stderr and stdout, so the test shows why it failed.
void mustRun(std::vector<std::string> argv, const std::string& cwd = "") {
    argv[0] = findExecutable(argv[0]);
    ChildOptions o;
    o.argv = argv;
    o.cwd = cwd;
    ChildResult r = runChild(o);
    if (r.exitStatus != 0)
        throw std::runtime_error(argv[0] + " failed: " + r.err + r.out);
}

// Shared by makeZip and makeTarGz, so repeated calls with one scratch directory get separate trees
// and archives.
int archiveCounter = 0;

std::string digestHex(const EVP_MD* md, const std::string& data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), out, &len, md, nullptr);
    static const char* hex = "0123456789abcdef";
    std::string s;
    for (unsigned i = 0; i < len; ++i) {
        // High half first: byte 0xaf gives index 10, 'a', then index 15, 'f'. A 20-byte SHA-1
        // becomes 40 characters.
        s += hex[out[i] >> 4];
        s += hex[out[i] & 15];
    }
    return s;
}

} // namespace

std::string makeZip(const TempDir& scratch, const std::map<std::string, std::string>& members) {
    int n = ++archiveCounter;
    std::string tree = scratch / ("zip-tree-" + std::to_string(n));
    std::string out = scratch / ("archive-" + std::to_string(n) + ".zip");
    std::filesystem::create_directories(tree);
    writeMembers(tree, members);
    // Python's zipfile writes entries in the order given, directories included.
    std::string script = "import sys,zipfile,os\n"
                         "tree,out=sys.argv[1],sys.argv[2]\n"
                         "with zipfile.ZipFile(out,'w',zipfile.ZIP_DEFLATED) as z:\n"
                         "  for name in sys.argv[3:]:\n"
                         "    z.write(os.path.join(tree,name),name)\n";
    // With -c, Python puts "-c" in sys.argv[0], so tree and out arrive as 1 and 2 and the member
    // names from 3 on, in the map's sorted order.
    std::vector<std::string> argv = {"python3", "-c", script, tree, out};
    for (const auto& [name, content] : members)
        argv.push_back(name);
    mustRun(argv);
    return readTextFile(out);
}

std::string makeTarGz(const TempDir& scratch, const std::map<std::string, std::string>& members,
                      const std::map<std::string, mode_t>& modes) {
    int n = ++archiveCounter;
    std::string tree = scratch / ("tar-tree-" + std::to_string(n));
    std::string out = scratch / ("archive-" + std::to_string(n) + ".tar.gz");
    std::filesystem::create_directories(tree);
    writeMembers(tree, members);
    // Modes are set after all members are written, so a read-only one cannot block the writing,
    // and before tar runs, which records them. Each name must exist in the tree, or permissions()
    // throws.
    for (const auto& [name, mode] : modes)
        std::filesystem::permissions(tree + "/" + name, std::filesystem::perms(mode));
    std::vector<std::string> argv = {"tar", "-czf", out, "-C", tree};
    for (const auto& [name, content] : members)
        argv.push_back(name);
    mustRun(argv);
    return readTextFile(out);
}

std::string sha1Hex(const std::string& data) { return digestHex(EVP_sha1(), data); }
std::string sha256Hex(const std::string& data) { return digestHex(EVP_sha256(), data); }

// Unlike mustRun, reports a non-zero exit as false and drops the tool's output.
bool runTool(std::vector<std::string> argv) {
    argv[0] = findExecutable(argv[0]);
    ChildOptions o;
    o.argv = std::move(argv);
    return runChild(o).exitStatus == 0;
}

std::string worldTool() { return sourceDir() + "/tools/world/world.py"; }

LocalWorld::LocalWorld(const std::string& variant, const std::string& publisher, const std::string& client,
                       const std::vector<std::string>& generateOptions, bool unprivilegedWorkers,
                       const std::optional<WorldTLS>& tls) {
    // The placeholder client keeps the world independent of whether the game client jar is built.
    std::vector<std::string> generate = {"python3",   worldTool(), "generate", dir_.path(),
                                         "--variant", variant,     "--client", client};
    generate.insert(generate.end(), generateOptions.begin(), generateOptions.end());
    mustRun(generate);
    // The test command stops what a killed test left running: the worlds it started are listed there,
    // so that it never touches a server another run on this machine started.
    if (const char* registry = std::getenv("TARNWICK_WORLD_REGISTRY"); registry && *registry) {
        // Listed before the start command runs, so a test killed during startup still leaves its
        // world on record. Append mode keeps earlier entries.
        if (FILE* list = std::fopen(registry, "a")) {
            std::fprintf(list, "%s\n", dir_.path().c_str());
            std::fclose(list);
        }
    }
    std::vector<std::string> start = {"python3", worldTool(), "start", dir_.path()};
    if (!publisher.empty())
        start.insert(start.end(), {"--publisher", publisher});
    if (unprivilegedWorkers)
        start.push_back("--unprivileged-workers");
    if (tls) {
        // The key is passed as PEM text and needs a file for the command line; the certificate
        // already has one, which must stay in place.
        writeTextFile(dir_ / "tls-key.pem", tls->keyPem, 0600);
        start.insert(start.end(), {"--tls", tls->certPath, dir_ / "tls-key.pem", "--log-connections"});
        if (!tls->http2)
            start.push_back("--no-http2");
    }
    mustRun(start);
    expect_ = nlohmann::json::parse(readTextFile(dir_ / "expect.json"));
    std::istringstream env(readTextFile(dir_ / "server.env"));
    // Splits at the first '=', so "A=b=c" stores "b=c" under A. Lines without '=' are skipped, and
    // a repeated name keeps its last value.
    for (std::string line; std::getline(env, line);) {
        auto eq = line.find('=');
        if (eq != std::string::npos)
            env_[line.substr(0, eq)] = line.substr(eq + 1);
    }
}

// Runs before dir_ is destroyed, while the stop command can still find the world's files. Its exit
// status is ignored.
LocalWorld::~LocalWorld() {
    ChildOptions o;
    o.argv = {findExecutable("python3"), worldTool(), "stop", dir_.path()};
    (void)runChild(o);
}

// Keeps what precedes the first "/mojang/" in the list's address: "<base>/mojang/mc/list.json"
// yields "<base>", to which the document's path is added.
std::string LocalWorld::versionDocURL() const {
    const std::string list = env_.at("TARNWICK_VERSION_LIST_URL");
    return list.substr(0, list.find("/mojang/")) + "/mojang/v1/packages/version/1.5.1.json";
}

// Hashes the document as it is on disk now, so call it after the last edit. Other entries keep
// their hashes.
void LocalWorld::restampVersionList() const {
    const std::string path = www("mojang/mc/game/version_manifest_v2.json");
    auto list = nlohmann::json::parse(readTextFile(path));
    for (auto& v : list["versions"])
        if (v["id"] == "1.5.1")
            v["sha1"] = sha1Hex(readTextFile(versionDocPath()));
    writeTextFile(path, list.dump(2));
}

// Reads the log afresh on each call; a log that does not exist yet counts as no requests.
std::vector<std::string> LocalWorld::requests() const {
    std::vector<std::string> paths;
    if (!fileExists(dir_ / "run/access.log"))
        return paths;
    std::istringstream log(readTextFile(dir_ / "run/access.log"));
    for (std::string line; std::getline(log, line);)
        if (!line.empty())
            paths.push_back(line);
    return paths;
}

// Replaces any earlier pin. The SHA-1 is taken at the time of the call, so a later edit of the
// document needs another call.
void LocalWorld::pinVersion() const {
    const std::string path = www("dist/manifest.json");
    auto manifest = nlohmann::json::parse(readTextFile(path));
    manifest["game"]["version"] = {{"url", versionDocURL()}, {"sha1", sha1Hex(readTextFile(versionDocPath()))}};
    writeTextFile(path, manifest.dump(2));
}

// Proxy variables map to nullopt, meaning unset, so a proxy configured on the machine does not
// come between launcher and world.
std::map<std::string, std::optional<std::string>> LocalWorld::launcherEnv() const {
    return {
        {"TARNWICK_VERSION_LIST_URL", env_.at("TARNWICK_VERSION_LIST_URL")},
        {"TARNWICK_ASSET_STORE_URL", env_.at("TARNWICK_ASSET_STORE_URL")},
        {"TARNWICK_TIMINGS", "retry=10ms"},
        {"http_proxy", std::nullopt},
        {"HTTP_PROXY", std::nullopt},
        {"https_proxy", std::nullopt},
        {"HTTPS_PROXY", std::nullopt},
    };
}
