#!/usr/bin/env python3
"""Checks what README.md, the man page and the Windows README.txt tell users
against what the code and the scripts do: the examples are the tested files,
every quoted line is one the tool prints, and every figure that the code or
a script defines is the one it defines.

    docs.py --list
    docs.py --case NAME
"""
import argparse
import os
import re
import runpy
import shutil
import subprocess
import sys

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
SKIP = 77
# What users read in Markdown: the README and the pages it links.
MARKDOWN = ("README.md", "docs/examples.md", "docs/reliability.md", "docs/security.md", "docs/windows.md",
            "docs/performance.md", "docs/building.md")
DOCS = ("README.md", "docs/enable-internal-db.1.in", "packaging/windows/README.txt.in", "CHANGELOG.md") + \
    MARKDOWN[1:]


class Skip(Exception):
    pass


def read(path):
    with open(os.path.join(ROOT, path), encoding="utf-8") as f:
        return f.read()


def plain(text):
    """Roff's escapes for the characters the man page uses, undone."""
    for escape, character in ((r"\-", "-"), (r"\e", "\\"), (r"\(aq", "'"), (r"\(ga", "`"),
                              (r"\(ha", "^"), (r"\(ti", "~"), (r"\&", ""), (r"\%", ""), (r"\~", " ")):
        text = text.replace(escape, character)
    return text


def version():
    return re.search(r"^project\(enable-internal-db VERSION ([0-9.]+)", read("CMakeLists.txt"), re.M).group(1)


def shown_examples():
    """README.md, docs/examples.md and the man page: as they are, as
    scripts/sync-examples.py would make them, and the examples each shows."""
    return runpy.run_path(os.path.join(ROOT, "scripts", "sync-examples.py"))["documents"]()


def examples_in_sync():
    documents = shown_examples()
    for path, (before, after, _) in documents.items():
        assert before == after, f"{path}: examples differ from their files (scripts/sync-examples.py)"
    # Every example is shown to users somewhere, and each place shows one.
    in_readme = {os.path.basename(n) for n in documents["README.md"][2] + documents["docs/examples.md"][2]}
    shown = {os.path.basename(n) for _, _, names in documents.values() for n in names}
    release = read("cmake/release.cmake")
    windows = re.search(r"foreach\(example IN ITEMS ([^)]*)\)", release).group(1).split()
    shown |= set(windows)
    # The README or its page of examples shows every one; the Windows README
    # has a look of its own.
    missing = sorted(set(os.listdir(os.path.join(ROOT, "examples"))) - in_readme - {"look-first.bat"})
    assert not missing, f"neither README.md nor docs/examples.md shows {missing}"
    for name in windows:
        placeholder = "@EIDB_EXAMPLE_" + re.sub(r"[^A-Za-z0-9]", "_", name).upper() + "@"
        assert placeholder in read("packaging/windows/README.txt.in"), f"README.txt lacks {placeholder}"
    unshown = sorted(set(os.listdir(os.path.join(ROOT, "examples"))) - shown)
    assert not unshown, f"examples no document shows: {unshown}"


def man_page_shows_examples():
    """Rendered as man shows it, each example reads as its file: roff turns
    quotes, dashes and carets into other characters unless escaped."""
    if shutil.which("groff") is None:
        raise Skip("groff is not installed (Debian: groff-base)")
    source = re.sub(r"@[A-Z_]+@", "x", read("docs/enable-internal-db.1.in"))
    names = shown_examples()["docs/enable-internal-db.1.in"][2]
    example = runpy.run_path(os.path.join(ROOT, "scripts", "sync-examples.py"))["example"]
    p = subprocess.run(["groff", "-man", "-Tutf8", "-rLL=200n", "-P", "-cbou"], input=source.encode(),
                       capture_output=True, check=True)
    rendered = [line.rstrip() for line in p.stdout.decode().splitlines()]
    for name in names:
        lines = example(name).splitlines()
        starts = [i for i, line in enumerate(rendered) if line.strip() == lines[0].strip()]
        assert starts, f"{name}: its first line is not in the rendered man page"
        found = False
        for start in starts:
            indent = rendered[start][:len(rendered[start]) - len(rendered[start].lstrip())]
            block = rendered[start:start + len(lines)]
            if [line[len(indent):] if line.startswith(indent) else line for line in block] == \
                    [line.rstrip() for line in lines]:
                found = True
        assert found, f"{name}: the man page renders it otherwise:\n" + "\n".join(
            rendered[starts[0]:starts[0] + len(lines)])


