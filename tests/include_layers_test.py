"""The include rules ARCHITECTURE.md gives hold in the sources: a layer includes only the
layers below it, the models and the tool not one another, and within utils/ records/ and
output/ not each other while the top-level files include neither; io/ and concurrency/
include only themselves. A cycle, once in, is hard to take out again.

Usage: include_layers_test.py SOURCE_DIR
"""

import os
import re
import sys

ABOVE_UTILS = ("pairweave/", "cotally/", "recordkit/", "shard/", "python/", "tests/", "bench/")
MODELS = ("pairweave/", "cotally/", "recordkit/")


def forbidden(source, target):
    """Why `source` may not include `target` (paths from the root), or None."""
    if source.startswith("utils/"):
        if target.startswith(ABOVE_UTILS):
            return "utils/ includes nothing above it"
        place = source.split("/")[1] if source.count("/") > 1 else ""
        if place in ("io", "concurrency"):
            if not target.startswith(("utils/io/", "utils/concurrency/")):
                return "io/ and concurrency/ include only io/ and concurrency/"
        elif place == "records" and target.startswith("utils/output/"):
            return "records/ and output/ never include each other"
        elif place == "output" and target.startswith("utils/records/"):
            return "records/ and output/ never include each other"
        elif place == "" and target.startswith(("utils/records/", "utils/output/")):
            return "the top-level files of utils/ include neither records/ nor output/"
        return None
    for model in MODELS:
        if source.startswith(model):
            if target.startswith(("shard/", "python/", "tests/", "bench/")):
                return "a model includes nothing above it"
            if target.startswith(MODELS) and not target.startswith(model):
                return "the models and recordkit never include one another"
    return None


def main():
    root = sys.argv[1]
    faults = []
    for top in ("utils", "pairweave", "cotally", "recordkit"):
        for folder, _, files in os.walk(os.path.join(root, top)):
            for name in sorted(files):
                if not name.endswith((".cc", ".h")):
                    continue
                path = os.path.join(folder, name)
                source = os.path.relpath(path, root)
                with open(path, errors="replace") as text:
                    for target in re.findall(r'^\s*#\s*include\s+"([^"]+)"', text.read(), re.M):
                        why = forbidden(source, target)
                        if why:
                            faults.append("%s includes %s: %s" % (source, target, why))
    for fault in faults:
        print(fault)
    if not faults:
        print("the include rules hold")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
