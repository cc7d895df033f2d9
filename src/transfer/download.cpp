#include "download.hpp"

#include <chrono>
#include <memory>
#include <thread>

#include "atomicfile.hpp"
#include "destlock.hpp"
#include "fileutil.hpp"
#include "paths.hpp"
#include "progress.hpp"
#include "timings.hpp"
#include "transferwatch.hpp"

namespace {

std::string statusMessage(const std::string& url, const HttpResponse& response) {
    return fmt::format("{}: сервер ответил {}", redactURL(url), response.statusLine);
}

int64_t wholeSeconds(std::chrono::milliseconds d) {
    return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

// What one attempt holds once the server has answered 200: the part file the body goes to, the
// detector that cancels the request when the body stops coming, and the progress of a large file.
struct Receiving {
    AtomicFile part;
    std::unique_ptr<stallWatch> watch;
    std::optional<countingReader> counter;

    Result<bool> take(std::string_view chunk) {
        if (counter)
            counter->count(int64_t(chunk.size()));
        watch->touch();
        TRY(part.write(chunk));
        return true;
    }
};

// Takes the server's answer: a part file and a stall detector for a 200, or the attempt's end for
// anything else. The part file is "<name>.part-<random digits>" beside dest, created exclusively so
// that two writers never share one.
std::expected<Receiving, DownloadAttempt> startReceiving(const HttpResponse& response, const std::string& url,
                                                         const std::string& dest, const std::string& progressLabel,
                                                         CancelHandle& cancel, std::chrono::milliseconds stallLimit,
                                                         mode_t mode) {
    if (response.status != 200)
        return std::unexpected(DownloadAttempt{Error(statusMessage(url, response)), response.status >= 500});
    auto part = AtomicFile::create(dest, mode, TemporaryName::part);
    if (!part)
        return std::unexpected(DownloadAttempt{part.error(), false, true});
    Receiving receiving{std::move(*part), watchStall(cancel, stallLimit), std::nullopt};
    if (!progressLabel.empty() && response.contentLength && *response.contentLength > progressThreshold)
        receiving.counter = countingReader{progressLabel, 0, *response.contentLength, 0, false};
    return receiving;
}

// The end of an attempt whose exchange failed.
DownloadAttempt failedExchange(const HttpExchange& ex, const std::string& url, const std::string& dest, bool stalled,
                               std::chrono::milliseconds stallLimit) {
    if (ex.failure == HttpExchange::Failure::badRequest)
        return DownloadAttempt{*ex.error, false};
    if (ex.failure == HttpExchange::Failure::noResponse)
        return DownloadAttempt{Error::prefixed(redactURL(url), *ex.error), true};
    // The body broke off, or writing it did.
    const std::string name = baseName(dest);
    if (ex.error->is(ENOSPC))
        return DownloadAttempt{Error(fmt::format("{}: на диске кончилось место", name)), false, true};
    if (stalled)
        return DownloadAttempt{
            Error(fmt::format("{}: загрузка встала, за {} с не пришло ни байта", name, wholeSeconds(stallLimit))),
            true};
    return DownloadAttempt{Error::prefixed(name, *ex.error), true};
}

// One transfer: request, body into a part file, digest, rename. The part file goes on every way out
// but the last.
DownloadAttempt downloadOnce(const std::string& url, const std::string& dest, const Digest& want,
                             const std::string& progressLabel, const Patience& patience, mode_t mode) {
    const std::chrono::milliseconds stallLimit = patience.stall.value_or(timings().stallLimit);
    CancelHandle cancel;
    std::optional<Receiving> receiving;     // once the server has answered 200
    std::optional<DownloadAttempt> refused;  // why the answer was not taken, when it was not

    HttpGetOptions options;  // downloads set no header of their own, User-Agent included
    options.cancel = &cancel;
    options.connectTimeout = patience.connect;
    options.headerTimeout = patience.firstByte;
    options.onResponse = [&](const HttpResponse& response) -> Status {
        auto started = startReceiving(response, url, dest, progressLabel, cancel, stallLimit, mode);
        if (!started) {
            refused = std::move(started.error());
            return fail(*refused->error);
        }
        receiving.emplace(std::move(*started));
        return {};
    };
    HttpExchange ex = httpGet(url, options, [&](std::string_view chunk) { return receiving->take(chunk); });

    const bool stalled = receiving && receiving->watch->stop();
    if (refused)
        return *refused;
    if (!ex.ok())
        return failedExchange(ex, url, dest, stalled, stallLimit);
    if (!receiving) {
        // A 200 whose headers never reached onResponse cannot happen; be safe all the same.
        return DownloadAttempt{Error(fmt::format("{}: ответ без тела", baseName(dest))), true};
    }
    AtomicFile& part = receiving->part;
    if (auto closed = part.close(); !closed)
        return DownloadAttempt{closed.error(), false, true};
    if (!want.hex.empty()) {
        auto got = fileDigest(part.tempPath(), want.algorithm);
        if (!got)
            return DownloadAttempt{got.error(), false, true};
        if (!digestEquals(*got, want.hex))
            return DownloadAttempt{
                Error(fmt::format("{}: хеш не совпал (ожидался {}, получен {})", baseName(dest), want.hex, *got)),
                true};
    }
    if (auto placed = part.commitOverEmptyDirectory(); !placed)
        return DownloadAttempt{placed.error(), false, true};
    return DownloadAttempt{};
}

} // namespace

bool alreadyInPlace(const std::string& dest, const Digest& want) {
    if (want.hex.empty())
        return pathExists(dest);
    auto have = fileDigest(dest, want.algorithm);
    return have && digestEquals(*have, want.hex);
}

DownloadAttempt downloadWithRetries(const std::string& url, const std::string& dest, const Digest& want,
                                    const std::string& progressLabel, const Patience& patience, int attempts,
                                    mode_t mode) {
    for (int attempt = 1;; ++attempt) {
        DownloadAttempt result = downloadOnce(url, dest, want, progressLabel, patience, mode);
        if (result.ok() || !result.retry || attempt >= attempts)
            return result;
        logf("\n  {} — пробую ещё раз ({} из {})", *result.error, attempt + 1, attempts);
        std::this_thread::sleep_for(attempt * timings().retryUnit);
    }
}

Result<FetchResult> fetchFile(const std::string& url, const std::string& dest, const Digest& want,
                              const std::string& progressLabel, mode_t mode) {
    DestLock lock = lockDest(dest);
    if (alreadyInPlace(dest, want))
        return FetchResult{false};
    TRY(mkdirAll(dirName(dest), 0755));
    DownloadAttempt result = downloadWithRetries(url, dest, want, progressLabel, {}, kFetchAttempts, mode);
    if (!result.ok())
        return fail(*result.error);
    return FetchResult{true};
}
