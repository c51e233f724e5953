"""Mixed traffic for the soak run (scripts/soak.sh), sent to the public entry of the reference service.

Workers, each in its own thread, for SECONDS:
  small     GET / on a kept-alive connection (a new one every 20 requests or after a failure),
            answer must be the exact page
  download  GET /big/N, N between 1 MiB and DOWNLOAD_MIB: Content-Length and the body's size and
            bytes are checked
  upload    POST /echo with N random bytes, N between 64 KiB and UPLOAD_MIB: the answer must be the
            same bytes (only when the local service has /echo)
  slow      SLOW_WORKERS workers, GET /slow/S with S from 1 to 5 seconds, exact page

Writes one tab-separated line per request to OUT, as it ends:
  kind  connection_opened  started  ended  ok(1|0)  detail
Times are Unix times in seconds. A failed request is followed by a short pause, so that a service
that is down is not hammered. Prints "traffic done" when every worker has finished.
"""
import argparse
import http.client
import os
import random
import threading
import time

PAGE = (b"<!doctype html><html><head><title>Local page</title></head>"
        b"<body><h1>Hello from the local service</h1></body></html>\n")
MIB = 1 << 20
TIMEOUT = 60  # per socket operation; the slowest request waits 5 s for its answer
FAILURE_PAUSE = 0.5


class Recorder:
    def __init__(self, path):
        self.lock = threading.Lock()
        self.out = open(path, "a", buffering=1)

    def record(self, kind, opened, started, ok, detail):
        detail = " ".join(str(detail).split())[:300]
        with self.lock:
            self.out.write(f"{kind}\t{opened:.3f}\t{started:.3f}\t{time.time():.3f}\t{int(ok)}\t{detail}\n")


class Failure(Exception):
    pass


def connect(args):
    return http.client.HTTPConnection(args.host, args.port, timeout=TIMEOUT)


def exchange(conn, args, method, path, body=None):
    """Sends one request and returns (status, headers, body); raises on any transport error."""
    headers = {"Host": args.host_header}
    conn.request(method, path, body=body, headers=headers)
    response = conn.getresponse()
    chunks = []
    while True:
        chunk = response.read(256 * 1024)
        if not chunk:
            break
        chunks.append(chunk)
    data = b"".join(chunks)
    if response.length not in (None, 0):
        raise Failure(f"answer ended {response.length} bytes early")
    return response.status, response, data


def check_page(status, data):
    if status != 200:
        raise Failure(f"status {status}: {data[:100]!r}")
    if data != PAGE:
        raise Failure(f"wrong page ({len(data)} bytes)")


def run_worker(name, args, deadline, recorder, one_request, reuse=1):
    """Runs one_request(conn) until the deadline; a connection serves up to `reuse` requests."""
    rng = random.Random(f"{name}-{os.getpid()}")
    conn, opened, used = None, 0.0, 0
    while time.time() < deadline:
        if conn is None or used >= reuse:
            if conn is not None:
                conn.close()
            conn, opened, used = connect(args), time.time(), 0
        started = time.time()
        if used == 0:
            opened = started
        used += 1
        try:
            detail = one_request(conn, rng)
            recorder.record(name, opened, started, True, detail)
            pause = args.pause(rng, name)
        except (OSError, http.client.HTTPException, Failure) as error:
            kind = type(error).__name__
            recorder.record(name, opened, started, False, f"{kind}: {error}")
            conn.close()
            conn = None
            pause = FAILURE_PAUSE
        if pause > 0:
            time.sleep(min(pause, max(0.0, deadline - time.time())))
    if conn is not None:
        conn.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", required=True)
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--host-header", required=True)
    parser.add_argument("--seconds", type=float, required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--uploads", action="store_true")
    parser.add_argument("--download-mib", type=float, default=4)
    parser.add_argument("--upload-mib", type=float, default=2)
    parser.add_argument("--slow-workers", type=int, default=3)
    parser.add_argument("--small-interval", type=float, default=0.3)
    args = parser.parse_args()

    def pause(rng, name):
        if name == "small":
            return rng.uniform(0.5, 1.5) * args.small_interval
        if name.startswith("slow"):
            return 0.0
        return rng.uniform(0.3, 1.0)
    args.pause = pause

    def small(conn, rng):
        status, _, data = exchange(conn, args, "GET", "/")
        check_page(status, data)
        return "200"

    def download(conn, rng):
        size = rng.randint(MIB, max(MIB, int(args.download_mib * MIB)))
        status, response, data = exchange(conn, args, "GET", f"/big/{size}")
        if status != 200:
            raise Failure(f"status {status}")
        length = response.getheader("Content-Length")
        if length != str(size):
            raise Failure(f"Content-Length {length}, asked for {size}")
        if len(data) != size:
            raise Failure(f"{len(data)} of {size} bytes")
        if data.count(b"x") != size:
            raise Failure("bytes other than the filler")
        return f"{size} bytes"

    def upload(conn, rng):
        size = rng.randint(64 * 1024, max(64 * 1024, int(args.upload_mib * MIB)))
        body = rng.randbytes(size)
        status, _, data = exchange(conn, args, "POST", "/echo", body)
        if status != 200:
            raise Failure(f"status {status}")
        if data != body:
            raise Failure(f"echo differs: {len(data)} bytes back of {size}")
        return f"{size} bytes"

    def slow(conn, rng):
        seconds = rng.randint(1, 5)
        status, _, data = exchange(conn, args, "GET", f"/slow/{seconds}")
        check_page(status, data)
        return f"{seconds} s"

    recorder = Recorder(args.out)
    deadline = time.time() + args.seconds
    workers = [("small", small, 20), ("download", download, 1)]
    if args.uploads:
        workers.append(("upload", upload, 1))
    workers += [(f"slow{i + 1}", slow, 1) for i in range(args.slow_workers)]
    threads = [threading.Thread(target=run_worker, args=(name, args, deadline, recorder, fn, reuse))
               for name, fn, reuse in workers]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    print("traffic done", flush=True)


if __name__ == "__main__":
    main()
