"""What the test servers share: the request target, the request record, the stdin watch and the
serving loop."""
import json
import os
import sys
import threading

_record_lock = threading.Lock()


def raw_target(handler):
    # The request target as sent: the handler itself folds a leading "//" into "/".
    parts = handler.requestline.split(" ")
    return parts[1] if len(parts) >= 2 else handler.path


def append_record(path, entry):
    """Appends one request as a JSON line; the lock keeps the lines of parallel requests whole."""
    with _record_lock:
        with open(path, "a", encoding="utf-8") as f:
            f.write(json.dumps(entry) + "\n")


def watch_stdin():
    """Exits the server once its standard input ends, so it never outlives a crashed test."""
    def wait_for_end():
        while sys.stdin.buffer.read(4096):
            pass
        os._exit(0)

    threading.Thread(target=wait_for_end, daemon=True).start()


def serve(server, port):
    """Announces the port alone on the first line of standard output, then serves until stopped."""
    print(port, flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
