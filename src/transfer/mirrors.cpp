/*
 * Fetches files from their publisher or from mirrors, remembering per host what worked.
 * throughMirrors picks the order of sources: the publisher first until it fails once for a host,
 * then the mirrors with the publisher last. What it learns is kept in hosts_ under lock_, and
 * sendAhead reads the same record to request a file early from the source likely to be tried
 * first. When offline_ is set, fetchFile accepts only files already in place and nothing is sent
 * ahead.
 */
#include "mirrors.hpp"

#include <algorithm>
#include <thread>

#include "destlock.hpp"
#include "fileutil.hpp"
#include "mirrorpath.hpp"
#include "paths.hpp"
#include "progress.hpp"
#include "text.hpp"
#include "timings.hpp"

Mirrors::Mirrors(std::vector<std::string> bases) : bases_(std::move(bases)) {
    // A copy's URL is the base, "/" and the relative path: one "/", whatever the base ended in.
    for (std::string& base : bases_)
        while (!base.empty() && base.back() == '/')
            base.pop_back();
}

// bytes is assigned only after the digest has matched, so a failed attempt leaves the caller's
// string alone. An empty want.hex skips the check.
DownloadAttempt verifiedDocument(const std::string& url, const Digest& want, const Patience& patience,
                                 CancelHandle* cancel, std::string& bytes) {
    auto got = getDocument(url, patience, cancel);
    if (!got)
        return DownloadAttempt{got.error(), false, false};
    if (!want.hex.empty()) {
        auto digest = bytesDigest(*got, want.algorithm);
        if (!digest)
            return DownloadAttempt{digest.error(), false, true};
        if (!digestEquals(*digest, want.hex))
            return DownloadAttempt{
                Error(fmt::format("{}: хеш не совпал (ожидался {}, получен {})", redactURL(url), want.hex, *digest)),
                false, false};
    }
    bytes = std::move(*got);
    return DownloadAttempt{};
}

// The local static is initialised once, even with concurrent first calls, and the reference stays
// valid until the program exits.
const Mirrors& noMirrors() {
    static const Mirrors none;
    return none;
}

std::vector<std::string> mirrorBaseList(const std::vector<std::string>& candidates) {
    std::vector<std::string> out;
    for (const std::string& candidate : candidates) {
        std::string_view base = candidate;
        while (!base.empty() && base.back() == '/')
            base.remove_suffix(1);
        size_t schemeEnd = base.find("://");
        // The order of the tests matters: the length test guarantees a character after the scheme
        // before the last one indexes it. A query or fragment is refused because file paths are
        // appended to the end of the base.
        bool usable = schemeEnd != std::string_view::npos && schemeEnd + 3 < base.size() &&
            (equalsIgnoreASCIICase(base.substr(0, schemeEnd), "http") ||
             equalsIgnoreASCIICase(base.substr(0, schemeEnd), "https")) &&
            base.find_first_of("?#") == std::string_view::npos && base[schemeEnd + 3] != '/';
        if (!usable) {
            logf("  зеркало {} пропускаю: это не адрес http или https", goQuote(redactURL(candidate)));
            continue;
        }
        if (std::find(out.begin(), out.end(), base) == out.end())
            out.emplace_back(base);
    }
    return out;
}

Result<FetchResult> Mirrors::fetchFile(const std::string& url, const std::string& dest, const Digest& want,
                                       const std::string& progressLabel) const {
    if (offline_) {
        // The lock is taken before the check, so the file is judged while this call holds its
        // destination.
        DestLock lock = lockDest(dest);
        if (alreadyInPlace(dest, want))
            return FetchResult{false};
        return fail(Error::wrapping(*offline_,
                                    fmt::format("{}: файла нет или он повреждён, а скачать его негде: {}",
                                                baseName(dest), offline_->message())));
    }
    // The leading :: is essential: the unqualified name would find this member, with the same
    // parameters, and recurse forever.
    if (bases_.empty())
        return ::fetchFile(url, dest, want, progressLabel);
    // Held over the tries of all sources, since they write the same destination. The file is
    // checked after locking because another task may have put it there during the wait; false in
    // the result means nothing was downloaded.
    DestLock lock = lockDest(dest);
    if (alreadyInPlace(dest, want))
        return FetchResult{false};
    TRY(mkdirAll(dirName(dest), 0755));
    TRY(throughMirrors(url, kFetchAttempts, [&](const std::string& source, const Patience& patience, int attempts) {
        return downloadWithRetries(source, dest, want, progressLabel, patience, attempts);
    }));
    return FetchResult{true};
}

namespace {

// One try, and soon given up: every mirror holds the same bytes, and a blocked host that answers
// nothing would otherwise cost three full time-outs before the first mirror is asked.
Patience publisherPatience() {
    const Timings& t = timings();
    return Patience{t.publisherConnect, t.publisherConnect, t.publisherStall, t.publisherStall};
}

} // namespace

bool Mirrors::sendAhead(ReadAhead& ahead, const std::string& url, const std::string& key, size_t hold) const {
    if (offline_)
        return false;
    // Having no mirrors is turned into a failed result so that it shares the branch below with
    // addresses no mirror can hold. The empty error is never shown.
    auto relative = bases_.empty() ? Result<std::string>(fail("")) : mirrorRelativePath(url);
    if (!relative)
        return ahead.send(key, url, {}, hold);  // fetched as if there were no mirrors
    // The part before the first slash includes a port, so cdn.example:8080/a/b is remembered under
    // cdn.example:8080, apart from the same host without one.
    const std::string host = relative->substr(0, relative->find('/'));
    std::optional<std::string> source;
    Patience patience;
    {
        std::lock_guard guard(lock_);
        // find, unlike the operator[] in throughMirrors, adds no entry for a host not seen yet.
        auto state = hosts_.find(host);
        if (state == hosts_.end() || !state->second.publisherFailure) {
            source = url;
            // If the publisher has failed and no mirror has succeeded yet, neither branch sets
            // source and nothing is sent.
            patience = publisherPatience();
        } else if (state->second.mirror >= 0) {
            source = bases_[size_t(state->second.mirror)] + "/" + *relative;
        }
    }
    return source && ahead.send(key, *source, patience, hold);
}

