/*
 * Files reach their destination through a uniquely named part file beside it, which is renamed
 * into place only after the transfer and its digest check succeed, so no half-written content
 * shows under the final name. fetchFile holds the lock of the destination path, checks whether the
 * file is already good, and repeats downloadOnce with growing pauses. Within one attempt the HTTP
 * callbacks open the part file, feed the stall detector and the progress counter, and the detector
 * cancels the request from its own thread. copyFile takes the same lock and part-file route, and
 * sweepPartials clears part files left behind by interrupted runs.
 */
#include "download.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <random>
#include <unordered_map>
#include <vector>

#include "fileutil.hpp"
#include "paths.hpp"
#include "progress.hpp"
#include "text.hpp"
#include "timings.hpp"

namespace {

constexpr int maxAttempts = 3;
constexpr size_t digestBufferSize = 1 << 20;
constexpr auto partialMaxAge = std::chrono::hours(1);

int64_t wallClockNanos() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

struct PartFile {
    UniqueFd fd;
    std::string path;
};

// "<name>.part-<random digits>" next to dest, created exclusively so that two writers never share one.
Result<PartFile> createPartFile(const std::string& dest) {
    // Seeded by getrandom: std::random_device from a static libstdc++ needs glibc 2.36 (arc4random).
    thread_local std::mt19937_64 random{[] {
        // Each thread seeds its own generator on first use, so no lock is needed. If getrandom
        // fails, the thread id is mixed in so that threads starting at the same instant still
        // differ.
        uint64_t seed = 0;
        if (::getrandom(&seed, sizeof seed, 0) != ssize_t(sizeof seed))
            seed = uint64_t(wallClockNanos()) ^ uint64_t(::gettid());
        return seed;
    }()};
    // Staying in the destination's directory keeps the later rename within one directory, where it
    // replaces the old file in one step.
    const std::string prefix = joinPath(dirName(dest), baseName(dest)) + ".part-";
    for (int tries = 0;; ++tries) {
        std::string path = prefix + std::to_string(uint32_t(random()));
        // O_EXCL makes a taken name fail with EEXIST instead of opening another writer's file.
        // Mode 0600 also stays on the installed file, since nothing here changes it after the
        // rename.
        auto fd = openFile(path, O_WRONLY | O_CREAT | O_EXCL, 0600);
        if (fd)
            return PartFile{std::move(*fd), std::move(path)};
        // Only a name collision is worth another draw; other errors, such as a missing directory,
        // would repeat for each name.
        if (!fd.error().is(EEXIST) || tries >= 10000)
            return fail(fd.error());
    }
}

Status renameFile(const std::string& from, const std::string& to) {
    if (::rename(from.c_str(), to.c_str()) != 0)
        return failErrno("rename", from + " " + to);
    return {};
}

std::string statusMessage(const std::string& url, const HttpResponse& response) {
    return fmt::format("{}: сервер ответил {}", redactURL(url), response.statusLine);
}

// Fractions are cut off, so 1500 ms gives 1.
int64_t wholeSeconds(std::chrono::milliseconds d) { return std::chrono::duration_cast<std::chrono::seconds>(d).count(); }

} // namespace

// ---------------------------------------------------------------------------------------------
// Stall detection and progress.

stallWatch::stallWatch(CancelHandle& cancel) : cancel_(cancel) {
    // The clock must be set before the thread starts: last_ begins at 0, and the first tick would
    // otherwise see a gap since 1970 and cancel at once.
    touch();
    task_ = std::thread([this] { run(); });
}

stallWatch::~stallWatch() { stop(); }

void stallWatch::touch() { last_.store(wallClockNanos()); }

bool stallWatch::stop() {
    {
        // done_ changes under the lock, so run() cannot miss the signal between testing it and
        // going to sleep.
        std::lock_guard lock(doneLock_);
        done_ = true;
    }
    doneSignal_.notify_all();
    // After the join the thread no longer touches cancel_, and tripped_ is final. The joinable
    // test lets the destructor call stop() again harmlessly.
    if (task_.joinable())
        task_.join();
    return tripped_.load();
}

