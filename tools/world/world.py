#!/usr/bin/env python3
"""A local world for the Tarnwick launcher: a distribution server and a publisher mirror on 127.0.0.1.

The generated directory holds everything a real installation reads, in the real shapes:
  dist/manifest.json, dist/java/<runtime>.tar.gz, dist/client/<client>.jar   (distribution server)
  mojang/mc/game/version_manifest_v2.json, mojang/v1/packages/...            (version list, documents)
  libraries/<maven path>                                                     (library and native archives)
  assets/<h2>/<hash>                                                         (asset objects)

Content is deterministic (seeded), so two worlds made with the same options are byte-identical,
except for the client jar when it is taken from the build.

Usage:
  world.py generate DIR [--variant small|full] [--java script|jlink] [--client JAR] [--seed N]
  world.py serve DIR        nginx in the foreground until Ctrl-C; prints what to give the launcher
  world.py start DIR        nginx in the background; prints the same and writes DIR/server.env
  world.py start DIR --tls CERT KEY    the same over HTTPS with that certificate and key (PEM files)
  world.py start DIR --host NAME       URLs name the server NAME (which must resolve to 127.0.0.1)
  world.py start DIR --unprivileged-workers   workers run as user 65534 (root only), as a packaged nginx
  world.py stop DIR         stops the server that start left running

Typical session:
  python3 tools/world/world.py generate build/world --variant full --java jlink
  python3 tools/world/world.py serve build/world
  # then, in another terminal, with the exported variables from serve's output:
  build/dev/tarnwick-launcher -dir /tmp/game -url http://127.0.0.1:PORT/dist -verify

The documents that carry absolute URLs (version list, version document) are kept as templates and
rendered with the server's address each time the server starts, since the port is chosen then.
"""

import argparse
import grp
import gzip
import hashlib
import io
import json
import os
import pwd
import random
import shutil
import signal
import socket
import subprocess
import sys
import tarfile
import time
import urllib.parse
import zipfile

VERSION_SHA1_MARK = "@@VERSION_SHA1@@"
BASE_MARK = "@BASE@"
REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
FIXED_TIME = (2013, 3, 13, 12, 0, 0)  # the week 1.5.1 came out; any constant keeps archives reproducible
FIXED_EPOCH = 1363176000


def sha1_bytes(data):
    return hashlib.sha1(data).hexdigest()


def sha256_bytes(data):
    return hashlib.sha256(data).hexdigest()


