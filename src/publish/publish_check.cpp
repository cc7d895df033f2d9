/*
 * Downloads what a distribution serves, compares it with what its manifest promises, and collects
 * the mismatches into a report instead of stopping at the first. checkDistribution reads the
 * manifest and its signature, then passes the manifest's entries through checkEntry and its listed
 * mirrors through checkMirror. Both routes end in checker::probe, which fetches one file into the
 * shared scratch folder and compares size and digests. A copy that passes belongs to the caller
 * until dropProbe. Problems from every stage gather in the one checker, and report() is taken once
 * all the stages have run.
 */
#include "publish_check.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <random>

#include "assets.hpp"
#include "download.hpp"
#include "endpoints.hpp"
#include "fileutil.hpp"
#include "httpjson.hpp"
#include "manifest.hpp"
#include "mirrorpath.hpp"
#include "pathguard.hpp"
#include "paths.hpp"
#include "progress.hpp"
#include "publish.hpp"
#include "publish_manifest.hpp"
#include "publish_mirror.hpp"
#include "signature.hpp"

namespace {

// What a file should be; an empty digest or a negative size is not checked.
struct wanted {
    // Negative, not zero, means unset, so an expected size of 0 is still compared.
    int64_t size = -1;
    std::string sha1{};
    std::string sha256{};

    // Used when the fetch itself failed and there is no single mismatch to name: gives the
    // strongest expectation known, sha256 before sha1 before size.
    std::string describe() const {
        if (!sha256.empty())
            return "sha256 " + sha256;
        if (!sha1.empty())
            return "sha1 " + sha1;
        return size >= 0 ? fmt::format("размер {}", size) : "файл";
    }
};

// The counters are atomic and the problem list is locked, so overlapping probes neither share a
// folder nor lose a problem.
class checker {
public:
    // Only a reference is kept: the scratch folder must outlive the checker, so checkDistribution
    // declares it first.
    explicit checker(const ScratchDir& scratch) : scratch_(scratch) {}

    // Fetches url into a folder of its own in the scratch folder, under name, and compares it with
    // want. The local copy when it is as wanted (the caller removes it with dropProbe), otherwise
    // nothing and a problem recorded.
    std::optional<std::string> probe(const std::string& file, const std::string& url, const std::string& name,
                                     const wanted& want) {
        // The serial gives each probe its own folder, such as 0/name and then 1/name, so files
        // with equal names do not collide and dropProbe can remove a whole folder.
        std::string local = joinPath(scratch_.path(), std::to_string(serial_.fetch_add(1)), name);
        // No expected digest is passed here; the comparison is made below, where the report can
        // also show the digest that was served.
        auto fetched = fetchFile(url, local, Digest{}, "");
        if (!fetched) {
            problem({file, url, want.describe(), fetched.error().message()});
            return std::nullopt;
        }
        // Counted once fetched, before any comparison. Of ten files with one fetch failure and one
        // wrong digest, nine count as checked and two become problems.
        checked_.fetch_add(1);
        struct stat st;
        // Size goes first because it costs no hashing; a mismatch returns at once, so one probe
        // records at most one problem.
        if (want.size >= 0 && ::stat(local.c_str(), &st) == 0 && int64_t(st.st_size) != want.size) {
            problem({file, url, fmt::format("размер {}", want.size), fmt::format("размер {}", int64_t(st.st_size))});
            dropProbe(local);
            return std::nullopt;
        }
        // When both digests are given both must match; an empty one is skipped, so mirror files
        // are judged by sha1 alone.
        for (auto [algorithm, hex, label] : {std::tuple{DigestAlgorithm::sha256, want.sha256, "sha256"},
                                             std::tuple{DigestAlgorithm::sha1, want.sha1, "sha1"}}) {
            if (hex.empty())
                continue;
            auto have = fileDigest(local, algorithm);
            if (!have || !digestEquals(*have, hex)) {
                problem({file, url, fmt::format("{} {}", label, hex),
                         have ? fmt::format("{} {}", label, *have) : have.error().message()});
                dropProbe(local);
                return std::nullopt;
            }
        }
        return local;
    }

