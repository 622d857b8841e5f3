"""The scratch companion layout every end-to-end script works in:
ROOT/conf/tolvane.yml, with the tool run from ROOT/bin."""
import os
import tempfile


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