def sha256_file(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            h.update(chunk)
    return h.hexdigest()


def write_file(path, data, mode=0o644):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    os.chmod(path, mode)


def make_zip(members):
    """members: list of (name, bytes or None for a directory, unix mode)."""
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data, mode in members:
            info = zipfile.ZipInfo(name, FIXED_TIME)
            info.create_system = 3  # Unix, so the permission bits below are what unpacking applies
            if data is None:
                info.external_attr = ((0o40000 | mode) << 16) | 0x10
                z.writestr(info, b"")
            else:
                info.external_attr = (0o100000 | mode) << 16
                info.compress_type = zipfile.ZIP_DEFLATED
                z.writestr(info, data)
    return buf.getvalue()


def make_tar_gz(top, entries):
    """entries: list of (relative name, bytes or None for a directory, mode); all under top/."""
    raw = io.BytesIO()
    with gzip.GzipFile(fileobj=raw, mode="wb", mtime=0, compresslevel=6) as gz:
        with tarfile.open(fileobj=gz, mode="w", format=tarfile.PAX_FORMAT) as tar:
            for name, data, mode in [(top, None, 0o755)] + [(f"{top}/{n}", d, m) for n, d, m in entries]:
                info = tarfile.TarInfo(name)
                info.mtime = FIXED_EPOCH
                info.mode = mode
                info.uname = info.gname = "root"
                if data is None:
                    info.type = tarfile.DIRTYPE
                    tar.addfile(info)
                else:
                    info.size = len(data)
                    tar.addfile(info, io.BytesIO(data))
    return raw.getvalue()


class Blobs:
    """Deterministic filler: random bytes (like compressed audio) and text-like bytes (like class files)."""

    def __init__(self, seed):
        self.rng = random.Random(seed)

    def random(self, size):
        return self.rng.randbytes(size)

    def texty(self, size, words):
        out = bytearray()
        while len(out) < size:
            out += self.rng.choice(words).encode() + b" "
        return bytes(out[:size])


# ---------------------------------------------------------------- Java runtime

def host_java():
    for candidate in ("/usr/lib/jvm/java-17-openjdk-amd64/bin/java",):
        if os.access(candidate, os.X_OK):
            return candidate
    found = shutil.which("java")
    if not found:
        sys.exit("world: no java on this machine for the runtime stand-in")
    return os.path.realpath(found)


def script_runtime(blobs):
    """A small runtime archive whose bin/java hands over to the machine's JDK."""
    java = host_java()
    launcher = f'#!/bin/sh\nexec {java} "$@"\n'.encode()
    entries = [
        ("bin", None, 0o755),
        # Stored without the execute bit on purpose: installing the runtime must set it.
        ("bin/java", launcher, 0o644),
        ("lib", None, 0o755),
        ("lib/rt.jar", blobs.random(48 * 1024), 0o644),
        ("lib/amd64", None, 0o755),
        ("lib/amd64/libjava.so", blobs.random(16 * 1024), 0o755),
        # The desktop part the publishing tool asks for (stand-ins: the game here never draws with them).
        ("lib/amd64/libawt_xawt.so", blobs.random(12 * 1024), 0o755),
        ("lib/amd64/libjawt.so", blobs.random(4 * 1024), 0o755),
        ("release", b'JAVA_VERSION="1.8.0_51"\nOS_NAME="Linux"\nOS_ARCH="amd64"\n', 0o644),
    ]
    return "jre1.8.0_51", make_tar_gz("jre1.8.0_51", entries)


def jlink_runtime():
    """A real runtime with Swing (about 72 MB unpacked, 25 MB packed), made once per machine."""
    cache_dir = os.path.join(REPO, "build", "world-cache")
    archive = os.path.join(cache_dir, "jlink-runtime.tar.gz")
    if not os.path.exists(archive):
        os.makedirs(cache_dir, exist_ok=True)
        work = os.path.join(cache_dir, "jlink-work")
        shutil.rmtree(work, ignore_errors=True)
        os.makedirs(work)
        image = os.path.join(work, "jre-jlink")
        print("world: making the jlink runtime (once per machine)...", file=sys.stderr)
        subprocess.run(["jlink", "--add-modules", "java.desktop", "--strip-debug", "--no-header-files",
                        "--no-man-pages", "--output", image], check=True)
        subprocess.run(["tar", "-czf", archive + ".tmp", "-C", work, "jre-jlink"], check=True)
        os.replace(archive + ".tmp", archive)
        shutil.rmtree(work, ignore_errors=True)
    with open(archive, "rb") as f:
        return "jre-jlink", f.read()


# ---------------------------------------------------------------- libraries

MAVEN = "libraries"


def maven_path(coord, classifier=None):
    group, name, version = coord.split(":")
    file = f"{name}-{version}" + (f"-{classifier}" if classifier else "") + ".jar"
    return f"{group.replace('.', '/')}/{name}/{version}/{file}"


def library_jar(blobs, coord, size):
    pkg = coord.split(":")[1].replace("-", "_")
    manifest = f"Manifest-Version: 1.0\nImplementation-Title: {coord}\n".encode()
    members = [("META-INF/", None, 0o755), ("META-INF/MANIFEST.MF", manifest, 0o644)]
    # A handful of "classes": mostly incompressible, as real class files in a jar are once deflated.
    remaining, i = size, 0
    while remaining > 0:
        part = min(remaining, max(512, size // 12))
        members.append((f"{pkg}/C{i}.class", blobs.random(part), 0o644))
        remaining -= part
        i += 1
    return make_zip(members)


def native_zip(blobs, sos):
    members = [("META-INF/", None, 0o755),
               ("META-INF/MANIFEST.MF", b"Manifest-Version: 1.0\nCreated-By: 1.6.0 (Sun Microsystems Inc.)\n", 0o644)]
    for name, size in sos:
        members.append((name, blobs.random(size), 0o755))
    return make_zip(members)


# Debian's LWJGL 2 (packages liblwjgl-java, liblwjgl-java-jni): the real library in place of the
# synthetic one, for the tests that open a real game window.
DEBIAN_LWJGL_JAR = "/usr/share/java/lwjgl.jar"
DEBIAN_LWJGL_JNI = "/usr/lib/jni/liblwjgl.so"


def build_libraries(root, blobs, full, real_lwjgl=False):
    """Writes the library archives; returns the version document's library list (URLs templated)
    and what a fresh Linux install of them must produce."""
    scale = 1.0 if full else 0.02

    def sz(n):
        return max(600, int(n * scale))

    files = {}  # path -> bytes

    def art(coord, data, classifier=None):
        path = maven_path(coord, classifier)
        files[path] = data
        return {"path": path, "sha1": sha1_bytes(data), "size": len(data), "url": f"{BASE_MARK}/{MAVEN}/{path}"}

    jar_sizes = {
        "net.java.jinput:jinput:2.0.5": 208338,
        "net.java.jutils:jutils:1.0.0": 7508,
        "org.lwjgl.lwjgl:lwjgl:2.9.0": 994633,
        "org.lwjgl.lwjgl:lwjgl_util:2.9.0": 173887,
        "net.sf.jopt-simple:jopt-simple:4.5": 62477,
        "com.paulscode:codecjorbis:20101023": 103871,
        "com.paulscode:soundsystem:20120107": 65020,
    }
    jars = {c: art(c, library_jar(blobs, c, sz(s))) for c, s in jar_sizes.items()}

    lwjgl_natives_linux = native_zip(blobs, [("liblwjgl.so", sz(240000)), ("liblwjgl64.so", sz(260000)),
                                             ("libopenal.so", sz(40000)), ("libopenal64.so", sz(42000))])
    if real_lwjgl:
        for needed in (DEBIAN_LWJGL_JAR, DEBIAN_LWJGL_JNI):
            if not os.path.exists(needed):
                sys.exit(f"world: --lwjgl needs {needed} (packages liblwjgl-java, liblwjgl-java-jni)")
        with open(DEBIAN_LWJGL_JAR, "rb") as f:
            jars["org.lwjgl.lwjgl:lwjgl:2.9.0"] = art("org.lwjgl.lwjgl:lwjgl:2.9.0", f.read())
        with open(DEBIAN_LWJGL_JNI, "rb") as f:
            jni = f.read()
        lwjgl_natives_linux = make_zip([
            ("META-INF/", None, 0o755),
            ("META-INF/MANIFEST.MF", b"Manifest-Version: 1.0\nCreated-By: 1.6.0 (Sun Microsystems Inc.)\n", 0o644),
            ("liblwjgl64.so", jni, 0o755)])
    jinput_natives_linux = native_zip(blobs, [("libjinput-linux.so", sz(5000)), ("libjinput-linux64.so", sz(5500))])
    lwjgl_platform = {
        "natives-linux": art("org.lwjgl.lwjgl:lwjgl-platform:2.9.0", lwjgl_natives_linux, "natives-linux"),
        "natives-osx": art("org.lwjgl.lwjgl:lwjgl-platform:2.9.0", native_zip(blobs, [("liblwjgl.jnilib", 900)]), "natives-osx"),
        "natives-windows": art("org.lwjgl.lwjgl:lwjgl-platform:2.9.0", native_zip(blobs, [("lwjgl.dll", 900)]), "natives-windows"),
    }
    jinput_platform = {
        "natives-linux": art("net.java.jinput:jinput-platform:2.0.5", jinput_natives_linux, "natives-linux"),
        "natives-osx": art("net.java.jinput:jinput-platform:2.0.5", native_zip(blobs, [("libjinput-osx.jnilib", 700)]), "natives-osx"),
        "natives-windows": art("net.java.jinput:jinput-platform:2.0.5", native_zip(blobs, [("jinput-dx8.dll", 700)]), "natives-windows"),
    }
    nightly = "org.lwjgl.lwjgl:lwjgl:2.9.1-nightly-20130708-debug3"
    nightly_platform = "org.lwjgl.lwjgl:lwjgl-platform:2.9.1-nightly-20130708-debug3"
    objc = "ca.weblite:java-objc-bridge:1.0.0"

    not_on_osx = [{"action": "allow"}, {"action": "disallow", "os": {"name": "osx"}}]
    only_osx = [{"action": "allow", "os": {"name": "osx"}}]
    natives_map = {"linux": "natives-linux", "osx": "natives-osx", "windows": "natives-windows"}

    def plain(coord):
        return {"name": coord, "downloads": {"artifact": jars[coord]}}

    libraries = [
        plain("net.java.jinput:jinput:2.0.5"),
        plain("net.java.jutils:jutils:1.0.0"),
        {**plain("org.lwjgl.lwjgl:lwjgl:2.9.0"), "rules": not_on_osx},
        {**plain("org.lwjgl.lwjgl:lwjgl_util:2.9.0"), "rules": not_on_osx},
        {"name": "org.lwjgl.lwjgl:lwjgl-platform:2.9.0", "downloads": {"classifiers": lwjgl_platform},
         "extract": {"exclude": ["META-INF/"]}, "natives": natives_map, "rules": not_on_osx},
        {"name": "net.java.jinput:jinput-platform:2.0.5", "downloads": {"classifiers": jinput_platform},
         "extract": {"exclude": ["META-INF/"]}, "natives": natives_map},
        plain("net.sf.jopt-simple:jopt-simple:4.5"),
        plain("com.paulscode:codecjorbis:20101023"),
        plain("com.paulscode:soundsystem:20120107"),
        {"name": nightly, "downloads": {"artifact": art(nightly, library_jar(blobs, nightly, 2000))}, "rules": only_osx},
        {"name": nightly_platform,
         "downloads": {"classifiers": {"natives-osx": art(nightly_platform, native_zip(blobs, [("liblwjgl.jnilib", 800)]), "natives-osx")}},
         "natives": {"osx": "natives-osx"}, "rules": only_osx},
        # Only a rule pinned to a system version: never applies on Linux.
        {"name": objc, "downloads": {"artifact": art(objc, library_jar(blobs, objc, 1500))},
         "rules": [{"action": "allow", "os": {"name": "osx", "version": "^10\\.5\\.\\d$"}}]},
        # The publisher's document really does list this one twice.
        plain("net.java.jinput:jinput:2.0.5"),
    ]

    for path, data in files.items():
        write_file(os.path.join(root, MAVEN, path), data)

    def natives_written(archives):
        # Both archives unpack into one directory, and an entry whose target already has its size is
        # left alone: the two identical META-INF/MANIFEST.MF files are written once.
        sizes, written = {}, 0
        for data in archives:
            with zipfile.ZipFile(io.BytesIO(data)) as z:
                for i in z.infolist():
                    if not i.is_dir() and sizes.get(i.filename) != i.file_size:
                        sizes[i.filename] = i.file_size
                        written += 1
        return written

    expect = {
        "library_archives": len(jar_sizes) + 2,  # distinct files a fresh Linux install downloads
        "native_files": natives_written([lwjgl_natives_linux, jinput_natives_linux]),
        "library_jars": list(jar_sizes),
    }
    return libraries, expect


# ---------------------------------------------------------------- assets

SOUND_WORDS = ["ambient/cave/cave", "ambient/weather/rain", "ambient/weather/thunder", "damage/hit", "damage/fallbig",
               "dig/grass", "dig/gravel", "dig/sand", "dig/snow", "dig/stone", "dig/wood", "dig/cloth", "fire/fire",
               "liquid/lava", "liquid/splash", "liquid/water", "mob/cat/meow", "mob/chicken/say", "mob/cow/say",
               "mob/creeper/say", "mob/enderdragon/growl", "mob/endermen/idle", "mob/ghast/moan", "mob/pig/say",
               "mob/sheep/say", "mob/skeleton/say", "mob/spider/say", "mob/wolf/bark", "mob/zombie/say",
               "random/bow", "random/break", "random/chestopen", "random/click", "random/door_open",
               "random/explode", "random/fizz", "random/levelup", "random/orb", "random/pop", "step/grass",
               "step/gravel", "step/stone", "step/wood", "step/ladder", "tile/piston/in", "tile/piston/out"]


def asset_sizes(rng, count, full):
    if not full:
        return [rng.randint(100, 20000) for _ in range(count)]
    # Shaped like the real store: 21 long tracks over 1 MiB, the rest short sounds around 9 KB.
    big = [rng.randint(1_100_000, 2_450_000) for _ in range(21)]
    big[0] = 2_650_000
    small = []
    while len(small) < count - len(big):
        s = int(rng.lognormvariate(9.1, 1.1))
        if 104 <= s < 1_000_000:
            small.append(s)
    small[0] = 104
    sizes = big + small
    rng.shuffle(sizes)
    return sizes


def build_assets(root, blobs, full):
    rng = random.Random(1_5_1)
    distinct, names_total = (468, 749) if full else (20, 30)
    sizes = asset_sizes(rng, distinct, full)
    objects = []  # (name, hash, size)
    used = set()
    for i, size in enumerate(sizes):
        if size > 1_000_000:
            name = f"music/calm{i}.ogg" if i % 2 else f"streaming/track{i}.ogg"
        else:
            name = f"sound/{rng.choice(SOUND_WORDS)}{i}.ogg"
        used.add(name)
        data = blobs.random(size)
        h = sha1_bytes(data)
        write_file(os.path.join(root, "assets", h[:2], h), data)
        objects.append((name, h, size))
    index = {name: {"hash": h, "size": size} for name, h, size in objects}
    # The old sound/ and newer sound3/ trees share most of their files: same hash under two names.
    sounds = [o for o in objects if o[0].startswith("sound/")]
    while len(index) < names_total:
        name, h, size = rng.choice(sounds)
        alias = name.replace("sound/", "sound3/", 1) if name.startswith("sound/") else "new" + name
        if alias in index:
            alias = f"{alias[:-4]}_{len(index)}.ogg"
        index[alias] = {"hash": h, "size": size}
    # The publisher's index is not sorted; the launcher must not rely on its order.
    items = list(index.items())
    rng.shuffle(items)
    doc = {"virtual": True, "map_to_resources": True, "objects": dict(items)}
    data = json.dumps(doc, indent=2).encode()
    return data, {"asset_names": len(index), "asset_objects": distinct,
                  "asset_bytes": sum(s for _, _, s in objects)}


# ---------------------------------------------------------------- client

def client_jar(blobs, given, full):
    if given:
        with open(given, "rb") as f:
            return os.path.basename(given), f.read()
    # A placeholder of the real client's size; it cannot start a game, only be installed and verified.
    members = [("META-INF/", None, 0o755), ("META-INF/MANIFEST.MF", b"Manifest-Version: 1.0\n", 0o644),
               ("placeholder.txt", b"Tarnwick world placeholder client\n", 0o644),
               ("data.bin", blobs.random(5_500_000 if full else 40_000), 0o644)]
    return "placeholder-client.jar", make_zip(members)


# ---------------------------------------------------------------- generate

def generate(args):
    root = os.path.abspath(args.dir)
    full = args.variant == "full"
    if os.path.exists(root):
        stop_server(root, quiet=True)
        shutil.rmtree(root)
    os.makedirs(root)
    www = os.path.join(root, "www")
    templates = os.path.join(root, "templates")
    blobs = Blobs(args.seed)

    top, runtime = jlink_runtime() if args.java == "jlink" else script_runtime(blobs)
    java_path = f"java/{top}-linux-x64.tar.gz"
    write_file(os.path.join(www, "dist", java_path), runtime)

    client = args.client
    if client is None:
        built = os.path.join(REPO, "build", "dev", "java", "substitute-client.jar")
        client = built if os.path.exists(built) else ""
    client_name, client_data = client_jar(blobs, client, full)
    client_path = f"client/{client_name}"
    write_file(os.path.join(www, "dist", client_path), client_data)

    manifest = {
        "schema": 1,
        "version": f"tarnwick-{'full' if full else 'small'}-{args.seed}",
        # Stale on purpose: the launcher must take files from where it read the manifest.
        "base_url": "https://dist.invalid/old-mirror/",
        "java": {"linux-x64": {"path": java_path, "sha1": sha1_bytes(runtime), "sha256": sha256_bytes(runtime),
                               "size": len(runtime)}},
        "client": {"path": client_path, "sha1": sha1_bytes(client_data), "sha256": sha256_bytes(client_data),
                   "size": len(client_data)},
        "server": {"host": "127.0.0.1:25565"},
        "generated_by": "tools/world/world.py",
    }
    write_file(os.path.join(www, "dist", "manifest.json"), json.dumps(manifest, indent=2).encode())

    libraries, lib_expect = build_libraries(www, blobs, full, args.lwjgl)
    index_data, asset_expect = build_assets(www, blobs, full)
    index_path = f"v1/packages/{sha1_bytes(index_data)}/pre-1.6.json"
    write_file(os.path.join(www, "mojang", index_path), index_data)

    version_doc = {
        "id": "1.5.1",
        "type": "release",
        "time": "2013-03-20T10:00:00+00:00",
        "releaseTime": "2013-03-20T10:00:00+00:00",
        "mainClass": "net.minecraft.launchwrapper.Launch",
        "minimumLauncherVersion": 0,
        "assets": "pre-1.6",
        "assetIndex": {"id": "pre-1.6", "url": f"{BASE_MARK}/mojang/{index_path}", "sha1": sha1_bytes(index_data),
                       "size": len(index_data), "totalSize": asset_expect["asset_bytes"]},
        "downloads": {"client": {"sha1": "0" * 40, "size": 0, "url": f"{BASE_MARK}/mojang/unused/client.jar"}},
        "libraries": libraries,
        "minecraftArguments": "${auth_player_name} ${auth_session} --gameDir ${game_directory} --assetsDir ${game_assets}",
    }
    os.makedirs(templates)
    with open(os.path.join(templates, "version.json"), "w") as f:
        json.dump(version_doc, f, indent=2)
    version_list = {
        "latest": {"release": "1.20.4", "snapshot": "24w03a"},
        "versions": [
            {"id": v, "type": "release", "url": f"{BASE_MARK}/mojang/v1/packages/{'%040x' % i}/{v}.json",
             "time": "2013-01-01T00:00:00+00:00", "releaseTime": "2013-01-01T00:00:00+00:00",
             "sha1": "%040x" % i, "complianceLevel": 0}
            for i, v in enumerate(["1.20.4", "1.7.10", "1.6.4", "1.5.2"], start=1)
        ] + [{"id": "1.5.1", "type": "release", "url": f"{BASE_MARK}/mojang/v1/packages/version/1.5.1.json",
              "time": "2013-03-20T10:00:00+00:00", "releaseTime": "2013-03-20T10:00:00+00:00",
              "sha1": VERSION_SHA1_MARK, "complianceLevel": 0},
             {"id": "1.4.7", "type": "release", "url": f"{BASE_MARK}/mojang/v1/packages/{'%040x' % 9}/1.4.7.json",
              "time": "2012-12-27T00:00:00+00:00", "releaseTime": "2012-12-27T00:00:00+00:00",
              "sha1": "%040x" % 9, "complianceLevel": 0}],
    }
    with open(os.path.join(templates, "version_manifest_v2.json"), "w") as f:
        json.dump(version_list, f, indent=2)

    expect = {
        "variant": args.variant,
        **lib_expect,
        **asset_expect,
        "client": client_path,
        "client_size": len(client_data),
        "java": java_path,
        "java_size": len(runtime),
        # What -verify on an empty game directory must report as fixed.
        "fresh_fixed": lib_expect["library_archives"] + lib_expect["native_files"]
        + asset_expect["asset_objects"] + asset_expect["asset_names"] + 1,
    }
    with open(os.path.join(root, "expect.json"), "w") as f:
        json.dump(expect, f, indent=2)
    print(f"world: {args.variant} world in {root}: {asset_expect['asset_names']} asset names over "
          f"{asset_expect['asset_objects']} objects ({asset_expect['asset_bytes'] // 1024} KiB), "
          f"{lib_expect['library_archives']} library archives, client {client_name}, runtime {java_path}")


# ---------------------------------------------------------------- serving

def render(root, base):
    """Writes the URL-carrying documents with the publisher's real address; the version list's entry
    carries the SHA-1 of the version document as written, as the publisher's does."""
    www = os.path.join(root, "www")
    version_sha1 = None
    for name, dest in (("version.json", "mojang/v1/packages/version/1.5.1.json"),
                       ("version_manifest_v2.json", "mojang/mc/game/version_manifest_v2.json")):
        with open(os.path.join(root, "templates", name)) as f:
            text = f.read().replace(BASE_MARK, base)
        if version_sha1:
            text = text.replace(VERSION_SHA1_MARK, version_sha1)
        data = text.encode()
        write_file(os.path.join(www, dest), data)
        if name == "version.json":
            version_sha1 = sha1_bytes(data)


PUBLISHER_DIRS = ("mojang", MAVEN, "assets")


def layout_mirror(root, publisher, own):
    """Lays out www/mirror the way a mirror keeps the files, <authority>/<path> (what `wget -x` makes),
    from the same files: the publisher's trees under the publisher's authority and the distribution
    under this server's own."""
    www = os.path.join(root, "www")
    mirror = os.path.join(www, "mirror")
    shutil.rmtree(mirror, ignore_errors=True)
    links = [(publisher, d) for d in PUBLISHER_DIRS] + [(own, "dist")]
    for base, top in links:
        authority = urllib.parse.urlsplit(base).netloc.lower()
        os.makedirs(os.path.join(mirror, authority), exist_ok=True)
        os.symlink(os.path.join("..", "..", top), os.path.join(mirror, authority, top))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


NGINX_CONF = """\
daemon off;
{processes}
pid {root}/run/nginx.pid;
error_log {root}/run/error.log warn;
events {{ worker_connections 512; }}
http {{
    {access_log}
    client_body_temp_path {root}/run/body;
    proxy_temp_path {root}/run/proxy;
    fastcgi_temp_path {root}/run/fastcgi;
    uwsgi_temp_path {root}/run/uwsgi;
    scgi_temp_path {root}/run/scgi;
    types {{ application/json json; application/java-archive jar; application/gzip gz; }}
    default_type application/octet-stream;
    sendfile on;
    tcp_nopush on;
    keepalive_requests 100000;
    server {{
        listen 127.0.0.1:{port}{tls};
        root {root}/www;
    }}
}}
"""


def server_env(base, publisher):
    return {
        "TARNWICK_BASE_URL": f"{base}/dist",
        "TARNWICK_VERSION_LIST_URL": f"{publisher}/mojang/mc/game/version_manifest_v2.json",
        "TARNWICK_ASSET_STORE_URL": f"{publisher}/assets/",
        "TARNWICK_MIRROR_URL": f"{base}/mirror",
    }


def wait_listening(port, proc, seconds=10):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            return False
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.2):
                return True
        except OSError:
            time.sleep(0.02)
    return False


# One line per request, the path asked for: tests count what a run asked the server. With connections,
# the connection's serial number and protocol come first, so a test can count connections too.
ACCESS_LOG_PATHS = ("log_format paths '$request_uri';\n"
                    "    access_log {root}/run/access.log paths;")
ACCESS_LOG_CONNECTIONS = ("log_format conns '$connection $server_protocol $request_uri';\n"
                          "    access_log {root}/run/access.log conns;")


def processes_conf(root, unprivileged):
    """One process as whoever starts it; or, for unprivileged workers, a master (which must be root) whose
    workers run as user and group 65534, the way a packaged web server reads what it serves."""
    if not unprivileged:
        return "master_process off;"
    if os.geteuid() != 0:
        sys.exit("world: --unprivileged-workers needs root (nginx changes its workers' user only then)")
    # The workers must reach the web root through the world's own folder and every folder above it.
    os.chmod(root, 0o755)
    parent = os.path.dirname(root)
    while True:
        if not os.stat(parent).st_mode & 0o001:
            sys.exit(f"world: {parent} is closed to other users: unprivileged workers cannot reach {root}")
        if parent == os.path.dirname(parent):
            break
        parent = os.path.dirname(parent)
    user = pwd.getpwuid(65534).pw_name
    group = grp.getgrgid(65534).gr_name
    return f"master_process on;\nworker_processes 1;\nuser {user} {group};"


def start_server(root, detach, tls=None, publisher=None, host="127.0.0.1", unprivileged=False, http2=True,
                 log_connections=False):
    root = os.path.abspath(root)
    if not os.path.isdir(os.path.join(root, "templates")):
        sys.exit(f"world: {root} is not a generated world (run generate first)")
    processes = processes_conf(root, unprivileged)
    stop_server(root, quiet=True)
    run = os.path.join(root, "run")
    os.makedirs(run, exist_ok=True)
    for attempt in range(5):
        port = free_port()  # another process may take it before nginx binds: then try the next one
        base = f"{'https' if tls else 'http'}://{host}:{port}"
        render(root, publisher or base)
        layout_mirror(root, publisher or base, base)
        conf = os.path.join(run, "nginx.conf")
        with open(conf, "w") as f:
            # HTTP/2 is offered by ALPN, so an HTTP/1.1 client of the same server sees no change.
            tls_conf = (f" ssl{' http2' if http2 else ''};\n        ssl_certificate {os.path.abspath(tls[0])};\n"
                        f"        ssl_certificate_key {os.path.abspath(tls[1])}") if tls else ""
            access = (ACCESS_LOG_CONNECTIONS if log_connections else ACCESS_LOG_PATHS).format(root=root)
            f.write(NGINX_CONF.format(root=root, port=port, tls=tls_conf, processes=processes, access_log=access))
        log = open(os.path.join(run, "nginx.out"), "ab")
        proc = subprocess.Popen(["nginx", "-p", run, "-c", conf, "-e", os.path.join(run, "error.log")],
                                stdin=subprocess.DEVNULL, stdout=log, stderr=log, start_new_session=detach)
        if wait_listening(port, proc):
            break
        if proc.poll() is None:
            proc.kill()
        proc.wait()
    else:
        with open(os.path.join(run, "error.log"), errors="replace") as f:
            sys.exit("world: nginx did not start:\n" + f.read()[-2000:])
    env = server_env(base, publisher or base)
    with open(os.path.join(root, "server.env"), "w") as f:
        for k, v in env.items():
            f.write(f"{k}={v}\n")
    with open(os.path.join(run, "server.pid"), "w") as f:
        f.write(str(proc.pid))
    for k, v in env.items():
        print(f"export {k}={v}")
    print(f"# launcher: -url {env['TARNWICK_BASE_URL']}")
    sys.stdout.flush()
    return proc


def alive(pid):
    """False once the process has ended, also while it lingers as a zombie nobody has reaped yet."""
    try:
        os.waitpid(pid, os.WNOHANG)
    except ChildProcessError:
        pass
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def stop_server(root, quiet=False):
    pid_file = os.path.join(os.path.abspath(root), "run", "server.pid")
    try:
        with open(pid_file) as f:
            pid = int(f.read().strip())
    except (OSError, ValueError):
        if not quiet:
            print("world: no server running", file=sys.stderr)
        return
    # Only signal the process if it still is our nginx (pids get reused).
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            ours = b"nginx" in f.read()
    except OSError:
        ours = False
    if ours:
        os.kill(pid, signal.SIGQUIT)
        for _ in range(250):
            if not alive(pid):
                break
            time.sleep(0.02)
        else:
            os.kill(pid, signal.SIGKILL)
    os.unlink(pid_file)


def serve(args):
    proc = start_server(args.dir, detach=False)
    print("# serving; Ctrl-C stops", flush=True)

    def stop(*_):
        proc.send_signal(signal.SIGQUIT)

    signal.signal(signal.SIGINT, stop)
    signal.signal(signal.SIGTERM, stop)
    proc.wait()
    try:
        os.unlink(os.path.join(os.path.abspath(args.dir), "run", "server.pid"))
    except OSError:
        pass


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="command", required=True)
    g = sub.add_parser("generate", help="make a world in DIR (replacing what is there)")
    g.add_argument("dir")
    g.add_argument("--variant", choices=["small", "full"], default="small")
    g.add_argument("--java", choices=["script", "jlink"], default="script",
                   help="script: a small archive whose bin/java runs this machine's JDK; jlink: a real runtime")
    g.add_argument("--client", default=None,
                   help="client jar to publish (default: build/dev/java/substitute-client.jar if built, "
                        "else a placeholder; '' forces the placeholder)")
    g.add_argument("--seed", type=int, default=151)
    g.add_argument("--lwjgl", action="store_true",
                   help="serve Debian's LWJGL 2 (lwjgl.jar and its JNI library as liblwjgl64.so) in place of the "
                        "synthetic one")
    for name in ("serve", "start", "stop"):
        p = sub.add_parser(name)
        p.add_argument("dir")
        if name == "start":
            p.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"), help="serve over HTTPS")
            p.add_argument("--publisher", metavar="URL",
                           help="the publisher's base URL that the documents name, when another server "
                                "serves its paths (mojang/, libraries/, assets/ of DIR/www); default: this one")
            p.add_argument("--host", default="127.0.0.1", help="the server's name in its URLs")
            p.add_argument("--unprivileged-workers", action="store_true",
                           help="run nginx's workers as user 65534 (needs root): files they cannot read "
                                "answer 403, as on an operator's server")
            p.add_argument("--no-http2", dest="http2", action="store_false",
                           help="with --tls: offer HTTP/1.1 only (by default ALPN offers h2 and http/1.1)")
            p.add_argument("--log-connections", action="store_true",
                           help="write run/access.log: one line per request, '<connection> <protocol> <path>'")
    args = parser.parse_args()
    if args.command == "generate":
        generate(args)
    elif args.command == "serve":
        serve(args)
    elif args.command == "start":
        start_server(args.dir, detach=True, tls=args.tls, publisher=args.publisher, host=args.host,
                     unprivileged=args.unprivileged_workers, http2=args.http2,
                     log_connections=args.log_connections)
    else:
        stop_server(args.dir)


if __name__ == "__main__":
    main()
