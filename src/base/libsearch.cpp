/*
 * Predicts which shared libraries the loader would fail to find for an object. A walk reads the
 * root object, asks the view to place each needed name, and descends into every newly found file,
 * gathering the names that are missing or unsure. The view tries directories and cache entries in
 * the loader's order and judges each candidate by its ELF header data, which it keeps so that a
 * file is parsed once. Doubt met on the way is remembered and turns a final "missing" into
 * "unsure". A walk holds only a reference to its view, so the view must outlive it.
 */
#include "libsearch.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include "ldcache.hpp"
#include "paths.hpp"
#include "text.hpp"

namespace {

enum class probeResult { usable, absent, unreadable };

// What the loader makes of one candidate file: a 64-bit x86-64 object is taken, a missing file or
// one of another class or machine is passed over; anything else we cannot judge.
probeResult probe(const loaderView& view, const std::string& path, std::string* why = nullptr) {
    struct stat st {};
    // stat follows links, so a dangling link gives ENOENT and counts as absent. Other errors, such
    // as a denied permission, leave open whether the loader would find a library here.
    if (::stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR)
            return probeResult::absent;
        if (why)
            *why = fmt::format("{}: недоступен", path);
        return probeResult::unreadable;
    }
    if (S_ISDIR(st.st_mode))
        return probeResult::absent;
    const auto& object = view.object(path);
    if (!object) {
        if (why)
            *why = object.error().message();
        return probeResult::unreadable;
    }
    return object->x86_64 ? probeResult::usable : probeResult::absent;
}

// Run on directories after any $ORIGIN expansion, so a '$' still present is a token this code does
// not resolve, such as $LIB.
bool hasToken(std::string_view dir) { return dir.find('$') != std::string_view::npos; }

// Replaces both spellings of the token and copies everything else byte by byte, without
// normalising the result: "$ORIGIN/../lib" with origin "/opt/app/bin" becomes
// "/opt/app/bin/../lib".
std::string expandOrigin(std::string_view dir, const std::string& origin) {
    std::string out;
    for (size_t i = 0; i < dir.size();) {
        if (dir.substr(i).starts_with("$ORIGIN")) {
            out += origin;
            i += 7;
        } else if (dir.substr(i).starts_with("${ORIGIN}")) {
            out += origin;
            i += 9;
        } else {
            out += dir[i++];
        }
    }
    return out;
}

// Subfolders the loader also tries inside a search directory for the CPU at hand; a library found only
// there is found or not depending on the processor.
constexpr std::string_view cpuSubdirs[] = {
    "glibc-hwcaps/x86-64-v4", "glibc-hwcaps/x86-64-v3", "glibc-hwcaps/x86-64-v2", "tls", "x86_64", "haswell"};

} // namespace

// The order matters: find takes the first directory that holds a usable file.
std::vector<std::string> defaultLibraryDirs() {
    return {"/lib/x86_64-linux-gnu", "/usr/lib/x86_64-linux-gnu", "/lib64", "/usr/lib64", "/lib", "/usr/lib"};
}

loaderSettings loaderSettingsFromEnvironment() {
    loaderSettings s;
    if (const char* v = std::getenv("LD_LIBRARY_PATH")) {
        // The loader splits at ':' and ';'.
        std::string list(v);
        // Turning ';' into ':' lets one split handle both separators: "/a;/b:/c" is split as
        // "/a:/b:/c".
        for (auto& c : list)
            if (c == ';')
                c = ':';
        for (auto piece : splitAll(list, ':'))
            s.ldLibraryPath.emplace_back(piece);
    }
    return s;
}

// An unreadable or malformed cache does not fail construction. cacheRead_ stays false, and find
// then treats the cache as a source of doubt.
loaderView::loaderView(loaderSettings settings) : settings_(std::move(settings)) {
    auto cache = readLdCache(settings_.cachePath);
    if (!cache)
        return;
    cacheRead_ = true;
    // A multimap inserts equal keys after the existing ones, so entries sharing a name keep their
    // file order and find tries them in that order.
    for (auto& e : cache->entries)
        if (isX8664Entry(e))
            cached_.emplace(std::move(e.name), std::move(e.path));
}

