#include "publish_manifest.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>

#include <nlohmann/json.hpp>

#include "archive.hpp"
#include "atomicfile.hpp"
#include "digest.hpp"
#include "endpoints.hpp"
#include "fileutil.hpp"
#include "gameversion.hpp"
#include "httpjson.hpp"
#include "java.hpp"
#include "localcopy.hpp"
#include "manifest.hpp"
#include "mirrors.hpp"
#include "paths.hpp"
#include "publish.hpp"
#include "signature.hpp"
#include "text.hpp"

namespace {

bool isAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Letters, digits and hyphens between the dots, no empty label, no hyphen at a label's edge.
bool validHostName(std::string_view host) {
    if (host.empty() || host.size() > 253)
        return false;
    for (std::string_view label : splitAll(host, '.')) {
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
            return false;
        for (char c : label)
            if (!isAlnum(c) && c != '-')
                return false;
    }
    return true;
}

bool validIPv6(std::string_view inner) {
    if (inner.size() < 2)
        return false;
    for (char c : inner)
        if (!(c == ':' || c == '.' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')))
            return false;
    return inner.find(':') != std::string_view::npos;
}

bool validPort(std::string_view port) {
    if (port.empty() || port.size() > 5 || port.front() == '0')
        return false;
    int n = 0;
    for (char c : port) {
        if (c < '0' || c > '9')
            return false;
        n = n * 10 + (c - '0');
    }
    return n >= 1 && n <= 65535;
}

// A file name goes into a URL unescaped: only characters that need no escaping anywhere are taken.
Status checkPublishedName(std::string_view what, const std::string& path) {
    std::string name = baseName(path);
    bool plain = !name.empty() && name != "." && name != "..";
    for (char c : name)
        plain = plain && (isAlnum(c) || c == '.' || c == '_' || c == '-' || c == '+');
    if (!plain)
        return failf("{}: имя {} не годится для адреса — переименуйте файл (латинские буквы, цифры, . _ - +)", what,
                     goQuote(name));
    return {};
}

Status checkRegularFile(std::string_view what, const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0)
        return fail(Error::prefixed(what, failErrno("stat", path).error()));
    if (!S_ISREG(st.st_mode))
        return failf("{}: {} не обычный файл", what, path);
    return {};
}

struct publishedFile {
    std::string path;  // relative to the distribution folder
    std::string sha1;
    std::string sha256;
    int64_t size = 0;
};

// Copies src to outDir/subdir/<its name> unless it already is that file or holds the same bytes, and
// describes the copy. Readable by everyone: a web server serves it under another user.
Result<publishedFile> publish(const std::string& src, const std::string& outDir, std::string_view subdir) {
    publishedFile file;
    file.path = fmt::format("{}/{}", subdir, baseName(src));
    std::string dest = joinPath(outDir, file.path);
    TRY_ASSIGN(auto sha1, fileDigest(src, DigestAlgorithm::sha1));
    auto sha256 = fileDigest(src, DigestAlgorithm::sha256);
    TRY(sha256);
    struct stat st;
    if (::stat(src.c_str(), &st) != 0)
        return failErrno("stat", src);
    file.sha1 = sha1;
    file.sha256 = *sha256;
    file.size = int64_t(st.st_size);

    auto there = fileDigest(dest, DigestAlgorithm::sha256);
    if (!there || *there != file.sha256) {
        TRY(mkdirAll(dirName(dest)));
        TRY(copyFile(src, dest));
    }
    if (::chmod(dest.c_str(), 0644) != 0)
        return failErrno("chmod", dest);
    return file;
}

// The version document the distribution pins: the publisher's list names it with its digest, and the
// document itself must have that digest, or every player's launcher would refuse it.
Result<pinnedDocument> pinVersionDocument() {
    versionManifest list;
    TRY(getJSON(versionListURL(), list));
    TRY_ASSIGN(auto entry, pinnedVersionEntry(list));
    if (entry.SHA1.empty())
        return failf("в списке версий у {} нет хеша документа — закрепить его нечем", kGameVersion);
    versionInfo info;
    TRY(noMirrors().getVerifiedJSON(entry.URL, Digest::sha1(entry.SHA1), info));
    if (info.ID != kGameVersion)
        return failf("{}: документ описывает версию {}, а не {}", redactURL(entry.URL), goQuote(info.ID), kGameVersion);
    return pinnedDocument{entry.URL, entry.SHA1};
}

} // namespace

Status checkServerAddress(std::string_view address) {
    auto refuse = [&] { return failf("адрес сервера {} — не host и не host:port", goQuote(address)); };
    std::string_view host = address;
    std::string_view port;
    bool hasPort = false;
    if (!host.empty() && host.front() == '[') {
        auto close = host.find(']');
        if (close == std::string_view::npos || !validIPv6(host.substr(1, close - 1)))
            return refuse();
        std::string_view rest = host.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':')
                return refuse();
            hasPort = true;
            port = rest.substr(1);
        }
    } else {
        if (auto colon = host.find(':'); colon != std::string_view::npos) {
            hasPort = true;
            port = host.substr(colon + 1);
            host = host.substr(0, colon);
        }
        if (!validHostName(host))
            return refuse();
    }
    if (hasPort && !validPort(port))
        return refuse();
    return {};
}