    // Removes the parent folder, not just the file, so pass only a path that probe returned. The
    // result is ignored because the scratch folder is removed with its content at the end anyway.
    static void dropProbe(const std::string& local) { (void)removeAll(dirName(local)); }

    // Takes lock_ itself, so it must not be called with the lock held.
    void problem(checkProblem p) {
        std::lock_guard lock(lock_);
        problems_.push_back(std::move(p));
    }

    checkReport report() {
        std::lock_guard lock(lock_);
        checkReport r{checked_.load(), problems_};
        // Probes may finish in any order; sorting the copy by file and then address keeps reports
        // comparable between runs.
        std::sort(r.problems.begin(), r.problems.end(), [](const checkProblem& a, const checkProblem& b) {
            return std::tie(a.file, a.url) < std::tie(b.file, b.url);
        });
        return r;
    }

private:
    const ScratchDir& scratch_;
    std::atomic<int64_t> serial_{0};
    std::atomic<int64_t> checked_{0};
    std::mutex lock_;
    std::vector<checkProblem> problems_;
};

// One file of the distribution, and what the launcher does with it afterwards.
void checkEntry(checker& check, const Manifest& manifest, const manifestEntry& entry, const wanted& want,
                Status (*use)(const std::string&), std::string_view useMeans) {
    std::string url = entryURL(manifest, entry);
    // The local path is worked out only to test the entry's name: a name that is refused becomes a
    // problem before anything is downloaded.
    if (auto name = entryLocalPath("", entry); !name) {
        check.problem({entry.Path, url, "имя файла", name.error().message()});
        return;
    }
    auto local = check.probe(entry.Path, url, entryFileName(entry), want);
    if (!local)
        return;
    // Runs only on bytes that already matched the manifest, so a failure here means the published
    // file itself is unusable. A null use, as for the launcher, ends the check at the digest.
    if (use) {
        if (auto st = use(*local); !st)
            check.problem({entry.Path, url, std::string(useMeans), st.error().message()});
    }
    checker::dropProbe(*local);
}

// A document of the mirror, decoded; nothing (and a problem) when it is missing or not such a document.
template <class T>
std::optional<T> mirrorDocument(checker& check, const std::string& mirror, const std::string& url, const wanted& want) {
    // Two forms of one address: mapped is where the mirror should serve it, rel names it in the
    // report and gives the local file name. Either can fail, and the message comes from whichever
    // did.
    auto mapped = mirroredURL(mirror, url);
    auto rel = mirrorRelativePath(url);
    if (!mapped || !rel) {
        check.problem(
            {url, mirror, "адрес, который можно отзеркалить", (mapped ? rel.error() : mapped.error()).message()});
        return std::nullopt;
    }
    auto local = check.probe(*rel, *mapped, baseName(*rel), want);
    if (!local)
        return std::nullopt;
    T doc;
    // The status is kept so that the local copy is dropped before either return.
    Status read = readJSONFile(*local, doc);
    checker::dropProbe(*local);
    if (!read) {
        check.problem({*rel, *mapped, "документ JSON", read.error().message()});
        return std::nullopt;
    }
    return doc;
}

void checkMirrorFile(checker& check, const std::string& mirror, const std::string& url, const wanted& want) {
    auto mapped = mirroredURL(mirror, url);
    auto rel = mirrorRelativePath(url);
    if (!mapped || !rel) {
        check.problem(
            {url, mirror, "адрес, который можно отзеркалить", (mapped ? rel.error() : mapped.error()).message()});
        return;
    }
    if (auto local = check.probe(*rel, *mapped, baseName(*rel), want))
        checker::dropProbe(*local);
}

// Each document supplies the addresses of the next: version list, version document, then libraries
// and asset index, then objects. A document that cannot be read therefore ends the walk of this
// mirror, while the caller goes on to the next one.
void checkMirror(checker& check, const std::string& mirror, int64_t sample) {
    runState().setStage(fmt::format("зеркало {}", mirror));
    auto list = mirrorDocument<versionManifest>(check, mirror, versionListURL(), {});
    if (!list)
        return;
    auto versionURL = pinnedVersionURL(*list);
    if (!versionURL) {
        check.problem({"список версий", mirror, kGameVersion, versionURL.error().message()});
        return;
    }
    auto info = mirrorDocument<versionInfo>(check, mirror, *versionURL, {});
    if (!info)
        return;
    for (const artifact& a : everyLibraryFile(*info))
        checkMirrorFile(check, mirror, a.URL, {.sha1 = a.SHA1});
    auto index = mirrorDocument<assetIndex>(check, mirror, info->AssetIndex.URL, {.sha1 = info->AssetIndex.SHA1});
    if (!index)
        return;

    // Several asset names can share one hash. Sorting puts equal hashes side by side, which unique
    // needs, so each object is fetched once and the sample counts distinct objects.
    std::vector<std::string> hashes;
    for (const auto& [name, object] : index->Objects)
        hashes.push_back(object.Hash);
    std::sort(hashes.begin(), hashes.end());
    hashes.erase(std::unique(hashes.begin(), hashes.end()), hashes.end());
    // With 3000 distinct hashes a sample of 500 keeps 500; a sample of 0, or of 3000 and more,
    // keeps them all.
    if (sample > 0 && size_t(sample) < hashes.size()) {
        // A different sample each run: repeated checks cover the whole mirror in time.
        std::shuffle(hashes.begin(), hashes.end(), std::mt19937_64(std::random_device{}()));
        hashes.resize(size_t(sample));
    }
    // An index rebuilt from the chosen hashes, each serving as its own name, lets walkAssets visit
    // just these; the callback uses only the hash.
    assetIndex objects;
    for (const std::string& hash : hashes)
        objects.Objects[hash] = {hash, 0};
    const std::string store = assetStoreURL();
    (void)walkAssets("проверяю ассеты зеркала", objects, [&](const std::string&, const std::string& hash) -> Status {
        auto rel = objectRelPath(hash);
        if (!rel)
            check.problem({hash, mirror, "хеш объекта", rel.error().message()});
        else
            checkMirrorFile(check, mirror, store + *rel, {.sha1 = hash});
        // Success even after a problem: the fault is already recorded, and the walk should go on
        // to the remaining objects.
        return {};
    });
}

// The signature beside the manifest, as a launcher built with publicKey would judge it; the line that
// says what became of it.
std::string checkManifestSignature(checker& check, const std::string& manifestURL, const std::string& raw,
                                   const Manifest& manifest, const std::string& publicKey) {
    const std::string file = "manifest.json" + std::string(kSignatureSuffix);
    const std::string url = manifestURL + std::string(kSignatureSuffix);
    auto signature = getDocumentBytes(url, DocumentExtent::whole);
    if (!signature) {
        // Without a key a missing signature is only mentioned in the returned line; with one it is
        // also a problem, which changes the outcome of the check.
        if (!publicKey.empty()) {
            check.problem({file, url, fmt::format("подпись ключом {}", publicKey), signature.error().message()});
            return "подпись манифеста: нет — лаунчеры с ключом раздачу не примут";
        }
        return fmt::format("подпись манифеста: нет ({})", signature.error());
    }
    if (publicKey.empty())
        return "подпись манифеста: есть, но не проверена — нет ключа (укажите -key)";
    // Verified over the bytes as received, not over the decoded manifest: writing the JSON out
    // again could change spacing or key order and break a valid signature.
    if (auto st = checkSignature(publicKey, raw, *signature); !st) {
        check.problem({file, url, fmt::format("подпись ключом {}", publicKey), st.error().message()});
        return "подпись манифеста: неверна";
    }
    return fmt::format("подпись манифеста: верна, ключ {}, номер {}", publicKey, manifest.Serial);
}

} // namespace

