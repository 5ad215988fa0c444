#!/usr/bin/python3
"""The layer check of src/: every file includes only its own folder and the layers below it.

  check-layers.py [--root SRC] [--host HOST]
                                 the include lines of the source tree (src/ of this checkout) and
                                 of the stream host (modules/streaming/Host beside src/), which
                                 includes only its own folder: it links no launcher library
  check-layers.py --build DIR    the link lines of a configured build (DIR/build.ninja): each
                                 library's link probe carries only libraries of lower layers,
                                 and the toolkit only where the platform's desktop part is
Exits 1 and names every offending line when the rule is broken.
"""

import argparse
import os
import re
import sys

# The layers, bottom up. A folder's files may include their own folder and every folder on a lower
# floor; folders on one floor are independent of each other, except for the uses in SIDEWAYS, which
# run in one direction only, and a part in USED_FROM is used only from the floor it names upwards.
# "desktop" is the platform's desktop part (DESKTOP_FILE below).
FLOORS = [
    ("support",),
    ("platform",),
    ("desktop",),
    ("core",),
    ("release", "client", "account", "diagnostics", "streaming"),
    ("context",),
    ("webhost",),
    ("session",),
    ("startup",),
]
SIDEWAYS = {
    "client": {"release"},
}
# The desktop part stands apart: core and the domain folders send page messages through
# platform::EventSink and link without the toolkit, so only the launcher context and the floors
# above it use the shell and the tray.
USED_FROM = {
    "desktop": "context",
}

# The desktop part: the shell with its web view, the tray and notifications, in src/platform.
# It is the library tarnell_platform_desktop with its toolkit half, the shared object
# libtarnell-desktop.so that the program loads (src/platform/shell_toolkit.hpp): the only code
# that links the toolkit.
DESKTOP_FILE = re.compile(r"^platform/(linux/)?(shell|tray|notification)[^/]*$")
# System headers of the toolkit that only the desktop part includes.
TOOLKIT_HEADER = re.compile(r"^(gtk|gdk|gio|glib|webkit2|JavaScriptCore|libsoup|libayatana-appindicator|libnotify|X11)/"
                            r"|^(glib|glib-object|cairo|gtk)\.h$")
# Shared libraries of the toolkit on a link line.
TOOLKIT_LIBRARY = re.compile(r"(?:^|/|-l)(?:lib)?(gtk-3|gdk-3|webkit2gtk-[\d.]+|javascriptcoregtk-[\d.]+|"
                             r"ayatana-appindicator3|notify)(?:\.so|\.a|$)")

SOURCE_FILE = re.compile(r"\.(c|cc|cpp|h|hpp)$")
QUOTED_INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
SYSTEM_INCLUDE = re.compile(r"^\s*#\s*include\s*<([^>]+)>")

FLOOR_OF = {part: n for n, floor in enumerate(FLOORS) for part in floor}


def part_of(path):
    """The layer part of a path below src/ ("core/net.hpp" -> "core")."""
    if DESKTOP_FILE.match(path):
        return "desktop"
    return path.split("/", 1)[0]


def library_of(part):
    return "platform_desktop" if part == "desktop" else part


def allowed_uses(part):
    """The parts that `part` may use besides itself."""
    below = {p for p, n in FLOOR_OF.items() if n < FLOOR_OF[part]}
    below -= {p for p, first in USED_FROM.items() if FLOOR_OF[part] < FLOOR_OF[first]}
    return below | SIDEWAYS.get(part, set())


def describe(part):
    return "platform's desktop part" if part == "desktop" else part


def why_not(part, used):
    """Why `part` may not use `used`, for the report."""
    first = USED_FROM.get(used)
    if first is not None and FLOOR_OF[used] < FLOOR_OF[part]:
        return f"which only {first} and the floors above it use"
    return "which is not below it"


def check_table():
    problems = []
    for part, uses in SIDEWAYS.items():
        for used in uses:
            if FLOOR_OF.get(part) != FLOOR_OF.get(used):
                problems.append(f"layer table: {part} -> {used} is not a use between neighbours of one floor")
            if part in SIDEWAYS.get(used, set()):
                problems.append(f"layer table: {part} and {used} use each other")
    for part, first in USED_FROM.items():
        if FLOOR_OF.get(first, -1) <= FLOOR_OF.get(part, len(FLOORS)):
            problems.append(f"layer table: {part} is used from {first}, which is not above it")
    return problems