// Failed reads are stored as well, so a bad file is not tried again. Map nodes do not move on
// later inserts, which walkInto relies on: it holds the returned reference while deeper calls add
// more objects.
const Result<elfObject>& loaderView::object(const std::string& path) const {
    auto it = objects_.find(path);
    if (it == objects_.end())
        it = objects_.emplace(path, readElfObject(path)).first;
    return it->second;
}

libraryLookup loaderView::find(std::string_view name, const elfObject& requester, const std::string& requesterDir,
                               const std::vector<std::string>& inheritedRpath) const {
    // Serves two purposes: why keeps the first reason for doubt, and path receives the candidate
    // that inDir accepts, for found() to return.
    libraryLookup unsure{libraryPlace::unsure, {}, {}};
    bool doubt = false;
    // True ends the search. A directory that cannot be judged only records doubt, so a usable file
    // in a later place still gives "found".
    auto inDir = [&](std::string_view dir) -> bool {
        if (dir.empty() || hasToken(dir)) {
            doubt = true;
            if (unsure.why.empty())
                unsure.why = fmt::format("путь поиска {} здесь не раскрыть", goQuote(dir));
            return false;
        }
        std::string candidate = joinPath(dir, name);
        std::string why;
        switch (probe(*this, candidate, &why)) {
        case probeResult::usable: unsure.path = candidate; return true;
        case probeResult::unreadable:
            doubt = true;
            if (unsure.why.empty())
                unsure.why = why;
            return false;
        case probeResult::absent: return false;
        }
        return false;
    };
    auto found = [&] { return libraryLookup{libraryPlace::found, unsure.path, {}}; };

    // A name with a slash is a path and is not searched for. A relative one depends on the working
    // directory at load time, so it stays unsure.
    if (name.find('/') != std::string_view::npos) {
        if (!name.starts_with("/"))
            return {libraryPlace::unsure, {}, fmt::format("относительный путь {}", name)};
        std::string why;
        switch (probe(*this, std::string(name), &why)) {
        case probeResult::usable: return {libraryPlace::found, std::string(name), {}};
        case probeResult::unreadable: return {libraryPlace::unsure, {}, why};
        case probeResult::absent: return {libraryPlace::missing, {}, {}};
        }
    }

    for (const auto& dir : settings_.ownDirs)
        if (inDir(dir))
            return found();
    // A RUNPATH switches off both the object's own RPATH and the inherited one. It also has a
    // different rank: RPATH is searched before LD_LIBRARY_PATH, RUNPATH after it.
    const bool useRunpath = !requester.runpath.empty();
    if (!useRunpath) {
        for (const auto& dir : requester.rpath)
            if (inDir(expandOrigin(dir, requesterDir)))
                return found();
        // These folders were expanded against the objects that declared them, so requesterDir must
        // not be applied here.
        for (const auto& dir : inheritedRpath)
            if (inDir(dir))
                return found();
    }
    for (const auto& dir : settings_.ldLibraryPath)
        if (inDir(dir))
            return found();
    if (useRunpath)
        for (const auto& dir : requester.runpath)
            if (inDir(expandOrigin(dir, requesterDir)))
                return found();
    if (cacheRead_) {
        // An entry whose file is gone or of the wrong kind is passed over, as the loader does.
        auto [from, to] = cached_.equal_range(name);
        for (auto it = from; it != to; ++it) {
            std::string why;
            auto r = probe(*this, it->second, &why);
            if (r == probeResult::usable)
                return {libraryPlace::found, it->second, {}};
            if (r == probeResult::unreadable) {
                doubt = true;
                if (unsure.why.empty())
                    unsure.why = why;
            }
        }
    } else {
        // Without the cache a miss proves nothing, yet the default directories below can still
        // give a certain hit.
        doubt = true;
        if (unsure.why.empty())
            unsure.why = fmt::format("кэш загрузчика {} не прочитан", settings_.cachePath);
    }
    for (const auto& dir : settings_.defaultDirs)
        if (inDir(dir))
            return found();
    // This must come before any "missing" answer: a library may sit in a place that could not be
    // judged.
    if (doubt)
        return {libraryPlace::unsure, {}, unsure.why};
    // A copy only in a folder for particular processors is found on some machines and not on others.
    std::vector<std::string> searched = settings_.ldLibraryPath;
    searched.insert(searched.end(), settings_.defaultDirs.begin(), settings_.defaultDirs.end());
    // A hit here, say in /usr/lib64/haswell, yields "unsure" rather than "found". No why is passed
    // to probe, as an unreadable file in these folders is simply skipped.
    for (const auto& dir : searched)
        for (auto sub : cpuSubdirs)
            if (probe(*this, joinPath(dir, sub, name)) == probeResult::usable)
                return {libraryPlace::unsure, {}, fmt::format("есть только в {}", joinPath(dir, sub))};
    return {libraryPlace::missing, {}, {}};
}

