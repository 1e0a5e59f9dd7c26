"""A local S3 endpoint for the tests: moto's server on a loopback port, behind a small proxy that
counts the requests and the bytes that travel."""

import contextlib
import http.client
import http.server
import os
import socket
import subprocess
import sys
import threading
import time

import pytest


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def start_moto():
    """(process, port) of moto's S3 server, up and answering; skips the test where it cannot start."""
    pytest.importorskip("moto.server", reason="needs moto's server: pip install 'moto[server]'")
    port = free_port()
    process = subprocess.Popen([sys.executable, "-m", "moto.server", "-H", "127.0.0.1", "-p", str(port)],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline and process.poll() is None:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return process, port
        except OSError:
            time.sleep(0.2)
    process.kill()
    process.wait()
    pytest.skip("moto's S3 server did not start on a loopback port")


class Counter:
    """What went through the proxy: one (method, path, range header, body bytes) per request."""

    def __init__(self):
        self.requests = []
        self.lock = threading.Lock()

    def clear(self):
        with self.lock:
            self.requests.clear()

    def gets(self):
        with self.lock:
            return [request for request in self.requests if request[0] == "GET"]

    def body_bytes(self):
        with self.lock:
            return sum(request[3] for request in self.requests if request[0] == "GET")


def start_proxy(upstream_port, counter):
    """A threading HTTP server on a loopback port forwarding every request to `upstream_port`."""

    class Forward(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def forward(self):
            length = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(length) if length else None
            upstream = http.client.HTTPConnection("127.0.0.1", upstream_port, timeout=60)
            headers = {key: value for key, value in self.headers.items() if key.lower() != "connection"}
            upstream.request(self.command, self.path, body=body, headers=headers)
            response = upstream.getresponse()
            data = response.read()
            with counter.lock:
                counter.requests.append((self.command, self.path, self.headers.get("Range"), len(data)))
            self.send_response_only(response.status, response.reason)
            for key, value in response.getheaders():
                if key.lower() not in ("connection", "transfer-encoding"):
                    self.send_header(key, value)
            if self.command != "HEAD" and response.getheader("Content-Length") is None:
                self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            if self.command != "HEAD":
                self.wfile.write(data)
            upstream.close()

        do_GET = do_PUT = do_POST = do_HEAD = do_DELETE = forward

        def log_message(self, *_):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Forward)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


@contextlib.contextmanager
def counted_s3_endpoint():
    """For the benchmarks: a Counter of the requests to moto's server behind the proxy, with the
    AWS variables of this process pointing at it, until the block ends."""
    process, port = start_moto()
    counter = Counter()
    proxy = start_proxy(port, counter)
    os.environ.update(AWS_ENDPOINT_URL=f"http://127.0.0.1:{proxy.server_address[1]}", AWS_ACCESS_KEY_ID="bench",
                      AWS_SECRET_ACCESS_KEY="bench", AWS_DEFAULT_REGION="us-east-1")
    try:
        yield counter
    finally:
        proxy.shutdown()
        process.terminate()
        process.wait()
