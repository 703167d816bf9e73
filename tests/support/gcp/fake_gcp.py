#!/usr/bin/env python3
"""A fake of Google's OAuth token endpoint, Resource Manager v3 and GKE v1 on
127.0.0.1, port 0, over plain HTTP.

Prints "HALCYRA_PORT=<port>" once it listens and serves until its standard
input closes. The wire shapes are Google's REST ones (JSON bodies, errors as
{"error": {"code", "message", "status"}}), checked by driving the fake with
google-cloud-resource-manager, google-cloud-container and google-auth
(check_fake_gcp.py) and, for GKE, with the gcloud tool.

  POST /token                                  jwt-bearer (a service-account JWT,
                                               RS256 checked against the public key
                                               of its iss) and refresh_token grants
  GET  /v3/projects:search[?pageToken=N]       pages of state["page_size"] projects
  GET  /v1/projects/P/locations/L/clusters     L "-" lists every location of P
  GET  /v1/projects/P/locations/L/clusters/C
  GET  /computeMetadata/v1/instance/service-accounts/default/token   (Metadata-Flavor: Google)
  POST /admin/state                            merges a JSON object into the state
  GET  /admin/log                              {"log": [...], "max_in_flight": N}
"""
import json
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, unquote, urlsplit

import google.auth.jwt

STATE = {
    # client_email -> public key PEM of the service accounts whose JWTs are accepted.
    "service_accounts": {},
    # The one authorized user whose refresh token is accepted.
    "authorized_user": {"client_id": "", "client_secret": "", "refresh_token": ""},
    # Access tokens accepted besides the issued ones (gcloud's token file).
    "static_tokens": [],
    "projects": [],
    "page_size": 2,
    "fail_pages": [],  # indexes of search pages answered 500
    # project id -> GKE cluster objects (each with "name" and "location").
    "clusters": {},
    "deny_locations": [],  # locations whose listing answers 403
    "list_delay_ms": 0,
    "delay_ms": 0,  # every answer waits this long (benchmarks)
}
LOG = []
ISSUED = set()
LOCK = threading.Lock()
IN_FLIGHT = [0, 0]  # now, most at once
COUNTER = [0]


# Enum values as numbers, for clients that ask "$alt=json;enum-encoding=int".
PROJECT_STATES = {"STATE_UNSPECIFIED": 0, "ACTIVE": 1, "DELETE_REQUESTED": 2}
CLUSTER_STATUSES = {"STATUS_UNSPECIFIED": 0, "PROVISIONING": 1, "RUNNING": 2, "RECONCILING": 3, "STOPPING": 4,
                    "ERROR": 5, "DEGRADED": 6}


def int_enums(query):
    return "enum-encoding=int" in ";".join(query.get("$alt", []))


