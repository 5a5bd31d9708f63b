#!/usr/bin/env python3
"""quarnel against the shell one-liners a user would write instead.

Serves prepared files from a loopback nginx, runs quarnel and its scripted
equivalents alternately for several rounds, and prints medians, ratios and
peak resident set sizes (from wait4's rusage of each finished process).
"""

import argparse
import dataclasses
import hashlib
import heapq
import json
import os
import platform
import random
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable, Optional

KiB = 1 << 10
MiB = 1 << 20
GiB = 1 << 30
MB = 10**6
N_DEFINITIONS = 200


@dataclass(frozen=True)
class Sizes:
    direct: int  # case 1: one direct download
    member: int  # case 2: the one archive member
    noop_file: int  # case 3: each of the current targets
    small_file: int  # case 4: each of the small current targets
    memory: tuple  # case 5: direct downloads whose peak RSS is compared
    rounds: int
    rounds_fast: int  # cases 3 and 4 take milliseconds: more rounds
    bootstrap: float  # case 7: the share of the full-size bootstrap set


FULL = Sizes(direct=GiB, member=300 * MB, noop_file=5 * MB, small_file=4 * KiB,
             memory=(MiB, 64 * MiB, GiB), rounds=5, rounds_fast=15, bootstrap=1.0)
QUICK = Sizes(direct=64 * MiB, member=24 * MB, noop_file=256 * KiB, small_file=4 * KiB,
              memory=(MiB, 8 * MiB, 64 * MiB), rounds=2, rounds_fast=3, bootstrap=0.125)

# The archive member: 64 KiB blocks, 12% random and the rest text with a small
# vocabulary, which makes a 300 MB member a ~100 MB .tar.gz (~85 MB .tar.xz,
# ~76 MB .tar.bz2). The text repeats only every 16 MiB, beyond the reach of
# each compressor's window.
RANDOM_SHARE = 0.12
TEXT_POOL = 16 * MiB
FORMATS = (("gz", "z", ["gzip", "-6"]), ("xz", "J", ["xz", "-6", "-T2"]), ("bz2", "j", ["bzip2", "-9"]))
# Case 6: the release formats added later, each against its own one-liner.
RELEASE_FORMATS = ("zip", "tar.zst", "gz program")

# Case 7, a bootstrap over a distant link: 16 programs of 2 to 20 MB and 8
# .tar.gz archives, each response throttled to about 10 MB/s (nginx's
# limit_rate, per response) and held back 100 ms before its first byte (a
# relay in front of nginx). Case 8 is case 1 at about 1 Gbit/s.
BOOT_DIRECT = 16
BOOT_ARCHIVES = 8
BOOT_RATE = "10m"
BOOT_DELAY_MS = 100
BOOT_JOBS = 8
GBIT_RATE = "120m"


def human(size: int) -> str:
    for unit, scale in (("GiB", GiB), ("MiB", MiB), ("KiB", KiB)):
        if size >= scale and size % scale == 0:
            return f"{size // scale} {unit}"
    return f"{size / MB:g} MB"


def log(message: str) -> None:
    print(f"bench: {message}", file=sys.stderr, flush=True)


# ---------------------------------------------------------------- data


def write_random(path: Path, size: int) -> str:
    digest = hashlib.sha256()
    with open(path, "wb") as out:
        left = size
        while left:
            chunk = os.urandom(min(left, 4 * MiB))
            digest.update(chunk)
            out.write(chunk)
            left -= len(chunk)
    return digest.hexdigest()


