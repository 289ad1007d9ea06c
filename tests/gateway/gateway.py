#!/usr/bin/env python3
"""Test gateway: speaks the gateway side of the client's exchanges over HTTPS, driven by a JSON
scenario, records every request it receives, and misbehaves on demand. Standard library only
(certificates are made with the openssl command). See README.md for the scenario format."""

import argparse
import base64
import json
import os
import random
import signal
import socket
import socketserver
import ssl
import subprocess
import sys
import threading
import time
import urllib.parse

STOP = threading.Event()


# ---------------------------------------------------------------- certificates

def run(*args):
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def make_certificates(tls_dir, mode, names):
    """Writes cert.pem and key.pem (and ca.pem in "ca" mode) into tls_dir; returns the paths."""
    os.makedirs(tls_dir, exist_ok=True)
    cert, key = os.path.join(tls_dir, "cert.pem"), os.path.join(tls_dir, "key.pem")
    san = ",".join(("IP:" if n.replace(".", "").isdigit() else "DNS:") + n for n in names)
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    if mode == "self-signed":
        run("openssl", "req", "-x509", *ec, "-keyout", key, "-out", cert, "-days", "30",
            "-subj", "/CN=" + names[0], "-addext", "subjectAltName=" + san)
    elif mode == "ca":
        ca, ca_key = os.path.join(tls_dir, "ca.pem"), os.path.join(tls_dir, "ca-key.pem")
        csr, ext = os.path.join(tls_dir, "cert.csr"), os.path.join(tls_dir, "cert.ext")
        run("openssl", "req", "-x509", *ec, "-keyout", ca_key, "-out", ca, "-days", "30",
            "-subj", "/CN=Tessaly Test CA", "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign")
        run("openssl", "req", *ec, "-keyout", key, "-out", csr, "-subj", "/CN=" + names[0])
        with open(ext, "w") as f:
            f.write("subjectAltName=%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n" % san)
        run("openssl", "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial",
            "-out", cert, "-days", "30", "-extfile", ext)
    else:
        raise SystemExit("unknown --tls mode " + mode)
    with open(cert) as f:
        der = ssl.PEM_cert_to_DER_cert(f.read())
    import hashlib
    with open(os.path.join(tls_dir, "fingerprint.txt"), "w") as f:
        f.write(hashlib.sha256(der).hexdigest())
    return cert, key


# ---------------------------------------------------------------- scenario

class Scenario:
    def __init__(self, path):
        with open(path, encoding="utf-8") as f:
            data = json.load(f)
        self.routes = data.get("routes", [])
        self.default = data.get("default", {"status": 404, "body": "not found"})
        self.turns = {}
        self.random = {}  # route -> its own seeded generator, for "chaos_seed"
        self.lock = threading.Lock()

    def answer_for(self, method, path, query):
        oper = urllib.parse.parse_qs(query, keep_blank_values=True).get("oper", [None])[0]
        for i, route in enumerate(self.routes):
            if route.get("method") not in (None, method):
                continue
            if route.get("path") not in (None, path):
                continue
            if "oper" in route and route["oper"] != oper:
                continue
            answers = route.get("responses") or [route.get("response", {})]
            with self.lock:
                if "chaos_seed" in route:  # a seeded random pick, the same sequence every run
                    generator = self.random.setdefault(i, random.Random(route["chaos_seed"]))
                    pick = generator.randrange(len(answers))
                else:  # answers in turn; the last one repeats
                    pick = min(self.turns.get(i, 0), len(answers) - 1)
                    self.turns[i] = self.turns.get(i, 0) + 1
            return pick, answers[pick], route
        return None, self.default, {}


def body_bytes(answer):
    if "body_b64" in answer:
        return base64.b64decode(answer["body_b64"])
    if "body_file" in answer:
        with open(answer["body_file"], "rb") as f:
            return f.read()
    return answer.get("body", "").encode(answer.get("encoding", "gbk"))


# ---------------------------------------------------------------- certificate binding

# The text a certificate login signs (RSA PKCS#1 v1.5 over its MD5 digest).
SIGN_MATERIAL = (b"Pzmc dk Fmzqzk UXO sqwjxf qanctjhtuoor kxgrhmmx sign material for certificate & "
                 b"private key bind check!")


def form_fields(body):
    """The URL-decoded fields of a form body, as bytes (the last of a name wins)."""
    fields = {}
    for part in body.split(b"&"):
        name, eq, value = part.partition(b"=")
        if eq:
            fields[urllib.parse.unquote_to_bytes(name)] = urllib.parse.unquote_to_bytes(value)
    return fields