def man_page_fits():
    """Rendered as man renders it at MANWIDTH=80 (groff's line length 78n
    there), no line is wider than 80 columns, and the page stays short:
    whole scripts are named by path, not printed."""
    if shutil.which("groff") is None:
        raise Skip("groff is not installed (Debian: groff-base)")
    source = re.sub(r"@[A-Z_]+@", "x", read("docs/enable-internal-db.1.in"))
    p = subprocess.run(["groff", "-man", "-Tutf8", "-rLL=78n", "-P", "-cbou"], input=source.encode(),
                       capture_output=True, check=True)
    lines = p.stdout.decode().splitlines()
    wide = [line for line in lines if len(line.expandtabs()) > 80]
    assert not wide, "wider than 80 columns:\n" + "\n".join(wide)
    assert len(lines) <= 150, f"{len(lines)} lines"


# The reasons a quoted line may give besides the system's own texts.
OWN_REASONS = {"not a regular file", "it is this program's own executable",
               "it is a kernel pseudo file (proc, sysfs or the like)",
               "it belongs to another user, who owns neither what it points to nor this run",
               "it is larger than the memory this run may use"}
# What failed, followed by the link it names.
NAMES_A_LINK = "not following the link "
PLACES = {"/opt/tolvane/conf", "/opt/tolvane/bin/../conf", "C:\\Tolvane\\conf"}


def quoted_lines_are_the_tools():
    """Every failure line quoted, and every message quoted in prose, is one
    the tool prints: its place one of the layout's, its "what" the code's,
    its reason the system's (on Linux; Windows words its own)."""
    # Literals the compiler joins (split across lines) are one message.
    posix = sorted(os.listdir(os.path.join(ROOT, "src/posix")))
    protocol = sorted(os.listdir(os.path.join(ROOT, "src/protocol")))
    sources = re.sub(r'"\s*\n\s*"', "", read("src/main.cpp") +
                     "".join(read(os.path.join("src/protocol", name)) for name in protocol) +
                     "".join(read(os.path.join("src/posix", name)) for name in posix))
    messages = set(re.findall(r'"([^"\\]*(?:\\.[^"\\]*)*)"', sources))
    joined = " ".join(messages)
    missing = sorted(OWN_REASONS - messages)
    assert not missing, f"the tool never gives these reasons: {missing}"
    reasons = {os.strerror(code) for code in range(1, 200)} | OWN_REASONS
    line = re.compile(r"^enable-internal-db: \.\./conf/tolvane\.yml \(in (?P<place>[^)]+)\): "
                      r"(?P<what>[^:]+)(?:: (?P<reason>.+))?$")
    seen = 0
    for path in DOCS:
        text = plain(read(path))
        # The man page folds a line to fit 80 columns: its reason, indented,
        # on the next line.
        text = re.sub(r"^(enable-internal-db: \S+ \(in [^)]+\):)\n\s+", r"\1 ", text, flags=re.M)
        for quoted in re.findall(r"^\s*(enable-internal-db: .*)$", text, re.M):
            seen += 1
            match = line.match(quoted)
            assert match, f"{path}: not a line the tool prints: {quoted}"
            assert match.group("place") in PLACES, f"{path}: {quoted}"
            what = match.group("what")
            if what.startswith(NAMES_A_LINK):
                what = NAMES_A_LINK.strip()
            assert what in messages, f"{path}: the tool never says {match.group('what')!r}"
            reason = match.group("reason")
            # What to do, after the reason: a hint the tool gives.
            while reason and "; " in reason and reason.rsplit("; ", 1)[1] in messages:
                reason = reason.rsplit("; ", 1)[0]
            if reason and not path.startswith("packaging/windows"):
                assert reason in reasons, f"{path}: no system says {reason!r}"
        for quoted in re.findall(r'"(?:…)?((?:cannot|changed by|in use by|the new contents|nor put|'
                                 r'; a hidden copy)[^"]*)"', text):
            quoted = re.sub(r"\s+", " ", quoted)
            # What failed, its reason (the tool's or the system's), a hint.
            assert quoted in joined or all(part in messages or part in reasons
                                           for part in re.split(r"; |: ", quoted)), \
                f"{path}: the tool never says {quoted!r}"
    assert seen >= 8, f"only {seen} quoted lines found"