void stallWatch::run() {
    const auto tick = timings().stallTick;
    const int64_t limit = std::chrono::duration_cast<std::chrono::nanoseconds>(timings().stallLimit).count();
    std::unique_lock lock(doneLock_);
    // wait_for returns false when a tick passes without done_, which leads to a check, and true as
    // soon as stop() has set it. A stall is therefore noticed up to about one tick after the
    // limit.
    while (!doneSignal_.wait_for(lock, tick, [this] { return done_; })) {
        if (wallClockNanos() - last_.load() > limit) {
            // Set before the cancel, so that whoever sees the request end can already tell a stall
            // from another failure.
            tripped_.store(true);
            cancel_.cancel();
            return;
        }
    }
}

std::unique_ptr<stallWatch> watchStall(CancelHandle& cancel) { return std::make_unique<stallWatch>(cancel); }

void countingReader::count(int64_t n) {
    got += n;
    int64_t mib = got / (1 << 20);
    // Chunks within the same MiB report nothing, and neither does anything after the bar is full.
    if (mib == shown || filled)
        return;
    shown = mib;
    // Both figures are rounded down: for a total of 5.5 MiB the last report is 5 of 5, and the
    // remaining half MiB passes silently because filled is set.
    int64_t totalMib = total / (1 << 20);
    if (mib >= totalMib)
        filled = true;
    runState().trackProgress(stage, "МБ", mib, totalMib);
}

// ---------------------------------------------------------------------------------------------
// Digests and locks.

Result<std::string> fileDigest(const std::string& path, const std::string& algo) {
    auto fd = openFile(path, O_RDONLY);
    if (!fd)
        return fail(fd.error());
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), algo == "sha1" ? EVP_sha1() : EVP_sha256(), nullptr) != 1)
        return fail("EVP_DigestInit_ex: не удалось начать расчёт хеша");
    // On the heap, because 1 MiB is too much to put on a thread's stack.
    std::unique_ptr<char[]> buffer(new char[digestBufferSize]);
    for (;;) {
        ssize_t n = ::read(fd->get(), buffer.get(), digestBufferSize);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return failErrno("read", path);
        }
        if (n == 0)
            break;
        EVP_DigestUpdate(ctx.get(), buffer.get(), size_t(n));
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx.get(), md, &len);
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(len * 2);
    for (unsigned i = 0; i < len; ++i) {
        // High half first: the byte 0xAF becomes "af".
        out += hex[md[i] >> 4];
        out += hex[md[i] & 15];
    }
    return out;
}

bool digestEquals(std::string_view a, std::string_view b) { return equalsIgnoreASCIICase(a, b); }

DestLock lockDest(const std::string& path) {
    // Entries are never removed: a lock handed out must stay valid, and the table only ever holds
    // the few thousand files of one installation.
    static std::mutex tableLock;
    static std::unordered_map<std::string, std::unique_ptr<std::mutex>> destLocks;
    std::mutex* lock = nullptr;
    {
        std::lock_guard guard(tableLock);
        auto& slot = destLocks[path];
        if (!slot)
            slot = std::make_unique<std::mutex>();
        lock = slot.get();
    }
    // The wait happens after tableLock is released, so a long transfer to one path does not hold
    // up lookups of others. The mutex is not recursive: a thread already holding a path's lock
    // must not call fetchFile or copyFile for that path.
    return DestLock(std::unique_lock<std::mutex>(*lock));
}

// ---------------------------------------------------------------------------------------------
// Downloads.