def base64_text(text):
    """Base64 broken into lines (CR LF or LF, a leading line break too); None when it is not."""
    try:
        return base64.b64decode(b"".join(text.split()), validate=True)
    except ValueError:
        return None


def signature_verifies(cert_der, signature):
    try:
        from cryptography import x509
        from cryptography.exceptions import InvalidSignature
        from cryptography.hazmat.primitives import hashes
        from cryptography.hazmat.primitives.asymmetric import padding, rsa
    except ImportError:
        return signature_verifies_openssl(cert_der, signature)
    try:
        key = x509.load_der_x509_certificate(cert_der).public_key()
        if not isinstance(key, rsa.RSAPublicKey):
            return False
        key.verify(signature, SIGN_MATERIAL, padding.PKCS1v15(), hashes.MD5())
        return True
    except (ValueError, InvalidSignature):
        return False


def signature_verifies_openssl(cert_der, signature):
    import tempfile
    with tempfile.TemporaryDirectory() as tmp:
        paths = {n: os.path.join(tmp, n) for n in ("cert.der", "sig.bin", "material.txt", "key.pem")}
        for name, data in (("cert.der", cert_der), ("sig.bin", signature), ("material.txt", SIGN_MATERIAL)):
            with open(paths[name], "wb") as f:
                f.write(data)
        steps = [["openssl", "x509", "-inform", "DER", "-in", paths["cert.der"], "-pubkey", "-noout",
                  "-out", paths["key.pem"]],
                 ["openssl", "dgst", "-md5", "-verify", paths["key.pem"], "-signature", paths["sig.bin"],
                  paths["material.txt"]]]
        return all(subprocess.run(step, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0
                   for step in steps)


def check_binding(body):
    """"verified" when the form's cert= (Base64 DER) and sig= (Base64) fields hold a signature of the
    sign material by the certificate's RSA key, "refused" when they do not, "absent" without them."""
    fields = form_fields(body)
    if b"cert" not in fields or b"sig" not in fields:
        return "absent"
    cert, signature = base64_text(fields[b"cert"]), base64_text(fields[b"sig"])
    if not cert or not signature:
        return "refused"
    return "verified" if signature_verifies(cert, signature) else "refused"


# ---------------------------------------------------------------- server

class Log:
    def __init__(self, state_dir):
        self.dir = state_dir
        os.makedirs(os.path.join(state_dir, "requests"), exist_ok=True)
        self.count = 0
        self.lock = threading.Lock()

    def record(self, listener, raw, method, target, headers, body, sni, answer, extra=None):
        with self.lock:
            self.count += 1
            n = self.count
            with open(os.path.join(self.dir, "requests", "%04d.raw" % n), "wb") as f:
                f.write(raw)
            entry = {"n": n, "time": round(time.time(), 3), "listener": listener, "method": method,
                     "target": target, "headers": headers, "body_b64": base64.b64encode(body).decode(),
                     "sni": sni, "answer": answer}
            entry.update(extra or {})
            with open(os.path.join(self.dir, "requests.jsonl"), "a", encoding="utf-8") as f:
                f.write(json.dumps(entry, ensure_ascii=False) + "\n")
            return os.path.join(self.dir, "requests", "%04d.answer-head" % n)


def read_request(conn):
    """Returns (raw bytes, method, target, headers, body) or None."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(65536)
        if not chunk:
            return None
        data += chunk
        if len(data) > 1 << 20:
            return None
    head, _, rest = data.partition(b"\r\n\r\n")
    lines = head.split(b"\r\n")
    parts = lines[0].decode("latin-1").split(" ")
    if len(parts) != 3:
        return None
    headers = []
    for line in lines[1:]:
        name, _, value = line.decode("latin-1").partition(":")
        headers.append([name, value.lstrip(" ")])
    length = next((int(v) for n, v in headers if n.lower() == "content-length"), 0)
    while len(rest) < length:
        chunk = conn.recv(65536)
        if not chunk:
            break
        rest += chunk
    body = rest[:length]
    return head + b"\r\n\r\n" + body, parts[0], parts[1], headers, body


def send_answer(conn, answer, head_path):
    if answer.get("delay_ms"):
        time.sleep(answer["delay_ms"] / 1000)
    if answer.get("stall"):
        STOP.wait()  # accepted, never answered
        return
    if "raw" in answer:
        conn.sendall(answer["raw"].encode("latin-1"))
        return
    body = body_bytes(answer)
    status = answer.get("status", 200)
    lines = ["HTTP/1.1 %d %s" % (status, answer.get("reason", "OK"))]
    for name, value in answer.get("headers", []):
        lines.append("%s: %s" % (name, value))
    if answer.get("header_padding"):  # many ordinary lines adding up to about this many bytes
        left, i = answer["header_padding"], 0
        while left > 0:
            line = "X-Pad-%d: %s" % (i, "p" * min(max(left - 16, 1), 1000))
            lines.append(line)
            left -= len(line) + 2
            i += 1
    if answer.get("header_line_bytes"):
        lines.append("X-Giant: " + "g" * answer["header_line_bytes"])
    length = answer.get("content_length", "auto")
    if length == "auto":
        lines.append("Content-Length: %d" % len(body))
    elif length is not None:
        lines.append("Content-Length: %s" % length)
    head = ("\r\n".join(lines) + "\r\n\r\n").encode("gbk", errors="replace")
    with open(head_path, "wb") as f:  # so tests can compare what the client read
        f.write(head)
    if answer.get("close_in_headers"):
        conn.sendall(head[: len(head) // 2])
        return
    conn.sendall(head)
    if answer.get("endless_body"):
        piece = b"x" * 4096
        while not STOP.is_set():
            conn.sendall(piece)
    step = answer.get("chunk_bytes")
    if step:
        for i in range(0, len(body), step):
            conn.sendall(body[i:i + step])
            time.sleep(answer.get("chunk_delay_ms", 1) / 1000)
    else:
        conn.sendall(body)
    if answer.get("stall_after_body"):
        STOP.wait()


class Handler(socketserver.BaseRequestHandler):
    def handle(self):
        conn = self.request
        try:
            if isinstance(conn, ssl.SSLSocket):
                conn.do_handshake()
            got = read_request(conn)
            if got is None:
                return
            raw, method, target, headers, body = got
            path, _, query = target.partition("?")
            pick, answer, route = self.server.scenario.answer_for(method, path, query)
            extra = {}
            if "check_binding" in route:
                extra["binding"] = check_binding(body)
                if extra["binding"] == "refused":
                    answer = route["check_binding"].get("refused", {})
            head_path = self.server.log.record(self.server.name, raw, method, target, headers, body,
                                               self.server.sni.pop(conn, None), pick, extra)
            send_answer(conn, answer, head_path)
        except (OSError, ssl.SSLError):
            pass
        finally:
            try:
                conn.close()
            except OSError:
                pass


class Server(socketserver.ThreadingMixIn, socketserver.TCPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, name, port, scenario, log, context=None):
        self.name, self.scenario, self.log, self.context = name, scenario, log, context
        self.sni = {}  # TLS connection -> the server name it asked for
        super().__init__(("127.0.0.1", port), Handler)

    def get_request(self):
        conn, addr = self.socket.accept()
        if self.context:
            conn = self.context.wrap_socket(conn, server_side=True, do_handshake_on_connect=False)
        return conn, addr


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--scenario", required=True)
    ap.add_argument("--state-dir", required=True, help="ports.json, requests.jsonl, requests/, tls/ go here")
    ap.add_argument("--tls", default="self-signed", choices=["self-signed", "ca"])
    ap.add_argument("--names", default="gateway.test,localhost,127.0.0.1", help="names the certificate is for")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--http", action="store_true", help="also listen for plain HTTP")
    args = ap.parse_args()

    scenario = Scenario(args.scenario)
    log = Log(args.state_dir)
    cert, key = make_certificates(os.path.join(args.state_dir, "tls"), args.tls, args.names.split(","))
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)

    https = Server("https", args.port, scenario, log, context)

    def remember_sni(sslobj, name, _ctx):
        https.sni[sslobj] = name
    context.sni_callback = remember_sni
    servers = [https]
    if args.http:
        servers.append(Server("http", 0, scenario, log))
    for s in servers:
        threading.Thread(target=s.serve_forever, daemon=True).start()

    ports = {s.name: s.server_address[1] for s in servers}
    tmp = os.path.join(args.state_dir, "ports.json.tmp")
    with open(tmp, "w") as f:
        json.dump(ports, f)
    os.replace(tmp, os.path.join(args.state_dir, "ports.json"))
    print(json.dumps(ports), flush=True)

    signal.signal(signal.SIGTERM, lambda *_: STOP.set())
    signal.signal(signal.SIGINT, lambda *_: STOP.set())
    parent = os.getppid()
    while not STOP.wait(0.5):
        if os.getppid() != parent:  # whoever started it is gone (a test that crashed): stop too
            break
    for s in servers:
        s.shutdown()
        s.server_close()


if __name__ == "__main__":
    main()
