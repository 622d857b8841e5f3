"""The scratch companion layout every end-to-end script works in:
ROOT/conf/tolvane.yml, with the tool run from ROOT/bin."""
import os
import re
import tempfile

# A failure line names the directory the tool looked in:
# "enable-internal-db: ../conf/tolvane.yml (in DIR): what: reason".
PLACE = re.compile(rb"^(enable-internal-db: \.\./conf/tolvane\.yml) \(in ([^\n]*?)\)(?=: )")


def split_place(stderr):
    """The tool's output without "(in DIR)", and DIR (None where not named).
    Most checks are about the rest of the line; DIR is checked where it is
    the point."""
    text = stderr.encode() if isinstance(stderr, str) else stderr
    match = PLACE.match(text)
    if match is None:
        return stderr, None
    rest = match.group(1) + text[match.end():]
    if isinstance(stderr, str):
        return rest.decode(errors="replace"), match.group(2).decode(errors="replace")
    return rest, match.group(2)


class CompanionLayout:
    def __init__(self, prefix):
        self.root = tempfile.mkdtemp(prefix=prefix)
        self.conf = os.path.join(self.root, "conf")
        self.bin = os.path.join(self.root, "bin")
        self.file = os.path.join(self.conf, "tolvane.yml")
        os.mkdir(self.conf)
        os.mkdir(self.bin)

    def write(self, data, path=None):
        with open(path or self.file, "wb") as f:
            f.write(data)

    def read(self, path=None):
        with open(path or self.file, "rb") as f:
            return f.read()


class Sysctl:
    """Sets a /proc/sys value for the duration of a `with`, then puts it back.
    Where it cannot be set, a required one raises `unavailable` (the
    script's skip); any other is left as it is, and `applied` says so."""

    def __init__(self, name, value, unavailable, required=True):
        self.path = "/proc/sys/" + name.replace(".", "/")
        self.value, self.required, self.unavailable = str(value), required, unavailable
        self.saved = None
        self.applied = False

    def __enter__(self):
        try:
            with open(self.path) as f:
                self.saved = f.read().strip()
            with open(self.path, "w") as f:
                f.write(self.value)
            self.applied = True
        except OSError as e:
            if self.required:
                raise self.unavailable(f"cannot set {self.path}: {e.strerror}") from e
        return self

    def __exit__(self, *_):
        if self.applied:
            with open(self.path, "w") as f:
                f.write(self.saved)
