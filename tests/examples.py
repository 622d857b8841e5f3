#!/usr/bin/env python3
"""Runs the examples in examples/ (shown verbatim in README.md,
docs/examples.md, the man page and the Windows README) as a user would, on a scratch companion layout whose
tolvane.yml is one of FILES: LF or CRLF line ends, a byte-order mark, two
sections, missing, and more.

Each example must end with status 0 only when the internal database is on
afterwards. /opt/tolvane and C:\\Tolvane in an example stand for the layout.

    examples.py --list [--platform posix|windows]
    examples.py --binary PATH [--launcher 'wine'] --case NAME

A case that cannot run here says why and exits 77 (skipped, never passed).
"""
import argparse
import hashlib
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile

from companion_layout import CompanionLayout

SKIP = 77
HERE = os.path.dirname(os.path.abspath(__file__))
EXAMPLES = os.path.join(HERE, "..", "examples")
OLD = b"a: 1\nInternalDB:\n  Enabled: false\nb: 2\n"
NEW = OLD.replace(b"false", b"true")
FILES = {
    # kind: the file before the run (None: missing), and whether the
    # companion reads its internal database as on after the tool ran
    "lf": (OLD, True),
    "crlf": (OLD.replace(b"\n", b"\r\n"), False),
    "missing": (None, False),
    "already-on": (NEW, True),
    "already-on-crlf": (NEW.replace(b"\n", b"\r\n"), True),
    "no-section": (b"a: 1\nb: 2\n", False),
    # The tool switches the first pair of lines, here the tail of a longer
    # key; the companion's InternalDB stays off.
    "longer-key-first": (b"LegacyInternalDB:\n  Enabled: false\n" + OLD, False),
    # The first of two is switched; the companion reads the last.
    "two-sections": (OLD + b"InternalDB:\n  Enabled: false\n", False),
    # A byte-order mark before the section, as some Windows editors save:
    # the tool switches it, and the looks must read it as on.
    "bom-first": (b"\xef\xbb\xbfInternalDB:\n  Enabled: false\nb: 2\n", True),
    # Notepad's "UTF-8 with BOM" and CRLF at once: nothing is switched.
    "bom-crlf": (b"\xef\xbb\xbf" + OLD.replace(b"\n", b"\r\n"), False),
    # CRLF everywhere but between the two lines (a section pasted in from
    # elsewhere): the tool switches it, and "true" ends in a CR.
    "crlf-section-lf": (OLD.replace(b"\n", b"\r\n").replace(b"InternalDB:\r\n", b"InternalDB:\n"),
                        True),
    # The first of two is off and the last on: both are on afterwards.
    "two-sections-last-on": (OLD + b"InternalDB:\n  Enabled: true\n", True),
    # The first of two is on already: the tool switches the last.
    "two-sections-first-on": (NEW + b"InternalDB:\n  Enabled: false\n", True),
    # Two sections, CRLF: nothing is switched, and the last stays off.
    "two-sections-crlf": ((NEW + b"InternalDB:\n  Enabled: false\n").replace(b"\n", b"\r\n"), False),
}
# What a look before the run shows for these (the others need no look).
LOOKED_AT = ("lf", "crlf", "missing")


def after_the_tool(kind):
    """The file as the tool leaves it: the first pair of lines switched."""
    before = FILES[kind][0]
    return before and before.replace(b"InternalDB:\n  Enabled: false", b"InternalDB:\n  Enabled: true", 1)
NOT_SWITCHED = b"tolvane.yml: InternalDB not switched (CRLF line ends? other indentation?)\n"
TOOL_MISSING = re.compile(rb"enable-internal-db: \.\./conf/tolvane\.yml \(in [^)]*\): cannot open: "
                          rb"(No such file or directory|File not found)\n")


class Skip(Exception):
    pass


def example(name):
    with open(os.path.join(EXAMPLES, name), encoding="utf-8") as f:
        return f.read()


