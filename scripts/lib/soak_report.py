"""Judges a soak run (scripts/soak.sh) from the files it left in its work directory; prints the
summary table and every reason for failure; exits 1 when there is one.

Files read (WORK/...):
  requests.tsv   kind, connection_opened, started, ended, ok, detail (scripts/lib/soak_traffic.py)
  events.tsv     traffic  T_START T_END
                 restart  N SIGNAL T_SIGNAL T_STOPPED EXIT_STATUS T_READY T_CONNECTED BIND_RETRIES
                 quiet    before|after T RSS_KB FDS THREADS
                 client   EXIT_STATUS SECONDS_TO_STOP CLIENT_OUT_LINES_BEFORE_THE_STOP
  samples.tsv    T RSS_KB FDS THREADS of the tunnel client, every few seconds
  fds-before.txt, fds-after.txt   the targets of the client's descriptors while no request runs
  client.out, client.err, server.N.out, server.N.err, static.out, static.err
"""
import argparse
import collections
import glob
import os
import re
import statistics
import sys
import time

API_KEY = "demo-key"
# After the client is seen connected again, requests may still fail for a moment (the line is
# seen by polling; the service learns of the tunnel as the client does).
WINDOW_GRACE = 1.0
# Log lines carry whole seconds of local time.
LOG_SLACK = 2.0
# How far past its back-off schedule a reconnection may come on a busy machine.
RECONNECT_SLACK = 5.0
# Flatness after the warm-up: median of the last third against the median of the first.
RSS_MARGIN_RATIO = 1.10
RSS_MARGIN_KB = 4096
FD_MARGIN = 3

ANSI = re.compile(r"\x1b\[[0-9;]*m")
LEVELLED = re.compile(r"^(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d) \[([^\]]*)\] (\w+)\s+(.*)$")
STD = re.compile(r"^(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d) (.*)$")
SANITIZER = re.compile(r"ERROR: (Address|Leak|Thread|Memory)Sanitizer|WARNING: ThreadSanitizer|"
                       r"runtime error:|SUMMARY: \w+Sanitizer")
LOST_CONNECTION = re.compile(r"reset by peer|broken pipe|EOF|closed|refused|timed out|timeout|"
                             r"canceled|end of stream|shutdown", re.IGNORECASE)