Status checkRuntimeArchive(const std::string& archive) {
    std::string name = baseName(archive);
    TRY_ASSIGN(auto scratch, ScratchDir::make());
    std::string runtime = joinPath(scratch.path(), "runtime");
    TRY(mkdirAll(runtime));
    if (auto st = unpackRuntime(archive, runtime); !st)
        return fail(Error::prefixed(fmt::format("архив Java {} не распаковывается", name), st.error()));
    // A link could point at a Java on this machine, which players do not have.
    struct stat st;
    if (::lstat(joinPath(runtime, "bin/java").c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return failf("в архиве Java {} нет bin/java под общим верхним каталогом — лаунчер не сможет его запустить",
                     name);
    // The game's window needs the runtime's desktop part: LWJGL draws through libjawt.so, which loads
    // libawt_xawt.so. A headless build starts, then the game dies before its window.
    auto desktopIn = [&](const std::string& lib) {
        for (const char* file : {"libawt_xawt.so", "libjawt.so"}) {
            struct stat part;
            if (::stat(joinPath(runtime, lib, file).c_str(), &part) != 0 || !S_ISREG(part.st_mode))
                return false;
        }
        return true;
    };
    if (!desktopIn("lib") && !desktopIn("lib/amd64"))
        return failf("в архиве Java {} нет libawt_xawt.so и libjawt.so (под lib/ или lib/amd64/) — это Java без "
                     "настольной части (headless), окно игры на ней не откроется; нужна полная Java",
                     name);
    return {};
}

Status checkClientJar(const std::string& jar) {
    TRY_ASSIGN(auto scratch, ScratchDir::make());
    if (auto st = unzip(jar, scratch.path(), 0); !st)
        return fail(Error::prefixed(fmt::format("клиент {} не zip-архив", baseName(jar)), st.error()));
    return {};
}

namespace {

// The serial a new signed manifest gets: the time now, but always above the one it replaces, so that a
// clock set back cannot make launchers refuse the newer manifest.
int64_t nextSerial(const std::string& manifestPath) {
    int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    auto previous = readFile(manifestPath);
    if (!previous)
        return now;
    auto doc = nlohmann::json::parse(*previous, nullptr, false);
    if (doc.is_discarded() || !doc.is_object() || !doc.contains("serial") || !doc["serial"].is_number_integer())
        return now;
    return std::max(now, doc["serial"].get<int64_t>() + 1);
}

} // namespace

Result<std::string> writeDistribution(const distributionRequest& request) {
    const std::string path = joinPath(request.outDir, "manifest.json");
    const std::string signaturePath = path + std::string(kSignatureSuffix);
    // Every check before anything is written: a refused run leaves the distribution as it was.
    std::string privateKey;
    if (!request.privateKey.empty()) {
        auto read = readFile(request.privateKey);
        if (!read)
            return fail(Error::prefixed("закрытый ключ", read.error()));
        privateKey = std::move(*read);
        TRY(publicKeyOf(privateKey));
    } else if (pathExists(signaturePath)) {
        return failf("в раздаче есть подпись {}, а -key не задан: новый манифест остался бы без подписи, и лаунчеры с "
                     "ключом его не примут — укажите -key или удалите подпись сами",
                     signaturePath);
    }
    TRY(checkServerAddress(request.server));
    if (trimSpace(request.version).empty())
        return fail("метка сборки пуста");
    TRY(checkRegularFile("архив Java", request.javaArchive));
    TRY(checkPublishedName("архив Java", request.javaArchive));
    TRY(checkRegularFile("клиент", request.clientJar));
    TRY(checkPublishedName("клиент", request.clientJar));
    if (!request.launcher.empty()) {
        TRY(checkRegularFile("лаунчер", request.launcher));
        TRY(checkPublishedName("лаунчер", request.launcher));
    }
    for (const std::string& mirror : request.mirrors)
        if (!mirror.starts_with("http://") && !mirror.starts_with("https://"))
            return failf("адрес зеркала {} не начинается с http:// или https://", goQuote(mirror));
    TRY(checkClientJar(request.clientJar));
    TRY(checkRuntimeArchive(request.javaArchive));
    TRY_ASSIGN(auto pin, pinVersionDocument());

    TRY(mkdirAll(request.outDir));
    auto java = publish(request.javaArchive, request.outDir, "java");
    TRY(java);
    auto client = publish(request.clientJar, request.outDir, "client");
    TRY(client);

    // The launcher's decoder takes keys in any order; this one is the order a person reads them in.
    nlohmann::ordered_json doc;
    doc["schema"] = 1;
    doc["version"] = request.version;
    doc["java"][kPlatformKey] = {
        {"path", java->path}, {"sha1", java->sha1}, {"sha256", java->sha256}, {"size", java->size}};
    doc["client"] = {
        {"path", client->path}, {"sha1", client->sha1}, {"sha256", client->sha256}, {"size", client->size}};
    doc["server"] = {{"host", request.server}};
    if (!request.launcher.empty()) {
        auto launcher = publish(request.launcher, request.outDir, "launcher");
        TRY(launcher);
        doc["launcher"] = {{"path", launcher->path}, {"sha256", launcher->sha256}, {"size", launcher->size}};
    }
    if (!request.mirrors.empty())
        doc["mirrors"] = request.mirrors;
    doc["game"]["version"] = {{"url", pin.URL}, {"sha1", pin.SHA1}};
    if (!privateKey.empty())
        doc["serial"] = nextSerial(path);

    // Indented by two and ASCII only, the way the operator's other JSON tools write it.
    const std::string text = doc.dump(2, ' ', true);
    if (!privateKey.empty()) {
        // The signature of exactly the bytes served, in place before them: a launcher that reads the
        // old manifest meanwhile is refused once and takes the new one on its next start.
        TRY_ASSIGN(auto signature, signBytes(privateKey, text));
        TRY(writeFileReplacing(signaturePath, signature, 0644));
    }
    TRY(writeFileReplacing(path, text, 0644));
    return path;
}