class Layout(CompanionLayout):
    """ROOT/conf/tolvane.yml and ROOT/bin, ROOT/path (what PATH holds: the
    tool and, for BusyBox, its applets) and ROOT/tools (the .exe)."""

    def __init__(self, tool, kind):
        # A blank in the path, as in C:\\Program Files: the examples quote.
        super().__init__("eidb examples-")
        self.tool, self.kind = tool, kind
        self.path = os.path.join(self.root, "path")
        os.mkdir(self.path)
        if FILES[kind][0] is not None:
            self.write(FILES[kind][0])

    def state(self):
        return self.read() if os.path.exists(self.file) else None

    def __enter__(self):
        return self

    def __exit__(self, *_):
        shutil.rmtree(self.root, ignore_errors=True)


def needs_wine(tool):
    if not tool.launcher:
        raise Skip("needs the Windows build and Wine")


# --- POSIX shells: Debian's dash with GNU tools, and BusyBox alone ----------

def put_tool_on_path(layout, binary=None):
    """The tool (or `binary`, a copy of it) as `enable-internal-db` in
    ROOT/path; through its emulator where it is built for another processor."""
    where = os.path.join(layout.path, "enable-internal-db")
    binary = binary or layout.tool.binary
    if not layout.tool.launcher:
        os.symlink(binary, where)
        return
    with open(where, "w") as f:
        f.write(f"#!/bin/sh\nexec {shlex.join([*layout.tool.launcher, binary])} \"$@\"\n")
    os.chmod(where, 0o755)


def shell_environment(layout, shell, tool_on_path=True):
    """PATH as the target has it: the tool, sh, and for BusyBox nothing
    else than its applets, so that a GNU-only option fails as on Alpine."""
    if tool_on_path:
        put_tool_on_path(layout)
    if shell == "busybox":
        busybox = shutil.which("busybox")
        if busybox is None:
            raise Skip("busybox is not installed (Debian: busybox-static)")
        for applet in ("sh", "awk", "grep", "cat", "echo"):
            os.symlink(busybox, os.path.join(layout.path, applet))
        search = layout.path
    else:
        dash = shutil.which("dash")
        if dash is None:
            raise Skip("dash is not installed")
        os.symlink(dash, os.path.join(layout.path, "sh"))
        search = layout.path + ":/usr/bin:/bin"
    return {"PATH": search, "HOME": layout.root, "LC_ALL": "C"}


def run_shell(layout, shell, command_args, cwd, tool_on_path=True):
    env = shell_environment(layout, shell, tool_on_path)
    p = subprocess.run(command_args, cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                       capture_output=True, timeout=60)
    return p.returncode, p.stdout, p.stderr


def placed(text, layout):
    return text.replace("/opt/tolvane", layout.root)


def script(name, args=(), from_bin=False):
    """Run an example as `sh FILE ARGS`, the way an installer calls it; the
    README's looks from bin, where a user types them."""
    def run(layout, shell):
        path = os.path.join(layout.root, name)
        with open(path, "w") as f:
            f.write(placed(example(name), layout))
        return run_shell(layout, shell, [os.path.join(layout.path, "sh"), path, *args],
                         layout.bin if from_bin else layout.root)
    return run


def dockerfile_stages(text, target_arch):
    """The Dockerfile's stages as docker build reads them for TARGETARCH:
    [(name, base, [(instruction, arguments)])], the last the image."""
    text = re.sub(r"^#.*\n", "", text, flags=re.M).replace("\\\n", "")
    stages = []
    for line in filter(str.strip, text.splitlines()):
        instruction, arguments = line.split(None, 1)
        if instruction == "FROM":
            words = arguments.replace("${TARGETARCH}", target_arch).split()
            stages.append((words[2] if len(words) == 3 and words[1] == "AS" else None, words[0], []))
        else:
            stages[-1][2].append((instruction, arguments))
    return stages


