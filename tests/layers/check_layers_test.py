#!/usr/bin/env python3
"""scripts/check-layers on a scratch copy of the tree: the tree as it is
passes, and each kind of upward link or include put into it fails with its
own reason."""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))


class ScratchTree:
    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="check-layers-")
        shutil.copytree(os.path.join(ROOT, "src"), os.path.join(self.dir, "src"),
                        ignore=shutil.ignore_patterns("*.js", "*.py"))
        os.makedirs(os.path.join(self.dir, "scripts"))
        shutil.copy(os.path.join(ROOT, "scripts", "check-layers"), os.path.join(self.dir, "scripts"))

    def close(self):
        shutil.rmtree(self.dir)

    def path(self, relative):
        return os.path.join(self.dir, relative)

    def edit(self, relative, change):
        with open(self.path(relative)) as f:
            text = f.read()
        changed = change(text)
        assert changed != text, f"the edit of {relative} changed nothing"
        with open(self.path(relative), "w") as f:
            f.write(changed)

    def write(self, relative, text):
        os.makedirs(os.path.dirname(self.path(relative)), exist_ok=True)
        with open(self.path(relative), "w") as f:
            f.write(text)

    def add_deps(self, library, words, key="DEPS"):
        """Puts `words` into the DEPS (or TEST_DEPS) of a velmoran_library line."""
        def change(text):
            match = re.search(r"velmoran_library\(" + library + r"\s", text)
            assert match, library
            end = text.index(")", match.end())
            call = text[match.start():end]
            if key == "DEPS":
                call = call.replace(" DEPS ", " DEPS " + words + " ", 1)
            elif " TEST_DEPS " in call:
                call = call.replace(" TEST_DEPS ", " TEST_DEPS " + words + " ", 1)
            else:
                call += " TEST_DEPS " + words
            return text[:match.start()] + call + text[end:]
        self.edit("src/CMakeLists.txt", change)

    def check(self):
        run = subprocess.run([sys.executable, self.path("scripts/check-layers")],
                             capture_output=True, text=True)
        return run.returncode, run.stderr


