#!/usr/bin/env python3
"""The layer check (cmake/check_layers.py) against small trees: one with toolkit headers outside the
platform layer, one with includes that reach up a layer, one whose folders include each other, one
that is layered cleanly."""
import os
import re
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
CHECKER = os.path.join(HERE, "..", "..", "cmake", "check_layers.py")
FIXTURES = os.path.join(HERE, "fixtures")


def check(tree, *extra):
    src = os.path.join(FIXTURES, tree, "src")
    run = subprocess.run([sys.executable, CHECKER, "--src", src, *extra], capture_output=True, text=True)
    return run.returncode, run.stdout, run.stderr


class LayerCheck(unittest.TestCase):
    def test_toolkit_headers_outside_platform_fail_with_file_and_line(self):
        with tempfile.TemporaryDirectory() as tmp:
            stamp = os.path.join(tmp, "layers.stamp")
            rc, _, err = check("toolkit", "--stamp", stamp)
            self.assertEqual(rc, 1)
            self.assertFalse(os.path.exists(stamp), "a failed check must not leave the stamp")
        for place, header in [("app/window_logic.cpp:3", "gtk/gtk.h"), ("app/sound.hpp:2", "pulse/pulseaudio.h")]:
            self.assertRegex(err, rf"src/{place}: error: #include <{header}> outside platform/")
        # The same headers inside platform/ are its business.
        self.assertNotIn("platform/shell/gtk_shell.cpp", err)
        self.assertNotIn("platform/audio/pulse.cpp", err)
        self.assertIn("2 finding(s)", err)

    def test_includes_that_reach_up_a_layer_fail_with_file_line_and_layers(self):
        with tempfile.TemporaryDirectory() as tmp:
            stamp = os.path.join(tmp, "layers.stamp")
            rc, _, err = check("upward", "--stamp", stamp)
            self.assertEqual(rc, 1)
            self.assertFalse(os.path.exists(stamp))
        rule = r": a folder includes only its own layer or lower ones \(core < platform < framework < modules < root\)"
        for place, inc, here, there in [
                ("core/log.hpp:3", "platform/shell/shell.hpp", "core (core)", "platform/shell (platform)"),
                ("app/app.hpp:5", "kb/kb.hpp", "app (framework)", "kb (modules)"),
                ("capture/capture.cpp:4", "root/root.hpp", "capture (modules)", "root (root)")]:
            self.assertRegex(err, re.escape(f"src/{place}: error: #include \"{inc}\" reaches up from {here} to {there}") + rule)
        # Downward and same-layer includes pass: platform/audio -> platform/shell, app -> cmd,
        # capture -> kb (both modules), root -> app and kb, the entry point -> root.
        self.assertIn("3 finding(s)", err)
        self.assertNotIn("cycle", err)

    def test_cycles_are_printed_with_the_includes_that_close_them(self):
        rc, _, err = check("cycle")
        self.assertEqual(rc, 1)
        self.assertIn("cycle app -> feature -> root -> app", err)
        self.assertIn("src/root/root.hpp:2: root -> app", err)
        # Subfolders of platform/ are nodes of their own, so two of them can form a cycle.
        self.assertIn("cycle platform/audio -> platform/shell -> platform/audio", err)
        self.assertIn("src/platform/shell/shell.cpp:2: platform/shell -> platform/audio", err)
        # core is included but takes part in no cycle.
        self.assertNotRegex(err, r"folders [^\n]*\bcore\b")

    def test_a_layered_tree_passes_and_leaves_the_stamp(self):
        with tempfile.TemporaryDirectory() as tmp:
            stamp = os.path.join(tmp, "sub", "layers.stamp")
            rc, out, err = check("clean", "--stamp", stamp)
            self.assertEqual((rc, err), (0, ""))
            self.assertTrue(os.path.exists(stamp))

    def test_graph_lists_folders_with_split_platform_and_audio(self):
        rc, out, _ = check("clean", "--graph")
        self.assertEqual(rc, 0)
        lines = set(out.splitlines())
        for line in ["<src> -> root", "root -> app, platform/shell", "app -> core, platform/shell",
                     "audio/capture -> audio/vad, platform/audio", "platform/shell -> platform/audio",
                     "core -> (nothing)"]:
            self.assertIn(line, lines)


if __name__ == "__main__":
    unittest.main(verbosity=2)
