#pragma once
// A stand-in daemon for the supervisor tests: a small Python program installed as
// "ravelnet-private" that records its arguments, prints its overlay address the way the daemon
// does (colour-coded) and answers the REST paths the client polls. Its behaviour is chosen by
// FAKE_DAEMON_MODE: "serve" (default), "exit1" (ends with status 1 at once), "silent" (never
// answers), "exit_after_ready" (says why on standard error and ends with status 3 shortly after the
// first health check), "ignore_term" (serves, and only the kill signal ends it), "mute" (takes
// connections on its API port but never answers, and ends with status 4 after two seconds). It
// prints its pid ("fake daemon pid N" on standard output) and its public key the way the daemon
// does (the key of its API unless FAKE_DAEMON_LOG_KEY gives another).
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "stand_in.hpp"

namespace ravelnet::desktop::testing {

inline constexpr std::string_view kFakeDaemon = R"PY(#!/usr/bin/env python3
import json, os, signal, sys, threading, time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

args = sys.argv[1:]
out = os.environ.get("FAKE_DAEMON_ARGS")
if out:
    with open(out, "w") as f:
        json.dump(args, f)
mode = os.environ.get("FAKE_DAEMON_MODE", "serve")
print("\x1b[2m2026-01-01T00:00:00Z\x1b[0m \x1b[32m INFO\x1b[0m ravelnet::node: Node overlay IP: 4a1:2b3c::1", flush=True)
print("\x1b[32m INFO\x1b[0m ravelnet::node: Router created. Pubkey: %s" % os.environ.get("FAKE_DAEMON_LOG_KEY", "ab" * 32), flush=True)
print("fake daemon on stderr", file=sys.stderr, flush=True)
print("fake daemon pid %d" % os.getpid(), flush=True)
if mode == "ignore_term":
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
if mode == "exit1":
    sys.exit(1)
if mode == "silent":
    time.sleep(120)
    sys.exit(0)
host, port = args[args.index("--api-addr") + 1].rsplit(":", 1)
if mode == "mute":
    import socket
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((host, int(port)))
    listener.listen(16)
    print("fake daemon listening", flush=True)
    time.sleep(2)
    os._exit(4)
messages = [{"id": "0011223344556677", "srcIp": "400::1", "srcPk": "aa" * 32,
             "dstIp": "400::2", "dstPk": "bb" * 32, "payload": "aGk="}]

class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def answer(self, status, body=None):
        data = b"" if body is None else json.dumps(body).encode()
        self.send_response(status)
        if body is not None:
            self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(data)
    def do_GET(self):
        p = self.path
        if p == "/api/v1/admin":
            self.answer(200, {"nodeSubnet": "4a1:2b3c::/64", "nodePubkey": "ab" * 32})
            if mode == "exit_after_ready":
                def end():
                    print("\x1b[31mERROR\x1b[0m ravelnet: the REST API ended: Address already in use (os error 98)", file=sys.stderr, flush=True)
                    os._exit(3)
                threading.Timer(0.3, end).start()
        elif p == "/api/v1/admin/peers":
            self.answer(200, [{"endpoint": {"proto": "tcp", "socketAddr": "[::1]:9651"},
                               "type": "static", "connectionState": "alive", "txBytes": 5,
                               "rxBytes": 6, "discovered": 1, "lastConnected": None}])
        elif p.startswith("/api/v1/admin/routes/"):
            self.answer(200, [])
        elif p.startswith("/api/v1/messages?"):
            # A peek leaves the message for the take by id that follows it.
            if messages:
                self.answer(200, messages[0] if "peek=true" in p else messages.pop(0))
            else:
                self.answer(204)
        else:
            self.answer(404)
    def do_DELETE(self):
        ids = [m.get("id") for m in messages]
        wanted = self.path[len("/api/v1/messages/"):]
        if self.path.startswith("/api/v1/messages/") and wanted in ids:
            messages.pop(ids.index(wanted))
            self.answer(204)
        else:
            self.answer(404)
    def log_message(self, *a):
        pass

ThreadingHTTPServer((host, int(port)), Handler).serve_forever()
)PY";

// "exec" the program with its arguments, as the elevator does once the user has agreed.
inline constexpr std::string_view kPassThroughElevator = "#!/bin/sh\nexec \"$@\"\n";

inline bool have_python() {
    return std::system("python3 -c 'import http.server' 2>/dev/null") == 0;
}

}  // namespace ravelnet::desktop::testing
