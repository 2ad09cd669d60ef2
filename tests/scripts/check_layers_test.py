#!/usr/bin/env python3
"""Tests of scripts/check-layers: small trees with one include each, the project's
tree, and a copy of it (without .git) with one climbing include planted."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

SOURCE_DIR = os.environ.get("TBX_SOURCE_DIR", os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
CHECK = os.path.join(SOURCE_DIR, "scripts", "check-layers")


def run_check(root):
    result = subprocess.run([sys.executable, CHECK, root], capture_output=True, text=True)
    return result.returncode, result.stdout + result.stderr


def write(root, relative, text=""):
    path = os.path.join(root, relative)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


class CheckLayersTest(unittest.TestCase):
    def small_tree(self):
        """Floors ground, middle, top (and the two online libraries), lobby/, qvx/,
        tools/ and rex/, each header including only what the rules allow."""
        root = tempfile.mkdtemp(prefix="check_layers_")
        self.addCleanup(shutil.rmtree, root)
        write(root, "src/CMakeLists.txt",
              "# ground first\n"
              "add_subdirectory(ground)  # the ground\n"
              "add_subdirectory(online/protocol)\n"
              "add_subdirectory(online)\n"
              "add_subdirectory(middle)\n"
              "add_subdirectory(top)\n")
        write(root, "rexruntime/include/rex/memory.h")
        write(root, "qvx/task.h", '#include "rex/memory.h"\n')
        write(root, "src/ground/a.h", '#include "qvx/task.h"\n')
        write(root, "src/online/protocol/frame.h", '#include "qvx/task.h"\n')
        write(root, "src/online/link.h", '#include "online/protocol/frame.h"\n')
        write(root, "src/middle/b.h", '#include "ground/a.h"\n#include "online/link.h"\n')
        write(root, "src/top/c.h", '#include "middle/b.h"\n#include "top/d.h"\n')
        write(root, "src/top/d.h")
        write(root, "lobby/room.h", '#include "online/protocol/frame.h"\n#include "lobby/seat.h"\n')
        write(root, "lobby/seat.h")
        write(root, "tools/helper/main.cpp", '#include "qvx/task.h"\n#include "tools/helper/job.h"\n')
        write(root, "tools/helper/job.h")
        return root

    def test_small_tree_passes(self):
        code, output = run_check(self.small_tree())
        self.assertEqual(code, 0, output)
        self.assertIn("top, middle, online, online/protocol, ground", output)

    def test_one_include_that_breaks_a_rule_fails_naming_file_and_include(self):
        cases = [
            # (file, include planted in it, text the report must hold)
            ("src/ground/a.cpp", "middle/b.h", "climbs from src/ground to src/middle"),
            ("src/middle/b.cpp", "top/c.h", "closes a loop with src/top/c.h, which includes \"middle/b.h\""),
            ("src/middle/e.cpp", "../top/d.h", "climbs from src/middle to src/top"),
            ("src/online/link.cpp", "ground/a.h", "src/online links no port code"),
            ("src/online/protocol/frame.cpp", "online/link.h", "src/online/protocol links no port code"),
            ("lobby/room.cpp", "online/link.h", "lobby/ includes only itself"),
            ("lobby/room.cpp", "ground/a.h", "lobby/ includes only itself"),
            ("qvx/task.cpp", "ground/a.h", "qvx/ includes nothing of the program"),
            ("qvx/task.cpp", "lobby/seat.h", "qvx/ includes nothing of the program"),
            ("tools/helper/main.cpp", "online/protocol/frame.h", "tools/ includes only qvx/ and itself"),
        ]
        for file, include, expected in cases:
            with self.subTest(file=file, include=include):
                root = self.small_tree()
                write(root, file, '#include "rex/memory.h"\n#include "%s"\n' % include)
                code, output = run_check(root)
                self.assertEqual(code, 1, output)
                self.assertIn('%s:2: #include "%s"' % (file, include), output)
                self.assertIn(expected, output)
                self.assertEqual(output.count("#include"), 1, output)

    def test_a_folder_of_src_outside_the_floors_fails(self):
        root = self.small_tree()
        write(root, "src/stray/f.cpp", '#include "ground/a.h"\n')
        code, output = run_check(root)
        self.assertEqual(code, 1, output)
        self.assertIn("src/stray/f.cpp: src/stray is in no floor of src/CMakeLists.txt", output)

    def test_project_tree_passes(self):
        code, output = run_check(SOURCE_DIR)
        self.assertEqual(code, 0, output)

    def test_copy_of_the_project_without_git_fails_on_a_planted_climbing_include(self):
        root = tempfile.mkdtemp(prefix="check_layers_copy_")
        self.addCleanup(shutil.rmtree, root)
        for folder in ("src", "lobby", "qvx", "tools", "rexruntime/include"):
            shutil.copytree(os.path.join(SOURCE_DIR, folder), os.path.join(root, folder))
        self.assertFalse(os.path.exists(os.path.join(root, ".git")))
        code, output = run_check(root)
        self.assertEqual(code, 0, output)
        with open(os.path.join(root, "src/platform/platform.cpp"), "a", encoding="utf-8") as f:
            f.write('#include "app/tumbo_racers_app.h"\n')
        code, output = run_check(root)
        self.assertEqual(code, 1, output)
        self.assertIn('src/platform/platform.cpp', output)
        self.assertIn('#include "app/tumbo_racers_app.h": climbs from src/platform to src/app', output)


if __name__ == "__main__":
    unittest.main(verbosity=2)
