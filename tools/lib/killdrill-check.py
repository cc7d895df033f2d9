#!/usr/bin/env python3
"""Checks a game directory left by a killed launcher against the bytes a local world serves.

Usage: killdrill-check.py WORLD GAMEDIR

Every file at a final name must be exactly what the world serves for that name: asset objects (by
their hash), legacy copies under resources/, library and native archives, the client jar, the Java
archive in cache/, the unpacked natives, the kept version document and asset index (and the version
document's digest), the kept manifest, and the Java runtime once its marker is there. Temporary
files (download part files, the temporary copies of files replaced whole) are not final names and are
skipped; anything else that the world does not explain is a failure. launcher.json, when present,
must be a whole settings document.

Prints one line "checked N files" and, for each failure, a line starting with "FAIL"; exits 1 on any
failure.
"""

import hashlib
import io
import json
import os
import re
import sys
import tarfile
import zipfile
from urllib.parse import urlsplit

PART = re.compile(r"\.part(-\d+)?$")
REPLACING_TMP = re.compile(r"\.tmp-\d+-\d+$")  # a file being replaced whole


def served(www, url):
    """The served file behind a URL of the world (its path under www/)."""
    return os.path.join(www, urlsplit(url).path.lstrip("/"))


def read(path):
    with open(path, "rb") as f:
        return f.read()


def main():
    world, game = sys.argv[1:3]
    www = os.path.join(world, "www")
    manifest = json.load(open(os.path.join(www, "dist", "manifest.json")))
    version = json.load(open(os.path.join(www, "mojang/v1/packages/version/1.5.1.json")))
    index = json.load(open(served(www, version["assetIndex"]["url"])))
    dist = os.path.join(www, "dist")

    # Final name (relative to the game directory) -> the bytes it must hold, loaded lazily.
    want = {}
    for name, obj in index["objects"].items():
        h = obj["hash"]
        src = os.path.join(www, "assets", h[:2], h)
        want[f"assets/objects/{h[:2]}/{h}"] = src
        want[f"resources/{name}"] = src
    natives = []
    for lib in version["libraries"]:
        arts = [lib["downloads"].get("artifact")] + list(lib["downloads"].get("classifiers", {}).values())
        for art in arts:
            if art:
                want["libraries/" + art["path"]] = served(www, art["url"])
        native = lib.get("natives", {}).get("linux")
        if native and native in lib["downloads"].get("classifiers", {}):
            natives.append(served(www, lib["downloads"]["classifiers"][native]["url"]))
    client = manifest["client"]
    want["client/" + os.path.basename(client["path"])] = os.path.join(dist, client["path"])
    java = manifest["java"]["linux-x64"]
    want["cache/" + os.path.basename(java["path"])] = os.path.join(dist, java["path"])

    # The publisher's documents the launcher keeps, and the manifest of the last complete run.
    version_doc = served(www, "/mojang/v1/packages/version/1.5.1.json")
    want["documents/1.5.1.json"] = version_doc
    want["documents/asset-index.json"] = served(www, version["assetIndex"]["url"])
    version_sha1 = hashlib.sha1(read(version_doc)).hexdigest()
    served_manifest = read(os.path.join(dist, "manifest.json"))

    native_members = {}
    for archive in natives:
        with zipfile.ZipFile(archive) as z:
            for info in z.infolist():
                if not info.is_dir():
                    native_members["natives/1.5.1/" + info.filename] = z.read(info)

    runtime = "runtime/linux-x64/"
    runtime_members = {}
    marker = os.path.join(game, runtime, ".sha256")
    runtime_ready = os.path.exists(marker)
    if runtime_ready:
        with tarfile.open(os.path.join(dist, java["path"])) as t:
            for m in t.getmembers():
                parts = m.name.split("/", 1)
                if len(parts) == 2 and parts[1] and m.isfile():
                    runtime_members[runtime + parts[1]] = t.extractfile(m).read()

    failures = []
    checked = 0
    for top, dirs, files in os.walk(game):
        for f in files:
            path = os.path.join(top, f)
            rel = os.path.relpath(path, game)
            if PART.search(f) or REPLACING_TMP.search(f) or rel.startswith("logs/"):
                continue
            checked += 1
            try:
                data = read(path)
            except OSError as e:
                failures.append(f"{rel}: unreadable: {e}")
                continue
            if rel == "launcher.json":
                try:
                    doc = json.loads(data)
                    if sorted(doc) != ["baseURL", "gameDir", "memoryMB", "nickname"]:
                        failures.append(f"{rel}: keys {sorted(doc)}")
                except ValueError as e:
                    failures.append(f"{rel}: not a whole settings document ({len(data)} bytes): {e}")
            elif rel == "launcher.lock":
                # Held with flock for the launcher's life; it never has content.
                if data:
                    failures.append(f"{rel}: {len(data)} bytes in a lock file")
            elif rel == "documents/1.5.1.json.sha1":
                if data.decode(errors="replace").strip() != version_sha1:
                    failures.append(f"{rel}: digest {data[:80]!r}, the version document's is {version_sha1}")
            elif rel == "last-manifest.json":
                # Kept as served, up to the end of the document where its transfer stops.
                if not served_manifest.startswith(data) or json.loads(data) != manifest:
                    failures.append(f"{rel}: not the served manifest ({len(data)} bytes)")
            elif rel == runtime + ".sha256":
                if data.decode(errors="replace").strip() != java["sha256"]:
                    failures.append(f"{rel}: marker {data[:80]!r}")
            elif rel.startswith(runtime):
                if runtime_ready:
                    if rel not in runtime_members:
                        failures.append(f"{rel}: not in the runtime archive")
                    elif data != runtime_members[rel]:
                        failures.append(f"{rel}: differs from the runtime archive")
                else:
                    checked -= 1  # an unpacking in progress: no claim made yet
            elif rel.startswith("natives/"):
                if rel not in native_members:
                    failures.append(f"{rel}: not in any native archive")
                elif data != native_members[rel]:
                    failures.append(f"{rel}: differs from its native archive")
            elif rel in want:
                if data != read(want[rel]):
                    failures.append(f"{rel}: differs from the served bytes ({len(data)} bytes, "
                                    f"sha1 {hashlib.sha1(data).hexdigest()})")
            else:
                failures.append(f"{rel}: unexpected file")
    if runtime_ready:
        for rel in runtime_members:
            if not os.path.exists(os.path.join(game, rel)):
                failures.append(f"{rel}: missing although the runtime marker is there")
    print(f"checked {checked} files")
    for line in failures:
        print("FAIL " + line)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
