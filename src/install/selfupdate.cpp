#include "selfupdate.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <optional>

#include "download.hpp"
#include "fileutil.hpp"
#include "paths.hpp"
#include "progress.hpp"
#include "signature.hpp"

namespace {

constexpr std::string_view kSelfLink = "/proc/self/exe";
constexpr std::string_view kDeletedSuffix = " (deleted)";

Result<runningExecutable> readCurrentExecutable() {
    std::string path(4096, '\0');
    ssize_t n = ::readlink(std::string(kSelfLink).c_str(), path.data(), path.size());
    if (n < 0)
        return failErrno("readlink", kSelfLink);
    if (size_t(n) == path.size())
        return failf("readlink {}: путь слишком длинный", kSelfLink);
    path.resize(size_t(n));
    // Someone else replaced the file while this process ran: what is there now is not ours to judge.
    if (path.ends_with(kDeletedSuffix))
        return failf("файл лаунчера {} заменён, пока он работал", path.substr(0, path.size() - kDeletedSuffix.size()));
    // The link itself, not the path: it reads what this process runs even if the path changes meanwhile.
    TRY_ASSIGN(auto digest, fileDigest(std::string(kSelfLink), DigestAlgorithm::sha256));
    return runningExecutable{std::move(path), std::move(digest)};
}

// What this process has already put in place, so a second play in the same window does not fetch
// the same launcher again over the file it wrote.
std::mutex writtenLock;
std::optional<std::string> writtenDigest;

} // namespace

Result<runningExecutable> currentExecutable() {
    static const Result<runningExecutable> once = readCurrentExecutable();
    return once;
}

Result<bool> replaceExecutable(const Manifest& manifest, const runningExecutable& exe) {
    if (!manifest.Launcher)
        return false;
    const manifestEntry& entry = *manifest.Launcher;
    if (digestEquals(entry.SHA256, exe.sha256))
        return false;
    if (entry.SHA256.empty())
        return failf("у лаунчера в манифесте нет sha256");
    // The one step that runs what the distribution hands out: with a key, a manifest that reaches it
    // unchecked (by a path that skipped fetchManifest's check) replaces nothing.
    TRY(verifyManifestSignature(manifest.Raw, manifest.Signature));

    // The staging name keeps a verified copy across an interrupted run, so the next one reuses it.
    std::string staged = exe.path + ".part";
    TRY(fetchFile(entryURL(manifest, entry), staged, Digest::sha256(entry.SHA256), "скачиваю лаунчер"));
    if (::chmod(staged.c_str(), 0755) != 0) {
        auto err = failErrno("chmod", staged);
        (void)::unlink(staged.c_str());
        return err;
    }
    if (::rename(staged.c_str(), exe.path.c_str()) != 0) {
        auto err = failErrno("rename", exe.path);
        (void)::unlink(staged.c_str());
        return err;
    }
    return true;
}

void updateLauncher(const Manifest& manifest) {
    if (!manifest.Launcher)
        return;
    std::lock_guard lock(writtenLock);
    if (writtenDigest && digestEquals(*writtenDigest, manifest.Launcher->SHA256))
        return;
    auto exe = currentExecutable();
    Result<bool> replaced = exe ? replaceExecutable(manifest, *exe) : Result<bool>(std::unexpected(exe.error()));
    if (!replaced) {
        logf("лаунчер не обновлён: {}", replaced.error());
        return;
    }
    if (*replaced) {
        writtenDigest = manifest.Launcher->SHA256;
        logf("лаунчер обновлён до новой версии, она запустится в следующий раз");
    }
}
