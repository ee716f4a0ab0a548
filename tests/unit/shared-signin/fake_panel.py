#!/usr/bin/env python3
"""A stand-in for the panel server's sign-in endpoints, for the library's HTTPS tests.

Usage: fake_panel.py DIR. DIR holds leaf.pem and leaf.key. The server listens on 127.0.0.1 on a free
port, which it writes to DIR/port. Before every request it reads DIR/replies.json, a map from path to
{"status": int, "body": str, "mode": "reply" | "close" | "hang" | "slow-body" | "huge", "delay": seconds
before anything is sent}; a path without
an entry gets 404. Every request is appended to DIR/requests.jsonl as {"path", "headers", "body",
"connection"}, the last a number for each TLS connection the server accepted (replies keep it open).
It also runs a plain HTTP CONNECT proxy on another free port, written to DIR/proxy-port, which logs
each tunnel's target to DIR/proxy.log.
"""
import http.server
import json
import os
import select
import socket
import socketserver
import ssl
import sys
import threading
import time


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def setup(self):
        super().setup()
        with self.server.count_lock:
            self.server.connections += 1
            self.connection_number = self.server.connections

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length).decode("utf-8", "replace")
        record = {"path": self.path, "headers": {k.lower(): v for k, v in self.headers.items()}, "body": body,
                  "connection": self.connection_number}
        with open(os.path.join(self.server.dir, "requests.jsonl"), "a") as log:
            log.write(json.dumps(record) + "\n")
        try:
            with open(os.path.join(self.server.dir, "replies.json")) as f:
                replies = json.load(f)
        except (OSError, ValueError):
            replies = {}
        reply = replies.get(self.path, {"status": 404, "body": ""})
        mode = reply.get("mode", "reply")
        time.sleep(reply.get("delay", 0))
        if mode == "close":
            self.close_connection = True
            return
        if mode == "hang":
            time.sleep(60)
            return
        payload = reply.get("body", "").encode()
        if mode == "huge":
            payload = b'{"ticket":"' + b"a" * (2 << 20) + b'"}'
        self.send_response(reply.get("status", 200))
        self.send_header("Content-Type", "application/json")
        if mode == "slow-body":
            self.send_header("Connection", "close")
            self.send_header("Content-Length", str(len(payload) + 100))
            self.end_headers()
            self.wfile.write(payload)
            self.wfile.flush()
            time.sleep(60)
            return
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        self.wfile.write(payload)


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    connections = 0
    count_lock = threading.Lock()


class Tunnel(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_CONNECT(self):
        with open(os.path.join(self.server.dir, "proxy.log"), "a") as log:
            log.write(self.path + "\n")
        host, _, port = self.path.rpartition(":")
        upstream = socket.create_connection((host, int(port)))
        self.send_response(200, "Connection established")
        self.end_headers()
        self.wfile.flush()
        ends = [self.connection, upstream]
        while True:
            ready, _, _ = select.select(ends, [], [], 30)
            if not ready:
                break
            for end in ready:
                data = end.recv(65536)
                if not data:
                    upstream.close()
                    return
                (upstream if end is self.connection else self.connection).sendall(data)
        upstream.close()


def write_port(directory, name, port):
    path = os.path.join(directory, name)
    with open(path + ".tmp", "w") as f:
        f.write(str(port))
    os.rename(path + ".tmp", path)


def main():
    directory = sys.argv[1]
    server = Server(("127.0.0.1", 0), Handler)
    server.dir = directory
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(os.path.join(directory, "leaf.pem"), os.path.join(directory, "leaf.key"))
    server.socket = context.wrap_socket(server.socket, server_side=True)
    proxy = Server(("127.0.0.1", 0), Tunnel)
    proxy.dir = directory
    threading.Thread(target=proxy.serve_forever, daemon=True).start()
    write_port(directory, "proxy-port", proxy.server_address[1])
    write_port(directory, "port", server.server_address[1])
    server.serve_forever()


if __name__ == "__main__":
    main()
