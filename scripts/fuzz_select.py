#!/usr/bin/env python3
"""Picks at most LIMIT inputs from a libFuzzer merge control file, greedily by
new coverage, and copies them into OUT. Usage: fuzz_select.py CONTROL LIMIT OUT"""
import hashlib
import pathlib
import shutil
import sys


def main() -> None:
    control, limit, out = pathlib.Path(sys.argv[1]), int(sys.argv[2]), pathlib.Path(sys.argv[3])
    lines = control.read_text().splitlines()
    count = int(lines[0])
    files = lines[2:2 + count]
    features: dict[int, set[str]] = {}
    for line in lines[2 + count:]:
        if line.startswith("COV "):
            _, index, *covered = line.split()
            features[int(index)] = set(covered)
    seen: set[str] = set()
    chosen: list[int] = []
    while len(chosen) < limit:
        best = max(features, key=lambda i: (len(features[i] - seen), -len(files[i])), default=None)
        if best is None or not features[best] - seen:
            break
        seen |= features.pop(best)
        chosen.append(best)
    out.mkdir(parents=True, exist_ok=True)
    for index in chosen:
        data = pathlib.Path(files[index]).read_bytes()
        (out / hashlib.sha1(data).hexdigest()).write_bytes(data)
    print(f"{len(chosen)} inputs cover {len(seen)} edges", file=sys.stderr)


if __name__ == "__main__":
    main()