def stage_files(stages, name, context):
    """The files a stage holds ({path: file in the context}), through the
    stages it is built on; AssertionError where there is no such stage."""
    found = [s for s in stages if s[0] == name]
    assert found, f"no stage {name}: the build fails"
    _, base, steps = found[0]
    files = stage_files(stages, base, context) if base != "scratch" else {}
    for instruction, arguments in steps:
        assert instruction == "COPY" and not arguments.startswith("--"), (instruction, arguments)
        source, destination = arguments.split()
        assert destination == "/", destination
        path = os.path.join(context, source)
        assert os.path.isfile(path), f"COPY {source}: not in the tarball"
        files["/" + os.path.basename(source)] = path
    return files


def dockerfile_run(layout, shell):
    """docker build with the unpacked tarball for this build's machine beside
    the Dockerfile: the stage TARGETARCH picks gives the binary that COPY puts
    on PATH, and the RUN step runs as docker runs it, `/bin/sh -c` in the
    WORKDIR. No other machine's stage may give this machine's binary."""
    target_arch, tarball = layout.tool.docker_target
    if not target_arch:
        raise Skip("no tarball for this build's machine (not a Linux build)")
    context = os.path.join(layout.root, "context")
    os.makedirs(os.path.join(context, tarball, "bin"))
    shutil.copy(layout.tool.binary, os.path.join(context, tarball, "bin", "enable-internal-db"))
    text = placed(example("Dockerfile"), layout)
    for other in ("amd64", "arm64", "arm", "386", "riscv64"):
        if other != target_arch:
            try:
                files = stage_files(dockerfile_stages(text, other), "tool", context)
            except AssertionError:
                continue
            raise AssertionError(f"TARGETARCH={other} takes {files}, this machine's binary")
    stages = dockerfile_stages(text, target_arch)
    assert stages[-1][1] == "tolvane-companion:latest", stages[-1]
    workdir = command = None
    for instruction, arguments in stages[-1][2]:
        if instruction == "COPY":
            origin, source, destination = arguments.split()
            assert origin.startswith("--from=") and destination == "/usr/local/bin/", arguments
            binary = stage_files(stages, origin[len("--from="):], context)[source]
            put_tool_on_path(layout, binary)
        elif instruction == "WORKDIR":
            workdir = arguments
        else:
            assert instruction == "RUN" and command is None, (instruction, arguments)
            command = arguments
    return run_shell(layout, shell, [os.path.join(layout.path, "sh"), "-c", command], workdir,
                     tool_on_path=False)


def init_container(layout, shell):
    """The init container's command, in its working directory."""
    try:
        import yaml
    except ImportError:
        raise Skip("PyYAML is not installed (Debian: python3-yaml)")
    container = yaml.safe_load(placed(example("init-container.yaml"), layout))["initContainers"][0]
    command = [os.path.join(layout.path, c) if c == "sh" else c for c in container["command"]]
    return run_shell(layout, shell, command, container["workingDir"])


def after_the_tool_ran(name):
    """A look of the README's, from bin, after the tool ran."""
    def run(layout, shell):
        subprocess.run(layout.tool.command(), cwd=layout.bin, capture_output=True)
        return script(name, from_bin=True)(layout, shell)
    return run


def switched_or_refused(started=b"", message=True):
    """What an example that runs the tool must do: leave the file as the tool
    leaves it, and end with status 0 exactly when the companion will read
    its internal database as on; otherwise say so (the tool's own line for
    a missing file)."""
    def expect(kind, status, out, err, state):
        assert state == after_the_tool(kind), (status, out, err, state)
        if FILES[kind][1]:
            assert (status, out, err) == (0, started, b""), (status, out, err)
        elif kind == "missing":
            assert status != 0 and TOOL_MISSING.fullmatch(err), (status, out, err)
        else:
            assert status != 0, (status, out, err)
            assert not message or err == NOT_SWITCHED, err
    return expect


def says_on(kind, status, out, err, state):
    on = FILES[kind][1]
    assert (status, out) == ((0, b"on\n") if on else (1, b"not switched\n")), (status, out, err)
    # awk's own line for a missing file is all it may add.
    assert err == b"" or kind == "missing", err