DownloadAttempt downloadOnce(const std::string& url, const std::string& dest, const std::string& wantDigest,
                             const std::string& algo, const std::string& progressLabel) {
    // Declared before watch, so it is destroyed after it; the detector's thread keeps a reference
    // to it.
    CancelHandle cancel;
    std::optional<PartFile> part;
    std::unique_ptr<stallWatch> watch;
    std::optional<countingReader> counter;
    // Why onResponse refused the response, when it did.
    std::optional<DownloadAttempt> refused;

    HttpGetOptions options;  // downloads set no header of their own, User-Agent included
    options.cancel = &cancel;
    options.onResponse = [&](const HttpResponse& response) -> Status {
        // Only a plain 200 is accepted. A 503 may pass and is worth retrying, while a 404 is
        // final. No part file exists yet, so a refusal leaves nothing to remove.
        if (response.status != 200) {
            refused = DownloadAttempt{Error(statusMessage(url, response)), response.status >= 500};
            return fail(*refused->error);
        }
        auto created = createPartFile(dest);
        if (!created) {
            refused = DownloadAttempt{created.error(), false};
            return fail(created.error());
        }
        part = std::move(*created);
        // The length must exceed the threshold: a transfer of exactly 4 MiB stays silent, as does
        // one without a stated length.
        if (!progressLabel.empty() && response.contentLength && *response.contentLength > progressThreshold)
            counter = countingReader{progressLabel, 0, *response.contentLength, 0, false};
        // The stall clock starts only here, so the wait for the response headers is not covered by
        // it.
        watch = watchStall(cancel);
        return {};
    };
    BodySink sink = [&](std::string_view chunk) -> Result<bool> {
        // The sink uses watch and part unchecked, relying on onResponse having accepted the
        // response before the first chunk.
        if (counter)
            counter->count(int64_t(chunk.size()));
        watch->touch();
        if (auto st = writeAll(part->fd.get(), chunk, part->path); !st)
            return fail(st.error());
        return true;
    };

    HttpExchange ex = httpGet(url, options, sink);
    // The detector is stopped before anything else is judged, so it cannot trip during the digest
    // calculation.
    const bool tripped = watch ? watch->stop() : false;
    if (part)
        part->fd.reset();  // an error of closing tells nothing the digest will not
    auto removePart = [&] {
        if (part)
            ::unlink(part->path.c_str());
    };

    switch (ex.failure) {
    case HttpExchange::Failure::badRequest:
        return DownloadAttempt{*ex.error, false};
    case HttpExchange::Failure::noResponse:
        return DownloadAttempt{Error::prefixed(redactURL(url), *ex.error), true};
    case HttpExchange::Failure::caller:
        // Set only when onResponse turned the response down. Otherwise the sink failed to write,
        // which needs the same cleanup as a broken body.
        if (refused)
            return *refused;
        [[fallthrough]];
    case HttpExchange::Failure::body: {
        removePart();
        const std::string name = baseName(dest);
        // A full disk is checked first and is not retried, since another attempt would meet the
        // same lack of space.
        if (ex.error->is(ENOSPC))
            return DownloadAttempt{Error(fmt::format("{}: на диске кончилось место", name)), false};
        if (tripped)
            return DownloadAttempt{Error(fmt::format("{}: загрузка встала, за {} с не пришло ни байта", name,
                                                     wholeSeconds(timings().stallLimit))),
                                   true};
        return DownloadAttempt{Error::prefixed(name, *ex.error), true};
    }
    case HttpExchange::Failure::none:
        break;
    }

    if (!part) {
        // A 200 whose headers never reached onResponse cannot happen; be safe all the same.
        return DownloadAttempt{Error(fmt::format("{}: ответ без тела", baseName(dest))), true};
    }
    // Without an expected digest the content is installed unchecked.
    if (!wantDigest.empty()) {
        auto got = fileDigest(part->path, algo);
        if (!got) {
            removePart();
            return DownloadAttempt{got.error(), false};
        }
        // A mismatch may come from a damaged transfer, so it is retried, unlike the local read
        // error above.
        if (!digestEquals(*got, wantDigest)) {
            removePart();
            return DownloadAttempt{
                Error(fmt::format("{}: хеш не совпал (ожидался {}, получен {})", baseName(dest), wantDigest, *got)), true};
        }
    }
    if (auto st = renameFile(part->path, dest); !st) {
        removePart();
        return DownloadAttempt{st.error(), false};
    }
    return DownloadAttempt{};
}