def protocol_steps_listed():
    """The calling sequence in src/protocol/edit.hpp names each function the
    protocol's files define, and only those: a newcomer finds every step
    where its name stands."""
    header = read("src/protocol/edit.hpp")
    block = header[header.index("// The calling sequence"):header.index("#pragma once")]
    listed = set()
    for line in block.splitlines():
        text = line[2:]
        if text.rstrip().endswith(".cpp"):
            # A section's head: the step it begins with (a name, not prose), and its file.
            head = re.split(r"\s{2,}", text.strip())[0]
            listed.update(re.findall(r"\b([a-z]+_[a-z_]+)\b", head) + re.findall(r"Edit::(\w+)", head))
            continue
        # A step: its name in the first column, its function; what it does after.
        match = re.match(r"^ {3,16}([a-z_]+)(?:  |$)", text)
        if match:
            listed.add(match.group(1))
    defined = set()
    for name in sorted(os.listdir(os.path.join(ROOT, "src/protocol"))):
        if name.endswith(".cpp"):
            defined.update(re.findall(r"^(?![\s/#}])(?!namespace)(?!using)[^;{(]*?\b(?:Edit::)?(\w+)\(",
                                      read(os.path.join("src/protocol", name)), re.M))
    assert not defined - listed, f"defined but not in the calling sequence: {sorted(defined - listed)}"
    assert not listed - defined - {"locate"}, f"in the calling sequence but not defined: {sorted(listed - defined)}"
    assert "locate" in read("src/protocol/held.hpp"), "locate is not in held.hpp"


def figures():
    # A figure counts wherever the README or a page it links puts it.
    readme = "\n".join(read(path) for path in MARKDOWN)
    # The kill torture's runs.
    trials = set(re.findall(r"--trials (\d+)", read("tests/CMakeLists.txt")))
    assert trials == set(re.findall(r"\((\d+) runs(?: each| on a)", readme)), \
        (trials, re.findall(r"\((\d+) runs", readme))
    # The benchmark's runs by default.
    runs = re.search(r"^runs=\$\{1:-(\d+)\}", read("bench/run.sh"), re.M).group(1)
    assert re.findall(r"medians of (\d+) runs", readme) == [runs], runs
    assert f"({runs} runs unless told" in readme, runs
    # How long another program is waited for.
    limit = int(re.search(r"WaitLimitNs = ([0-9']+);", read("src/protocol/held.hpp")).group(1).replace("'", ""))
    waits = re.findall(r"(?:up to|for) (\w+) seconds", readme + plain(read("docs/enable-internal-db.1.in")))
    assert limit == 2 * 10**9 and waits and set(waits) == {"two"}, (limit, waits)
    # Peak memory beyond the file's size.
    over = re.search(r"^PEAK_MEMORY_OVER_SIZE = (.*)$", read("tests/e2e.py"), re.M).group(1)
    assert eval(over, {}) == 1.5 * 2**20 and "plus at most 1.5 MiB" in readme, over
    smallest = re.search(r"^SMALLEST_ADDRESS_SPACE = (.*)$", read("tests/e2e.py"), re.M).group(1)
    assert eval(smallest, {}) == 1.875 * 2**20 and "needs 1.875 MiB of address space (`ulimit -v 1920`)" \
        in readme, smallest
    mib = re.search(r'"--mib", type=int, default=(\d+)', read("tests/torture.py")).group(1)
    assert f"runs on a {mib} MiB file" in readme, mib
    # When the Windows races' editor saves.
    races = read("tests/wine_races.py")
    first, last = re.search(r'\("held-and-rewritten-by-another-program", (\d+), (\d+),', races).groups()
    assert f"(saves {int(first) / 1000:g}–{int(last) / 1000:g} s into the run)" in readme, (first, last)
    late = re.search(r'\("held-and-rewritten-late-by-another-program", (\d+), (\d+),', races).groups()
    assert int(late[0]) <= 5000 <= int(late[1]) and "`held-and-rewritten-late-by-another-program` (about 5 s)" \
        in readme, late
    # Each scenario of the other-program races, about 15 s.
    seconds = float(re.search(r'"--seconds", type=float, default=(\d+)', read("tests/others.py")).group(1))
    assert 10 <= seconds <= 20 and "about 15 s each" in readme, seconds


def anchor(heading):
    """The anchor GitHub gives a heading."""
    return re.sub(r"[^\w\- ]", "", heading.strip().lower()).replace(" ", "-")


