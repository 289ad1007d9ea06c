#!/usr/bin/env python3
"""Test gateway: speaks the gateway side of the client's exchanges over HTTPS, driven by a JSON
scenario, records every request it receives, and misbehaves on demand. Standard library only
(certificates are made with the openssl command). See README.md for the scenario format."""

import argparse
import base64
import hashlib
import json
import os
import random
import select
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
        self.tunnel = data.get("tunnel", {})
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
        return None, self.default, None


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
            tunnel = self.server.tunnel
            if route is None and tunnel and path in tunnel.files:
                answer = {"body_file": tunnel.files[path]}
            route = route or {}
            extra = {}
            if "check_binding" in route:
                extra["binding"] = check_binding(body)
                if extra["binding"] == "refused":
                    answer = route["check_binding"].get("refused", {})
            head_path = self.server.log.record(self.server.name, raw, method, target, headers, body,
                                               self.server.sni.pop(conn, None), pick, extra)
            if tunnel:  # before the answer goes out, so the tunnel knows the user when it connects
                tunnel.note_answer(answer)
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

    def __init__(self, name, port, scenario, log, context=None, tunnel=None):
        self.name, self.scenario, self.log, self.context, self.tunnel = name, scenario, log, context, tunnel
        self.sni = {}  # TLS connection -> the server name it asked for
        super().__init__(("127.0.0.1", port), Handler)

    def get_request(self):
        conn, addr = self.socket.accept()
        if self.context:
            conn = self.context.wrap_socket(conn, server_side=True, do_handshake_on_connect=False)
        return conn, addr


# ---------------------------------------------------------------- tunnel side

# The tunnel side's fixed addresses: the gateway's namespace keeps TUN_CLIENT_IF with CLIENT_ADDRESS,
# the holder's namespace gets its peer with SERVER_ADDRESS and a test network behind it.
TUN_CLIENT_IF, TUN_SERVER_IF, TUN_NETWORK_IF = "tvpn-cl", "tvpn-gw", "tnet0"
CLIENT_ADDRESS, SERVER_ADDRESS, VPN_PORT = "192.0.2.2", "192.0.2.1", 1194
TEST_NETWORK, TEST_HOST, ECHO_PORT, SINK_PORT = "198.51.100.0/24", "198.51.100.1", 7, 9
START_LIMIT = 15  # seconds the servers have to come up

CLIENT_CONF = ("client\ndev tun\nproto udp\nremote %s %d\nnobind\nca ca.crt\nremote-cert-tls server\n"
               "verify-x509-name tessaly-tunnel name\nverb 3\n" % (SERVER_ADDRESS, VPN_PORT))

SERVER_CONF = """dev tun
proto %(proto)s
local %(address)s
port %(port)d
topology subnet
server %(pool)s 255.255.255.0
ca ca.crt
cert server.crt
key server.key
dh none
verify-client-cert none
username-as-common-name
disable-dco
keepalive 10 60
push "route 198.51.100.0 255.255.255.0"
management %(name)s.sock unix
management-client-auth
log %(name)s.log
verb 3
"""

_libc = None


def die_with_parent(parent):
    """A preexec_fn: the child is killed when the thread that starts it ends (start children from
    the main thread, so that is when the gateway goes). `parent` is the gateway's pid."""
    global _libc
    if _libc is None:
        import ctypes
        _libc = ctypes.CDLL(None, use_errno=True)
    prctl = _libc.prctl  # looked up now, not in the forked child

    def arm():
        prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG
        if os.getppid() != parent:  # it went before the signal was armed
            os.kill(os.getpid(), signal.SIGKILL)
    return arm


def interface_exists(name):
    try:
        socket.if_nametoindex(name)  # this namespace's, unlike /sys/class/net
        return True
    except OSError:
        return False


def unix_connect(path):
    """Connects to a Unix socket, also one whose path is longer than a socket address holds."""
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    if len(os.fsencode(path)) < 100:
        s.connect(path)
        return s
    fd = os.open(os.path.dirname(path), os.O_PATH)
    try:
        s.connect("/proc/self/fd/%d/%s" % (fd, os.path.basename(path)))
    finally:
        os.close(fd)
    return s


