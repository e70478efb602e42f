# Starts `tarvix serve` in a child process on a free loopback port and waits
# until it answers /health; used by the server tests and the load test.
import json
import os
import signal
import socket
import subprocess
import sys
import time
import urllib.error
import urllib.request


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class LocalServer:
    def __init__(self, *args, workers=2, api_key=None, start_timeout=120):
        self.port = free_port()
        self.url = "http://127.0.0.1:%d" % self.port
        self.api_key = api_key
        argv = [sys.executable, "-m", "tarvix.cli", "serve", "--port", str(self.port),
                "--workers", str(workers), *map(str, args)]
        if api_key:
            argv += ["--api-key", api_key]
        self.log = open(os.devnull, "w") if os.environ.get("TARVIX_QUIET_SERVER") else None
        self.proc = subprocess.Popen(argv, stderr=self.log, start_new_session=True)
        deadline = time.monotonic() + start_timeout
        while True:
            if self.proc.poll() is not None:
                raise RuntimeError("tarvix serve exited with status %d" % self.proc.returncode)
            try:
                if self.health()["status"] == "ok":
                    return
            except (OSError, ValueError):
                pass
            if time.monotonic() > deadline:
                self.stop()
                raise RuntimeError("tarvix serve did not start in %d s" % start_timeout)
            time.sleep(0.2)

    def health(self):
        """The /health object, also when its status is 503."""
        try:
            with urllib.request.urlopen(self.url + "/health", timeout=10) as r:
                return json.load(r)
        except urllib.error.HTTPError as e:
            return json.load(e)

    def wait_healthy(self, tries=150):
        """Polls /health until every worker is up; the last object seen."""
        for _ in range(tries):
            h = self.health()
            if h["status"] == "ok":
                return h
            time.sleep(0.2)
        return h

    def worker_pids(self):
        return [w["pid"] for w in self.health()["workers"]]

    def stop(self):
        """SIGTERM, as a service manager stops it; the exit status."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
        if self.log:
            self.log.close()
        return self.proc.returncode

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