def text_pool(size: int) -> bytes:
    rng = random.Random(1)
    vocab = ["".join(rng.choices("abcdefghijklmnopqrstuvwxyz_", k=rng.randint(2, 10))).encode()
             for _ in range(64)]
    words = rng.choices(vocab, k=size // 5)
    seps = rng.choices([b" ", b" ", b" ", b"\n", b"(", b", "], k=len(words))
    return b"".join(w + s for w, s in zip(words, seps))[:size]


def write_member(path: Path, size: int) -> str:
    pool = text_pool(TEXT_POOL)
    rng = random.Random(2)
    digest = hashlib.sha256()
    offset = 0
    with open(path, "wb") as out:
        left = size
        while left:
            count = min(left, 64 * KiB)
            if rng.random() < RANDOM_SHARE:
                block = os.urandom(count)
            else:
                if offset + count > len(pool):
                    offset = 0
                block = pool[offset:offset + count]
                offset += count
            digest.update(block)
            out.write(block)
            left -= count
    return digest.hexdigest()


def prepare_data(data: Path, sizes: Sizes) -> dict:
    """Files the server hands out and the current targets of cases 3 and 4;
    reused when `data` already holds them for the same sizes."""
    stamp = data / "stamp.json"
    wanted = {"sizes": [sizes.direct, sizes.member, sizes.noop_file, sizes.small_file,
                        list(sizes.memory)], "random_share": RANDOM_SHARE,
              "release_formats": list(RELEASE_FORMATS), "bootstrap": sizes.bootstrap}
    if stamp.exists():
        info = json.loads(stamp.read_text())
        if info.get("wanted") == wanted:
            log(f"reusing data in {data}")
            return info
    shutil.rmtree(data, ignore_errors=True)
    www = data / "www"
    www.mkdir(parents=True)
    info = {"wanted": wanted, "direct": {}, "noop": [], "small": []}

    for size in sorted({sizes.direct, *sizes.memory}):
        log(f"preparing a random file of {human(size)}")
        info["direct"][str(size)] = write_random(www / f"direct-{size}.bin", size)

    log(f"preparing archives of a {human(sizes.member)} member")
    staging = data / "staging"
    (staging / "dir").mkdir(parents=True)
    info["member"] = write_member(staging / "dir" / "tool", sizes.member)
    subprocess.run(["tar", "-cf", str(staging / "a.tar"), "-C", str(staging), "dir/tool"], check=True)
    info["archive_size"] = {}
    for ext, _, compress in FORMATS:
        archive = www / f"a.tar.{ext}"
        with open(archive, "wb") as out:
            subprocess.run([*compress, "-c", str(staging / "a.tar")], stdout=out, check=True)
        info["archive_size"][ext] = archive.stat().st_size
        log(f"  a.tar.{ext}: {archive.stat().st_size / MB:.1f} MB")
    # Case 6: zip (deflate -6, as zip makes it), zstd (its default level 3) and
    # the member alone, gzip-compressed, as a single compressed program.
    subprocess.run(["zip", "-q", "-6", str(www / "a.zip"), "dir/tool"], cwd=staging, check=True)
    with open(www / "a.tar.zst", "wb") as out:
        subprocess.run(["zstd", "-q", "-3", "-c", str(staging / "a.tar")], stdout=out, check=True)
    with open(www / "tool.gz", "wb") as out:
        subprocess.run(["gzip", "-6", "-c", str(staging / "dir" / "tool")], stdout=out, check=True)
    for name in ("a.zip", "a.tar.zst", "tool.gz"):
        info["archive_size"][name] = (www / name).stat().st_size
        log(f"  {name}: {(www / name).stat().st_size / MB:.1f} MB")
    shutil.rmtree(staging)

    for name, size in (("noop", sizes.noop_file), ("small", sizes.small_file)):
        log(f"preparing {N_DEFINITIONS} current targets of {human(size)}")
        folder = data / name
        folder.mkdir()
        for i in range(N_DEFINITIONS):
            info[name].append(write_random(folder / f"tool{i:03}", size))
        # Small tar definitions: one archive that holds every small target.
        if name == "small":
            subprocess.run(["tar", "-czf", str(www / "small.tar.gz"), "-C", str(folder), "."], check=True)

    # Case 9 downloads a changed target again: the current targets are served too.
    (www / "noop").symlink_to(data / "noop")

    log(f"preparing the bootstrap set ({BOOT_DIRECT} programs, {BOOT_ARCHIVES} archives)")
    boot = www / "boot"
    boot.mkdir()
    info["boot"] = {"direct": [], "archives": []}
    for i in range(BOOT_DIRECT):
        size = int((2 + 18 * i / (BOOT_DIRECT - 1)) * MB * sizes.bootstrap)
        name = f"tool{i:02}"
        info["boot"]["direct"].append([name, size, write_random(boot / name, size)])
    staging = data / "staging"
    for i in range(BOOT_ARCHIVES):
        size = int((6 + 2 * i) * MB * sizes.bootstrap)
        name = f"pack{i:02}"
        (staging / name).mkdir(parents=True)
        checksum = write_member(staging / name / "tool", size)
        subprocess.run(["tar", "-czf", str(boot / f"{name}.tar.gz"), "-C", str(staging), f"{name}/tool"],
                       check=True)
        info["boot"]["archives"].append([name, size, checksum])
    shutil.rmtree(staging)

    stamp.write_text(json.dumps(info))
    return info


# ---------------------------------------------------------------- server


def free_port() -> int:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class Server:
    """nginx on 127.0.0.1 with a configuration of its own in `work`."""

    def __init__(self, work: Path, www: Path):
        self.port = free_port()
        prefix = work / "nginx"
        (prefix / "tmp").mkdir(parents=True)
        user = "user root root;" if os.geteuid() == 0 else ""
        temp_paths = "\n".join(f"    {kind}_temp_path {prefix}/tmp/{kind};"
                               for kind in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
        self.conf = prefix / "nginx.conf"
        self.conf.write_text(f"""daemon off;
{user}
worker_processes 1;
pid {prefix}/nginx.pid;
error_log {prefix}/error.log warn;
events {{ worker_connections 64; }}
http {{
    access_log off;
    sendfile on;
    tcp_nopush on;
    default_type application/octet-stream;
{temp_paths}
    server {{
        listen 127.0.0.1:{self.port};
        root {www};
        location /slow/ {{ alias {www}/; limit_rate {BOOT_RATE}; }}
        location /gbit/ {{ alias {www}/; limit_rate {GBIT_RATE}; }}
    }}
}}
""")
        self.process = subprocess.Popen(["nginx", "-p", str(prefix), "-e", str(prefix / "error.log"),
                                         "-c", str(self.conf)], stdin=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while True:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                break
            except OSError:
                if self.process.poll() is not None or time.monotonic() > deadline:
                    self.stop()
                    raise SystemExit(f"bench: nginx did not start; see {prefix}/error.log")
                time.sleep(0.05)

    def url(self, name: str) -> str:
        return f"http://127.0.0.1:{self.port}/{name}"

    def start_delay(self, delay_ms: int) -> None:
        """The relay that holds each request back `delay_ms` (see delay_proxy.py)."""
        self.delay_port = free_port()
        self.delay = subprocess.Popen([sys.executable, str(Path(__file__).parent / "delay_proxy.py"),
                                       str(self.delay_port), str(self.port), str(delay_ms)],
                                      stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
        if self.delay.stdout.readline().strip() != b"ready":
            raise SystemExit("bench: the delay relay did not start")

    def delayed_url(self, name: str) -> str:
        return f"http://127.0.0.1:{self.delay_port}/{name}"

    def stop(self) -> None:
        delay = getattr(self, "delay", None)
        if delay is not None and delay.poll() is None:
            delay.terminate()
            delay.wait()
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGQUIT)  # graceful shutdown
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


# ---------------------------------------------------------------- running


@dataclass
class Sample:
    wall: float  # seconds
    cpu: float  # user + system seconds of the command and its children
    rss_kib: int  # peak resident set size of the command (the largest of its processes)
    error: Optional[str] = None


@dataclass
class Client:
    name: str
    argv: list
    cwd: Optional[Path] = None
    prepare: Callable[[], None] = lambda: None  # untimed, before every run
    check: Callable[[], Optional[str]] = lambda: None  # untimed, after every run
    samples: list = field(default_factory=list)

    def median(self) -> float:
        return statistics.median(s.wall for s in self.samples)

    def failed(self) -> Optional[str]:
        return next((s.error for s in self.samples if s.error), None)


class Runner:
    def __init__(self, env: dict, work: Path):
        self.env = env
        self.stderr_path = work / "stderr.txt"
        self.rss_path = work / "rss.txt"

    def run_once(self, client: Client) -> Sample:
        client.prepare()
        os.sync()  # earlier runs' dirty pages are not written back during this one
        # The peak RSS comes from GNU time, not from this process's wait4: a
        # child forked from a large parent inherits the parent's peak.
        argv = ["/usr/bin/time", "-f", "%M", "-o", str(self.rss_path), *client.argv]
        with open(self.stderr_path, "wb") as err:
            start = time.perf_counter()
            process = subprocess.Popen(argv, cwd=client.cwd, env=self.env,
                                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err)
            _, status, usage = os.wait4(process.pid, 0)
            wall = time.perf_counter() - start
        process.returncode = os.waitstatus_to_exitcode(status)
        rss_kib = int(self.rss_path.read_text().split()[-1])
        sample = Sample(wall, usage.ru_utime + usage.ru_stime, rss_kib)
        if process.returncode != 0:
            tail = self.stderr_path.read_text(errors="replace").strip().splitlines()[-3:]
            sample.error = f"exit {process.returncode}: " + " / ".join(tail)
        else:
            sample.error = client.check()
        return sample

    def run_case(self, title: str, clients: list, rounds: int) -> None:
        """One warm-up round, then `rounds` rounds; each round runs every
        client once, in an order rotated from round to round."""
        log(f"{title}: {rounds} rounds of {len(clients)} clients")
        for client in clients:
            warm = self.run_once(client)
            if warm.error:
                log(f"  {client.name}: {warm.error}")
        for round_index in range(rounds):
            shift = round_index % len(clients)
            for client in clients[shift:] + clients[:shift]:
                if client.failed():
                    continue
                client.samples.append(self.run_once(client))


# ---------------------------------------------------------------- cases


def direct_definition(url: str, dest: str, checksum: str) -> str:
    return f"""source_url = "{url}"
action = "direct"
dest = "{dest}"
perms = 0o755
[checksum]
key = "any"
[checksum.values]
any = "{checksum}"
"""


def decompress_definition(url: str, dest: str, checksum: str) -> str:
    return direct_definition(url, dest, checksum).replace("perms = 0o755\n", "perms = 0o755\ndecompress = true\n")


def tar_definition(url: str, dest: str, checksum: str, action: str = "tar") -> str:
    return f"""source_url = "{url}"
action = "{action}"
strip_components = 0
[[members]]
name = "tool"
dest = "{dest}"
perms = 0o755
[members.checksum]
key = "any"
values = {{ any = "{checksum}" }}
"""


def empty_dir(path: Path) -> None:
    shutil.rmtree(path, ignore_errors=True)
    path.mkdir(parents=True)


def expect_file(path: Path, size: int, checksum: Optional[str] = None) -> Callable[[], Optional[str]]:
    """After a run: the file is there with its size, mode 755 and (on the
    first check only, to keep checks cheap) its checksum."""
    pending = [checksum]

    def check() -> Optional[str]:
        if not path.is_file():
            return f"{path.name} not installed"
        info = path.stat()
        if info.st_size != size:
            return f"{path.name} has {info.st_size} bytes, expected {size}"
        if pending[0]:
            with open(path, "rb") as f:
                actual = hashlib.file_digest(f, "sha256").hexdigest()
            if actual != pending[0]:
                return f"{path.name} has checksum {actual}"
            pending[0] = None
        return None

    return check


def expect_untouched(folder: Path) -> Callable[[], Optional[str]]:
    before = {p.name: p.stat().st_mtime_ns for p in folder.iterdir()}

    def check() -> Optional[str]:
        after = {p.name: p.stat().st_mtime_ns for p in folder.iterdir()}
        return None if after == before else "a current target was rewritten"

    return check


def shell(script: str, *args: str) -> list:
    return ["bash", "-c", script, "bench", *args]


def quarnel_run(ctx, config: Path, target: Path) -> list:
    return [ctx.quarnel, "--config-dir", str(config), "--target-dir", str(target)]


def case_direct(ctx, size: int) -> list:
    """quarnel, the floor (curl alone) and the user's script for one file."""
    name = f"direct-{size}.bin"
    url, checksum = ctx.server.url(name), ctx.info["direct"][str(size)]
    work = ctx.work / f"direct-{size}"
    config, target = work / "config", work / "target"
    config.mkdir(parents=True)
    (config / "tool.toml").write_text(direct_definition(url, "tool", checksum))
    clear = lambda: empty_dir(target)
    script = 'curl -sS -o f "$1" && sha256sum f && chmod 755 f && mv f tool'
    return [
        Client("curl -o /dev/null (server)", ["curl", "-sS", "-o", "/dev/null", url]),
        Client("curl -o", ["curl", "-sS", "-o", str(target / "tool"), url], prepare=clear),
        Client("script: curl -o && sha256sum && chmod && mv", shell(script, url), cwd=target, prepare=clear,
               check=expect_file(target / "tool", size, checksum)),
        Client("quarnel", quarnel_run(ctx, config, target), prepare=clear,
               check=expect_file(target / "tool", size, checksum)),
    ]


def case_tar(ctx, ext: str, flag: str) -> list:
    name = f"a.tar.{ext}"
    url = ctx.server.url(name)
    work = ctx.work / f"tar-{ext}"
    config, target = work / "config", work / "target"
    config.mkdir(parents=True)
    (config / "tool.toml").write_text(tar_definition(url, "dir/tool", ctx.info["member"]))
    clear = lambda: empty_dir(target)
    installed = target / "dir" / "tool"
    script = f'curl -sS -o {name} "$1" && tar -x{flag}f {name} dir/tool'
    return [
        Client("curl -o /dev/null (server)", ["curl", "-sS", "-o", "/dev/null", url]),
        Client("curl -o", ["curl", "-sS", "-o", str(target / name), url], prepare=clear),
        Client(f"script: curl -o && tar -x{flag}f", shell(script, url), cwd=target, prepare=clear,
               check=expect_file(installed, ctx.sizes.member, ctx.info["member"])),
        Client("quarnel", quarnel_run(ctx, config, target), prepare=clear,
               check=expect_file(installed, ctx.sizes.member, ctx.info["member"])),
    ]


def case_release_format(ctx, kind: str) -> list:
    """Case 6: one of the later release formats against its one-liner."""
    name, definition, script, label = {
        "zip": ("a.zip", tar_definition, 'curl -sS -o a.zip "$1" && unzip -o -q a.zip dir/tool',
                "script: curl -o && unzip -o"),
        "tar.zst": ("a.tar.zst", tar_definition, 'curl -sS -o a.tar.zst "$1" && tar --zstd -xf a.tar.zst dir/tool',
                    "script: curl -o && tar --zstd -x"),
        "gz program": ("tool.gz", decompress_definition, 'curl -sS "$1" | gunzip > tool',
                       "script: curl | gunzip > tool"),
    }[kind]
    url = ctx.server.url(name)
    work = ctx.work / f"release-{name}"
    config, target = work / "config", work / "target"
    config.mkdir(parents=True)
    # A single program is installed at the top, a member keeps its folder.
    installed = target / "tool" if kind == "gz program" else target / "dir" / "tool"
    text = definition(url, str(installed.relative_to(target)), ctx.info["member"])
    if kind == "zip":
        text = tar_definition(url, "dir/tool", ctx.info["member"], action="zip")
    (config / "tool.toml").write_text(text)
    clear = lambda: empty_dir(target)
    return [
        Client("curl -o /dev/null (server)", ["curl", "-sS", "-o", "/dev/null", url]),
        Client("curl -o", ["curl", "-sS", "-o", str(target / name), url], prepare=clear),
        Client(label, shell(script, url), cwd=target, prepare=clear,
               check=expect_file(installed, ctx.sizes.member, ctx.info["member"])),
        Client("quarnel", quarnel_run(ctx, config, target), prepare=clear,
               check=expect_file(installed, ctx.sizes.member, ctx.info["member"])),
    ]


def noop_setup(ctx, kind: str, action: str, served: bool = False) -> tuple:
    """A target folder with the current files of `kind` and a definition
    folder with one definition per file (whose URL serves the file when
    `served`)."""
    work = ctx.work / f"{kind}-{action}{'-served' if served else ''}"
    config, target = work / "config", work / "target"
    config.mkdir(parents=True)
    shutil.copytree(ctx.data / kind, target)
    for i, checksum in enumerate(ctx.info[kind]):
        dest = f"tool{i:03}"
        if action == "direct":
            text = direct_definition(ctx.server.url(f"{'noop' if served else 'never'}/{dest}"), dest, checksum)
        else:
            text = tar_definition(ctx.server.url("small.tar.gz"), dest, checksum)
        (config / f"{dest}.toml").write_text(text)
    return config, target


def case_noop_large(ctx) -> list:
    config, target = noop_setup(ctx, "noop", "direct")
    files = sorted(p.name for p in target.iterdir())
    return [
        Client(f"sha256sum of the {N_DEFINITIONS} files", ["sha256sum", *files], cwd=target),
        Client("quarnel", quarnel_run(ctx, config, target), check=expect_untouched(target)),
    ]


def case_noop_small(ctx) -> list:
    direct_config, direct_target = noop_setup(ctx, "small", "direct")
    tar_config, tar_target = noop_setup(ctx, "small", "tar")
    empty = ctx.work / "empty-config"
    empty.mkdir()
    return [
        Client("quarnel, no definitions (start-up)", quarnel_run(ctx, empty, direct_target)),
        Client(f"quarnel, {N_DEFINITIONS} direct", quarnel_run(ctx, direct_config, direct_target),
               check=expect_untouched(direct_target)),
        Client(f"quarnel, {N_DEFINITIONS} tar", quarnel_run(ctx, tar_config, tar_target),
               check=expect_untouched(tar_target)),
    ]


def case_memory(ctx, direct_quarnel: Optional[Client]) -> list:
    """quarnel's peak RSS for direct downloads of several sizes; the size of
    case 1 reuses its samples."""
    clients = []
    for size in ctx.sizes.memory:
        if direct_quarnel is not None and size == ctx.sizes.direct:
            reused = Client(f"quarnel, {human(size)} (from case 1)", direct_quarnel.argv)
            reused.samples = direct_quarnel.samples
            clients.append(reused)
            continue
        quarnel = case_direct(ctx, size)[-1]
        quarnel.name = f"quarnel, {human(size)}"
        clients.append(quarnel)
    return clients


def case_bootstrap(ctx) -> list:
    """Case 7: every program of a fresh machine over a distant link, one at
    a time and BOOT_JOBS at a time, against curl doing the same downloads."""
    work = ctx.work / "bootstrap"
    config, target = work / "config", work / "target"
    config.mkdir(parents=True)
    boot = ctx.info["boot"]
    checks, urls, definitions = [], [], {}
    for name, size, checksum in boot["direct"]:
        url = ctx.server.delayed_url(f"slow/boot/{name}")
        (config / f"{name}.toml").write_text(direct_definition(url, name, checksum))
        checks.append(expect_file(target / name, size, checksum))
        urls.append((url, name))
        definitions[f"{name}.toml"] = urls[-1]
    for name, size, checksum in boot["archives"]:
        url = ctx.server.delayed_url(f"slow/boot/{name}.tar.gz")
        (config / f"{name}.toml").write_text(tar_definition(url, f"{name}/tool", checksum).replace(
            'name = "tool"', f'name = "{name}"'))
        checks.append(expect_file(target / name / "tool", size, checksum))
        urls.append((url, f"{name}.tar.gz"))
        definitions[f"{name}.toml"] = urls[-1]

    def clear() -> None:
        empty_dir(target)
        shutil.rmtree(ctx.home / "cache" / "quarnel", ignore_errors=True)

    def check_all() -> Optional[str]:
        return next((problem for problem in (check() for check in checks) if problem), None)

    outputs = [arg for url, name in urls for arg in ("-o", name, url)]
    # quarnel takes definitions in the order the system lists them, which
    # decides how late the largest downloads start.
    ctx.boot_listing = [definitions[name][1] for name in os.listdir(config)]
    serial = 'for ((i = 1; i < $#; i += 2)); do curl -sS -o "${!i}" "${@:i+1:1}"; done'
    return [
        Client("curl, one file after another", shell(serial, *(x for url, name in urls for x in (name, url))),
               cwd=target, prepare=clear),
        Client(f"curl --parallel --parallel-max {BOOT_JOBS}",
               ["curl", "-sS", "--parallel", "--parallel-max", str(BOOT_JOBS), *outputs], cwd=target,
               prepare=clear),
        Client("quarnel -j 1", [*quarnel_run(ctx, config, target), "-j", "1"], prepare=clear, check=check_all),
        Client(f"quarnel -j {BOOT_JOBS}", [*quarnel_run(ctx, config, target), "-j", str(BOOT_JOBS)],
               prepare=clear, check=check_all),
    ]


def boot_floor(ctx, order: list) -> float:
    """The shortest time BOOT_JOBS connections can fetch the bootstrap files
    taken in `order` (file names), each starting when a connection is free and
    taking BOOT_DELAY_MS plus its size at BOOT_RATE."""
    rate = int(BOOT_RATE.rstrip("m")) * MiB
    www = ctx.data / "www" / "boot"
    free = [0.0] * BOOT_JOBS
    for name in order:
        start = heapq.heappop(free)
        heapq.heappush(free, start + BOOT_DELAY_MS / 1000 + (www / name).stat().st_size / rate)
    return max(free)


def case_gbit(ctx) -> list:
    """Case 8: case 1 over a link of about 1 Gbit/s, where hashing has the
    time it needs."""
    size = ctx.sizes.direct
    name = f"direct-{size}.bin"
    url, checksum = ctx.server.url(f"gbit/{name}"), ctx.info["direct"][str(size)]
    work = ctx.work / "gbit"
    config, target = work / "config", work / "target"
    config.mkdir(parents=True)
    (config / "tool.toml").write_text(direct_definition(url, "tool", checksum))
    clear = lambda: empty_dir(target)
    return [
        Client("curl -o", ["curl", "-sS", "-o", str(target / "tool"), url], prepare=clear),
        Client("quarnel", quarnel_run(ctx, config, target), prepare=clear,
               check=expect_file(target / "tool", size, checksum)),
    ]


def case_record(ctx) -> tuple:
    """Case 9: the no-op run of case 3 with the install record, against the
    tool before the record (which hashes every file), and whether a file
    rewritten with its size and modification time restored is still caught."""
    config, target = noop_setup(ctx, "noop", "direct", served=True)
    run = quarnel_run(ctx, config, target)
    baseline = [ctx.baseline, *run[1:]] if ctx.baseline else None
    clients = [
        Client("quarnel before the record (hashes every file)", baseline or ["false"],
               check=expect_untouched(target)),
        Client("quarnel, no-op", run, check=expect_untouched(target)),
        Client("quarnel --verify", [*run, "--verify"], check=expect_untouched(target)),
        Client("quarnel --status", [*run, "--status"], check=expect_untouched(target)),
    ]

    def caught() -> bool:
        """Rewrites one target in place with other bytes, restores its size
        and times, and runs quarnel once: it must put the right file back."""
        victim = target / "tool007"
        before = victim.stat()
        with open(victim, "r+b") as f:
            f.write(b"\0" * 4096)
        os.utime(victim, ns=(before.st_atime_ns, before.st_mtime_ns))
        subprocess.run(run, env=ctx.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, check=False)
        with open(victim, "rb") as f:
            return hashlib.file_digest(f, "sha256").hexdigest() == ctx.info["noop"][7]

    return clients, caught


# ---------------------------------------------------------------- report


@dataclass
class Target:
    label: str
    value: Optional[float]  # None: not measured
    limit: float
    unit: str = "×"
    cpu_ratio: Optional[float] = None  # the same ratio on CPU time: a check on noise

    def verdict(self) -> str:
        if self.value is None:
            return "not measured"
        return "met" if self.value <= self.limit else "MISSED"


def measured(client: Client) -> bool:
    return bool(client.samples) and not client.failed()


def compare(label: str, a: Client, b: Client, limit: float) -> Target:
    """The ratio of a's median time to b's."""
    if not (measured(a) and measured(b)):
        return Target(label, None, limit)
    cpu = statistics.median(s.cpu for s in a.samples) / statistics.median(s.cpu for s in b.samples)
    return Target(label, a.median() / b.median(), limit, cpu_ratio=cpu)


def server_check(case: str, clients: list) -> Target:
    """curl to /dev/null (the first client) against the fastest other client."""
    others = [c for c in clients[1:] if measured(c)]
    fastest = min(others, key=Client.median) if others else clients[1]
    return compare(f"{case} curl -o /dev/null / fastest other", clients[0], fastest, 1.0)


def fmt(value: Optional[float], pattern: str) -> str:
    return "—" if value is None else format(value, pattern)


def print_table(cases: list, targets: list, info: str) -> None:
    print(info)
    print()
    print("| case | client | median s | min–max s | CPU s | peak RSS MiB |")
    print("|---|---|---:|---:|---:|---:|")
    for title, clients in cases:
        for client in clients:
            if client.failed() or not client.samples:
                print(f"| {title} | {client.name} | fails: {client.failed() or 'no samples'} | | | |")
            else:
                walls = [s.wall for s in client.samples]
                cpu = statistics.median(s.cpu for s in client.samples)
                rss = max(s.rss_kib for s in client.samples) / KiB
                print(f"| {title} | {client.name} | {client.median():.3f} | "
                      f"{min(walls):.3f}–{max(walls):.3f} | {cpu:.3f} | {rss:.1f} |")
            title = ""
    print()
    print("| target | measured | limit | result | same ratio on CPU time |")
    print("|---|---:|---:|---|---:|")
    for target in targets:
        value = fmt(target.value, ".3f" if target.unit == "×" else ".2f")
        cpu = fmt(target.cpu_ratio, ".3f")
        print(f"| {target.label} | {value} {target.unit} | {target.limit:g} {target.unit} | {target.verdict()} "
              f"| {cpu} |")


def load_average() -> str:
    return " ".join(f"{x:.2f}" for x in os.getloadavg())


def machine_info(sizes: Sizes, quick: bool, load_before: str) -> str:
    model = next((line.split(":", 1)[1].strip() for line in open("/proc/cpuinfo")
                  if line.startswith("model name")), platform.processor())
    mem = next(int(line.split()[1]) for line in open("/proc/meminfo") if line.startswith("MemTotal"))
    load = load_average()
    # Quick sizes make transfers of a few milliseconds, where start-up noise decides the verdicts.
    mode = "quick run (checks the harness; its verdicts mean little)" if quick else "full run"
    return (f"{mode}, {sizes.rounds} rounds ({sizes.rounds_fast} for cases 3–4) after one warm-up; "
            f"{os.cpu_count()} CPUs, {model}, {mem // (1 << 20)} GiB RAM, "
            f"Linux {platform.release()}; load average {load_before} at the start, {load} at the end")


# ---------------------------------------------------------------- main


@dataclass
class Context:
    quarnel: str
    sizes: Sizes
    work: Path
    data: Path
    info: dict
    server: Server
    home: Path
    env: dict
    baseline: Optional[str]  # case 9: the tool before the install record
    boot_listing: list = field(default_factory=list)  # case 7: the files in quarnel's order


def main() -> int:
    parser = argparse.ArgumentParser(prog="bench/run", description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="small sizes and two rounds, to check the harness")
    parser.add_argument("--rounds", type=int, help="timed rounds per case (cases 3-4 take 3x as many)")
    parser.add_argument("--cases", default="1,2,3,4,5,6,7,8,9", help="comma-separated case numbers (default: all)")
    parser.add_argument("--quarnel", help="the binary to measure (bench/run builds one when absent)")
    parser.add_argument("--data", type=Path, help="keep the prepared data in this folder and reuse it")
    parser.add_argument("--baseline", help="case 9: the binary of the tool before the install record")
    args = parser.parse_args()
    if not args.quarnel:
        parser.error("--quarnel is required when bench.py is run directly")
    sizes = QUICK if args.quick else FULL
    if args.rounds:
        sizes = dataclasses.replace(sizes, rounds=args.rounds, rounds_fast=3 * args.rounds)
    wanted = {int(c) for c in args.cases.split(",")}

    # SIGTERM and SIGHUP unwind like Ctrl-C, so the server stops and the data goes.
    for signum in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(signum, signal.default_int_handler)
    temp = Path(tempfile.mkdtemp(prefix="quarnel-bench-"))
    server = None
    try:
        data = args.data.resolve() if args.data else temp / "data"
        info = prepare_data(data, sizes)
        work = temp / "work"
        home = work / "home"
        for sub in ("cache", "config", "bin"):
            (home / sub).mkdir(parents=True)
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LANG": "C.UTF-8", "HOME": str(home),
               "XDG_CACHE_HOME": str(home / "cache"), "XDG_CONFIG_HOME": str(home / "config"),
               "XDG_BIN_HOME": str(home / "bin"), "XDG_STATE_HOME": str(home / "state")}  # and no proxy variables
        load_before = load_average()
        server = Server(work, data / "www")
        baseline = str(Path(args.baseline).resolve()) if args.baseline else None
        ctx = Context(str(Path(args.quarnel).resolve()), sizes, work, data, info, server, home, env, baseline)
        runner = Runner(env, work)

        cases, targets = [], []
        direct_quarnel = None
        if 1 in wanted:
            clients = case_direct(ctx, sizes.direct)
            runner.run_case("1", clients, sizes.rounds)
            _, curl, script, quarnel = clients
            direct_quarnel = quarnel
            cases.append((f"1 direct {human(sizes.direct)}", clients))
            targets += [compare("1 quarnel / script", quarnel, script, 0.85),
                        compare("1 quarnel / curl -o", quarnel, curl, 1.15),
                        server_check("1", clients)]
        if 2 in wanted:
            for ext, flag, _ in FORMATS:
                clients = case_tar(ctx, ext, flag)
                runner.run_case(f"2 .tar.{ext}", clients, sizes.rounds)
                _, curl, script, quarnel = clients
                size = info["archive_size"][ext] / MB
                cases.append((f"2 .tar.{ext} {size:.0f} MB, member {human(sizes.member)}", clients))
                targets += [compare(f"2 .tar.{ext} quarnel / script", quarnel, script, 1.05),
                            server_check(f"2 .tar.{ext}", clients)]
        if 3 in wanted:
            clients = case_noop_large(ctx)
            runner.run_case("3", clients, sizes.rounds_fast)
            cases.append((f"3 no-op, {N_DEFINITIONS} × {human(sizes.noop_file)}", clients))
            targets.append(compare("3 quarnel / sha256sum", clients[1], clients[0], 1.10))
        if 4 in wanted:
            clients = case_noop_small(ctx)
            runner.run_case("4", clients, sizes.rounds_fast)
            cases.append((f"4 no-op, {N_DEFINITIONS} × {human(sizes.small_file)}", clients))
            for client in clients[1:]:
                per = client.median() / N_DEFINITIONS * 1000 if measured(client) else None
                targets.append(Target(f"4 {client.name}: per definition", per, 1.0, "ms"))
        if 5 in wanted:
            clients = case_memory(ctx, direct_quarnel)
            runner.run_case("5", [c for c in clients if not c.samples], sizes.rounds)
            cases.append(("5 peak memory, direct", clients))
            peaks = [max(s.rss_kib for s in c.samples) / KiB for c in clients if measured(c)]
            complete = len(peaks) == len(clients)
            targets += [Target("5 quarnel peak RSS, largest", max(peaks) if complete else None, 16, "MiB"),
                        Target("5 quarnel peak RSS, spread over sizes", max(peaks) - min(peaks) if complete else None,
                               1, "MiB")]

        if 6 in wanted:
            for kind in RELEASE_FORMATS:
                clients = case_release_format(ctx, kind)
                runner.run_case(f"6 {kind}", clients, sizes.rounds)
                _, curl, script, quarnel = clients
                file = {"zip": "a.zip", "tar.zst": "a.tar.zst", "gz program": "tool.gz"}[kind]
                size = info["archive_size"][file] / MB
                cases.append((f"6 {kind} {size:.0f} MB, member {human(sizes.member)}", clients))
                peak = max(s.rss_kib for s in quarnel.samples) / KiB if measured(quarnel) else None
                targets += [compare(f"6 {kind} quarnel / script", quarnel, script, 1.05),
                            server_check(f"6 {kind}", clients),
                            Target(f"6 {kind} quarnel peak RSS", peak, 16, "MiB")]

        if 7 in wanted:
            server.start_delay(BOOT_DELAY_MS)
            clients = case_bootstrap(ctx)
            runner.run_case("7", clients, sizes.rounds)
            serial, parallel, one, many = clients
            total = sum(size for _, size, _ in info["boot"]["direct"]) + sum(
                (data / "www" / "boot" / f"{name}.tar.gz").stat().st_size for name, _, _ in info["boot"]["archives"])
            cases.append((f"7 bootstrap, {BOOT_DIRECT} programs + {BOOT_ARCHIVES} archives, {total / MB:.0f} MB "
                          f"at {BOOT_RATE}/s and {BOOT_DELAY_MS} ms each", clients))
            peak = max(s.rss_kib for s in many.samples) / KiB if measured(many) else None
            targets += [compare(f"7 quarnel -j {BOOT_JOBS} / quarnel -j 1", many, one, 0.15),
                        compare(f"7 curl --parallel / curl one after another (the link's floor)", parallel, serial,
                                0.15),
                        Target("7 the link's floor in quarnel's listing order (computed) / curl one after another",
                               boot_floor(ctx, ctx.boot_listing) / serial.median() if measured(serial) else None,
                               0.15),
                        Target(f"7 quarnel -j {BOOT_JOBS} peak RSS", peak, 32, "MiB")]
        if 8 in wanted:
            clients = case_gbit(ctx)
            runner.run_case("8", clients, sizes.rounds)
            curl, quarnel = clients
            cases.append((f"8 direct {human(sizes.direct)} at {GBIT_RATE}/s", clients))
            targets.append(compare("8 quarnel / curl -o", quarnel, curl, 1.02))
        if 9 in wanted:
            clients, caught = case_record(ctx)
            if not baseline:
                clients = clients[1:]
                log("9: no --baseline binary; the ratios to the tool before the record are not measured")
            runner.run_case("9", clients, sizes.rounds_fast)
            cases.append((f"9 no-op with the install record, {N_DEFINITIONS} × {human(sizes.noop_file)}", clients))
            by_name = {c.name.split(" (")[0]: c for c in clients}
            before = by_name.get("quarnel before the record")
            noop, verify, status = by_name["quarnel, no-op"], by_name["quarnel --verify"], by_name["quarnel --status"]
            peaks = [max(s.rss_kib for s in c.samples) / KiB for c in (noop, status) if measured(c)]
            if before:
                targets += [compare("9 no-op / before the record", noop, before, 0.10),
                            compare("9 --verify / before the record", verify, before, 1.05)]
            else:
                targets += [Target("9 no-op / before the record", None, 0.10),
                            Target("9 --verify / before the record", None, 1.05)]
            targets += [compare("9 --status / no-op", status, noop, 1.10),
                        Target("9 peak RSS, no-op and --status", max(peaks) if len(peaks) == 2 else None, 16, "MiB"),
                        Target("9 a rewritten file with its size and mtime restored, missed", 0 if caught() else 1,
                               0, "files")]

        print_table(cases, targets, machine_info(sizes, args.quick, load_before))
        failures = [c.name for _, clients in cases for c in clients if c.failed()]
        return 1 if failures else 0
    finally:
        if server:
            server.stop()
        shutil.rmtree(temp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