void Mirrors::sendAllAhead(ReadAhead& ahead, const std::vector<aheadRequest>& requests,
                           const CancelHandle* cancel) const {
    if (offline_)
        return;
    constexpr auto pollStep = std::chrono::milliseconds(20);
    bool waited = false;  // once: a host that never answers costs the wait once, not per request
    for (const aheadRequest& r : requests) {
        // sendAhead is tried for each request, even once the wait is spent. Waiting starts only
        // for the first request that was not sent, is not already known to ahead and has an
        // undecided host.
        if (sendAhead(ahead, r.url, r.key) || waited || ahead.knows(r.key) || !ReadAhead::hostUndecided(r.url))
            continue;
        waited = true;
        const auto giveUp = std::chrono::steady_clock::now() + timings().hostProtocolWait;
        // Polls every 20 ms, so a cancellation is noticed within about one step.
        while (!(cancel && cancel->cancelled()) && std::chrono::steady_clock::now() < giveUp) {
            std::this_thread::sleep_for(pollStep);
            if (sendAhead(ahead, r.url, r.key) || !ReadAhead::hostUndecided(r.url))
                break;
        }
    }
}

Status Mirrors::throughMirrors(const std::string& url, int usualAttempts, const sourceTry& attempt) const {
    auto relative = mirrorRelativePath(url);
    if (!relative) {
        // No mirror can hold this address: it is fetched as if there were none.
        DownloadAttempt only = attempt(url, {}, usualAttempts);
        if (only.ok())
            return {};
        return fail(*only.error);
    }
    const std::string host = relative->substr(0, relative->find('/'));
    // Cannot collide with a mirror's index, as those start at 0.
    constexpr int publisher = -1;

    std::vector<int> order;
    {
        // The order is a snapshot: the lock is released before any download, so other threads may
        // change the host's record meanwhile. With two mirrors a new host gives publisher, 0, 1;
        // after a publisher failure with mirror 1 proven, it gives 1, 0, publisher.
        std::lock_guard guard(lock_);
        const hostState& state = hosts_[host];
        if (!state.publisherFailure) {
            order.push_back(publisher);
            for (int i = 0; i < int(bases_.size()); ++i)
                order.push_back(i);
        } else {
            // The publisher stays in the list, last: a mirror that lacks a file must not end a run
            // that the publisher could still serve.
            if (state.mirror >= 0)
                order.push_back(state.mirror);
            for (int i = 0; i < int(bases_.size()); ++i)
                if (i != state.mirror)
                    order.push_back(i);
            order.push_back(publisher);
        }
    }

    const Patience quick = publisherPatience();
    std::optional<Error> publisherError;
    std::vector<std::optional<Error>> mirrorErrors(bases_.size());
    for (int source : order) {
        if (source == publisher) {
            // One attempt with the short limits, also when the publisher is asked last.
            DownloadAttempt got = attempt(url, quick, 1);
            if (got.ok())
                return {};
            // A local failure ends the run without asking another source, and is not held against
            // the host.
            if (got.local)
                return fail(*got.error);
            publisherError = got.error;
            std::lock_guard guard(lock_);
            hostState& state = hosts_[host];
            // The first failure is kept, and this function never clears it: even if the publisher
            // serves a later file, the mirrors stay ahead of it for this host.
            if (!state.publisherFailure)
                state.publisherFailure = got.error;
            continue;
        }
        const std::string& base = bases_[size_t(source)];
        // The constructor stripped the base's trailing slashes, so exactly one separates it from
        // the path. Mirrors get the default limits and the caller's full number of attempts.
        DownloadAttempt got = attempt(base + "/" + *relative, {}, usualAttempts);
        if (got.local)
            return fail(*got.error);
        if (!got.ok()) {
            mirrorErrors[size_t(source)] = got.error;
            continue;
        }
        std::lock_guard guard(lock_);
        hostState& state = hosts_[host];
        // The first mirror to succeed stays the preferred one; a later success elsewhere does not
        // replace it.
        if (state.mirror < 0)
            state.mirror = source;
        if (!state.announced) {
            state.announced = true;
            logf("  {} недоступен ({}), беру файлы с зеркала {}", host,
                 state.publisherFailure ? state.publisherFailure->message() : std::string("?"), redactURL(base));
        }
        return {};
    }

    // Every source failed: the publisher's failure first, then each mirror's in the configured order.
    std::string message = publisherError ? publisherError->message() : redactURL(url);
    // Walks the mirrors by index, not in the order tried, which may have started with the
    // preferred one.
    for (size_t i = 0; i < bases_.size(); ++i)
        if (mirrorErrors[i])
            message += fmt::format("; зеркало {}: {}", redactURL(bases_[i]), mirrorErrors[i]->message());
    // Wrapping keeps the publisher's error as the cause beneath the combined message.
    if (publisherError)
        return fail(Error::wrapping(*publisherError, message));
    return fail(Error(message));
}