def links_lead_somewhere():
    """Every link between the README and the pages it links names a file
    that is there and, after '#', a heading that file has."""
    seen = 0
    for path in MARKDOWN:
        for target in re.findall(r"\]\(([^)\s]+)\)", read(path)):
            if re.match(r"[a-z]+:", target):
                continue
            seen += 1
            name, _, fragment = target.partition("#")
            linked = os.path.normpath(os.path.join(os.path.dirname(path), name)) if name else path
            assert os.path.exists(os.path.join(ROOT, linked)), f"{path}: {target} leads nowhere"
            if fragment:
                headings = re.findall(r"^#+ (.*)$", read(linked), re.M)
                assert fragment in {anchor(h) for h in headings}, f"{path}: {linked} has no heading #{fragment}"
    assert seen >= 10, f"only {seen} links found"


def version_everywhere():
    """Package names in the docs and examples carry the version being made."""
    current = version()
    for path in DOCS + tuple(os.path.join("examples", n) for n in os.listdir(os.path.join(ROOT, "examples"))):
        for found in re.findall(r"enable-internal-db[-_](\d+\.\d+\.\d+)", read(path)):
            assert found == current, f"{path} names {found}, the version is {current}"
    changelog = read("CHANGELOG.md")
    top = re.search(r"^## \[(\d+\.\d+\.\d+)\] - \d{4}-\d{2}-\d{2}$", changelog, re.M)
    assert top and top.group(1) == current, "CHANGELOG.md's top release entry is not this version"
    # Keep a Changelog's form: what is not released yet comes first, and
    # every entry's name is a link, defined at the bottom.
    headings = re.findall(r"^## \[([^]]+)\]", changelog, re.M)
    assert headings[:1] == ["Unreleased"], f"CHANGELOG.md does not begin with [Unreleased]: {headings}"
    links = re.findall(r"^\[([^]]+)\]: (\S+)$", changelog, re.M)
    assert [name for name, _ in links] == headings, \
        f"CHANGELOG.md's link references {links} are not its entries {headings}"
    # They lead to the home page that project(HOMEPAGE_URL) names, the one
    # place it is set.
    home = re.search(r'HOMEPAGE_URL "([^"]+)"', read("CMakeLists.txt")).group(1)
    assert all(url.startswith(home) for _, url in links), f"not all under {home}: {links}"


NUMBER_WORDS = ("zero one two three four five six seven eight nine ten eleven twelve thirteen fourteen "
                "fifteen").split()


def package_count():
    """The number of packages the README says a release has is the number
    the release check wants in SHA256SUMS: a .deb and a tarball for each
    Linux target, an .rpm for those that name its architecture, the zip."""
    targets = re.search(r"^linux_targets=\((.*?)\)$", read("scripts/release-check.sh"), re.M | re.S).group(1)
    entries = [entry.split("|") for entry in re.findall(r'"([^"]*)"', targets)]
    assert entries and all(len(fields) == 6 for fields in entries), entries
    count = sum(2 + bool(fields[5]) for fields in entries) + 1
    word = NUMBER_WORDS[count]
    readme, building = read("README.md"), read("docs/building.md")
    assert f"Each release has {word} packages" in readme, f"README.md: not 'Each release has {word} packages'"
    assert f"`scripts/release.sh OUTDIR` builds the {word} and" in building, \
        f"docs/building.md: not 'builds the {word}'"
    for path in MARKDOWN:
        assert not re.search(r"\b(?!%s\b)(%s) packages" % (word, "|".join(NUMBER_WORDS)), read(path)), \
            f"{path} counts the packages otherwise somewhere"


CASES = {
    "examples-in-sync": examples_in_sync,
    "package-count": package_count,
    "man-page-shows-examples": man_page_shows_examples,
    "man-page-fits-80-columns": man_page_fits,
    "quoted-lines-are-the-tools": quoted_lines_are_the_tools,
    "figures": figures,
    "protocol-steps-listed": protocol_steps_listed,
    "version-everywhere": version_everywhere,
    "links-lead-somewhere": links_lead_somewhere,
}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--list", action="store_true")
    parser.add_argument("--case")
    args = parser.parse_args()
    if args.list:
        print("\n".join(CASES))
        return 0
    try:
        CASES[args.case]()
    except Skip as why:
        print(f"SKIP docs.{args.case}: {why}")
        return SKIP
    return 0


if __name__ == "__main__":
    sys.exit(main())
