#include "download.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <random>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "atomicfile.hpp"
#include "fileutil.hpp"
#include "paths.hpp"
#include "progress.hpp"
#include "text.hpp"
#include "timings.hpp"

namespace {

constexpr auto partialMaxAge = std::chrono::hours(1);

int64_t wallClockNanos() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

struct PartFile {
    UniqueFd fd;
    std::string path;
};

// "<name>.part-<random digits>" next to dest, created exclusively so that two writers never share one.
Result<PartFile> createPartFile(const std::string& dest) {
    // Seeded by getrandom: std::random_device from a static libstdc++ needs glibc 2.36 (arc4random).
    thread_local std::mt19937_64 random{[] {
        uint64_t seed = 0;
        if (::getrandom(&seed, sizeof seed, 0) != ssize_t(sizeof seed))
            seed = uint64_t(wallClockNanos()) ^ uint64_t(::gettid());
        return seed;
    }()};
    const std::string prefix = joinPath(dirName(dest), baseName(dest)) + ".part-";
    for (int tries = 0;; ++tries) {
        std::string path = prefix + std::to_string(uint32_t(random()));
        auto fd = openFile(path, O_WRONLY | O_CREAT | O_EXCL, 0600);
        if (fd)
            return PartFile{std::move(*fd), std::move(path)};
        if (!fd.error().is(EEXIST) || tries >= 10000)
            return fail(fd.error());
    }
}

Status renameFile(const std::string& from, const std::string& to) {
    if (::rename(from.c_str(), to.c_str()) == 0)
        return {};
    // An empty directory where a file belongs holds nothing to lose: it makes way. One with contents
    // stays, and the error names it.
    if (errno == EISDIR && ::rmdir(to.c_str()) == 0 && ::rename(from.c_str(), to.c_str()) == 0)
        return {};
    return failErrno("rename", from + " " + to);
}

std::string statusMessage(const std::string& url, const HttpResponse& response) {
    return fmt::format("{}: сервер ответил {}", redactURL(url), response.statusLine);
}

int64_t wholeSeconds(std::chrono::milliseconds d) {
    return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Stall detection and progress.

// One task watches every transfer in flight: a task of its own per transfer would cost a thread's
// creation and end for each of the hundreds of objects of an install. It looks every stallTick and
// leaves once it has had nothing to watch for a whole tick.
class stallTicker {
public:
    // Registers w; false when no task could be started to watch it.
    bool add(stallWatch* w) {
        std::lock_guard lock(mutex_);
        watches_.push_back(w);
        if (!running_) {
            try {
                std::thread([this] { run(); }).detach();
            } catch (const std::system_error&) {
                watches_.pop_back();
                return false;
            }
            running_ = true;
        } else if (w->tick_ < waitingFor_) {
            wake_.notify_one();  // a shorter tick than the one being waited out
        }
        return true;
    }

    // Once this returns, the ticker no longer looks at w.
    void remove(stallWatch* w) {
        std::lock_guard lock(mutex_);
        std::erase(watches_, w);
    }

private:
    void run() {
        std::unique_lock lock(mutex_);
        bool idleTick = false;
        for (;;) {
            // The shortest tick among the transfers watched, each fixed when its transfer began: the
            // task reads no setting that might change meanwhile.
            for (const stallWatch* w : watches_)
                waitingFor_ = w == watches_.front() ? w->tick_ : std::min(waitingFor_, w->tick_);
            wake_.wait_for(lock, waitingFor_);
            if (watches_.empty()) {
                if (idleTick) {
                    running_ = false;
                    return;
                }
                idleTick = true;
                continue;
            }
            idleTick = false;
            const int64_t now = wallClockNanos();
            for (stallWatch* w : watches_)
                w->check(now);
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<stallWatch*> watches_;
    std::chrono::milliseconds waitingFor_{0};
    bool running_ = false;
};

stallTicker& ticker() {
    // Never destroyed: its detached task may still be waiting while the process ends.
    static stallTicker* const instance = new stallTicker();
    return *instance;
}

stallWatch::stallWatch(CancelHandle& cancel) : stallWatch(cancel, timings().stallLimit) {}

stallWatch::stallWatch(CancelHandle& cancel, std::chrono::milliseconds limit)
    : limit_(std::chrono::duration_cast<std::chrono::nanoseconds>(limit).count()),
      tick_(timings().stallTick),
      cancel_(cancel) {
    touch();
    watched_ = ticker().add(this);
}

stallWatch::~stallWatch() { stop(); }

void stallWatch::touch() { last_.store(wallClockNanos(), std::memory_order_relaxed); }

bool stallWatch::stop() {
    if (watched_) {
        ticker().remove(this);
        watched_ = false;
    }
    return tripped_.load();
}

void stallWatch::check(int64_t now) {
    if (!tripped_.load() && now - last_.load(std::memory_order_relaxed) > limit_) {
        tripped_.store(true);
        cancel_.cancel();
    }
}

std::unique_ptr<stallWatch> watchStall(CancelHandle& cancel) { return std::make_unique<stallWatch>(cancel); }

std::unique_ptr<stallWatch> watchStall(CancelHandle& cancel, std::chrono::milliseconds limit) {
    return std::make_unique<stallWatch>(cancel, limit);
}

void countingReader::count(int64_t n) {
    got += n;
    int64_t mib = got / (1 << 20);
    if (mib == shown || filled)
        return;
    shown = mib;
    int64_t totalMib = total / (1 << 20);
    if (mib >= totalMib)
        filled = true;
    runState().trackProgress(stage, "МБ", mib, totalMib);
}

// ---------------------------------------------------------------------------------------------
// Digests and locks.

namespace {

// One read size for digests and local copies: small enough that the buffer stays in the core's cache
// between the kernel's copy into it and the hash reading it back, large enough that an asset takes one
// or two reads.
constexpr size_t scratchSize = 128 << 10;

// The algorithms are fetched once: EVP_sha1() on every init would look the implementation up in the
// provider store again, under its locks, for each of the thousands of files of a check.
const EVP_MD* evpDigest(DigestAlgorithm algorithm) {
    static EVP_MD* const sha1 = EVP_MD_fetch(nullptr, "SHA1", nullptr);
    static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
    return algorithm == DigestAlgorithm::sha1 ? sha1 : sha256;
}

// Every thread that digests or copies files keeps one context and one buffer for all of them.
struct scratchSpace {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx{EVP_MD_CTX_new(), &EVP_MD_CTX_free};
    std::unique_ptr<char[]> buffer{new (std::nothrow) char[scratchSize]};
};

scratchSpace& scratch() {
    thread_local scratchSpace space;
    return space;
}

std::string hexDigits(const unsigned char* bytes, unsigned len) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out(size_t(len) * 2, '\0');
    for (unsigned i = 0; i < len; ++i) {
        out[2 * i] = hex[bytes[i] >> 4];
        out[2 * i + 1] = hex[bytes[i] & 15];
    }
    return out;
}

} // namespace

Result<std::string> digestFd(int fd, EVP_MD_CTX* ctx, std::span<char> buffer, const std::string& path) {
    bool advised = false;
    for (;;) {
        auto read = readSome(fd, buffer.data(), buffer.size(), path);
        TRY(read);
        const size_t n = *read;
        if (n == 0)
            break;
        // Only a file larger than one read is worth a wider read-ahead when it is not cached yet.
        if (!advised && n == buffer.size()) {
            ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
            advised = true;
        }
        if (EVP_DigestUpdate(ctx, buffer.data(), n) != 1)
            return failf("EVP_DigestUpdate: не удалось посчитать хеш {}", path);
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx, md, &len) != 1)
        return failf("EVP_DigestFinal_ex: не удалось посчитать хеш {}", path);
    return hexDigits(md, len);
}

Result<std::string> fileDigest(const std::string& path, DigestAlgorithm algorithm) {
    // Anything but a regular file has no digest: the caller then downloads or copies a file over it.
    auto fd = openRegularFile(path);
    TRY(fd);
    scratchSpace& space = scratch();
    const EVP_MD* md = evpDigest(algorithm);
    if (!space.ctx || !space.buffer || !md || EVP_DigestInit_ex2(space.ctx.get(), md, nullptr) != 1)
        return fail("EVP_DigestInit_ex: не удалось начать расчёт хеша");
    return digestFd(fd->get(), space.ctx.get(), {space.buffer.get(), scratchSize}, path);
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
    return DestLock(std::unique_lock<std::mutex>(*lock));
}

// ---------------------------------------------------------------------------------------------
// Downloads.

DownloadAttempt downloadOnce(const std::string& url, const std::string& dest, const Digest& want,
                             const std::string& progressLabel, const Patience& patience) {
    const std::chrono::milliseconds stallLimit = patience.stall.value_or(timings().stallLimit);
    CancelHandle cancel;
    std::optional<PartFile> part;
    std::unique_ptr<stallWatch> watch;
    std::optional<countingReader> counter;
    // Why onResponse refused the response, when it did.
    std::optional<DownloadAttempt> refused;

    HttpGetOptions options;  // downloads set no header of their own, User-Agent included
    options.cancel = &cancel;
    options.connectTimeout = patience.connect;
    options.headerTimeout = patience.firstByte;
    options.onResponse = [&](const HttpResponse& response) -> Status {
        if (response.status != 200) {
            refused = DownloadAttempt{Error(statusMessage(url, response)), response.status >= 500};
            return fail(*refused->error);
        }
        auto created = createPartFile(dest);
        if (!created) {
            refused = DownloadAttempt{created.error(), false, true};
            return fail(created.error());
        }
        part = std::move(*created);
        if (!progressLabel.empty() && response.contentLength && *response.contentLength > progressThreshold)
            counter = countingReader{progressLabel, 0, *response.contentLength, 0, false};
        watch = watchStall(cancel, stallLimit);
        if (!watch->watching()) {
            // Without a detector a stalled server would hold this transfer for ever.
            ::unlink(part->path.c_str());
            part.reset();
            refused = DownloadAttempt{
                Error(fmt::format("{}: не удалось запустить слежение за загрузкой", baseName(dest))), true};
            return fail(*refused->error);
        }
        return {};
    };
    BodySink sink = [&](std::string_view chunk) -> Result<bool> {
        if (counter)
            counter->count(int64_t(chunk.size()));
        watch->touch();
        TRY(writeAll(part->fd.get(), chunk, part->path));
        return true;
    };

    HttpExchange ex = httpGet(url, options, sink);
    const bool tripped = watch ? watch->stop() : false;
    if (part)
        part->fd.reset();  // an error of closing tells nothing the digest will not
    auto removePart = [&] {
        if (part)
            ::unlink(part->path.c_str());
    };

    switch (ex.failure) {
    case HttpExchange::Failure::badRequest: return DownloadAttempt{*ex.error, false};
    case HttpExchange::Failure::noResponse: return DownloadAttempt{Error::prefixed(redactURL(url), *ex.error), true};
    case HttpExchange::Failure::caller:
        if (refused)
            return *refused;
        [[fallthrough]];
    case HttpExchange::Failure::body: {
        removePart();
        const std::string name = baseName(dest);
        if (ex.error->is(ENOSPC))
            return DownloadAttempt{Error(fmt::format("{}: на диске кончилось место", name)), false, true};
        if (tripped)
            return DownloadAttempt{Error(fmt::format("{}: загрузка встала, за {} с не пришло ни байта", name,
                                                     wholeSeconds(stallLimit))),
                                   true};
        return DownloadAttempt{Error::prefixed(name, *ex.error), true};
    }
    case HttpExchange::Failure::none: break;
    }

    if (!part) {
        // A 200 whose headers never reached onResponse cannot happen; be safe all the same.
        return DownloadAttempt{Error(fmt::format("{}: ответ без тела", baseName(dest))), true};
    }
    if (!want.hex.empty()) {
        auto got = fileDigest(part->path, want.algorithm);
        if (!got) {
            removePart();
            return DownloadAttempt{got.error(), false, true};
        }
        if (!digestEquals(*got, want.hex)) {
            removePart();
            return DownloadAttempt{
                Error(fmt::format("{}: хеш не совпал (ожидался {}, получен {})", baseName(dest), want.hex, *got)),
                true};
        }
    }
    if (auto st = renameFile(part->path, dest); !st) {
        removePart();
        return DownloadAttempt{st.error(), false, true};
    }
    return DownloadAttempt{};
}

bool alreadyInPlace(const std::string& dest, const Digest& want) {
    if (want.hex.empty())
        return pathExists(dest);
    auto have = fileDigest(dest, want.algorithm);
    return have && digestEquals(*have, want.hex);
}

DownloadAttempt downloadWithRetries(const std::string& url, const std::string& dest, const Digest& want,
                                    const std::string& progressLabel, const Patience& patience, int attempts) {
    for (int attempt = 1;; ++attempt) {
        DownloadAttempt result = downloadOnce(url, dest, want, progressLabel, patience);
        if (result.ok() || !result.retry || attempt >= attempts)
            return result;
        logf("\n  {} — пробую ещё раз ({} из {})", *result.error, attempt + 1, attempts);
        std::this_thread::sleep_for(attempt * timings().retryUnit);
    }
}

Result<FetchResult> fetchFile(const std::string& url, const std::string& dest, const Digest& want,
                              const std::string& progressLabel) {
    DestLock lock = lockDest(dest);
    if (alreadyInPlace(dest, want))
        return FetchResult{false};
    TRY(mkdirAll(dirName(dest), 0755));
    DownloadAttempt result = downloadWithRetries(url, dest, want, progressLabel, {}, kFetchAttempts);
    if (!result.ok())
        return fail(*result.error);
    return FetchResult{true};
}

// ---------------------------------------------------------------------------------------------
// Local copies and the sweep of abandoned part files.

namespace {

// Copies in (from its current offset, size bytes in all) to out: inside the kernel where the file system
// can, so that the bytes never pass through this process, else through the thread's scratch buffer.
Status copyContent(int in, int out, int64_t size, const std::string& src, const std::string& dst) {
    int64_t copied = 0;
    while (copied < size) {
        ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, size_t(size - copied), 0);
        if (n > 0) {
            copied += n;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        // Not supported between these two, or a file system that reports an early end: the plain
        // loop below finishes the copy from where this one stopped.
        if (n == 0 || errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)
            break;
        return failErrno("copy_file_range", src + " " + dst);
    }
    scratchSpace& space = scratch();
    if (!space.buffer)
        return fail(Error::system(ENOMEM, "copy", src));
    for (;;) {
        auto n = readSome(in, space.buffer.get(), scratchSize, src);
        TRY(n);
        if (*n == 0)
            return {};
        TRY(writeAll(out, std::string_view(space.buffer.get(), *n), dst));
    }
}

} // namespace

Status copyFile(const std::string& src, const std::string& dst) {
    auto in = openRegularFile(src);
    TRY(in);
    struct stat st = {};
    if (::fstat(in->get(), &st) != 0)
        return failErrno("fstat", src);
    DestLock lock = lockDest(dst);
    TRY(mkdirAll(dirName(dst), 0755));
    auto part = createPartFile(dst);
    TRY(part);
    if (auto copied = copyContent(in->get(), part->fd.get(), int64_t(st.st_size), src, part->path); !copied) {
        part->fd.reset();
        ::unlink(part->path.c_str());
        return copied;
    }
    part->fd.reset();
    if (auto renamed = renameFile(part->path, dst); !renamed) {
        ::unlink(part->path.c_str());
        return renamed;
    }
    return {};
}

bool partialName(std::string_view name) { return AtomicFile::isPartName(name); }

namespace {

// Walks the directory open at dirFd depth first; unreadable directories are passed over. Entries are
// judged by the type the directory listing gives, so only part files and file systems that give no type
// cost a status call, and every call is made relative to its directory rather than by a full path.
void sweepTree(int dirFd, std::chrono::system_clock::time_point cutoff, int64_t& removed) {
    struct DirCloser {
        void operator()(DIR* d) const { closedir(d); }
    };
    std::unique_ptr<DIR, DirCloser> d(fdopendir(dirFd));
    if (!d) {
        ::close(dirFd);
        return;
    }
    std::vector<std::string> subdirs;
    while (dirent* entry = readdir(d.get())) {
        std::string_view name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        if (entry->d_type == DT_DIR) {
            subdirs.emplace_back(name);
            continue;
        }
        if (entry->d_type != DT_UNKNOWN && !partialName(name))
            continue;
        struct stat st = {};
        if (::fstatat(dirfd(d.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        if (S_ISDIR(st.st_mode)) {
            subdirs.emplace_back(name);
            continue;
        }
        if (!partialName(name))
            continue;
        auto mtime =
            std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
                std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
        if (mtime <= cutoff && ::unlinkat(dirfd(d.get()), entry->d_name, 0) == 0)
            ++removed;
    }
    for (const std::string& sub : subdirs) {
        int fd = ::openat(dirfd(d.get()), sub.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0)
            sweepTree(fd, cutoff, removed);
    }
}

} // namespace

void sweepPartials(const std::string& gameDir) {
    // Only where downloads and copies write; cache/ and runtime/ hold files that are not ours to judge.
    static constexpr const char* sweptDirs[] = {"client",    "java",    "libraries", "assets",
                                                "resources", "natives", "versions"};
    const auto cutoff = std::chrono::system_clock::now() - partialMaxAge;
    int64_t removed = 0;
    for (const char* dir : sweptDirs) {
        int fd = ::open(joinPath(gameDir, dir).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd >= 0)
            sweepTree(fd, cutoff, removed);
    }
    if (removed > 0)
        logf("убрано брошенных обрезков загрузки: {}", removed);
}