def shows_the_lines(kind, status, out, err, state):
    expected = {"lf": b"2:InternalDB:$\n3-  Enabled: false$\n",
                "crlf": b"2:InternalDB:^M$\n3-  Enabled: false^M$\n",
                "missing": b""}[kind]
    assert out == expected, out
    assert (kind == "missing") == (err != b""), err


SHELL_EXAMPLES = {
    # name: (how to run it, what it must do)
    "installer-step.sh": (script("installer-step.sh", ("echo", "started")), switched_or_refused()),
    "entrypoint.sh": (script("entrypoint.sh", ("echo", "started")), switched_or_refused(b"started\n")),
    # A failed RUN step or init container fails the build or the pod: the
    # status is the message there.
    "Dockerfile": (dockerfile_run, switched_or_refused(message=False)),
    "init-container.yaml": (init_container, switched_or_refused(message=False)),
    "is-it-on.sh": (after_the_tool_ran("is-it-on.sh"), says_on),
    "look-first.sh": (script("look-first.sh", from_bin=True), shows_the_lines),
}


def shell_case(name, shell, kind):
    run, expect = SHELL_EXAMPLES[name]

    def check(tool):
        with Layout(tool, kind) as layout:
            status, out, err = run(layout, shell)
            expect(kind, status, out, err, layout.state())
    return check


# --- Ansible, on localhost ---------------------------------------------------

def ansible_case(kind):
    def check(tool):
        if shutil.which("ansible-playbook") is None:
            raise Skip("ansible-playbook is not installed (Debian: ansible)")
        with Layout(tool, kind) as layout:
            put_tool_on_path(layout)
            playbook = os.path.join(layout.root, "play.yml")
            with open(playbook, "w") as f:
                f.write(placed(example("enable-internal-db.yml"), layout))

            def play(*options):
                env = dict(os.environ, PATH=layout.path + ":" + os.environ.get("PATH", "/usr/bin:/bin"),
                           ANSIBLE_NOCOLOR="1", ANSIBLE_LOCAL_TEMP=os.path.join(layout.root, "tmp"),
                           ANSIBLE_REMOTE_TEMP=os.path.join(layout.root, "tmp"),
                           ANSIBLE_HOME=os.path.join(layout.root, "ansible"))
                p = subprocess.run(["ansible-playbook", "-i", "localhost,", "-c", "local", *options,
                                    playbook], env=env, stdin=subprocess.DEVNULL,
                                   capture_output=True, timeout=300)
                recap = re.search(rb"localhost\s*: ok=(\d+)\s+changed=(\d+)\s+unreachable=\d+\s+"
                                  rb"failed=(\d+)", p.stdout)
                assert recap, p.stdout + p.stderr
                return p.returncode, int(recap.group(2)), int(recap.group(3)), p.stdout

            before, on = FILES[kind][0], FILES[kind][1]
            switches = after_the_tool(kind) != before
            if switches:
                # --check predicts the change and makes none.
                status, changed, failed, out = play("--check")
                assert (changed, layout.state()) == (1, before), out
            status, changed, failed, out = play()
            assert layout.state() == after_the_tool(kind), "the file is not as the tool leaves it"
            assert changed == int(switches), out
            if on:
                assert (status, failed) == (0, 0), out
                # Nothing left to do: the next run changes nothing.
                status, changed, failed, out = play()
                assert (status, changed, failed) == (0, 0, 0), out
            else:
                assert status != 0 and failed == 1, out
                assert b"InternalDB not switched" in out or (
                    kind == "missing" and b"No such file or directory" in out), out
    return check


# --- Windows: the batch file under Wine's cmd ---------------------------------

def wine_path(path):
    return "Z:" + path.replace("/", "\\")