def check_includes(src):
    problems = []
    folders = sorted(e for e in os.listdir(src) if os.path.isdir(os.path.join(src, e)))
    for folder in folders:
        if folder not in FLOOR_OF:
            problems.append(f"src/{folder}/: the folder is not in the layer table of scripts/check-layers.py")
    for folder in folders:
        if folder not in FLOOR_OF:
            continue
        for dirpath, _, files in os.walk(os.path.join(src, folder)):
            for name in sorted(files):
                if not SOURCE_FILE.search(name):
                    continue
                path = os.path.relpath(os.path.join(dirpath, name), src).replace(os.sep, "/")
                problems += check_file(src, path)
    return problems


def check_file(src, path):
    problems = []
    part = part_of(path)
    uses = allowed_uses(part)
    with open(os.path.join(src, path), encoding="utf-8", errors="replace") as f:
        for number, line in enumerate(f, 1):
            where = f"src/{path}:{number}"
            quoted = QUOTED_INCLUDE.match(line)
            if quoted and "/" in quoted.group(1):
                header = quoted.group(1)
                used = part_of(header)
                if used == part or used not in FLOOR_OF:
                    continue
                if used not in uses:
                    may = ", ".join(describe(p) for p in sorted(uses, key=lambda p: (FLOOR_OF[p], p))) or "nothing"
                    problems.append(f"{where}: {describe(part)} includes {header}, {why_not(part, used)} "
                                    f"({describe(part)} may use: {may})")
                continue
            system = SYSTEM_INCLUDE.match(line)
            if system and part != "desktop" and TOOLKIT_HEADER.search(system.group(1)):
                problems.append(f"{where}: {describe(part)} includes <{system.group(1)}>; only the platform's "
                                f"desktop part uses the toolkit")
    return problems


# ---- The stream host ----------------------------------------------------------------------------

HOST_FOLDER = "modules/streaming/Host"
HOST_PROGRAM = re.compile(r"(?:^|/)modules/streaming/Host/zep-stream-host$")


def check_host_includes(host):
    """Every quoted include of the stream host names a file of its own folder; no toolkit header
    (X11 only in platform/linux, for the window capture)."""
    problems = []
    for dirpath, _, files in os.walk(host):
        for name in sorted(files):
            if not SOURCE_FILE.search(name):
                continue
            full = os.path.join(dirpath, name)
            path = os.path.relpath(full, host).replace(os.sep, "/")
            with open(full, encoding="utf-8", errors="replace") as f:
                for number, line in enumerate(f, 1):
                    where = f"{HOST_FOLDER}/{path}:{number}"
                    quoted = QUOTED_INCLUDE.match(line)
                    if quoted:
                        header = quoted.group(1)
                        own = [os.path.join(dirpath, header), os.path.join(host, header)]
                        inside = [c for c in own
                                  if os.path.isfile(c) and os.path.realpath(c).startswith(os.path.realpath(host) + os.sep)]
                        if not inside:
                            problems.append(f"{where}: the stream host includes {header}, which is not in its own "
                                            f"folder (it links no launcher library)")
                        continue
                    system = SYSTEM_INCLUDE.match(line)
                    # The window capture speaks to the X server itself, from the host's Linux folder.
                    if system and system.group(1).startswith("X11/") and path.startswith("platform/linux/"):
                        continue
                    if system and TOOLKIT_HEADER.search(system.group(1)):
                        problems.append(f"{where}: the stream host includes <{system.group(1)}>; it links neither "
                                        f"the toolkit nor the web view")
    return problems


def check_host_link_line(statements):
    for outputs, rule, inputs, variables in statements:
        if rule.startswith("CXX_EXECUTABLE_LINKER__") and HOST_PROGRAM.search(outputs):
            problems = []
            explicit = inputs[:inputs.index("|")] if "|" in inputs else inputs  # objects, not order-only
            tokens = variables.get("LINK_LIBRARIES", "").split() + explicit
            for t in tokens:
                if ARCHIVE.search(t) or OBJECT.search(t):
                    problems.append(f"{outputs}: the stream host links {t}, a launcher library")
                if TOOLKIT_LIBRARY.search(t):
                    problems.append(f"{outputs}: the stream host links {t}, a toolkit library")
            return problems
    return []


# ---- Link lines -------------------------------------------------------------------------------

NINJA_BUILD = re.compile(r"^build ((?:\$ |\$:|[^ :])+): (\S+)((?: (?:\$ |[^ ])+)*)")
PROBE = re.compile(r"(?:^|/)link_probe_(\w+)$")
OBJECT = re.compile(r"CMakeFiles/tarnell_(\w+)\.dir/")
ARCHIVE = re.compile(r"(?:^|/)libtarnell_(\w+)\.a$")