def cookie_value(headers, name):
    """The value of cookie `name` in an answer's Set-Cookie headers: the text after "name=" up to
    the next ";" or the header's end. None when no Set-Cookie header sets it."""
    for header, value in headers:
        if header.lower() != "set-cookie":
            continue
        for part in value.split(";"):
            key, eq, text = part.strip().partition("=")
            if eq and key == name:
                return text
    return None


def relay(a, b):
    """Copies bytes both ways until both directions have ended."""
    def pump(src, dst):
        try:
            while True:
                data = src.recv(65536)
                if not data:
                    break
                dst.sendall(data)
        except OSError:
            pass
        try:
            dst.shutdown(socket.SHUT_WR)
        except OSError:
            pass
    other = threading.Thread(target=pump, args=(b, a), daemon=True)
    other.start()
    pump(a, b)
    other.join()


def recv_exact(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            raise ConnectionError("closed")
        data += chunk
    return data


def host_port(host, port):
    return ("[%s]:%d" if ":" in host else "%s:%d") % (host, port)


class ConnectProxyHandler(socketserver.BaseRequestHandler):
    """HTTP CONNECT, no authentication."""

    def handle(self):
        conn = self.request
        try:
            data = b""
            while b"\r\n\r\n" not in data:
                chunk = conn.recv(4096)
                if not chunk or len(data) > 65536:
                    return
                data += chunk
            head, _, rest = data.partition(b"\r\n\r\n")
            parts = head.split(b"\r\n")[0].decode("latin-1").split(" ")
            if len(parts) != 3 or parts[0] != "CONNECT":
                conn.sendall(b"HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n")
                return
            host, _, port = parts[1].rpartition(":")
            host = host.strip("[]")
            self.server.tunnel.event("proxy", kind="http-connect", target=host_port(host, int(port)))
            try:
                upstream = socket.create_connection((host, int(port)), timeout=10)
            except OSError:
                conn.sendall(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n")
                return
            with upstream:
                upstream.settimeout(None)
                conn.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
                if rest:
                    upstream.sendall(rest)
                relay(conn, upstream)
        except (OSError, ValueError):
            pass


class SocksHandler(socketserver.BaseRequestHandler):
    """SOCKS5 without authentication: CONNECT and UDP ASSOCIATE."""

    def read_address(self, conn, kind):
        if kind == 1:
            host = socket.inet_ntop(socket.AF_INET, recv_exact(conn, 4))
        elif kind == 4:
            host = socket.inet_ntop(socket.AF_INET6, recv_exact(conn, 16))
        elif kind == 3:
            host = recv_exact(conn, recv_exact(conn, 1)[0]).decode("latin-1")
        else:
            raise ValueError("address type")
        return host, int.from_bytes(recv_exact(conn, 2), "big")

    @staticmethod
    def reply(code, address=("0.0.0.0", 0)):
        return (bytes([5, code, 0, 1]) + socket.inet_aton(address[0]) + address[1].to_bytes(2, "big"))

    def handle(self):
        conn = self.request
        try:
            version, count = recv_exact(conn, 2)
            methods = recv_exact(conn, count)
            if version != 5 or 0 not in methods:
                conn.sendall(b"\x05\xff")
                return
            conn.sendall(b"\x05\x00")
            version, command, _, kind = recv_exact(conn, 4)
            host, port = self.read_address(conn, kind)
            if command == 1:
                self.connect(conn, host, port)
            elif command == 3:
                self.associate(conn)
            else:
                conn.sendall(self.reply(7))
        except (OSError, ValueError):
            pass

    def connect(self, conn, host, port):
        self.server.tunnel.event("proxy", kind="socks5-connect", target=host_port(host, port))
        try:
            upstream = socket.create_connection((host, port), timeout=10)
        except OSError:
            conn.sendall(self.reply(5))
            return
        with upstream:
            upstream.settimeout(None)
            local = upstream.getsockname()
            conn.sendall(self.reply(0, (local[0], local[1]) if "." in local[0] else ("0.0.0.0", 0)))
            relay(conn, upstream)

    def associate(self, conn):
        """Datagrams from the client (with a SOCKS header) go out from a socket of their own; what
        comes back is wrapped and sent to the client's last address. Ends with the TCP connection."""
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as inner, \
                socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as outer:
            inner.bind((conn.getsockname()[0], 0))
            outer.bind(("0.0.0.0", 0))
            conn.sendall(self.reply(0, inner.getsockname()))
            client_host, client, logged = conn.getpeername()[0], None, False
            while not STOP.is_set():
                ready, _, _ = select.select([conn, inner, outer], [], [], 0.5)
                if conn in ready and not conn.recv(4096):
                    return
                if inner in ready:
                    data, source = inner.recvfrom(65536)
                    if source[0] != client_host or len(data) < 10 or data[2] != 0:
                        continue  # someone else's, or a fragment
                    try:
                        target, payload = self.parse_datagram(data)
                    except ValueError:
                        continue
                    client = source
                    if not logged:
                        self.server.tunnel.event("proxy", kind="socks5-udp", target=host_port(*target))
                        logged = True
                    try:
                        outer.sendto(payload, target)
                    except OSError:
                        pass
                if outer in ready:
                    data, source = outer.recvfrom(65536)
                    if client:
                        head = b"\x00\x00\x00\x01" + socket.inet_aton(source[0]) + source[1].to_bytes(2, "big")
                        inner.sendto(head + data, client)

    @staticmethod
    def parse_datagram(data):
        kind, at = data[3], 4
        if kind == 1:
            host, at = socket.inet_ntop(socket.AF_INET, data[at:at + 4]), at + 4
        elif kind == 3:
            length = data[at]
            host, at = data[at + 1:at + 1 + length].decode("latin-1"), at + 1 + length
            host = socket.gethostbyname(host) if host else host
        else:
            raise ValueError("address type")
        if len(data) < at + 2:
            raise ValueError("short")
        return (host, int.from_bytes(data[at:at + 2], "big")), data[at + 2:]


class ProxyServer(socketserver.ThreadingMixIn, socketserver.TCPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, name, handler, tunnel):
        self.name, self.tunnel = name, tunnel
        super().__init__(("127.0.0.1", 0), handler)


class Tunnel:
    """OpenVPN servers in a network namespace of their own behind a veth pair, whose user check
    accepts the user names and password tokens the gateway's login answers handed out."""

    def __init__(self, state_dir, settings):
        self.dir = os.path.join(state_dir, "tunnel")
        self.events_path = os.path.join(state_dir, "tunnel.jsonl")
        self.info_path = os.path.join(state_dir, "tunnel.json")
        self.refuse = bool(settings.get("refuse"))
        self.accepted = set()
        self.lock = threading.Lock()
        self.holder = None
        self.servers = {}  # "udp"/"tcp" -> Popen
        self.management = {}  # "udp"/"tcp" -> connected socket
        self.proxies = []
        self.veth = False
        self.files = {"/client.conf": os.path.join(self.dir, "client.conf"),
                      "/ca.crt": os.path.join(self.dir, "ca.crt")}

    # -- what the gateway tells it

    def note_answer(self, answer):
        headers = answer.get("headers", [])
        user, password = cookie_value(headers, "UserName"), cookie_value(headers, "PassWord")
        if user is None or password is None:
            return
        token = hashlib.md5(password.encode("gbk", errors="replace")).hexdigest()
        with self.lock:  # the user name as the client's GBK bytes, which is what OpenVPN passes on
            self.accepted.add((user.encode("gbk", errors="replace"), token))

    def event(self, name, **fields):
        entry = {"event": name}
        entry.update(fields)
        entry["time"] = round(time.time(), 3)
        with self.lock:
            with open(self.events_path, "a", encoding="utf-8") as f:
                f.write(json.dumps(entry, ensure_ascii=False) + "\n")

    # -- start

    def start(self):
        """Brings everything up; returns the proxies' ports. Raises SystemExit with a message."""
        if os.geteuid() != 0:
            raise SystemExit("--tunnel needs root (run it in a network namespace of your own)")
        if interface_exists(TUN_CLIENT_IF):
            raise SystemExit("--tunnel: the interface %s already exists in this network namespace "
                             "(another tunnel gateway runs here, or one has not been cleaned up)" % TUN_CLIENT_IF)
        os.makedirs(self.dir, exist_ok=True)
        self.holder = subprocess.Popen(
            ["unshare", "--net", sys.executable, os.path.abspath(__file__), "--tunnel-holder", str(os.getpid())],
            stdout=subprocess.PIPE, preexec_fn=die_with_parent(os.getpid()))
        self.make_pki()
        ready = self.holder.stdout.readline()
        self.holder.stdout.close()
        if ready.strip() != b"ready":
            raise SystemExit("--tunnel: the namespace holder did not start")
        self.make_links()
        for name, proto, pool in (("udp", "udp", "10.8.0.0"), ("tcp", "tcp-server", "10.8.1.0")):
            for stale in (name + ".sock", name + ".log"):  # a state directory used before
                if os.path.lexists(os.path.join(self.dir, stale)):
                    os.unlink(os.path.join(self.dir, stale))
            with open(os.path.join(self.dir, name + ".conf"), "w") as f:
                f.write(SERVER_CONF % {"proto": proto, "address": SERVER_ADDRESS, "port": VPN_PORT,
                                       "pool": pool, "name": name})
            self.servers[name] = subprocess.Popen(
                self.in_holder("openvpn", "--cd", self.dir, "--config", name + ".conf"),
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                preexec_fn=die_with_parent(os.getpid()))
        for name, handler in (("connect_proxy", ConnectProxyHandler), ("socks_proxy", SocksHandler)):
            proxy = ProxyServer(name, handler, self)
            threading.Thread(target=proxy.serve_forever, daemon=True).start()
            self.proxies.append(proxy)
        self.wait_for_servers()
        info = {"holder_pid": self.holder.pid, "server": SERVER_ADDRESS, "port": VPN_PORT,
                "network": TEST_NETWORK, "host": TEST_HOST, "echo_port": ECHO_PORT, "sink_port": SINK_PORT}
        with open(self.info_path + ".tmp", "w") as f:
            json.dump(info, f)
        os.replace(self.info_path + ".tmp", self.info_path)
        return {p.name: p.server_address[1] for p in self.proxies}

    def in_holder(self, *argv):
        return ["nsenter", "--net=/proc/%d/ns/net" % self.holder.pid, *argv]

    def make_pki(self):
        d = lambda name: os.path.join(self.dir, name)
        ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
        run("openssl", "req", "-x509", *ec, "-keyout", d("ca.key"), "-out", d("ca.crt"), "-days", "30",
            "-subj", "/CN=Tessaly Tunnel Test CA", "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign")
        run("openssl", "req", *ec, "-keyout", d("server.key"), "-out", d("server.csr"), "-subj", "/CN=tessaly-tunnel")
        with open(d("server.ext"), "w") as f:
            f.write("basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n")
        run("openssl", "x509", "-req", "-in", d("server.csr"), "-CA", d("ca.crt"), "-CAkey", d("ca.key"),
            "-CAcreateserial", "-out", d("server.crt"), "-days", "30", "-extfile", d("server.ext"))
        with open(d("client.conf"), "w", newline="\n") as f:
            f.write(CLIENT_CONF)

    def make_links(self):
        def batch(argv, commands):
            done = subprocess.run(argv, input="".join(c + "\n" for c in commands).encode(),
                                  stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            if done.returncode != 0:
                raise SystemExit("--tunnel: ip failed: " + done.stderr.decode(errors="replace").strip())
        batch(["ip", "link", "add", TUN_CLIENT_IF, "type", "veth", "peer", "name", TUN_SERVER_IF,
               "netns", str(self.holder.pid)], [])
        self.veth = True
        batch(["ip", "-batch", "-"], [
            "link set lo up",
            "addr add %s/24 dev %s" % (CLIENT_ADDRESS, TUN_CLIENT_IF),
            "link set %s up" % TUN_CLIENT_IF])
        batch(self.in_holder("ip", "-batch", "-"), [
            "link set lo up",
            "addr add %s/24 dev %s" % (SERVER_ADDRESS, TUN_SERVER_IF),
            "link set %s up" % TUN_SERVER_IF])
        # A kernel without the dummy device gets a bridge without ports, which holds a local
        # address just as well.
        made = subprocess.run(self.in_holder("ip", "link", "add", TUN_NETWORK_IF, "type", "dummy"),
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        batch(self.in_holder("ip", "-batch", "-"), [
            *(["link add %s type bridge" % TUN_NETWORK_IF] if made.returncode != 0 else []),
            "addr add %s/24 dev %s" % (TEST_HOST, TUN_NETWORK_IF),
            "link set %s up" % TUN_NETWORK_IF])

    def wait_for_servers(self):
        deadline = time.monotonic() + START_LIMIT
        waiting = set(self.servers)
        while waiting:
            for name in sorted(waiting):
                if self.servers[name].poll() is not None:
                    raise SystemExit("--tunnel: the %s server ended at start:\n%s" % (name, self.log_tail(name)))
                if name not in self.management:
                    try:
                        self.management[name] = unix_connect(os.path.join(self.dir, name + ".sock"))
                    except OSError:
                        continue
                    threading.Thread(target=self.manage, args=(name, self.management[name]), daemon=True).start()
                if "Initialization Sequence Completed" in self.log_tail(name, 1 << 20):
                    waiting.discard(name)
            if waiting:
                if time.monotonic() > deadline:
                    raise SystemExit("--tunnel: the servers did not come up in %d s" % START_LIMIT)
                if STOP.wait(0.01):
                    raise SystemExit("--tunnel: stopped while starting")

    def log_tail(self, name, size=2000):
        try:
            with open(os.path.join(self.dir, name + ".log"), "rb") as f:
                f.seek(max(0, os.fstat(f.fileno()).st_size - size))
                return f.read().decode(errors="replace")
        except OSError:
            return ""

    # -- the user check, over each server's management socket

    def manage(self, server, sock):
        pending = None  # [command, client id, key id, environment] of the CONNECT/REAUTH being read
        try:
            for raw in sock.makefile("rb"):
                line = raw.decode("latin-1").rstrip("\r\n")
                if line.startswith(">CLIENT:ENV,"):
                    if pending is None:
                        continue
                    entry = line[len(">CLIENT:ENV,"):]
                    if entry != "END":
                        key, _, value = entry.partition("=")
                        pending[3][key] = value
                        continue
                    sock.sendall(self.decide(server, *pending[1:]).encode("latin-1"))
                    pending = None
                elif line.startswith(">CLIENT:"):
                    kind, _, rest = line[len(">CLIENT:"):].partition(",")
                    ids = rest.split(",")
                    pending = [kind, ids[0], ids[1], {}] if kind in ("CONNECT", "REAUTH") and len(ids) >= 2 else None
        except OSError:
            pass

    def decide(self, server, cid, kid, env):
        user = env.get("username", "").encode("latin-1")  # the management lines' bytes, undone
        with self.lock:
            accepted = not self.refuse and (user, env.get("password", "")) in self.accepted
        self.event("auth", server=server, user=user.decode("gbk", errors="replace"), accepted=accepted)
        if accepted:
            return "client-auth-nt %s %s\n" % (cid, kid)
        return 'client-deny %s %s "refused" "user name or password token not accepted"\n' % (cid, kid)

    # -- end

    def stop(self):
        for proxy in self.proxies:
            proxy.shutdown()
            proxy.server_close()
        for process in self.servers.values():
            if process.poll() is None:
                process.terminate()
        for process in self.servers.values():
            try:
                process.wait(5)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
        for sock in self.management.values():
            sock.close()
        if self.veth:  # its peer goes with it, so nothing is left for the namespace's slow teardown
            subprocess.run(["ip", "link", "del", TUN_CLIENT_IF], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if self.holder:
            if self.holder.poll() is None:
                self.holder.kill()
            self.holder.wait()


def serve_echo(conn):
    with conn:
        try:
            while True:
                data = conn.recv(65536)
                if not data:
                    break
                conn.sendall(data)
        except OSError:
            pass


def serve_sink(conn):
    buffer = bytearray(1 << 20)
    with conn:
        try:
            while conn.recv_into(buffer):
                pass
        except OSError:
            pass


def tunnel_holder(gateway_pid):
    """Runs in the tunnel's namespace: keeps it alive for as long as the gateway runs, and serves
    the echo and sink services on every address of the namespace."""
    signal.signal(signal.SIGINT, signal.SIG_IGN)  # a Ctrl-C is the gateway's to act on
    listeners = []
    for port, serve in ((ECHO_PORT, serve_echo), (SINK_PORT, serve_sink)):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(("0.0.0.0", port))
        s.listen(64)
        listeners.append(s)

        def accept(s=s, serve=serve):
            while True:
                conn, _ = s.accept()
                threading.Thread(target=serve, args=(conn,), daemon=True).start()
        threading.Thread(target=accept, daemon=True).start()
    sys.stdout.write("ready\n")
    sys.stdout.flush()
    while os.getppid() == gateway_pid:
        time.sleep(0.5)


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--tunnel-holder":
        return tunnel_holder(int(sys.argv[2]))
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--scenario", required=True)
    ap.add_argument("--state-dir", required=True, help="ports.json, requests.jsonl, requests/, tls/ go here")
    ap.add_argument("--tls", default="self-signed", choices=["self-signed", "ca"])
    ap.add_argument("--names", default="gateway.test,localhost,127.0.0.1", help="names the certificate is for")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--http", action="store_true", help="also listen for plain HTTP")
    ap.add_argument("--tunnel", action="store_true",
                    help="also run the tunnel side: OpenVPN servers behind a veth pair and the proxies "
                         "(root; run it in a network namespace of your own)")
    args = ap.parse_args()

    signal.signal(signal.SIGTERM, lambda *_: STOP.set())
    signal.signal(signal.SIGINT, lambda *_: STOP.set())
    parent = os.getppid()
    scenario = Scenario(args.scenario)
    log = Log(args.state_dir)
    tunnel = Tunnel(args.state_dir, scenario.tunnel) if args.tunnel else None
    servers = []
    try:
        ports = {}
        if tunnel:
            try:
                ports.update(tunnel.start())
            except SystemExit as e:  # a test starts it without a terminal: leave the reason in a file
                with open(os.path.join(args.state_dir, "tunnel.error"), "w") as f:
                    f.write("%s\n" % e)
                raise
        cert, key = make_certificates(os.path.join(args.state_dir, "tls"), args.tls, args.names.split(","))
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)

        https = Server("https", args.port, scenario, log, context, tunnel)

        def remember_sni(sslobj, name, _ctx):
            https.sni[sslobj] = name
        context.sni_callback = remember_sni
        servers.append(https)
        if args.http:
            servers.append(Server("http", 0, scenario, log, None, tunnel))
        for s in servers:
            threading.Thread(target=s.serve_forever, daemon=True).start()

        ports.update({s.name: s.server_address[1] for s in servers})
        tmp = os.path.join(args.state_dir, "ports.json.tmp")
        with open(tmp, "w") as f:
            json.dump(ports, f)
        os.replace(tmp, os.path.join(args.state_dir, "ports.json"))
        print(json.dumps(ports), flush=True)

        while not STOP.wait(0.5):
            if os.getppid() != parent:  # whoever started it is gone (a test that crashed): stop too
                break
    finally:
        for s in servers:
            s.shutdown()
            s.server_close()
        if tunnel:
            tunnel.stop()


if __name__ == "__main__":
    main()
