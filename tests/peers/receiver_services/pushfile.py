"""The push-file command on TCP 8121 as the Windows receiver software reads it,
and the fetch of the pushed file from the sender's web server.

The sender writes "auth\\r\\n test PORT NAME \\r\\n\\r\\n" and then
"Openfile\\r\\nOpen /PATH TYPE \\r\\n" on one connection; the receiver then asks
http://SENDER:PORT/PATH (PATH stays percent-encoded).

Used by the 8121 service (keepalive.py). Options there:
    push_fetch      fetch the pushed file at once (default true)
Records: "push" {conn, port, name, path, type}; "fetched" {path, port, status,
sha256, len} (status 0: no answer, with "error" saying why).
Action "fetch" {path, [port], [method]}: asks the sender's server for a path
(percent-encoded, without the leading "/") on the last announced port and
answers {status, sha256, len}. With "tag" it answers at once and records the
result as "fetched" with that tag instead, for a server that needs the test's
own event loop to answer.
"""

import hashlib
import http.client
import threading

VERBS = {"auth": 3, "Openfile": 2}


def read_auth(conn, lines):
    # " test 8989 Quoril " -> port 8989, name Quoril
    words = lines[1].split() if len(lines) > 1 else []
    conn.push_port = int(words[1]) if len(words) > 1 and words[1].isdigit() else 0
    conn.push_name = words[2] if len(words) > 2 else ""


def read_openfile(service, conn, lines):
    words = lines[1].split(" ") if len(lines) > 1 else []
    path = words[1][1:] if len(words) > 1 and words[1].startswith("/") else ""
    kind = words[2] if len(words) > 2 else ""
    port = getattr(conn, "push_port", 0)
    service.last_push = (conn.peer[0], port)
    service.record("push", {"conn": conn.number, "port": port, "name": getattr(conn, "push_name", ""),
                            "path": path, "type": kind})
    if service.opt("push_fetch") is False or not port:
        return

    def fetch_and_record():
        result = fetch(conn.peer[0], port, path)
        result.update({"path": path, "port": port})
        service.record("fetched", result)

    threading.Thread(target=fetch_and_record, daemon=True).start()


def fetch(host, port, path, method="GET"):
    try:
        http_conn = http.client.HTTPConnection(host, port, timeout=10)
        http_conn.request(method, "/" + path)
        response = http_conn.getresponse()
        body = response.read()
        http_conn.close()
    except (OSError, http.client.HTTPException) as exc:
        return {"status": 0, "sha256": "", "len": 0, "error": "%s: %s" % (type(exc).__name__, exc)}
    return {"status": response.status, "sha256": hashlib.sha256(body).hexdigest(), "len": len(body)}


def fetch_action(service, args):
    host, port = getattr(service, "last_push", (None, 0))
    host = args.get("host", host)
    port = int(args.get("port", port) or 0)
    if not host or not port:
        return {"status": 0, "sha256": "", "len": 0, "error": "no sender port known"}
    path = args.get("path", "")
    if "tag" not in args:
        return fetch(host, port, path, args.get("method", "GET"))

    def fetch_and_record():
        result = fetch(host, port, path, args.get("method", "GET"))
        result.update({"path": path, "port": port, "tag": args["tag"]})
        service.record("fetched", result)

    threading.Thread(target=fetch_and_record, daemon=True).start()
    return None
