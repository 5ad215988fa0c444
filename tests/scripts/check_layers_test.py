#!/usr/bin/python3
# Tests of the layer check (scripts/check-layers.py): include lines planted in a temporary copy of
# src/, and link lines of small build.ninja files shaped like the ones CMake writes.

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
SCRIPT = os.path.join(ROOT, "scripts", "check-layers.py")


def run_check(*args):
    done = subprocess.run([sys.executable, SCRIPT, *args], capture_output=True, text=True)
    return done.returncode, done.stderr


class IncludeLines(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="check-layers-")
        self.copies = 0

    def tearDown(self):
        shutil.rmtree(self.tmp)

    def copy(self):
        """A fresh copy of src/ to plant lines in."""
        self.copies += 1
        src = os.path.join(self.tmp, str(self.copies), "src")
        shutil.copytree(os.path.join(ROOT, "src"), src)
        return src

    def plant(self, src, path, line):
        """Appends `line` to <src>/<path> (made when missing) and returns its line number."""
        full = os.path.join(src, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        text = ""
        if os.path.exists(full):
            with open(full, encoding="utf-8") as f:
                text = f.read()
        if text and not text.endswith("\n"):
            text += "\n"
        text += line + "\n"
        with open(full, "w", encoding="utf-8") as f:
            f.write(text)
        return text.count("\n")

    def test_the_tree_passes(self):
        code, err = run_check("--root", os.path.join(ROOT, "src"))
        self.assertEqual((code, err), (0, ""))

    def test_an_include_that_leaves_the_layers_below_fails(self):
        cases = [
            # the model reaching for the running state
            ("core/net.hpp", '#include "session/live_state.hpp"'),
            ("support/json.cpp", '#include "platform/files.hpp"'),
            # the operating-system part reaching for the desktop part, and the desktop part for core
            ("platform/linux/files.cpp", '#include "platform/shell.hpp"'),
            ("platform/linux/process.cpp", '#include "platform/tray.hpp"'),
            ("platform/shell.hpp", '#include "core/paths.hpp"'),
            # the model and the domain folders reaching for the desktop part, which stands apart
            ("core/messages.hpp", '#include "platform/shell.hpp"'),
            ("core/net_rules.cpp", '#include "platform/shell_toolkit.hpp"'),
            ("streaming/stream_coordinator.cpp", '#include "platform/tray.hpp"'),
            ("client/download.cpp", '#include "platform/shell.hpp"'),
            # neighbours on one floor: only the named direction, and only named pairs
            ("release/release_pointer.cpp", '#include "client/chunker.hpp"'),
            ("account/account.cpp", '#include "diagnostics/diagnostics.hpp"'),
            ("webhost/app_context.cpp", '#include "startup/cli.hpp"'),
            # the interface host reaching for the router above it, and the launcher context for
            # either of the two that stand on it
            ("webhost/launcher_update_status.cpp", '#include "session/router.hpp"'),
            ("webhost/interface_trial.hpp", '#include "session/dispatch.hpp"'),
            ("context/launcher_state.hpp", '#include "webhost/interface_serving.hpp"'),
            ("context/launcher_context.cpp", '#include "session/router.hpp"'),
            ("session/live_gate.cpp", '#include "startup/tray.hpp"'),
            ("core/paths.cpp", '  #  include "session/model_host.hpp"'),
            # the toolkit outside the desktop part
            ("support/url.cpp", "#include <gtk/gtk.h>"),
            ("core/messages.cpp", "#include <webkit2/webkit2.h>"),
            ("startup/tray.cpp", "#include <libayatana-appindicator/app-indicator.h>"),
        ]
        for path, line in cases:
            with self.subTest(path=path, line=line):
                src = self.copy()
                number = self.plant(src, path, line)
                code, err = run_check("--root", src)
                self.assertEqual(code, 1, err)
                self.assertIn(f"src/{path}:{number}: ", err)
                self.assertEqual(err.count("\n"), 2, err)  # that line and the summary

    def test_the_desktop_part_is_refused_below_the_launcher_context_with_the_reason(self):
        src = self.copy()
        number = self.plant(src, "account/account.cpp", '#include "platform/shell.hpp"')
        code, err = run_check("--root", src)
        self.assertEqual(code, 1, err)
        self.assertIn(f"src/account/account.cpp:{number}: account includes platform/shell.hpp, which only context "
                      f"and the floors above it use (account may use: support, platform, core)", err)

    def test_includes_within_the_table_pass(self):
        cases = [
            ("client/chunker.cpp", '#include "release/release_key.hpp"'),
            ("startup/cli.cpp", '#include "webhost/app_context.hpp"'),
            ("session/live_gate.cpp", '#include "platform/shell.hpp"'),
            ("session/router.cpp", '#include "webhost/interface_trial.hpp"'),
            ("webhost/interface_trial.cpp", '#include "context/launcher_state.hpp"'),
            ("context/page_desk.hpp", '#include "platform/shell.hpp"'),
            ("core/paths.cpp", '#include "platform/files.hpp"'),
            ("platform/linux/tray_appindicator.cpp", "#include <gtk/gtk.h>"),
            ("platform/linux/shell_gtk.cpp", '#include "platform/files.hpp"'),
            ("core/net.cpp", '// #include "session/live_state.hpp"'),
            ("release/release_key.cpp", '#include "release_public_key.hpp"'),
        ]
        for path, line in cases:
            with self.subTest(path=path, line=line):
                src = self.copy()
                self.plant(src, path, line)
                self.assertEqual(run_check("--root", src), (0, ""))

    def test_a_folder_outside_the_table_fails(self):
        src = self.copy()
        self.plant(src, "pairing/pairing.cpp", '#include "support/error.hpp"')
        code, err = run_check("--root", src)
        self.assertEqual(code, 1)
        self.assertIn("src/pairing/: the folder is not in the layer table", err)


class HostIncludeLines(unittest.TestCase):
    """The stream host includes only files of its own folder and no toolkit header."""

    def test_the_host_passes_and_foreign_includes_fail(self):
        with tempfile.TemporaryDirectory(prefix="check-layers-host-") as tmp:
            host = os.path.join(tmp, "Host")
            shutil.copytree(os.path.join(ROOT, "modules", "streaming", "Host"), host)
            src = os.path.join(ROOT, "src")
            self.assertEqual(run_check("--root", src, "--host", host), (0, ""))
            cases = [
                ('#include "support/error.hpp"', "includes support/error.hpp, which is not in its own folder"),
                ('#include "core/net.hpp"', "includes core/net.hpp, which is not in its own folder"),
                ('#include "../../../src/support/hex.hpp"', "which is not in its own folder"),
                ("#include <gtk/gtk.h>", "includes <gtk/gtk.h>; it links neither the toolkit"),
            ]
            for line, expected in cases:
                with self.subTest(line):
                    path = os.path.join(host, "platform", "linux", "random.cpp")
                    with open(path, encoding="utf-8") as f:
                        original = f.read()
                    with open(path, "a", encoding="utf-8") as f:
                        f.write(line + "\n")
                    code, err = run_check("--root", src, "--host", host)
                    with open(path, "w", encoding="utf-8") as f:
                        f.write(original)
                    self.assertEqual(code, 1, err)
                    self.assertIn("modules/streaming/Host/platform/linux/random.cpp:", err)
                    self.assertIn(expected, err)
            # X11 belongs to the capture in platform/linux, and nowhere else in the host.
            path = os.path.join(host, "host_config.cpp")
            with open(path, "a", encoding="utf-8") as f:
                f.write("#include <X11/Xlib.h>\n")
            code, err = run_check("--root", src, "--host", host)
            self.assertEqual(code, 1, err)
            self.assertIn("modules/streaming/Host/host_config.cpp:", err)
            self.assertIn("includes <X11/Xlib.h>; it links neither the toolkit", err)


def compile_statement(library, source):
    return (f"build CMakeFiles/tarnell_{library}.dir/src/{source}.o: CXX_COMPILER__tarnell_{library}_RelWithDebInfo "
            f"/work/src/{source} || cmake_object_order_depends_target_tarnell_{library}\n"
            f"  DEP_FILE = CMakeFiles/tarnell_{library}.dir/src/{source}.o.d\n"
            f"  FLAGS = -O2 -g\n\n")


def link_statement(program, libraries):
    return (f"build tests/{program}: CXX_EXECUTABLE_LINKER__{program}_RelWithDebInfo "
            f"tests/CMakeFiles/{program}.dir/__/cmake/link_probe.cpp.o | libtarnell_support.a\n"
            f"  FLAGS = -O2 -g\n"
            f"  LINK_LIBRARIES = {libraries}\n"
            f"  TARGET_FILE = tests/{program}\n\n")


GTK = "/usr/lib/x86_64-linux-gnu/libwebkit2gtk-4.1.so  /usr/lib/x86_64-linux-gnu/libgtk-3.so"
WHOLE = "-Wl,--push-state,--whole-archive  libtarnell_{}.a  -Wl,--pop-state"


def good_build():
    """A build of support, the platform's two libraries, core and the session, each with its probe."""
    return {
        "objects": [("support", "support/json.cpp"), ("platform", "platform/linux/files.cpp"),
                    ("platform_desktop", "platform/linux/shell_gtk.cpp"), ("core", "core/net.cpp"),
                    ("session", "session/router.cpp")],
        "probes": {
            "support": WHOLE.format("support") + "  /usr/lib/x86_64-linux-gnu/libcrypto.so",
            "platform": WHOLE.format("platform") + "  libtarnell_support.a",
            "platform_desktop": WHOLE.format("platform_desktop") + f"  {GTK}  libtarnell_support.a",
            "core": WHOLE.format("core") + "  libtarnell_platform.a  libtarnell_support.a",
            "session": WHOLE.format("session") + f"  libtarnell_core.a  libtarnell_platform_desktop.a  {GTK}"
                                                 "  libtarnell_platform.a  libtarnell_support.a",
        },
        "programs": {"Tarnell.Launcher": "libtarnell_core.a  libtarnell_support.a"},
    }


class LinkLines(unittest.TestCase):
    def check(self, build):
        with tempfile.TemporaryDirectory(prefix="check-layers-build-") as folder:
            text = "".join(compile_statement(lib, src) for lib, src in build["objects"])
            text += "".join(link_statement(f"link_probe_{lib}", line) for lib, line in build["probes"].items())
            text += "".join(link_statement(name, line) for name, line in build["programs"].items())
            with open(os.path.join(folder, "build.ninja"), "w") as f:
                f.write(text)
            with open(os.path.join(folder, "CMakeCache.txt"), "w") as f:
                f.write("CMAKE_HOME_DIRECTORY:INTERNAL=/work\n")
            return run_check("--build", folder)

    def test_declared_dependencies_in_layer_order_pass(self):
        self.assertEqual(self.check(good_build()), (0, ""))
        build = good_build()
        build["programs"]["modules/streaming/Host/zep-stream-host"] = (
            "libzep_stream_host_core.a  /usr/lib/x86_64-linux-gnu/libcurl.so")
        self.assertEqual(self.check(build), (0, ""))

    def test_link_lines_that_break_the_layers_fail(self):
        def toolkit_in_support(b):
            b["probes"]["support"] += f"  {GTK}"

        def toolkit_in_platform(b):
            b["probes"]["platform"] += "  /usr/lib/x86_64-linux-gnu/libayatana-appindicator3.so"

        def platform_uses_desktop(b):
            b["probes"]["platform"] += "  libtarnell_platform_desktop.a"

        def core_uses_session(b):
            b["probes"]["core"] += "  libtarnell_session.a"

        def core_uses_desktop(b):
            b["probes"]["core"] += f"  libtarnell_platform_desktop.a  {GTK}"

        def probe_missing(b):
            del b["probes"]["core"]

        def desktop_file_in_platform(b):
            b["objects"].append(("platform", "platform/linux/tray_appindicator.cpp"))

        def host_links_the_launcher(b):
            b["programs"]["modules/streaming/Host/zep-stream-host"] = "libzep_stream_host_core.a  libtarnell_support.a"

        def host_links_the_toolkit(b):
            b["programs"]["modules/streaming/Host/zep-stream-host"] = f"libzep_stream_host_core.a  {GTK}"

        def rescanned_group(b):
            b["programs"]["Tarnell.Launcher"] = "-Wl,--start-group libtarnell_core.a -Wl,--end-group"

        cases = {
            toolkit_in_support: "link_probe_support: tarnell_support links gtk-3, webkit2gtk-4.1",
            toolkit_in_platform: "link_probe_platform: tarnell_platform links ayatana-appindicator3",
            platform_uses_desktop: "link_probe_platform: tarnell_platform links tarnell_platform_desktop",
            core_uses_session: "link_probe_core: tarnell_core links tarnell_session",
            core_uses_desktop: "link_probe_core: tarnell_core links tarnell_platform_desktop, which only context "
                               "and the floors above it use",
            probe_missing: "no link probe for tarnell_core",
            desktop_file_in_platform: "src/platform/linux/tray_appindicator.cpp: built into tarnell_platform",
            rescanned_group: "tests/Tarnell.Launcher: linked as a rescanned group",
            host_links_the_launcher: "the stream host links libtarnell_support.a, a launcher library",
            host_links_the_toolkit: "the stream host links /usr/lib/x86_64-linux-gnu/libwebkit2gtk-4.1.so",
        }
        for change, expected in cases.items():
            with self.subTest(change.__name__):
                build = good_build()
                change(build)
                code, err = self.check(build)
                self.assertEqual(code, 1, err)
                self.assertIn(expected, err)

    def test_a_folder_without_a_build_fails(self):
        with tempfile.TemporaryDirectory() as folder:
            code, err = run_check("--build", folder)
        self.assertEqual(code, 1)
        self.assertIn("build.ninja: no such file", err)


if __name__ == "__main__":
    unittest.main()
