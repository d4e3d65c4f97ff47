#!/usr/bin/env python3
"""Runs tools/check_layers against small trees built in a temporary folder."""

import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)),
                      os.pardir, os.pardir, "tools", "check_layers")

THREE_LAYERS = """# Architecture

## Layers
Bottom first; a folder may include its own headers and those below it.

1. `low` — the bottom
2. `mid` — in between
3. `high` — the top

## Other notes
1. `ghost` — not a layer: this list is outside the section
"""

CLEAN_FILES = {
    "src/version.h.in": "#define VERSION \"@V@\"\n",
    "src/low/a.h": "#pragma once\n#include <vector>\n",
    "src/low/a.cpp": '#include "low/a.h"\n',
    "src/mid/b.h": '#pragma once\n#include "low/a.h"\n',
    "src/mid/b.cpp": '#include "mid/b.h"\n#include "pellora/version.h"\n',
    "src/high/c.cpp": '#include "mid/b.h"\n#include "low/a.h"\n',
}


def write_tree(root, files):
    for rel, text in files.items():
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)


class LayersTest(unittest.TestCase):
    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory()
        self.root = self._tmp.name
        self.addCleanup(self._tmp.cleanup)

    def tree(self, files, architecture=THREE_LAYERS):
        all_files = dict(files)
        if architecture is not None:
            all_files["docs/architecture.md"] = architecture
        write_tree(self.root, all_files)

    def run_check(self):
        done = subprocess.run([sys.executable, SCRIPT, "--root", self.root],
                              capture_output=True, text=True, timeout=60)
        return done.returncode, done.stdout.splitlines(), done.stderr

    def test_clean_then_upward_then_fixed(self):
        self.tree(CLEAN_FILES)
        self.assertEqual(self.run_check()[:2], (0, ["layers: 5 files, no upward include"]))

        self.tree({"src/low/a.cpp": '#include "low/a.h"\n\n#include "mid/b.h"\n'})
        self.assertEqual(self.run_check()[:2], (1, [
            "src/low/a.cpp:3: low includes mid, which is above it",
            "layers: 1 upward include(s)",
        ]))

        self.tree({"src/low/a.cpp": '#include "low/a.h"\n'})
        self.assertEqual(self.run_check()[:2], (0, ["layers: 5 files, no upward include"]))

    def test_include_forms(self):
        cases = [
            # (line added to src/low/a.cpp, reported)
            ('#include "high/c.cpp"', "low includes high"),
            ('  #  include "mid/b.h"  // spaced', "low includes mid"),
            ('#include"mid/b.h"', "low includes mid"),
            ("#include <mid/b.h>", None),
            ('#include "mid/absent.h"', None),
            ('#include "pellora/version.h"', None),
            ('#include "low/a.h"', None),
            ('#include "version.h.in"', None),
        ]
        for line, reported in cases:
            with self.subTest(line=line):
                self.tree(dict(CLEAN_FILES, **{"src/low/a.cpp": line + "\n"}))
                code, out, _ = self.run_check()
                if reported is None:
                    self.assertEqual((code, out), (0, ["layers: 5 files, no upward include"]))
                else:
                    self.assertEqual((code, out), (1, [
                        f"src/low/a.cpp:1: {reported}, which is above it",
                        "layers: 1 upward include(s)",
                    ]))

    def test_offences_sorted_by_path_then_line(self):
        body = "".join('#include "high/c.cpp"\n' if n in (2, 9, 10) else "\n"
                       for n in range(1, 11))
        self.tree(dict(CLEAN_FILES, **{
            "src/mid/b.cpp": body,
            "src/low/z.hpp": '#include "mid/b.h"\n',
            "src/low/a.cc": '#include "high/c.cpp"\n',
        }))
        code, out, _ = self.run_check()
        self.assertEqual(code, 1)
        self.assertEqual(out, [
            "src/low/a.cc:1: low includes high, which is above it",
            "src/low/z.hpp:1: low includes mid, which is above it",
            "src/mid/b.cpp:2: mid includes high, which is above it",
            "src/mid/b.cpp:9: mid includes high, which is above it",
            "src/mid/b.cpp:10: mid includes high, which is above it",
            "layers: 5 upward include(s)",
        ])

    def test_file_in_unlisted_folder(self):
        self.tree(dict(CLEAN_FILES, **{
            "src/tools/x.cpp": '#include "high/c.cpp"\n',
            "src/tools/notes.txt": "not a source file\n",
        }))
        code, out, _ = self.run_check()
        self.assertEqual(code, 1)
        self.assertEqual(out, [
            "src/tools/x.cpp:1: tools is not a layer in docs/architecture.md",
            "layers: 0 upward include(s), 1 file(s) in no layer",
        ])

    def test_longest_listed_prefix_decides_the_layer(self):
        cases = [
            # (layers bottom first, files, expected offence lines)
            (["host", "host/core"],
             {"src/host/h.h": '#include "host/core/c.h"\n', "src/host/core/c.h": '#include "host/h.h"\n'},
             ["src/host/h.h:1: host includes host/core, which is above it"]),
            (["host/core", "host"],
             {"src/host/h.h": '#include "host/core/c.h"\n', "src/host/core/c.h": '#include "host/h.h"\n'},
             ["src/host/core/c.h:1: host/core includes host, which is above it"]),
            (["host", "host/core"],
             {"src/host/h.h": "\n", "src/host/core/c.h": "\n", "src/host/coreutil/u.h": '#include "host/core/c.h"\n'},
             ["src/host/coreutil/u.h:1: host includes host/core, which is above it"]),
            (["host", "other"],
             {"src/host/h.h": "\n", "src/other/o.h": "\n", "src/hostile/x.h": '#include "other/o.h"\n'},
             ["src/hostile/x.h:1: hostile is not a layer in docs/architecture.md"]),
        ]
        for layers, files, expected in cases:
            with self.subTest(layers=layers, files=sorted(files)):
                with tempfile.TemporaryDirectory() as root:
                    self.root = root
                    listing = "".join(f"{n}. `{f}` — layer\n" for n, f in enumerate(layers, 1))
                    self.tree(files, architecture="## Layers\n" + listing)
                    code, out, _ = self.run_check()
                    self.assertEqual(code, 1)
                    self.assertEqual(out[:-1], expected)

    def test_unusable_layer_list_exits_2(self):
        cases = [
            ("no page", None, "not found"),
            ("no section", "# Architecture\n\n## Layer\n1. `low`\n", "no '## Layers' section"),
            ("empty list", "## Layers\nBottom first.\n\n## Next\n1. `low`\n", "empty"),
            ("missing folder", "## Layers\n1. `low`\n2. `middle`\n", "middle"),
        ]
        for name, page, message in cases:
            with self.subTest(name):
                with tempfile.TemporaryDirectory() as root:
                    self.root = root
                    self.tree(CLEAN_FILES, architecture=page)
                    code, out, err = self.run_check()
                    self.assertEqual(code, 2)
                    self.assertEqual(out, [])
                    self.assertIn(message, err)


if __name__ == "__main__":
    unittest.main()