// The path is marked before the file is read, so a second call for the same path returns an empty
// report even if the first one failed.
dependencyReport dependencyWalk::walk(const std::string& objectPath) {
    dependencyReport report;
    if (!walked_.insert(objectPath).second)
        return report;
    auto object = readElfObject(objectPath);
    if (!object) {
        report.unsure.push_back({baseName(objectPath), {}, object.error().message()});
        return report;
    }
    if (!object->x86_64) {
        report.unsure.push_back(
            {baseName(objectPath), {}, fmt::format("{}: не 64-битная библиотека x86-64", objectPath)});
        return report;
    }
    walkInto(objectPath, *object, {}, report);
    return report;
}

// With an empty requester there is no RPATH or RUNPATH to search, which leaves the view's own
// folders, LD_LIBRARY_PATH, the cache and the default directories. A library already walked adds
// nothing to the report.
dependencyReport dependencyWalk::walkName(std::string_view name, const std::string& askedBy) {
    dependencyReport report;
    auto hit = view_.find(name, elfObject{}, {});
    if (hit.place == libraryPlace::missing)
        report.missing.push_back({std::string(name), askedBy, {}});
    else if (hit.place == libraryPlace::unsure)
        report.unsure.push_back({std::string(name), askedBy, hit.why});
    else {
        auto inner = walk(hit.path);
        report.missing.insert(report.missing.end(), inner.missing.begin(), inner.missing.end());
        report.unsure.insert(report.unsure.end(), inner.unsure.begin(), inner.unsure.end());
    }
    return report;
}

// Works depth first and appends to the shared report. The caller must already have put path into
// walked_.
void dependencyWalk::walkInto(const std::string& path, const elfObject& object,
                              const std::vector<std::string>& inheritedRpath, dependencyReport& report) {
    const std::string dir = dirName(path);
    // What this object loads searches its RPATH too (unless it has a RUNPATH), then its loaders'.
    std::vector<std::string> passedOn;
    if (object.runpath.empty())
        for (const auto& d : object.rpath)
            passedOn.push_back(expandOrigin(d, dir));
    // Appending keeps the nearest loader's folders first. An object with a RUNPATH adds none of
    // its own but still hands on what it inherited.
    passedOn.insert(passedOn.end(), inheritedRpath.begin(), inheritedRpath.end());
    for (const auto& name : object.needed) {
        // Gets inheritedRpath rather than passedOn, because find expands and searches the object's
        // own RPATH itself.
        auto hit = view_.find(name, object, dir, inheritedRpath);
        // Reported once per object that needs it, so one absent library can appear several times
        // with different neededBy values.
        if (hit.place == libraryPlace::missing) {
            report.missing.push_back({name, baseName(path), {}});
            continue;
        }
        if (hit.place == libraryPlace::unsure) {
            report.unsure.push_back({name, baseName(path), hit.why});
            continue;
        }
        // Marking before descending ends cycles: if A needs B and B needs A, the second visit to A
        // stops here.
        if (!walked_.insert(hit.path).second)
            continue;
        const auto& inner = view_.object(hit.path);
        if (inner)
            walkInto(hit.path, *inner, passedOn, report);
    }
}
