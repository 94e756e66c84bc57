#!/usr/bin/python3
"""Scripted test manager: an HTTPS (or plain HTTP) server on 127.0.0.1 for the agent's tests.

It binds an ephemeral port and prints it alone on its first line of standard output. Every
request is appended, before it is answered, as one JSON object per line to the record file:
{"method", "path", "headers": [[name, value], ...] (in the order received), "body"}.

Answers come from the script file, read afresh on every request so that a test may change it
between exchanges:

    {"routes": {"/ws/neo/getLogin": ANSWER or [ANSWER, ANSWER, ...], ...}, "default": ANSWER}

A list is a sequence: the n-th request to that route gets the n-th answer and the last one
repeats. The counts start again whenever the script's "generation" (any JSON value, optional)
differs from the one seen at the previous request, so a test that writes a new script gets its
sequences from the start. Routes are matched on the path without its query. A route the script
does not name gets "default", else 404 with the text "not scripted". An ANSWER is an object with:

    "status"       HTTP status (default 200)
    "json"         a JSON value sent as the body with Content-Type application/json
    "text"         a text body (Content-Type from "contentType", default text/plain)
    "contentType"  the Content-Type of a "text" body
    "headers"      further headers of the answer, [[name, value], ...] (a redirect's Location)
    "delay"        seconds to wait before answering
    "hang"         true: read the request, record it and never answer
    "endless"      true: answer 200 with a JSON text that never ends (until the client goes away,
                   or after 1 GiB so the server stops by itself)
    "keepAlive"    true: keep the connection open for further requests (default: close it)

Each record also carries "client", the client's port, which tells connections apart.

With --watch-stdin the server exits as soon as its standard input reaches its end, so it does not
outlive a test program that crashed without stopping it.
"""
import argparse
import json
import ssl
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import serverutil
from serverutil import raw_target

_counts_lock = threading.Lock()
_counts = {}
_generation = [None]
_forever = threading.Event()
_ENDLESS_LIMIT = 1 << 30


class Handler(BaseHTTPRequestHandler):
    server_version = "TavikTestManager"
    sys_version = ""
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):  # stay quiet
        pass

    def _answer_for(self, path):
        try:
            with open(self.server.script_path, "r", encoding="utf-8") as f:
                script = json.load(f)
        except (OSError, ValueError):
            script = {}
        route = path.split("?", 1)[0]
        with _counts_lock:
            if script.get("generation") != _generation[0]:
                _generation[0] = script.get("generation")
                _counts.clear()
        answers = script.get("routes", {}).get(route)
        if answers is None:
            return script.get("default", {"status": 404, "text": "not scripted"})
        if isinstance(answers, list):
            if not answers:
                return {"status": 404, "text": "not scripted"}
            with _counts_lock:
                n = _counts.get(route, 0)
                _counts[route] = n + 1
            return answers[min(n, len(answers) - 1)]
        return answers

    def _handle(self):
        length = int(self.headers.get("Content-Length", "0") or "0")
        body = self.rfile.read(length) if length > 0 else b""
        entry = {
            "method": self.command,
            "path": raw_target(self),
            "headers": [[k, v] for k, v in self.headers.items()],
            "body": body.decode("utf-8", errors="replace"),
            "client": self.client_address[1],
        }
        serverutil.append_record(self.server.record_path, entry)
        answer = self._answer_for(self.path)
        if answer.get("hang"):
            _forever.wait()
            return
        if answer.get("delay"):
            time.sleep(float(answer["delay"]))
        if answer.get("endless"):
            self._stream_without_end()
            return
        if "json" in answer:
            payload = json.dumps(answer["json"]).encode("utf-8")
            ctype = "application/json"
        else:
            payload = str(answer.get("text", "")).encode("utf-8")
            ctype = answer.get("contentType", "text/plain; charset=utf-8")
        self.send_response(int(answer.get("status", 200)))
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(payload)))
        for name, value in answer.get("headers", []):
            self.send_header(name, value)
        keep = bool(answer.get("keepAlive"))
        if not keep:
            self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(payload)
        self.close_connection = not keep

    def _stream_without_end(self):
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Connection", "close")
        self.end_headers()
        chunk = b"x" * 65536
        try:
            self.wfile.write(b'{"filler": "')
            for _ in range(_ENDLESS_LIMIT // len(chunk)):
                self.wfile.write(chunk)
        except OSError:
            pass
        self.close_connection = True

    do_GET = _handle
    do_POST = _handle
    do_PUT = _handle
    do_DELETE = _handle


class Server(ThreadingHTTPServer):
    daemon_threads = True
    ssl_context = None

    def finish_request(self, request, client_address):
        # The TLS handshake runs in the worker thread, so a client that never completes it
        # does not hold up the others.
        if self.ssl_context is not None:
            try:
                request = self.ssl_context.wrap_socket(request, server_side=True)
            except (OSError, ValueError):
                return
        super().finish_request(request, client_address)

    def handle_error(self, request, client_address):  # a client that went away is no news
        pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--script", required=True)
    parser.add_argument("--record", required=True)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--watch-stdin", action="store_true")
    args = parser.parse_args()
    if args.watch_stdin:
        serverutil.watch_stdin()

    server = Server(("127.0.0.1", 0), Handler)
    server.script_path = args.script
    server.record_path = args.record
    if args.cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.cert, args.key)
        server.ssl_context = ctx
    open(args.record, "a").close()
    serverutil.serve(server, server.server_address[1])


if __name__ == "__main__":
    main()