Result<checkReport> checkDistribution(const checkOptions& options) {
    TRY_ASSIGN(auto scratch, ScratchDir::make());
    checker check(scratch);

    runState().setStage("читаю манифест сборки");
    const std::string base = trimBaseURL(options.baseURL);
    const std::string manifestURL = base + "/manifest.json";
    // Whole, as a signature covers it; decoded as the launcher decodes it.
    auto raw = getDocumentBytes(manifestURL, DocumentExtent::whole);
    if (!raw)
        return fail(Error::prefixed("манифест недоступен", raw.error()));
    auto value = httpjson::decodeFirstValue(*raw);
    if (!value)
        return fail(Error::prefixed("манифест недоступен", value.error()));
    Manifest manifest;
    if (auto st = Manifest::fromJSON(*value, manifest); !st)
        return fail(Error::prefixed("манифест недоступен", st.error()));
    // Must be set before the entries are checked, since checkEntry hands the manifest to entryURL
    // to build each address.
    manifest.BaseURL = base;
    std::string signatureLine = checkManifestSignature(check, manifestURL, *raw, manifest, options.publicKey);

    // The same rule writeDistribution applies before writing. For "localhost:70000" the part after
    // the colon has five digits but exceeds 65535, so it is reported.
    if (auto st = checkServerAddress(manifest.Server.Host); !st)
        check.problem({"manifest.json: server.host", manifestURL, "host или host:port", st.error().message()});

    runState().setStage("проверяю файлы раздачи");
    if (const manifestEntry* java = javaEntry(manifest))
        checkEntry(check, manifest, *java, {java->Size, java->SHA1, java->SHA256}, checkRuntimeArchive,
                   "среда Java с bin/java и настольной частью");
    else
        check.problem({"manifest.json: java", manifestURL, kPlatformKey, "нет Java для этой платформы"});
    if (manifest.Client)
        checkEntry(check, manifest, *manifest.Client, {manifest.Client->Size, manifest.Client->SHA1, ""},
                   checkClientJar, "zip-архив");
    else
        check.problem({"manifest.json: client", manifestURL, "клиент", "нет клиента"});
    // The launcher entry is optional, so its absence is no problem, unlike a missing Java or
    // client.
    if (manifest.Launcher)
        checkEntry(check, manifest, *manifest.Launcher, {manifest.Launcher->Size, "", manifest.Launcher->SHA256},
                   nullptr, "");

    auto mirrors = value->find("mirrors");
    if (mirrors != value->end() && !mirrors->is_null()) {
        // One element that is not a string, as in ["a", 5], rejects the whole list and no mirror
        // is walked; an absent, null or empty list is accepted.
        bool list = mirrors->is_array() &&
            std::all_of(mirrors->begin(), mirrors->end(), [](const auto& m) { return m.is_string(); });
        if (!list)
            check.problem({"manifest.json: mirrors", manifestURL, "список адресов", mirrors->dump()});
        else
            for (const auto& mirror : *mirrors)
                checkMirror(check, mirror.template get<std::string>(), options.sample);
    }
    // Taken last because report() copies the problems: anything recorded later would be missing
    // from it.
    checkReport report = check.report();
    report.signature = std::move(signatureLine);
    return report;
}

std::string formatCheckReport(const checkReport& report) {
    std::string text = report.signature.empty() ? "" : report.signature + "\n";
    if (report.problems.empty())
        return text + fmt::format("раздача в порядке: проверено файлов {}\n", report.checked);
    text += "файл | адрес | ожидалось | получено\n";
    for (const checkProblem& p : report.problems)
        text += fmt::format("{} | {} | {} | {}\n", p.file, p.url, p.expected, p.served);
    // The first number can exceed the second, since failed fetches and manifest faults are
    // problems without being counted as checked files.
    text += fmt::format("неладно: {}, проверено файлов {}\n", report.problems.size(), report.checked);
    return text;
}