def read_lines(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read().splitlines()
    except FileNotFoundError:
        return []


def mib(kb):
    return f"{kb / 1024:.1f}"


class Report:
    def __init__(self, work, knobs):
        self.work = work
        self.knobs = knobs
        self.failures = []
        self.notes = []

    def fail(self, reason):
        self.failures.append(reason)

    def path(self, name):
        return os.path.join(self.work, name)

    # --- input ---------------------------------------------------------------------------------
    def load(self):
        self.requests = []
        for line in read_lines(self.path("requests.tsv")):
            parts = line.split("\t")
            if len(parts) < 6:
                continue
            kind, opened, started, ended, ok, detail = parts[:6]
            self.requests.append(dict(kind=re.sub(r"\d+$", "", kind), worker=kind, opened=float(opened),
                                      started=float(started), ended=float(ended), ok=ok == "1",
                                      detail=detail))
        self.restarts, self.quiet, self.client_stop = [], {}, None
        self.t_start = self.t_end = None
        for line in read_lines(self.path("events.tsv")):
            parts = line.split("\t")
            if parts[0] == "traffic":
                self.t_start, self.t_end = float(parts[1]), float(parts[2])
            elif parts[0] == "restart":
                n, signal, t_signal, t_stopped, status, t_ready, t_connected, retries = parts[1:9]
                num = lambda v: None if v in ("", "none") else float(v)
                self.restarts.append(dict(n=int(n), signal=signal, t_signal=float(t_signal),
                                          t_stopped=num(t_stopped), status=status, t_ready=num(t_ready),
                                          t_connected=num(t_connected), retries=int(retries)))
            elif parts[0] == "quiet":
                self.quiet[parts[1]] = dict(t=float(parts[2]), rss=int(parts[3]), fds=int(parts[4]),
                                            threads=int(parts[5]))
            elif parts[0] == "client":
                self.client_stop = (parts[1], parts[2], int(parts[3]))
        self.samples = []
        for line in read_lines(self.path("samples.tsv")):
            parts = line.split("\t")
            if len(parts) == 4 and all(parts):
                self.samples.append(tuple(float(p) for p in parts))

    # --- restarts and requests ------------------------------------------------------------------
    def windows(self):
        """(start, end) of every restart: from the stop signal until the client serves again."""
        result = []
        for r in self.restarts:
            end = r["t_connected"] if r["t_connected"] is not None else (self.t_end or time.time())
            result.append((r["t_signal"], end + WINDOW_GRACE))
        return result

    def check_restarts(self):
        rows = []
        for r in self.restarts:
            if r["t_stopped"] is None:
                self.fail(f"restart {r['n']}: the service did not stop on SIG{r['signal']} in time (killed)")
            elif r["status"] != "0":
                self.fail(f"restart {r['n']}: the service exited with status {r['status']} on SIG{r['signal']}")
            if r["t_ready"] is None:
                self.fail(f"restart {r['n']}: the service did not start again on its addresses")
                continue
            if r["t_connected"] is None:
                self.fail(f"restart {r['n']}: the client did not connect again")
                continue
            # Waits of the back-off schedule: 0.5 s growing by 1.5, each randomised by +-50 %. Once the
            # connection was lost for E seconds, the wait in progress is at most 0.75 * 1.5^k with
            # 1.5^k < 2E + 1, so the client connects within 1.5 E + 0.75 s after the service is back.
            lost_for = r["t_ready"] - r["t_signal"]
            bound = 1.5 * lost_for + 0.75 + RECONNECT_SLACK
            delay = r["t_connected"] - r["t_ready"]
            if delay > bound:
                self.fail(f"restart {r['n']}: the client connected {delay:.1f} s after the service was back, "
                          f"beyond its back-off schedule ({bound:.1f} s after {lost_for:.1f} s without it)")
            rows.append((r["n"], r["signal"], (r["t_stopped"] or r["t_signal"]) - r["t_signal"],
                         lost_for, delay, bound, r["retries"]))
        return rows

    def check_requests(self):
        windows = self.windows()
        workers = len({q["worker"] for q in self.requests}) or 1
        per_kind = collections.OrderedDict()
        cut = [0] * len(windows)
        turned_away = [0] * len(windows)
        unexplained = []
        for q in self.requests:
            k = per_kind.setdefault(q["kind"], dict(ok=0, cut=0, away=0, bad=0, bytes=0))
            if q["ok"]:
                k["ok"] += 1
                m = re.match(r"(\d+) bytes", q["detail"])
                if m:
                    k["bytes"] += int(m.group(1))
                continue
            hit = next((i for i, (ws, we) in enumerate(windows) if q["opened"] <= we and q["ended"] >= ws), None)
            if hit is None:
                k["bad"] += 1
                unexplained.append(q)
            elif q["started"] < windows[hit][0]:
                k["cut"] += 1
                cut[hit] += 1
            else:
                k["away"] += 1
                turned_away[hit] += 1
        for q in unexplained[:20]:
            self.fail(f"{q['worker']} request started at {self.clock(q['started'])} failed outside any restart: "
                      f"{q['detail']}")
        if len(unexplained) > 20:
            self.fail(f"... and {len(unexplained) - 20} more failed requests outside any restart")
        for i, n in enumerate(cut):
            # Each worker has at most one request in flight when the service stops.
            if n > workers:
                self.fail(f"restart {i + 1}: {n} requests cut, more than the {workers} that can be in flight")
        # After each restart, traffic must flow again before the next one.
        for i, (ws, we) in enumerate(windows):
            following = windows[i + 1][0] if i + 1 < len(windows) else float("inf")
            if not any(q["ok"] and q["kind"] == "small" and we <= q["started"] and q["ended"] <= following
                       for q in self.requests):
                self.fail(f"restart {i + 1}: no small request answered between the reconnection and the next restart")
        for kind, k in per_kind.items():
            if k["ok"] == 0:
                self.fail(f"no {kind} request was answered at all")
        if not self.requests:
            self.fail("no request was sent")
        return per_kind, cut, turned_away

    def clock(self, t):
        return time.strftime("%H:%M:%S", time.localtime(t)) + f".{int(t * 10) % 10}"

    # --- memory and descriptors ----------------------------------------------------------------
    def check_flat(self):
        warmup = self.knobs.warmup
        if not self.samples or self.t_start is None:
            self.fail("no samples of the client's memory and descriptors")
            return None
        t0 = self.t_start + warmup
        after = [s for s in self.samples if s[0] >= t0]
        if len(after) < 6:
            self.fail(f"only {len(after)} samples after the {warmup:.0f} s warm-up: run longer")
            return None
        span = (after[-1][0] - after[0][0]) or 1
        thirds = [[], [], []]
        for s in after:
            thirds[min(2, int(3 * (s[0] - after[0][0]) / span))].append(s)
        if not all(thirds):
            self.fail("too few samples to compare the first and last thirds")
            return None
        summary = {}
        for index, name in ((1, "rss"), (2, "fds"), (3, "threads")):
            summary[name] = [(min(s[index] for s in t), statistics.median(s[index] for s in t),
                              max(s[index] for s in t)) for t in thirds]
        # Least-squares slope of the resident memory, in KiB per minute: for the record.
        xs = [s[0] for s in after]
        ys = [s[1] for s in after]
        mx, my = statistics.fmean(xs), statistics.fmean(ys)
        sxx = sum((x - mx) ** 2 for x in xs)
        slope = (sum((x - mx) * (y - my) for x, y in zip(xs, ys)) / sxx * 60) if sxx else 0.0
        first_rss, last_rss = summary["rss"][0][1], summary["rss"][2][1]
        if last_rss > first_rss * RSS_MARGIN_RATIO + RSS_MARGIN_KB:
            self.fail(f"resident memory grew: median {mib(first_rss)} MiB in the first third after warm-up, "
                      f"{mib(last_rss)} MiB in the last (allowed: +{int((RSS_MARGIN_RATIO - 1) * 100)} % + "
                      f"{RSS_MARGIN_KB // 1024} MiB)")
        first_fds, last_fds = summary["fds"][0][1], summary["fds"][2][1]
        if last_fds > first_fds + FD_MARGIN:
            self.fail(f"open descriptors grew: median {first_fds:.0f} in the first third after warm-up, "
                      f"{last_fds:.0f} in the last (allowed: +{FD_MARGIN})")
        before, after_quiet = self.quiet.get("before"), self.quiet.get("after")
        if before and after_quiet and after_quiet["fds"] > before["fds"]:
            self.fail(f"descriptors once traffic stopped: {after_quiet['fds']}, before it started: {before['fds']} "
                      f"({self.fd_kinds_diff()})")
        return summary, slope, len(after)

    def fd_kinds_diff(self):
        def kinds(name):
            counts = collections.Counter()
            for line in read_lines(self.path(name)):
                counts[re.sub(r"\[\d+\]$", "", line.strip())] += 1
            return counts
        before, after = kinds("fds-before.txt"), kinds("fds-after.txt")
        more = after - before
        return "more: " + ", ".join(f"{k} x{v}" for k, v in more.items()) if more else "same kinds"

    # --- outputs -------------------------------------------------------------------------------
    def check_logs(self):
        windows = self.windows()

        def in_window(stamp, fmt):
            try:
                t = time.mktime(time.strptime(stamp, fmt))
            except ValueError:
                return False
            return any(ws - LOG_SLACK <= t <= we + LOG_SLACK for ws, we in windows)

        explained = collections.Counter()
        warnings = collections.Counter()
        unexplained = []
        strange = []
        for raw in read_lines(self.path("client.err")):
            line = ANSI.sub("", raw).rstrip()
            if not line:
                continue
            m = LEVELLED.match(line)
            if m:
                stamp, logger, level, text = m.groups()
                if level in ("DEBUG", "INFO", "NOTICE"):
                    continue
                if level == "WARNING":
                    warnings[f"[{logger}] {re.sub(r'[0-9]+', 'N', text)}"] += 1
                    continue
                error_level, stamp_fmt = True, "%Y-%m-%d %H:%M:%S"
            else:
                m = STD.match(line)
                if not m:
                    strange.append(line)
                    continue
                stamp, text = m.groups()
                if "[WARN]" in text:
                    warnings[re.sub(r"[0-9]+", "N", text)] += 1
                    continue
                if "[DEBUG]" in text or "[INFO]" in text:
                    continue
                error_level, stamp_fmt = True, "%Y/%m/%d %H:%M:%S"
            if error_level and in_window(stamp, stamp_fmt) and LOST_CONNECTION.search(text):
                explained[re.sub(r"[0-9]+", "N", text)] += 1
            else:
                unexplained.append(line)
        for line in unexplained[:10]:
            self.fail(f"client logged at error level, not explained by a restart: {line}")
        if len(unexplained) > 10:
            self.fail(f"... and {len(unexplained) - 10} more such lines")
        for line in strange[:10]:
            self.fail(f"unexpected line on the client's standard error: {line[:200]}")

        out = read_lines(self.path("client.out"))
        if self.client_stop:  # the final SIGINT closes the tunnel on purpose
            out = out[:self.client_stop[2]]
        states = collections.Counter()
        for line in out:
            m = re.search(r"\] (Client\w+)->(Client\w+)", line)
            if m:
                states[m.group(2)] += 1
        if states["ClientClosed"]:
            self.fail("the client closed its tunnel for good during the run (state ClientClosed)")

        files = ["client.out", "client.err", "static.out", "static.err"] + sorted(
            os.path.basename(p) for p in glob.glob(self.path("server.*.out")) + glob.glob(self.path("server.*.err")))
        server_errors = 0
        for name in files:
            text = "\n".join(read_lines(self.path(name)))
            if API_KEY in text:
                self.fail(f"the API key appears in {name}")
            for m in SANITIZER.finditer(text):
                self.fail(f"sanitizer report in {name}: {m.group(0)}")
            if name.startswith("server.") and name.endswith(".err"):
                server_errors += sum(1 for line in text.splitlines() if "[ERR]" in line)
        return explained, warnings, states, server_errors, len(files)

    # --- all together --------------------------------------------------------------------------
    def run(self):
        self.load()
        restart_rows = self.check_restarts()
        per_kind, cut, turned_away = self.check_requests()
        flat = self.check_flat()
        explained, warnings, states, server_errors, files = self.check_logs()
        if self.client_stop and self.client_stop[0] != "0":
            self.fail(f"the client exited with status {self.client_stop[0]} on SIGINT at the end")

        k = self.knobs
        print()
        print(f"soak: {k.seconds:.0f} s of traffic, service restarted every {k.restart_every:.0f} s "
              f"({len(self.restarts)} restart{'' if len(self.restarts) == 1 else 's'}), samples every {k.sample_every:.0f} s, warm-up {k.warmup:.0f} s")
        print()
        print(f"{'requests':<10} {'answered':>9} {'cut':>5} {'away':>5} {'failed':>7} {'MiB moved':>10}")
        totals = [0, 0, 0, 0]
        for kind, c in per_kind.items():
            moved = f"{c['bytes'] / (1 << 20):.1f}" if c["bytes"] else "-"
            print(f"{kind:<10} {c['ok']:>9} {c['cut']:>5} {c['away']:>5} {c['bad']:>7} {moved:>10}")
            for i, key in enumerate(("ok", "cut", "away", "bad")):
                totals[i] += c[key]
        print(f"{'all':<10} {totals[0]:>9} {totals[1]:>5} {totals[2]:>5} {totals[3]:>7}")
        print("  cut: in flight when the service stopped; away: sent while it was down or the tunnel not yet")
        print("  back; failed: anything else (must be 0)")
        if restart_rows:
            print()
            print(f"{'restart':<8} {'signal':<7} {'stop (s)':>9} {'down (s)':>9} {'reconnect (s)':>14} "
                  f"{'limit (s)':>10} {'cut':>4} {'away':>5}")
            for (n, sig, stop, down, delay, bound, retries), c, a in zip(restart_rows, cut, turned_away):
                extra = f"  (bind retried {retries}x)" if retries else ""
                print(f"{n:<8} {sig:<7} {stop:>9.1f} {down:>9.1f} {delay:>14.1f} {bound:>10.1f} {c:>4} {a:>5}{extra}")
            print("  down: stop signal to service listening again; reconnect: from then to the client's")
            print("  ClientConnected; limit: what its back-off schedule allows, plus slack")
        if flat:
            summary, slope, n = flat
            print()
            print(f"tunnel client after warm-up ({n} samples), thirds as min / median / max:")
            for name, unit, scale in (("rss", "MiB", 1 / 1024), ("fds", "", 1), ("threads", "", 1)):
                cells = ["{:.1f} / {:.1f} / {:.1f}".format(*(v * scale for v in third)) if unit else
                         "{:.0f} / {:.0f} / {:.0f}".format(*third) for third in summary[name]]
                label = {"rss": "resident memory (MiB)", "fds": "open descriptors", "threads": "threads"}[name]
                print(f"  {label:<22} {cells[0]:>22} {cells[1]:>22} {cells[2]:>22}")
            print(f"  resident memory trend: {slope:+.0f} KiB/min")
        for key, label in (("before", "before traffic"), ("after", "after traffic")):
            q = self.quiet.get(key)
            if q:
                print(f"  idle {label:<15} {mib(q['rss'])} MiB, {q['fds']} descriptors, {q['threads']} threads")
        print()
        print(f"client state changes: " + ", ".join(f"{v}x {s}" for s, v in sorted(states.items())))
        print(f"client error lines explained by restarts: {sum(explained.values())}")
        for text, n in explained.most_common(8):
            print(f"  {n}x {text[:150]}")
        print(f"client warnings: {sum(warnings.values())}")
        for text, n in warnings.most_common(8):
            print(f"  {n}x {text[:150]}")
        print(f"service [ERR] lines (for the record): {server_errors}")
        print(f"API key in {files} output files: {'yes' if any('API key' in f for f in self.failures) else 'never'}; "
              f"sanitizer reports: {'yes' if any('sanitizer' in f for f in self.failures) else 'none'}")
        if self.client_stop:
            print(f"client stop on SIGINT: exit status {self.client_stop[0]} after {self.client_stop[1]} s")
        print()
        if self.failures:
            print("SOAK FAILED:")
            for reason in self.failures:
                print(f"  - {reason}")
            return 1
        print("soak passed")
        return 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("work")
    parser.add_argument("--seconds", type=float, required=True)
    parser.add_argument("--restart-every", type=float, required=True)
    parser.add_argument("--sample-every", type=float, required=True)
    parser.add_argument("--warmup", type=float, required=True)
    knobs = parser.parse_args()
    sys.exit(Report(knobs.work, knobs).run())


if __name__ == "__main__":
    main()
