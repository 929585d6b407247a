#!/usr/bin/env python3
"""Fails on an #include that goes against the layering of the README's diagram.

The repository root is on every target's include path, so a header-only use of a higher layer
compiles and links; only the includes show it. Each folder may include its own files and those of
the folders below it (directly or through others); nothing else.
"""
import os
import re
import sys


# Each folder and the folders directly below it, as the README's diagram draws them. A folder's
# subfolders belong to it (capi/exports is capi).
BELOW = {
    "common": [],
    "sqlaccess": ["common"],
    "security/core": ["common"],
    "security/mechanisms": ["security/core"],
    "driver/core": ["common"],
    "driver/transport": ["driver/core"],
    "driver/session": ["driver/transport", "security/mechanisms", "sqlaccess"],
    "driver/values": ["driver/core", "sqlaccess"],
    "driver/federated": ["driver/session"],
    "driver/requests": ["driver/federated", "driver/values"],
    "driver/bulk": ["driver/requests"],
    "capi": ["driver/bulk", "driver/requests", "sqlaccess"],
    # The emulator shares only common/ with the driver.
    "testing/gateway": ["common"],
}

# Folders whose files may include anything: the tests and benchmarks, and build helpers.
UNCHECKED = ("tests", "bench", "cmake", "build", ".git")

SOURCE = re.compile(r".*\.(cpp|hpp|h|c)$")
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')


def layerOf(path):
    """The table's folder that holds a file path (longest match), or None."""
    best = None
    for folder in BELOW:
        if path == folder or path.startswith(folder + "/"):
            if best is None or len(folder) > len(best):
                best = folder
    return best


def reachable():
    """For each folder, every folder at or below it."""
    closed = {}

    def walk(folder, seen):
        for lower in BELOW[folder]:
            if lower not in seen:
                seen.add(lower)
                walk(lower, seen)
        return seen

    for folder in BELOW:
        closed[folder] = walk(folder, {folder})
    return closed


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    allowed = reachable()
    failures = []
    for dirpath, dirnames, filenames in os.walk(root):
        rel_dir = os.path.relpath(dirpath, root)
        if rel_dir != "." and rel_dir.split(os.sep)[0] in UNCHECKED:
            dirnames[:] = []
            continue
        dirnames.sort()
        for name in sorted(filenames):
            if not SOURCE.match(name):
                continue
            rel = os.path.normpath(os.path.join(rel_dir, name)).replace(os.sep, "/")
            source_layer = layerOf(rel)
            with open(os.path.join(dirpath, name), encoding="utf-8", errors="replace") as f:
                lines = f.readlines()
            for number, line in enumerate(lines, 1):
                m = INCLUDE.match(line)
                if not m:
                    continue
                target = m.group(1)
                where = f"{rel}:{number}: #include \"{target}\""
                if source_layer is None:
                    failures.append(f"{where}: the folder of {rel} is not in the layer table")
                    continue
                target_layer = layerOf(target)
                if target_layer is None:
                    failures.append(f"{where}: not a file of a folder in the layer table")
                elif target_layer not in allowed[source_layer]:
                    failures.append(f"{where}: {source_layer} may not include {target_layer}")
    for message in failures:
        print(message)
    if failures:
        print(f"{len(failures)} include(s) against the layering (scripts/check_layers.py)")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
