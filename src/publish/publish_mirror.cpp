#include "publish_mirror.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <set>

#include "assets.hpp"
#include "download.hpp"
#include "endpoints.hpp"
#include "fileutil.hpp"
#include "httpjson.hpp"
#include "mirrorpath.hpp"
#include "pathguard.hpp"
#include "paths.hpp"
#include "procfs.hpp"
#include "progress.hpp"

std::vector<artifact> everyLibraryFile(const versionInfo& info) {
    std::vector<artifact> files;
    std::set<std::string> seen;
    auto add = [&](const std::optional<artifact>& a) {
        if (a && !a->URL.empty() && seen.insert(a->URL).second)
            files.push_back(*a);
    };
    for (const library& lib : info.Libraries) {
        add(lib.Downloads.Artifact);
        for (const auto& [classifier, a] : lib.Downloads.Classifiers)
            add(a);
    }
    return files;
}

template <class T>
Status readJSONFile(const std::string& path, T& target) {
    TRY_ASSIGN(auto body, readFileAtMost(path, size_t(maxJSONDocument)));
    auto value = httpjson::decodeFirstValue(body);
    if (!value)
        return fail(Error::prefixed(baseName(path), value.error()));
    return T::fromJSON(*value, target);
}
template Status readJSONFile(const std::string&, versionManifest&);
template Status readJSONFile(const std::string&, versionInfo&);
template Status readJSONFile(const std::string&, assetIndex&);

namespace {

// The file-creation mask, read without setting it: setting it, even back, would race with any thread
// creating a file meanwhile.
mode_t creationMask() {
    if (auto status = readFileAtMost("/proc/self/status", 1 << 16)) {
        if (auto mask = statusUmask(*status))
            return *mask;
    }
    // A kernel that does not tell: set and restore it, before any thread of the walk has started.
    mode_t mask = ::umask(022);
    ::umask(mask);
    return mask;
}

class mirrorWriter {
public:
    explicit mirrorWriter(std::string outDir)
        : outDir_(std::move(outDir)), servedMode_(kServedFileMode & ~creationMask()) {}

    // url's file below the mirror, skipped when it is there with the wanted digest.
    Result<std::string> fetch(const std::string& url, const Digest& want) {
        auto dest = destination(url);
        TRY(dest);
        TRY_ASSIGN(auto fetched, fetchFile(url, *dest, want, "", kServedFileMode));
        if (!fetched.changed)
            TRY(makeServable(*dest));
        count(fetched.changed);
        return dest;
    }

    // A document without a digest to check it by: always fetched, and put in place only when whole.
    Result<std::string> refresh(const std::string& url) {
        auto dest = destination(url);
        TRY(dest);
        std::string staged = *dest + ".part";
        (void)::remove(staged.c_str());
        TRY(fetchFile(url, staged, Digest{}, "", kServedFileMode));
        if (::rename(staged.c_str(), dest->c_str()) != 0)
            return failErrno("rename", *dest);
        count(true);
        return dest;
    }

    mirrorReport report() const { return {files_.load(), fetched_.load()}; }

private:
    Result<std::string> destination(const std::string& url) {
        TRY_ASSIGN(auto rel, mirrorRelativePath(url));
        return joinPath(outDir_, rel);
    }
    // A correct file that an older run left readable by its owner alone (the launcher's own rule) gets
    // the read bits a new file of the mirror gets, so that the web server's workers can read it; bits it
    // has beyond them stay.
    Status makeServable(const std::string& path) const {
        // A link the operator put there is the operator's to look after.
        auto fd = openFile(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
        if (!fd && fd.error().sysErrno() == ELOOP)
            return {};
        TRY(fd);
        struct stat st = {};
        if (::fstat(fd->get(), &st) != 0)
            return failErrno("fstat", path);
        const mode_t mode = st.st_mode & 07777;
        if (!S_ISREG(st.st_mode) || (mode & servedMode_) == servedMode_)
            return {};
        if (::fchmod(fd->get(), mode | servedMode_) != 0)
            return failErrno("chmod", path);
        return {};
    }
    void count(bool changed) {
        files_.fetch_add(1);
        if (changed)
            fetched_.fetch_add(1);
    }

    std::string outDir_;
    mode_t servedMode_;  // what a new file of the mirror gets under this process's umask
    std::atomic<int64_t> files_{0};
    std::atomic<int64_t> fetched_{0};
};

} // namespace

Result<mirrorReport> mirrorPublisher(const std::string& outDir) {
    TRY(mkdirAll(outDir));
    mirrorWriter mirror(outDir);
    State& state = runState();

    state.setStage("список версий и документ версии");
    TRY_ASSIGN(auto listPath, mirror.refresh(versionListURL()));
    versionManifest list;
    TRY(readJSONFile(listPath, list));
    TRY_ASSIGN(auto versionURL, pinnedVersionURL(list));
    TRY_ASSIGN(auto infoPath, mirror.refresh(versionURL));
    versionInfo info;
    TRY(readJSONFile(infoPath, info));

    std::vector<artifact> libraries = everyLibraryFile(info);
    state.setStage("библиотеки для всех систем");
    for (size_t i = 0; i < libraries.size(); ++i) {
        state.trackProgress("библиотеки", "файлов", int64_t(i), int64_t(libraries.size()));
        TRY(mirror.fetch(libraries[i].URL, Digest::sha1(libraries[i].SHA1)));
    }
    state.trackProgress("библиотеки", "файлов", int64_t(libraries.size()), int64_t(libraries.size()));

    state.setStage("индекс ассетов и объекты");
    if (info.AssetIndex.URL.empty())
        return failf("в документе версии {} нет индекса ассетов", info.ID);
    auto indexPath = info.AssetIndex.SHA1.empty()
        ? mirror.refresh(info.AssetIndex.URL)
        : mirror.fetch(info.AssetIndex.URL, Digest::sha1(info.AssetIndex.SHA1));
    TRY(indexPath);
    assetIndex index;
    TRY(readJSONFile(*indexPath, index));

    // One name per object: names that share a hash share the file.
    assetIndex objects;
    for (const auto& [name, object] : index.Objects)
        objects.Objects.emplace(object.Hash, object);
    const std::string store = assetStoreURL();
    TRY(walkAssets("объекты ассетов", objects, [&](const std::string&, const std::string& hash) -> Status {
        TRY_ASSIGN(auto rel, objectRelPath(hash));
        TRY(mirror.fetch(store + rel, Digest::sha1(hash)));
        return {};
    }));
    return mirror.report();
}