def batch_case(kind):
    def check(tool):
        needs_wine(tool)
        with Layout(tool, kind) as layout:
            tools = os.path.join(layout.root, "tools")
            os.mkdir(tools)
            shutil.copy(tool.binary, os.path.join(tools, "enable-internal-db.exe"))
            batch = os.path.join(layout.root, "enable-internal-db.bat")
            with open(batch, "w", newline="\r\n") as f:
                f.write(example("enable-internal-db.bat").replace("C:\\Tolvane", wine_path(layout.root)))
            # Started on drive C:, so that the example must change drives.
            drive_c = os.path.join(os.environ.get("WINEPREFIX", os.path.expanduser("~/.wine")), "drive_c")
            if not os.path.isdir(drive_c):
                raise Skip(f"no Wine prefix with a drive C: at {drive_c}")
            p = subprocess.run([*tool.launcher, "cmd", "/c", wine_path(batch)], cwd=drive_c,
                               stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
            switched_or_refused()(kind, p.returncode, p.stdout.replace(b"\r\n", b"\n"),
                                  p.stderr.replace(b"\r\n", b"\n"), layout.state())
    return check


def batch_look_case(kind):
    def check(tool):
        needs_wine(tool)
        with Layout(tool, kind) as layout:
            probe = os.path.join(layout.root, "probe.txt")
            with open(probe, "w") as f:
                f.write("found\n")
            p = subprocess.run([*tool.launcher, "findstr", "found", wine_path(probe)],
                               capture_output=True, timeout=60)
            if b"found" not in p.stdout:
                raise Skip("Wine's findstr finds nothing, not even a plain word")
            p = subprocess.run([*tool.launcher, "cmd", "/c", example("look-first.bat").strip()],
                               cwd=layout.bin, capture_output=True, timeout=60)
            out = p.stdout.replace(b"\r\n", b"\n").replace(b"\r", b"")
            if kind == "missing":
                assert p.returncode != 0 and out == b"", (p.returncode, p.stdout, p.stderr)
            else:
                assert out == b"2:InternalDB:\n3:  Enabled: false\n", out
    return check


# --- PowerShell: parsed only ------------------------------------------------

def powershell_parser():
    """node and tests/powershell/parse.js with its packages from npm (a
    PowerShell grammar, compiled to WebAssembly), installed once per
    lockfile in the temporary directory."""
    node, npm = shutil.which("node"), shutil.which("npm")
    if node is None or npm is None:
        raise Skip("node and npm are not installed: no parser for PowerShell here")
    source = os.path.join(HERE, "powershell")
    with open(os.path.join(source, "package-lock.json"), "rb") as f:
        key = hashlib.sha256(f.read()).hexdigest()[:12]
    work = os.path.join(tempfile.gettempdir(), f"eidb-powershell-parser-{key}")
    if not os.path.isdir(os.path.join(work, "node_modules")):
        staging = tempfile.mkdtemp(prefix="eidb-powershell-parser-")
        for name in ("package.json", "package-lock.json", ".npmrc"):
            shutil.copy(os.path.join(source, name), staging)
        p = subprocess.run([npm, "ci", "--no-audit", "--no-fund"], cwd=staging, capture_output=True,
                           text=True, timeout=300)
        if p.returncode != 0:
            shutil.rmtree(staging, ignore_errors=True)
            lines = (p.stderr or p.stdout).strip().splitlines() or ["no output"]
            raise Skip(f"the PowerShell parser could not be installed from npm: {lines[-1]}")
        try:
            os.rename(staging, work)
        except OSError:  # another case installed it meanwhile
            shutil.rmtree(staging, ignore_errors=True)
    return [node, os.path.join(source, "parse.js")], {**os.environ, "NODE_PATH": os.path.join(work, "node_modules")}


def powershell_parse(tool):
    parser, env = powershell_parser()
    paths = [os.path.join(EXAMPLES, n) for n in sorted(os.listdir(EXAMPLES)) if n.endswith(".ps1")]
    # The parser must also see a fault: the same examples, each without its
    # last closing brace. One run for all (the grammar takes seconds to load).
    with tempfile.TemporaryDirectory() as scratch:
        broken = []
        for path in paths:
            text = example(os.path.basename(path))
            broken.append(os.path.join(scratch, os.path.basename(path)))
            with open(broken[-1], "w") as f:
                f.write(text[:text.rindex("}")] + text[text.rindex("}") + 1:])
        p = subprocess.run([*parser, *paths, *broken], env=env, capture_output=True, text=True,
                           timeout=120)
    faulty = {line.split(":")[0] for line in p.stdout.splitlines()}
    assert p.returncode == 1 and faulty == set(broken), \
        f"expected faults in exactly {broken}, got status {p.returncode}: {p.stdout}{p.stderr}"


def powershell_check_case(kind):
    """PowerShell cannot run here, but the check in enable-internal-db.ps1 is
    a .NET regular expression, which Python's re reads alike: applied to the
    file as Get-Content -Raw gives it (a byte-order mark taken off), after the
    tool ran, it must find the database on exactly when the companion would."""
    def check(tool):
        text = example("enable-internal-db.ps1")
        pattern = re.search(r"\[regex\]::Matches\(\$text, '([^']*)'\)", text)
        assert pattern and ".Groups[1].Value -ne 'true'" in text, "the check is not the one tested here"
        with Layout(tool, kind) as layout:
            subprocess.run(tool.command(), cwd=layout.bin, capture_output=True)
            state = layout.state()
        if state is None:
            return  # the script stops at the tool's status
        sections = re.findall(pattern.group(1), state.decode("utf-8-sig"))
        on = bool(sections) and sections[-1] == "true"
        assert on == FILES[kind][1], (kind, state, sections)
    return check


def powershell_run(tool):
    if shutil.which("pwsh") is None:
        raise Skip("PowerShell is in neither Debian's packages nor npm: its examples are only parsed")
    raise Skip("running the PowerShell examples needs Windows")


CASES = {}
for _name in SHELL_EXAMPLES:
    for _shell in ("dash", "busybox"):
        for _kind in LOOKED_AT if _name == "look-first.sh" else FILES:
            CASES[f"{_name}.{_shell}.{_kind}"] = ("posix", shell_case(_name, _shell, _kind))
for _kind in FILES:
    CASES[f"enable-internal-db.yml.ansible.{_kind}"] = ("posix", ansible_case(_kind))
    CASES[f"enable-internal-db.bat.wine-cmd.{_kind}"] = ("windows", batch_case(_kind))
    CASES[f"enable-internal-db.ps1.check.{_kind}"] = ("posix", powershell_check_case(_kind))
for _kind in LOOKED_AT:
    CASES[f"look-first.bat.wine-cmd.{_kind}"] = ("windows", batch_look_case(_kind))
CASES["ps1.parse"] = ("posix", powershell_parse)
CASES["ps1.run"] = ("posix", powershell_run)


class Tool:
    def __init__(self, binary, launcher, docker_target=("", "")):
        self.binary = os.path.abspath(binary)
        self.launcher = launcher
        self.docker_target = docker_target  # TARGETARCH, and the tarball's name

    def command(self):
        return [*self.launcher, self.binary]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--list", action="store_true")
    parser.add_argument("--platform", default="posix")
    parser.add_argument("--binary")
    parser.add_argument("--launcher", default="")
    parser.add_argument("--case")
    parser.add_argument("--docker-arch", default="", help="the build's machine as Docker's TARGETARCH")
    parser.add_argument("--tarball", default="", help="the name of the build's tarball")
    args = parser.parse_args()
    if args.list:
        # A cross build for Linux runs only what depends on the machine.
        cross = args.platform == "posix-cross"
        print("\n".join(n for n, (platform, _) in CASES.items()
                        if platform == args.platform or cross and platform == "posix"
                        and n.startswith("Dockerfile.")))
        return 0
    tempfile.tempdir = tempfile.gettempdir()
    try:
        CASES[args.case][1](Tool(args.binary, shlex.split(args.launcher), (args.docker_arch, args.tarball)))
    except Skip as why:
        print(f"SKIP examples.{args.case}: {why}")
        return SKIP
    return 0


if __name__ == "__main__":
    sys.exit(main())