Result<FetchResult> fetchFile(const std::string& url, const std::string& dest, const std::string& wantDigest,
                              const std::string& algo, const std::string& progressLabel) {
    // Taken before the check and kept through all attempts and pauses: a second caller for the
    // same path waits, then finds the finished file and skips its download.
    DestLock lock = lockDest(dest);
    if (!wantDigest.empty()) {
        // A missing or unreadable file yields no digest and simply leads to a download.
        if (auto have = fileDigest(dest, algo); have && digestEquals(*have, wantDigest))
            return FetchResult{false};
    } else if (pathExists(dest)) {
        return FetchResult{false};
    }
    if (auto st = mkdirAll(dirName(dest), 0755); !st)
        return fail(st.error());

    for (int attempt = 1;; ++attempt) {
        DownloadAttempt result = downloadOnce(url, dest, wantDigest, algo, progressLabel);
        if (result.ok())
            return FetchResult{true};
        if (!result.retry || attempt == maxAttempts)
            return fail(*result.error);
        logf("\n  {} — пробую ещё раз ({} из {})", *result.error, attempt + 1, maxAttempts);
        // The pause grows with the attempt: one retryUnit after the first failure, two after the
        // second.
        std::this_thread::sleep_for(attempt * timings().retryUnit);
    }
}

// ---------------------------------------------------------------------------------------------
// Local copies and the sweep of abandoned part files.

Status copyFile(const std::string& src, const std::string& dst) {
    // Read before the lock is taken, so an unreadable source leaves the destination untouched.
    // Whatever is at dst is then replaced without comparison.
    auto content = readFile(src);
    if (!content)
        return fail(content.error());
    DestLock lock = lockDest(dst);
    if (auto st = mkdirAll(dirName(dst), 0755); !st)
        return st;
    auto part = createPartFile(dst);
    if (!part)
        return fail(part.error());
    if (auto st = writeAll(part->fd.get(), *content, part->path); !st) {
        part->fd.reset();
        ::unlink(part->path.c_str());
        return st;
    }
    part->fd.reset();
    if (auto st = renameFile(part->path, dst); !st) {
        ::unlink(part->path.c_str());
        return st;
    }
    return {};
}

bool partialName(std::string_view name) {
    size_t pos = name.rfind(".part");
    if (pos == std::string_view::npos)
        return false;
    // Five is the length of ".part". "a.part-12" matches through the dash, while "a.party" does
    // not, because a "y" follows.
    size_t next = pos + 5;
    return next == name.size() || name[next] == '-';
}

namespace {

// Walks dir depth first; unreadable directories are passed over.
void sweepTree(const std::string& dir, std::chrono::system_clock::time_point cutoff, int64_t& removed) {
    struct DirCloser {
        void operator()(DIR* d) const { closedir(d); }
    };
    std::unique_ptr<DIR, DirCloser> d(opendir(dir.c_str()));
    if (!d)
        return;
    std::vector<std::string> subdirs;
    while (dirent* entry = readdir(d.get())) {
        std::string_view name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        std::string path = joinPath(dir, name);
        struct stat st {};
        // lstat does not follow symbolic links, so a link to a directory is never walked into.
        if (lstat(path.c_str(), &st) != 0)
            continue;
        if (S_ISDIR(st.st_mode)) {
            subdirs.push_back(std::move(path));
            continue;
        }
        if (!partialName(name))
            continue;
        auto mtime = std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(
                std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
        // Writing refreshes the modification time, so a transfer still receiving data stays newer
        // than the cutoff.
        if (mtime <= cutoff && ::unlink(path.c_str()) == 0)
            ++removed;
    }
    // Closed before descending, so a deep tree holds only one directory handle open at a time.
    d.reset();
    for (const std::string& sub : subdirs)
        sweepTree(sub, cutoff, removed);
}

} // namespace

void sweepPartials(const std::string& gameDir) {
    // Only where downloads and copies write; cache/ and runtime/ hold files that are not ours to judge.
    static constexpr const char* sweptDirs[] = {"client", "java", "libraries", "assets", "resources", "natives", "versions"};
    const auto cutoff = std::chrono::system_clock::now() - partialMaxAge;
    int64_t removed = 0;
    for (const char* dir : sweptDirs)
        sweepTree(joinPath(gameDir, dir), cutoff, removed);
    if (removed > 0)
        logf("убрано брошенных обрезков загрузки: {}", removed);
}