class CheckLayersTest(unittest.TestCase):
    def setUp(self):
        self.tree = ScratchTree()
        self.addCleanup(self.tree.close)

    def assert_fails(self, reason):
        code, errors = self.tree.check()
        self.assertEqual(code, 1, errors)
        self.assertIn(reason, errors)

    def test_the_tree_as_it_is_passes(self):
        code, errors = self.tree.check()
        self.assertEqual(code, 0, errors)

    def test_an_angle_include_of_our_own_header(self):
        self.tree.edit("src/protocol/entry.hpp",
                       lambda t: t.replace("#pragma once", "#pragma once\n#include <base/result.hpp>", 1))
        self.assert_fails("includes <base/result.hpp>: our own headers are included with quotes")

    def test_an_include_that_climbs_with_dots(self):
        self.tree.edit("src/protocol/entry.hpp",
                       lambda t: t.replace("#pragma once", '#pragma once\n#include "../base/result.hpp"', 1))
        self.assert_fails("includes ../base/result.hpp: name it from src/, without ..")

    def test_a_link_up_the_order_of_a_folder(self):
        self.tree.add_deps("velmoran_agent_proxy", "velmoran_agent_prompt")
        self.assert_fails("velmoran_agent_proxy (agent/proxy) links velmoran_agent_prompt (agent/prompt), "
                          "which is not below it in the order of agent/")

    def test_a_link_between_folders_of_one_tier(self):
        self.tree.add_deps("velmoran_service_edge", "velmoran_service_dispatch")
        self.assert_fails("velmoran_service_edge (service/edge) links velmoran_service_dispatch "
                          "(service/dispatch), which is not below it in the order of service/")

    def test_a_link_down_the_table_of_the_driver(self):
        # engine's row is above desktop's: the link is upward though it makes no cycle.
        self.tree.add_deps("quv_engine", "quv_desktop")
        self.assert_fails("quv_engine (driver/engine) links quv_desktop (driver/desktop), "
                          "which is not below it in the order of driver/")

    def test_a_driver_library_without_a_row(self):
        self.tree.write("src/driver/extra/extra.hpp", "#pragma once\n")
        self.tree.edit("src/CMakeLists.txt",
                       lambda t: t + "\nvelmoran_library(quv_extra driver/extra DEPS velmoran_base)\n")
        self.assert_fails("quv_extra (driver/extra) has no tier in the order of driver/")

    def test_a_folder_without_a_tier(self):
        self.tree.write("src/agent/extra/extra.hpp", "#pragma once\n")
        self.tree.edit("src/CMakeLists.txt",
                       lambda t: t + "\nvelmoran_library(velmoran_agent_extra agent/extra DEPS velmoran_base)\n")
        self.assert_fails("velmoran_agent_extra (agent/extra) has no tier in the order of agent/")

    def test_a_link_up_the_order_of_desktop(self):
        # The panes' shared library sits above markdown: markdown may not reach it.
        self.tree.add_deps("velmoran_desktop_markdown", "velmoran_desktop_shell")
        self.assert_fails("velmoran_desktop_markdown (desktop/markdown) links velmoran_desktop_shell "
                          "(desktop/shell), which is not below it in the order of desktop/")

    def test_a_link_between_sibling_panes(self):
        # The thread and Usage panes share a tier: neither may link the other.
        self.tree.add_deps("velmoran_desktop_thread", "velmoran_desktop_usage")
        self.assert_fails("velmoran_desktop_thread (desktop/thread) links velmoran_desktop_usage "
                          "(desktop/usage), which is not below it in the order of desktop/")

    def test_the_shared_desktop_library_including_the_root(self):
        self.tree.write("src/desktop/shell/reaches_root.cpp", '#include "desktop/app/velmoran.hpp"\n')
        self.assert_fails("src/desktop/shell/reaches_root.cpp includes desktop/app/velmoran.hpp of "
                          "velmoran_desktop_app, which velmoran_desktop_shell does not link")

    def test_a_test_link_against_the_layers(self):
        self.tree.add_deps("velmoran_agent_tools", "velmoran_service_storage", key="TEST_DEPS")
        self.assert_fails("the tests of velmoran_agent_tools link velmoran_service_storage (service/storage), "
                          "which is not below it, and no exception names it")

    def test_a_program_that_links_a_test_harness(self):
        self.tree.edit("src/CMakeLists.txt",
                       lambda t: t.replace("velmoran_program(velmoran_service service/main.cpp DEPS",
                                           "velmoran_program(velmoran_service service/main.cpp DEPS "
                                           "velmoran_ui_testing", 1))
        self.assert_fails("the program velmoran_service links the test harness velmoran_ui_testing")

    def test_the_command_line_tool_reaching_a_heavy_library(self):
        # Through a library it links, and linked by the program itself.
        self.tree.add_deps("velmoran_service_commands", "velmoran_service_storage")
        self.assert_fails("the program velmoran reaches SQLite::SQLite3 through velmoran_base_sqlite, "
                          "which it must not")
        self.tree.edit("src/CMakeLists.txt",
                       lambda t: t.replace("velmoran_program(velmoran cli/main.cpp DEPS",
                                           "velmoran_program(velmoran cli/main.cpp DEPS PkgConfig::icu", 1))
        self.assert_fails("the program velmoran links PkgConfig::icu, which it must not")

    def test_the_drivers_command_reaching_the_desktop_side(self):
        # The launcher reaches the X11 port through a link of its core, and
        # QuickJS through one of its own.
        self.tree.add_deps("quv_cli", "quv_desktop_x11")
        self.assert_fails("the program quv-driver reaches PkgConfig::xcb through quv_desktop_x11, which it must not")
        self.tree.edit("src/CMakeLists.txt",
                       lambda t: t.replace("velmoran_program(quv-driver driver/cli/main.cpp DEPS",
                                           "velmoran_program(quv-driver driver/cli/main.cpp DEPS quickjs", 1))
        self.assert_fails("the program quv-driver links quickjs, which it must not")

    def test_a_production_library_that_links_a_test_harness(self):
        self.tree.add_deps("velmoran_ui_visual", "velmoran_ui_testing")
        self.assert_fails("velmoran_ui_visual (ui/visual) links the test harness velmoran_ui_testing")

    def test_production_code_that_includes_a_harness_header(self):
        harness = sorted(f for f in os.listdir(self.tree.path("src/ui/testing")) if f.endswith(".hpp"))[0]
        self.tree.add_deps("velmoran_ui_visual", "velmoran_ui_testing", key="TEST_DEPS")
        self.tree.write("src/ui/visual/uses_harness.cpp", f'#include "ui/testing/{harness}"\n')
        self.assert_fails(f"src/ui/visual/uses_harness.cpp includes ui/testing/{harness} of velmoran_ui_testing, "
                          "which velmoran_ui_visual does not link")


if __name__ == "__main__":
    unittest.main()
