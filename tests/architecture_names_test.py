"""Every name ARCHITECTURE.md gives in backticks is in the tree: a file or folder, or a
word of the code outside its comments. A name left only in comments (or nowhere) after a
change sends a new reader looking for what is gone.

Usage: architecture_names_test.py SOURCE_DIR
"""

import os
import re
import sys

CODE = (".cc", ".h", ".py", ".sh", ".txt", ".cmake")
SKIPPED_DIRS = {".git", "__pycache__"}


def tree(root):
    """The tree's relative file paths, build folders left out."""
    paths = []
    for folder, dirs, files in os.walk(root):
        dirs[:] = [d for d in dirs if d not in SKIPPED_DIRS and not d.startswith("build")]
        for name in files:
            paths.append(os.path.relpath(os.path.join(folder, name), root))
    return paths


def uncommented(path):
    with open(path, errors="replace") as source:
        text = source.read()
    if path.endswith((".cc", ".h")):
        text = re.sub(r"/\*.*?\*/", "", text, flags=re.S)
        return re.sub(r"//[^\n]*", "", text)
    if path.endswith(".py"):
        text = re.sub(r'"""(?:[^"\\]|\\.|"(?!""))*"""', "", text, flags=re.S)
    return re.sub(r"(^|\s)#[^\n]*", r"\1", text)


def known_names(root, paths):
    """Every path of the tree with and without its extension, its folders, and the
    identifiers of the code outside comments."""
    names = set()
    for path in paths:
        parts = path.split(os.sep)
        for k in range(len(parts)):
            for piece in (os.sep.join(parts[k:]), os.sep.join(parts[:k + 1])):
                names.add(piece)
                names.add(piece.split(".")[0])
    words = set()
    for path in paths:
        if path.endswith(CODE) or os.path.basename(path) in ("Makefile", "run"):
            words |= set(re.findall(r"[A-Za-z_][A-Za-z0-9_]*", uncommented(os.path.join(root, path))))
    return names, words


def checked_names(text):
    """The single-word names in backticks outside fenced blocks; commands (with blanks),
    paths of the build and placeholders in capitals (DIR, NAME) are not names."""
    text = re.sub(r"```.*?```", "", text, flags=re.S)
    for span in re.findall(r"`([^`\n]+)`", text):
        if re.search(r"\s", span) or span.startswith(("build", "-", ".", "%")):
            continue
        if any(re.fullmatch(r"[A-Z]+", part) for part in span.split("/")):
            continue
        name = span.rstrip("/").removesuffix("()")
        if re.fullmatch(r"[A-Za-z_][A-Za-z0-9_./]*", name):
            yield name


def main():
    root = sys.argv[1]
    with open(os.path.join(root, "ARCHITECTURE.md")) as doc:
        names = sorted(set(checked_names(doc.read())))
    paths, words = known_names(root, tree(root))
    missing = [name for name in names
               if name not in paths and name not in words and name.split(".")[-1] not in words]
    if missing:
        print("ARCHITECTURE.md names what the tree does not hold (or holds in comments only):")
        for name in missing:
            print("  " + name)
        return 1
    print("%d names of ARCHITECTURE.md found in the tree" % len(names))
    return 0


if __name__ == "__main__":
    sys.exit(main())
