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
# everything the merge brought in). Files not yet committed count as changed. The fuzz preset
# builds the libraries its targets use without precompiled headers, whatever changed.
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
import json, os, shlex, subprocess, sys, time
from concurrent.futures import ThreadPoolExecutor

build, base, jobs = sys.argv[1], sys.argv[2], int(sys.argv[3])
repo = os.getcwd()

def git(*args):
    return subprocess.run(["git", *args], capture_output=True, text=True, check=True).stdout.split("\n")

# Every source the build compiles, with its command and the object it makes.
sources = {}
for entry in json.load(open(os.path.join(build, "compile_commands.json"))):
    path = os.path.realpath(os.path.join(entry["directory"], entry["file"]))
    if not path.startswith(repo + "/"):
        continue  # generated sources (embedded assets) include nothing of ours
    sources[path] = entry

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
        args = shlex.split(entry["command"])
        obj = os.path.normpath(os.path.join(entry["directory"], args[args.index("-o") + 1]))
        if path in changed or deps.get(obj, set()) & changed:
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
