#!/usr/bin/env python3
"""The downloads of a fresh install as an aria2c input file, the yardstick of the benchmarks.

Every distinct asset object, the Linux library archives and the client jar of a local world, each with
its directory, file name and SHA-1, so that aria2c fetches and checks what the launcher does.

Usage: aria2-list.py WORLD BASE_URL ASSET_STORE_URL OUTPUT [BYTES_OUTPUT]
BYTES_OUTPUT, when given, receives "<bytes of a fresh install> <bytes of its four documents>".
"""
import json
import os
import sys

world, base, store, output = sys.argv[1:5]
bytes_output = sys.argv[5] if len(sys.argv) > 5 else None
www = os.path.join(world, "www")
version = json.load(open(os.path.join(www, "mojang/v1/packages/version/1.5.1.json")))
index_url = version["assetIndex"]["url"]
index_path = index_url[index_url.index("/mojang/") + 1:]
index = json.load(open(os.path.join(www, index_path)))
manifest = json.load(open(os.path.join(www, "dist/manifest.json")))

seen, total, lines = set(), 0, []


def entry(url, path, sha1, size):
    global total
    if path in seen:
        return
    seen.add(path)
    total += size
    lines.append(f"{url}\n  dir={os.path.dirname(path) or '.'}\n  out={os.path.basename(path)}\n  checksum=sha-1={sha1}")


for obj in index["objects"].values():
    h = obj["hash"]
    entry(f"{store}{h[:2]}/{h}", f"assets/objects/{h[:2]}/{h}", h, obj["size"])
for lib in version["libraries"]:
    rules = lib.get("rules")
    if rules and not any(r["action"] == "allow" and r.get("os", {}).get("name", "linux") == "linux"
                         and "version" not in r.get("os", {}) for r in rules):
        continue
    arts = []
    if "artifact" in lib.get("downloads", {}):
        arts.append(lib["downloads"]["artifact"])
    native = lib.get("natives", {}).get("linux")
    if native:
        arts.append(lib["downloads"]["classifiers"][native])
    for a in arts:
        entry(a["url"], "libraries/" + a["path"], a["sha1"], a["size"])
c = manifest["client"]
entry(f"{base}/{c['path']}", "client/" + os.path.basename(c["path"]), c["sha1"], c["size"])

with open(output, "w") as out:
    out.write("\n".join(lines) + "\n")
if bytes_output:
    docs = sum(os.path.getsize(os.path.join(www, p)) for p in
               ("dist/manifest.json", "mojang/mc/game/version_manifest_v2.json",
                "mojang/v1/packages/version/1.5.1.json", index_path))
    with open(bytes_output, "w") as out:
        out.write(f"{total + docs} {docs}\n")