def google_error(code, status, message):
    return code, {"error": {"code": code, "message": message, "status": status}}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, status, body):
        if STATE["delay_ms"]:
            time.sleep(STATE["delay_ms"] / 1000.0)
        data = json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json; charset=UTF-8")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def raw_body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n else b""

    def record(self, **fields):
        with LOCK:
            LOG.append(dict(time=time.time(), **fields))

    def authorized(self):
        auth = self.headers.get("Authorization", "")
        token = auth[len("Bearer "):] if auth.startswith("Bearer ") else ""
        with LOCK:
            ok = token in ISSUED or token in STATE["static_tokens"]
        if not ok:
            self.reply(*google_error(401, "UNAUTHENTICATED",
                                     "Request had invalid authentication credentials. Expected OAuth 2 access "
                                     "token, login cookie or other valid authentication credential."))
        return ok

    # --- token endpoint ---

    def token(self):
        form = {k: v[0] for k, v in parse_qs(self.raw_body().decode()).items()}
        grant = form.get("grant_type", "")
        self.record(op="token", grant_type=grant)
        bad = (400, {"error": "invalid_grant", "error_description": "Bad Request"})
        if grant == "urn:ietf:params:oauth:grant-type:jwt-bearer":
            assertion = form.get("assertion", "")
            try:
                claims = google.auth.jwt.decode(assertion, verify=False)
                pem = STATE["service_accounts"].get(claims.get("iss", ""))
                if pem is None:
                    return self.reply(400, {"error": "invalid_grant", "error_description": "Invalid grant: account not found"})
                # google-auth names Google's own address whatever the key's
                # token_uri; Go's library names the token_uri.
                token_url = f"http://{self.headers.get('Host')}/token"
                claims = google.auth.jwt.decode(assertion, certs=pem,
                                                audience=[token_url, "https://oauth2.googleapis.com/token"])
            except Exception:  # a bad signature, audience or expiry
                return self.reply(400, {"error": "invalid_grant", "error_description": "Invalid JWT Signature."})
            if "https://www.googleapis.com/auth/cloud-platform" not in claims.get("scope", "").split():
                return self.reply(400, {"error": "invalid_scope", "error_description": "Invalid OAuth scope."})
            self.record(op="jwt", iss=claims["iss"], aud=claims["aud"], header_kid=google.auth.jwt.decode_header(assertion).get("kid"))
        elif grant == "refresh_token":
            user = STATE["authorized_user"]
            if not user["refresh_token"] or any(form.get(k) != user[k] for k in
                                                ("client_id", "client_secret", "refresh_token")):
                return self.reply(*bad)
        else:
            return self.reply(400, {"error": "unsupported_grant_type", "error_description": "Invalid grant_type"})
        self.issue_token()

    def issue_token(self):
        with LOCK:
            COUNTER[0] += 1
            token = f"ya29.fake-{COUNTER[0]}"
            ISSUED.add(token)
        self.reply(200, {"access_token": token, "expires_in": 3599, "token_type": "Bearer",
                         "scope": "https://www.googleapis.com/auth/cloud-platform"})

    # --- Resource Manager v3 ---

    def search_projects(self, query):
        index = int((query.get("pageToken") or ["0"])[0] or 0)
        self.record(op="projects:search", page=index)
        if index in STATE["fail_pages"]:
            return self.reply(*google_error(500, "INTERNAL", "Internal error encountered."))
        size = STATE["page_size"]
        projects = STATE["projects"]
        page = projects[index * size:(index + 1) * size]
        if int_enums(query):
            page = [dict(p, state=PROJECT_STATES[p["state"]]) if "state" in p else p for p in page]
        body = {"projects": page} if page else {}
        if (index + 1) * size < len(projects):
            body["nextPageToken"] = str(index + 1)
        self.reply(200, body)

    # --- GKE v1 ---

    def cluster_object(self, project, c, query):
        out = dict(c)
        if int_enums(query) and "status" in out:
            out["status"] = CLUSTER_STATUSES[out["status"]]
        out.setdefault("selfLink", "https://container.googleapis.com/v1/projects/%s/locations/%s/clusters/%s" % (
            project, c["location"], c["name"]))
        return out

    def list_clusters(self, project, location, query):
        with LOCK:
            IN_FLIGHT[0] += 1
            IN_FLIGHT[1] = max(IN_FLIGHT[1], IN_FLIGHT[0])
        try:
            self.record(op="clusters.list", project=project, location=location)
            if STATE["list_delay_ms"]:
                time.sleep(STATE["list_delay_ms"] / 1000.0)
            if location in STATE["deny_locations"]:
                return self.reply(*google_error(
                    403, "PERMISSION_DENIED",
                    'Required "container.clusters.list" permission(s) for "projects/%s".' % project))
            clusters = [self.cluster_object(project, c, query) for c in STATE["clusters"].get(project, [])
                        if location == "-" or c["location"] == location]
            self.reply(200, {"clusters": clusters} if clusters else {})
        finally:
            with LOCK:
                IN_FLIGHT[0] -= 1

    def get_cluster(self, project, location, name, query):
        self.record(op="clusters.get", project=project, location=location, name=name)
        for c in STATE["clusters"].get(project, []):
            if c["name"] == name and (location == "-" or c["location"] == location):
                return self.reply(200, self.cluster_object(project, c, query))
        self.reply(*google_error(404, "NOT_FOUND",
                                 "Not found: projects/%s/locations/%s/clusters/%s." % (project, location, name)))

    def do_GET(self):
        url = urlsplit(self.path)
        query = parse_qs(url.query)
        if url.path == "/admin/log":
            with LOCK:
                return self.reply(200, {"log": LOG, "max_in_flight": IN_FLIGHT[1]})
        if url.path == "/computeMetadata/v1/instance/service-accounts/default/token":
            self.record(op="metadata", flavor=self.headers.get("Metadata-Flavor", ""))
            if self.headers.get("Metadata-Flavor") != "Google":
                return self.reply(403, {"error": "missing Metadata-Flavor header"})
            return self.issue_token()
        if not self.authorized():
            return
        if url.path == "/v3/projects:search":
            return self.search_projects(query)
        # Segments split before decoding, as Google's front end does.
        parts = [unquote(p) for p in url.path.split("/")]
        if len(parts) in (7, 8) and parts[1:3] == ["v1", "projects"] and parts[4] == "locations" and \
                parts[6] == "clusters":
            if len(parts) == 7:
                return self.list_clusters(parts[3], parts[5], query)
            return self.get_cluster(parts[3], parts[5], parts[7], query)
        self.reply(*google_error(404, "NOT_FOUND", "Requested entity was not found: " + url.path))

    def do_POST(self):
        url = urlsplit(self.path)
        if url.path == "/admin/state":
            state = json.loads(self.raw_body() or b"{}")
            with LOCK:
                STATE.update(state)
                if state.get("reset_log"):
                    LOG.clear()
                    IN_FLIGHT[1] = 0
            return self.reply(200, {})
        if url.path == "/token":
            return self.token()
        self.reply(*google_error(404, "NOT_FOUND", "Requested entity was not found."))


def main():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    print(f"HALCYRA_PORT={server.server_address[1]}", flush=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    sys.stdin.read()
    server.shutdown()


if __name__ == "__main__":
    main()
