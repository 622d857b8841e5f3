#!/usr/bin/env python3
"""Puts the examples in examples/ into README.md, docs/examples.md and the man
page, verbatim, so that what users copy is what tests/examples.py runs. A
block follows its marker:

    README.md, docs/examples.md:   <!-- example: examples/NAME -->  then a fenced block
    docs/enable-internal-db.1.in:  .\\" example: examples/NAME      then .nf ... .fi

(The Windows README.txt gets its examples when the build configures it.)

    scripts/sync-examples.py           rewrite the blocks
    scripts/sync-examples.py --check   only say which differ; status 1 if any
"""
import os
import re
import sys

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
MARKDOWN = ("README.md", "docs/examples.md")
MAN_PAGE = "docs/enable-internal-db.1.in"

MARKDOWN_BLOCK = re.compile(r"(<!-- example: (\S+) -->\n```[a-z]*\n)(.*?)(```\n)", re.S)
ROFF_BLOCK = re.compile(r'(\.\\" example: (\S+)\n\.nf\n)(.*?)(\.fi\n)', re.S)

# What roff would otherwise turn into other characters, or read as requests.
ROFF_ESCAPES = {"\\": r"\e", "-": r"\-", "'": r"\(aq", "`": r"\(ga", "^": r"\(ha", "~": r"\(ti"}


def roff(text):
    lines = []
    for line in text.splitlines():
        line = "".join(ROFF_ESCAPES.get(c, c) for c in line)
        lines.append(r"\&" + line if line.startswith((".", r"\(aq")) else line)
    return "\n".join(lines) + "\n"


# A fragment's first line may tell shellcheck its shell; readers need not see it.
SHELL_DIRECTIVE = re.compile(r"\A# shellcheck shell=\w+\n")


def example(name):
    """An example as documents show it."""
    with open(os.path.join(ROOT, name), encoding="utf-8") as f:
        return SHELL_DIRECTIVE.sub("", f.read())


def synced(path, pattern, render):
    """The document with every marked block made from its example, and the
    examples it shows."""
    with open(os.path.join(ROOT, path), encoding="utf-8") as f:
        text = f.read()
    shown = []

    def block(match):
        shown.append(match.group(2))
        return match.group(1) + render(example(match.group(2))) + match.group(4)
    return text, pattern.sub(block, text), shown


def documents():
    """Each document as it is, as it should be, and the examples it shows."""
    documents = [(path, MARKDOWN_BLOCK, lambda t: t) for path in MARKDOWN] + [(MAN_PAGE, ROFF_BLOCK, roff)]
    return {path: synced(path, pattern, render) for path, pattern, render in documents}


def main():
    check = sys.argv[1:] == ["--check"]
    stale = []
    for path, (before, after, _) in documents().items():
        if after != before:
            stale.append(path)
            if not check:
                with open(os.path.join(ROOT, path), "w", encoding="utf-8") as f:
                    f.write(after)
    if check and stale:
        print("examples differ from their files in: " + ", ".join(stale) +
              " (scripts/sync-examples.py rewrites them)")
        return 1
    for path in stale:
        print(f"rewrote the examples in {path}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
