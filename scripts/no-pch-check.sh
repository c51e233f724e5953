#!/usr/bin/env bash
# Keeps the build without precompiled headers (-DPRAVELLIX_PCH=OFF) compiling, cheaply: a file that
# uses a name its precompiled header brings in (Asio, Beast, JSON, fmt, GoogleTest, ...) without
# including it compiles with the header and fails without. This checks, with the compiler's syntax
# check alone and without the precompiled header, the C++ sources of a configured build that
# changed, and those that include a project header that changed:
#   scripts/no-pch-check.sh [BUILD_DIR]       default: build-test (built once, for its file list
#                                             and dependency records)
# Changed means: against NO_PCH_BASE when set (a commit, or "all" for every file); else against the
# commit where this branch left `main`; on `main` itself, against the commit before (for a merge:
# everything the merge brought in). Files not yet committed count as changed.
# A unity build (the presets' CMAKE_UNITY_BUILD) compiles the files of a target together, through
# generated sources that include them; each of those files is checked here on its own, with its
# target's command, so a file also stays complete without what the files before it in its unity
# source include. Which project headers such a file includes is read from the #include "..." lines
# of the file and of the headers it reaches (the build's records cover the unity source as a whole).
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$repo/build-test}" && pwd)"
jobs="${NO_PCH_JOBS:-$(nproc)}"
cd "$repo"

base="${NO_PCH_BASE:-}"
if [ -z "$base" ]; then
  if git rev-parse --verify -q main >/dev/null; then
    base=$(git merge-base HEAD main)
    if [ "$base" = "$(git rev-parse HEAD)" ]; then
      base=$(git rev-parse -q --verify HEAD~1 || echo all)
    fi
  else
    base=$(git rev-parse -q --verify HEAD~1 || echo all)
  fi
fi

python3 - "$build" "$base" "$jobs" <<'EOF'
import json, os, re, shlex, subprocess, sys, time
from concurrent.futures import ThreadPoolExecutor

build, base, jobs = sys.argv[1], sys.argv[2], int(sys.argv[3])
repo = os.getcwd()

def git(*args):
    return subprocess.run(["git", *args], capture_output=True, text=True, check=True).stdout.split("\n")

UNITY_SOURCE = re.compile(r"/Unity/unity_[0-9]+_cxx\.cxx$")
QUOTED_INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)

def quoted_includes(path):
    with open(path, errors="replace") as f:
        return QUOTED_INCLUDE.findall(f.read())

# Every source the build compiles, with its command (its unity source's, for a file compiled in one)
# and the object it goes into.
sources = {}
for entry in json.load(open(os.path.join(build, "compile_commands.json"))):
    compiled = os.path.realpath(os.path.join(entry["directory"], entry["file"]))
    args = shlex.split(entry["command"])
    obj = os.path.normpath(os.path.join(entry["directory"], args[args.index("-o") + 1]))
    unity = bool(UNITY_SOURCE.search(compiled))
    for path in ([os.path.realpath(m) for m in quoted_includes(compiled)] if unity else [compiled]):
        if not path.startswith(repo + "/"):
            continue  # generated sources (embedded assets) include nothing of ours
        # The file in place of its unity source: the same command, as a build without unity would run.
        command = [path if os.path.realpath(os.path.join(entry["directory"], a)) == compiled else a
                   for a in args]
        sources[path] = dict(entry, file=path, command=shlex.join(command), object=obj, unity=unity)

# The project headers `path` reaches through #include "..." lines, resolved as the compiler does:
# beside the including file, then in the command's -I folders.
def project_headers(path, include_dirs):
    seen, todo = set(), [path]
    while todo:
        current = todo.pop()
        for name in quoted_includes(current):
            for folder in [os.path.dirname(current), *include_dirs]:
                candidate = os.path.realpath(os.path.join(folder, name))
                if os.path.isfile(candidate):
                    if candidate not in seen:
                        seen.add(candidate)
                        todo.append(candidate)
                    break
    return seen

def include_dirs(entry):
    args, dirs = shlex.split(entry["command"]), []
    for i, a in enumerate(args):
        if a == "-I" and i + 1 < len(args):
            dirs.append(args[i + 1])
        elif a.startswith("-I") and len(a) > 2:
            dirs.append(a[2:])
    return [os.path.join(entry["directory"], d) for d in dirs]

if base == "all":
    chosen = set(sources)
    why = "every file"
else:
    changed = {os.path.realpath(os.path.join(repo, f)) for f in
               git("diff", "--name-only", base) + git("ls-files", "--others", "--exclude-standard") if f}
    # Header dependencies as the last build recorded them (ninja's deps log), object -> files.
    deps, current = {}, None
    out = subprocess.run(["ninja", "-C", build, "-t", "deps"], capture_output=True, text=True).stdout
    for line in out.split("\n"):
        if line and not line.startswith(" "):
            current = os.path.normpath(os.path.join(build, line.split(":")[0]))
            deps[current] = set()
        elif line.strip() and current:
            deps[current].add(os.path.realpath(os.path.join(build, line.strip())))
    chosen = set()
    for path, entry in sources.items():
        included = deps.get(entry["object"], set()) & changed
        if included and entry["unity"]:
            included = project_headers(path, include_dirs(entry)) & changed
        if path in changed or included:
            chosen.add(path)
    why = f"changed since {base[:12]}, or including a changed header"

def command(entry):
    args = shlex.split(entry["command"])
    while args and os.path.basename(args[0]) in ("ccache", "sccache"):
        args = args[1:]  # a compiler launcher
    out, skip = [], False
    for a in args:
        if skip:
            skip = False
        elif a in ("-include", "-o", "-MF", "-MT"):
            skip = True  # the precompiled header, the outputs: not for a syntax check
        elif a in ("-c", "-MD", "-Winvalid-pch"):
            pass
        else:
            out.append(a)
    return out + ["-fsyntax-only"]

def check(path):
    entry = sources[path]
    started = time.monotonic()
    result = subprocess.run(command(entry), cwd=entry["directory"], capture_output=True, text=True)
    return path, result.returncode, result.stderr, time.monotonic() - started

started = time.monotonic()
print(f"{len(chosen)} of {len(sources)} files without precompiled header ({why})")
failures = 0
with ThreadPoolExecutor(max_workers=jobs) as pool:
    for path, status, errors, seconds in pool.map(check, sorted(chosen)):
        if status != 0:
            failures += 1
            print(f"FAILED without precompiled header: {os.path.relpath(path, repo)}\n{errors}")
print(f"{len(chosen) - failures} compiled, {failures} failed, {time.monotonic() - started:.0f} s")
sys.exit(1 if failures else 0)
EOF
