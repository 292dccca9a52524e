#!/usr/bin/env python3
"""A stub HTTP(S) server on loopback for the HTTP client tests.

It prints its port on the first line of stdout, then serves until it is terminated.
Each request is kept byte for byte in DIR/request-N.txt (request line, headers, body), and
the client's address in DIR/request-N.peer, before the answer is sent. Answers come in order
from DIR/answers.json, a list of {"status": int, "body": str}; once they run out, 500.
An answer may also hold
  "repeat": N    the body is sent N times over (a large body, sent as the client reads it)
  "stall": true  the status line and headers go out, the body never does
  "no_length": true  no Content-Length: the body ends when the connection closes
  "drop": true   the request is read and the connection closed without an answer
  "raw": str     these bytes (each character one byte) go out instead, then the connection closes
  "wait_for": name  the answer goes out once DIR/name exists (at most 60 s later)

  --tls CERT KEY   serve HTTPS with this certificate chain and key
  --hang           keep each request as above, never answer
"""
import argparse
import http
import json
import os
import socket
import ssl
import sys
import threading
import time

lock = threading.Lock()
state = {"next": 0}


def read_request(conn, buffered):
    data = buffered
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(65536)
        if not chunk:
            return None, b""
        data += chunk
    head, rest = data.split(b"\r\n\r\n", 1)
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    while len(rest) < length:
        chunk = conn.recv(65536)
        if not chunk:
            return None, b""
        rest += chunk
    return head + b"\r\n\r\n" + rest[:length], rest[length:]


def serve(conn, peer, args, answers):
    buffered = b""
    try:
        while True:
            raw, buffered = read_request(conn, buffered)
            if raw is None:
                return
            with lock:
                n = state["next"]
                state["next"] += 1
            base = os.path.join(args.dir, "request-%d" % n)
            with open(base + ".peer.tmp", "w") as f:
                f.write("%s:%d\n" % (peer[0], peer[1]))
            with open(base + ".txt.tmp", "wb") as f:
                f.write(raw)
            os.rename(base + ".peer.tmp", base + ".peer")
            os.rename(base + ".txt.tmp", base + ".txt")
            if args.hang:
                hang(conn)
                return
            answer = answers[n] if n < len(answers) else {
                "status": 500, "body": '{"error":{"message":"no scripted answer"}}'}
            if "wait_for" in answer:
                gate = os.path.join(args.dir, answer["wait_for"])
                end = time.monotonic() + 60
                while not os.path.exists(gate) and time.monotonic() < end:
                    time.sleep(0.02)
            if answer.get("drop"):
                return
            if "raw" in answer:
                conn.sendall(answer["raw"].encode("latin-1"))
                return
            status, body = answer["status"], answer["body"].encode("utf-8")
            repeat = answer.get("repeat", 1)
            try:
                reason = http.HTTPStatus(status).phrase
            except ValueError:
                reason = "Unknown"
            head = "HTTP/1.1 %d %s\r\nContent-Type: application/json; charset=utf-8\r\n" % (status, reason)
            if answer.get("no_length"):
                head += "Connection: close\r\n\r\n"
            else:
                head += "Content-Length: %d\r\n\r\n" % (len(body) * repeat)
            conn.sendall(head.encode("ascii"))
            if answer.get("stall"):
                hold(conn)
                return
            if repeat == 1:
                conn.sendall(body)
            else:
                chunk = body * max(1, 65536 // max(1, len(body)))
                left = len(body) * repeat
                while left > 0:
                    part = chunk[:left]
                    conn.sendall(part)
                    left -= len(part)
            if answer.get("no_length"):
                return
    except (OSError, ssl.SSLError):
        pass
    finally:
        try:
            conn.close()
        except OSError:
            pass


def hold(conn):
    """Reads until the client closes the connection."""
    try:
        while conn.recv(65536):
            pass
    except OSError:
        pass


def hang(conn):
    hold(conn)
    time.sleep(3600)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True)
    parser.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"))
    parser.add_argument("--hang", action="store_true")
    args = parser.parse_args()

    answers = []
    path = os.path.join(args.dir, "answers.json")
    if os.path.exists(path):
        with open(path, encoding="utf-8") as f:
            answers = json.load(f)

    context = None
    if args.tls:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.tls[0], args.tls[1])

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    print(listener.getsockname()[1], flush=True)

    while True:
        conn, peer = listener.accept()
        if context is not None:
            try:
                conn.settimeout(10)
                conn = context.wrap_socket(conn, server_side=True)
                conn.settimeout(None)
            except (OSError, ssl.SSLError):
                conn.close()
                continue
        threading.Thread(target=serve, args=(conn, peer, args, answers), daemon=True).start()


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        sys.exit(0)
