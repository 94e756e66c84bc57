#!/usr/bin/python3
"""Download servers for the agent's tests, on 127.0.0.1 and an ephemeral port printed alone on
the first line of standard output.

  download.py http --root DIR --record FILE
      Serves the files under DIR (the URL path with its leading "/"s dropped, never outside DIR);
      a missing file gives 404, an empty file 200 with no body. Paths under "/stall/" answer 200
      with a Content-Length of 1024, send 16 bytes and then nothing more; "/moved/<path>" redirects
      to "/<path>". Servers that misbehave: "/endless/<name>" answers 200 with no Content-Length
      and a body that never ends; "/huge/<name>" the same with a Content-Length of 1 TiB;
      "/trickle/<seconds>/<path>" sends the file at <path> one byte every <seconds>. Every request
      is recorded as one JSON line {"method", "path", "headers"} before it is answered.

  download.py ftp --root DIR --user USER --password PASS [--throttle BYTES]
      An FTP server (passive ports ephemeral) whose only account is USER / PASS, read-only on DIR;
      a refused login is answered at once. With --throttle it sends at most BYTES bytes a second.
      Nothing is recorded.

  --watch-stdin (either mode): exit as soon as standard input reaches its end, so the server does
      not outlive a test program that crashed without stopping it.
"""
import argparse
import logging
import os
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import unquote

import serverutil
from serverutil import raw_target

_forever = threading.Event()


class HttpHandler(BaseHTTPRequestHandler):
    server_version = "TavikTestDownload"
    sys_version = ""

    def log_message(self, fmt, *args):
        pass

    def do_GET(self):
        entry = {"method": self.command, "path": raw_target(self),
                 "headers": [[k, v] for k, v in self.headers.items()]}
        serverutil.append_record(self.server.record_path, entry)
        path = unquote(self.path.split("?", 1)[0])
        if path.startswith("/stall/"):
            self.send_response(200)
            self.send_header("Content-Length", "1024")
            self.end_headers()
            self.wfile.write(b"x" * 16)
            self.wfile.flush()
            _forever.wait()
            return
        if path.startswith("/endless/") or path.startswith("/huge/"):
            self.send_response(200)
            if path.startswith("/huge/"):
                self.send_header("Content-Length", str(1 << 40))
            self.end_headers()
            block = b"e" * 65536
            try:
                while True:
                    self.wfile.write(block)
            except OSError:
                pass
            return
        if path.startswith("/trickle/"):
            _, _, pause, rest = path.split("/", 3)
            self.send_file("/" + rest, float(pause))
            return
        if path.startswith("/moved/"):
            self.send_response(302)
            self.send_header("Location", path[len("/moved"):])
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        self.send_file(path, 0)

    def send_file(self, path, pause):
        root = os.path.realpath(self.server.root)
        target = os.path.realpath(os.path.join(root, path.lstrip("/")))
        if not target.startswith(root + os.sep) or not os.path.isfile(target):
            payload = b"not found"
            self.send_response(404)
            self.send_header("Content-Type", "text/plain")
            self.send_header("Content-Length", str(len(payload)))
            self.end_headers()
            self.wfile.write(payload)
            return
        with open(target, "rb") as f:
            payload = f.read()
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        if not pause:
            self.wfile.write(payload)
            return
        try:
            for i in range(len(payload)):
                self.wfile.write(payload[i:i + 1])
                self.wfile.flush()
                time.sleep(pause)
        except OSError:
            pass


class HttpServer(ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass


def run_http(args):
    server = HttpServer(("127.0.0.1", 0), HttpHandler)
    server.root = args.root
    server.record_path = args.record
    open(args.record, "a").close()
    serverutil.serve(server, server.server_address[1])


def run_ftp(args):
    from pyftpdlib.authorizers import DummyAuthorizer
    from pyftpdlib.handlers import FTPHandler
    from pyftpdlib.servers import FTPServer

    logging.getLogger("pyftpdlib").setLevel(logging.CRITICAL)
    logging.basicConfig(level=logging.CRITICAL)
    authorizer = DummyAuthorizer()
    authorizer.add_user(args.user, args.password, args.root, perm="elr")
    handler = FTPHandler
    handler.authorizer = authorizer
    handler.banner = "Tavik test FTP"
    handler.auth_failed_timeout = 0  # answer a refused login at once
    if args.throttle:
        from pyftpdlib.handlers import ThrottledDTPHandler

        class Throttled(ThrottledDTPHandler):
            write_limit = args.throttle

        handler.dtp_handler = Throttled
        handler.use_sendfile = False
    server = FTPServer(("127.0.0.1", 0), handler)
    serverutil.serve(server, server.socket.getsockname()[1])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("mode", choices=["http", "ftp"])
    parser.add_argument("--root", required=True)
    parser.add_argument("--record")
    parser.add_argument("--user")
    parser.add_argument("--password")
    parser.add_argument("--throttle", type=int)
    parser.add_argument("--watch-stdin", action="store_true")
    args = parser.parse_args()
    if args.watch_stdin:
        serverutil.watch_stdin()
    if args.mode == "http":
        if not args.record:
            parser.error("http needs --record")
        run_http(args)
    else:
        if not args.user or args.password is None:
            parser.error("ftp needs --user and --password")
        run_ftp(args)


if __name__ == "__main__":
    main()