def read_ninja(path):
    """(outputs, rule, inputs, variables) for every build statement of a build.ninja."""
    statements = []
    with open(path, encoding="utf-8", errors="replace") as f:
        lines = f.read().replace("$\n", "").split("\n")
    current = None
    for line in lines:
        m = NINJA_BUILD.match(line)
        if m:
            inputs = re.findall(r"(?:\$ |[^ ])+", m.group(3))
            current = (m.group(1).replace("$ ", " ").replace("$:", ":"), m.group(2),
                       [i.replace("$ ", " ") for i in inputs], {})
            statements.append(current)
        elif current and line.startswith("  ") and " = " in line:
            key, _, value = line.strip().partition(" = ")
            current[3][key] = value
        elif not line.startswith("  "):
            current = None
    return statements


def source_folder(build):
    """The src/ folder that the build was configured from, with a trailing slash."""
    home = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
    cache = os.path.join(build, "CMakeCache.txt")
    if os.path.isfile(cache):
        with open(cache, encoding="utf-8", errors="replace") as f:
            for line in f:
                if line.startswith("CMAKE_HOME_DIRECTORY:"):
                    home = line.partition("=")[2].strip()
    return home.replace("\\", "/").rstrip("/") + "/src/"


def check_link_lines(build):
    ninja = os.path.join(build, "build.ninja")
    if not os.path.isfile(ninja):
        return [f"{ninja}: no such file (configure the build first)"]
    problems = []
    src = source_folder(build)
    libraries = {}  # library -> its sources below src/ with their parts
    probes = {}     # library -> link line
    for outputs, rule, inputs, variables in read_ninja(ninja):
        m = OBJECT.search(outputs)
        if rule.startswith("CXX_COMPILER__") and m and inputs:
            source = inputs[0].replace("\\", "/")
            if source.startswith(src):
                path = source[len(src):]
                libraries.setdefault(m.group(1), set()).add((path, part_of(path)))
        p = PROBE.search(outputs)
        if rule.startswith("CXX_EXECUTABLE_LINKER__") and p:
            probes[p.group(1)] = variables.get("LINK_LIBRARIES", "")
        if rule.startswith("CXX_EXECUTABLE_LINKER__") and "--start-group" in variables.get("LINK_LIBRARIES", ""):
            problems.append(f"{outputs}: linked as a rescanned group (--start-group); a program links its top "
                            f"libraries and gets the rest through their declared dependencies")

    part_by_library = {library_of(p): p for p in FLOOR_OF}
    for library, sources in sorted(libraries.items()):
        part = part_by_library.get(library)
        for source, source_part in sorted(sources):
            if part is not None and source_part != part:
                problems.append(f"src/{source}: built into tarnell_{library}, but it belongs to "
                                f"{describe(source_part)} (tarnell_{library_of(source_part)})")
    problems += check_host_link_line(read_ninja(ninja))
    if "support" not in libraries:
        problems.append(f"{ninja}: no objects of tarnell_support found; is this the launcher's build?")

    for library in sorted(libraries):
        part = part_by_library.get(library)
        if part is None:
            continue
        line = probes.get(library)
        if line is None:
            problems.append(f"{ninja}: no link probe for tarnell_{library} (link_probe_{library})")
            continue
        tokens = line.split()
        linked = {ARCHIVE.search(t).group(1) for t in tokens if ARCHIVE.search(t)}
        uses = {library_of(p) for p in allowed_uses(part)}
        for other in sorted(linked - uses - {library}):
            used = part_by_library.get(other, other)
            why = why_not(part, used) if used in FLOOR_OF else "which is not below it"
            problems.append(f"link_probe_{library}: tarnell_{library} links tarnell_{other}, {why}")
        toolkit = sorted({TOOLKIT_LIBRARY.search(t).group(1) for t in tokens if TOOLKIT_LIBRARY.search(t)})
        if toolkit and "platform_desktop" not in linked | {library}:
            problems.append(f"link_probe_{library}: tarnell_{library} links {', '.join(toolkit)} without the "
                            f"platform's desktop part")
    return problems


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--root", default=os.path.join(here, "..", "src"), help="the source folder (src/)")
    parser.add_argument("--host", help="the stream host's folder (default: modules/streaming/Host beside the "
                                       "source folder, checked when it exists)")
    parser.add_argument("--build", help="a configured build folder: check its link lines instead")
    args = parser.parse_args()

    problems = check_table()
    if args.build:
        problems += check_link_lines(args.build)
    else:
        problems += check_includes(os.path.normpath(args.root))
        host = args.host or os.path.join(os.path.normpath(args.root), "..", HOST_FOLDER)
        if os.path.isdir(host):
            problems += check_host_includes(os.path.normpath(host))
    for problem in problems:
        print(problem, file=sys.stderr)
    if problems:
        print(f"check-layers: {len(problems)} problem(s); the layer table is in scripts/check-layers.py",
              file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
