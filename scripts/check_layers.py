#!/usr/bin/env python3
"""Fails when a source file includes a layer below its own.

Usage: check_layers.py SRC_DIR
The layers, from the bottom up; each may include itself and those before it.
"""
import pathlib
import re
import sys

LAYERS = ["base", "definition", "fetch", "archive", "install", "app"]
ALLOWED = {
    "base": {"base"},
    "definition": {"base", "definition"},
    "fetch": {"base", "fetch"},
    "archive": {"base", "archive"},
    "install": {"base", "definition", "fetch", "archive", "install"},
    "app": set(LAYERS),
}

src = pathlib.Path(sys.argv[1])
problems = []
for path in sorted(src.rglob("*.[ch]pp")):
    relative = path.relative_to(src)
    layer = relative.parts[0] if len(relative.parts) > 1 else "app"  # main.cpp
    for number, line in enumerate(path.read_text().splitlines(), 1):
        match = re.match(r'\s*#\s*include\s+"([^"]+)"', line)
        if not match:
            continue
        target = match.group(1).split("/")[0]
        if target not in LAYERS:
            problems.append(f"{relative}:{number}: include without a layer: {match.group(1)}")
        elif target not in ALLOWED[layer]:
            problems.append(f"{relative}:{number}: {layer} must not include {match.group(1)}")
for problem in problems:
    print(problem)
sys.exit(1 if problems else 0)
