#!/usr/bin/env python3
"""A fake of Azure Resource Manager (subscriptions, AKS managed clusters and
their credentials) and of the Azure AD token endpoints, over TLS on
127.0.0.1, port 0.

Prints "HALCYRA_PORT=<port>" and then "CA=<file>" (the PEM of the CA that
signed its certificate) once it listens, and serves until its standard input
closes. The wire shapes are those of ARM: lists are {"value": [...],
"nextLink": ...}, errors {"error": {"code", "message"}}, credential answers
{"kubeconfigs": [{"name", "value": base64}]}; checked by driving the fake
with Azure's own Python SDK (check_fake_arm.py).

The test sets the state through POST /_admin/state (a JSON object whose keys
replace those of the state below) and reads what was asked through
GET /_admin/log.
"""
import base64
import json
import os
import shutil
import ssl
import subprocess
import sys
import tempfile
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

STATE = {
    # Bearer tokens ARM accepts.
    "arm_tokens": ["arm-token"],
    # The client-secret grant: the token endpoint gives `access_token` for
    # this client and secret; `token_answer` (a text) replaces its answer.
    "client_id": "client-1",
    "client_secret": "secret-1",
    "access_token": "arm-token",
    "expires_in": 3599,
    "token_answer": None,
    # The managed identity endpoint's token ("" answers 400: no identity).
    "managed_identity_token": "",
    # Subscriptions: {"subscriptionId", "displayName", "tenantId", "state"}.
    "subscriptions": [],
    # Clusters by subscription ID: each {"name", "resourceGroup", "location",
    # "fqdn", "kubernetesVersion", "currentKubernetesVersion",
    # "provisioningState", "tags"}; "id" replaces the built resource ID,
    # a key set to None is left out of the record.
    "clusters": {},
    "page_size": 1000,
    # Pages (1-based) that answer 500: {"subscriptions": 2, "clusters": 2}.
    "fail_pages": {},
    # The nextLink of list pages goes to this "scheme://host:port" instead.
    "next_link_origin": None,
    # Kubeconfigs by cluster name: {"admin": text, "user": text}; a missing
    # kind answers 403 AuthorizationFailed (refused); "raw_admin"/"raw_user"
    # give the answer's "value" as it stands (not base64 of a text);
    # "empty_admin"/"empty_user" true answer an empty list.
    "kubeconfigs": {},
    # Every answer but the admin ones waits this long (benchmarks: a distant
    # region).
    "delay_ms": 0,
}
LOG = []
LOCK = threading.Lock()
PORT = 0


def arm_error(code, message):
    return {"error": {"code": code, "message": message}}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, status, body):
        data = body.encode() if isinstance(body, str) else json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json; charset=utf-8")
        self.send_header("Content-Length", str(len(data)))
        self.send_header("x-ms-request-id", "fake-request")
        self.end_headers()
        self.wfile.write(data)

    def body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n else b""

    def record(self, authorized):
        with LOCK:
            LOG.append({"method": self.command, "path": self.path, "authorized": authorized,
                        "has_token": "Authorization" in self.headers})

    def do_GET(self):
        self.route("GET")

    def do_POST(self):
        self.route("POST")

    def route(self, method):
        url = urlsplit(self.path)
        path, query = url.path, parse_qs(url.query)
        body = self.body()
        if path == "/_admin/state" and method == "POST":
            with LOCK:
                STATE.update(json.loads(body or b"{}"))
            return self.reply(200, {})
        if path == "/_admin/log":
            with LOCK:
                return self.reply(200, {"log": LOG})
        with LOCK:
            delay = STATE["delay_ms"] / 1000.0
        if delay:
            time.sleep(delay)
        if path.endswith("/oauth2/v2.0/token") and method == "POST":
            self.record(None)
            return self.token(parse_qs(body.decode()))
        if path.endswith("/v2.0/.well-known/openid-configuration"):
            tenant = path.split("/")[1]
            base = f"https://127.0.0.1:{PORT}/{tenant}"
            return self.reply(200, {"token_endpoint": f"{base}/oauth2/v2.0/token",
                                    "authorization_endpoint": f"{base}/oauth2/v2.0/authorize",
                                    "issuer": f"{base}/v2.0",
                                    "device_authorization_endpoint": f"{base}/oauth2/v2.0/devicecode"})
        if path == "/metadata/identity/oauth2/token":
            self.record(None)
            with LOCK:
                token = STATE["managed_identity_token"]
            if self.headers.get("Metadata") != "true":
                return self.reply(400, {"error": "invalid_request", "error_description": "Required metadata header not specified"})
            if not token:
                return self.reply(400, {"error": "invalid_request", "error_description": "Identity not found"})
            return self.reply(200, {"access_token": token, "expires_on": "4102444800", "resource": query.get("resource", [""])[0],
                                    "token_type": "Bearer"})
        auth = self.headers.get("Authorization", "")
        with LOCK:
            ok = auth.startswith("Bearer ") and auth[7:] in STATE["arm_tokens"]
        self.record(ok)
        if not ok:
            return self.reply(401, arm_error("InvalidAuthenticationToken", "The access token is invalid."))
        parts = [p for p in path.split("/") if p]
        if parts == ["subscriptions"] and method == "GET":
            with LOCK:
                subs = [self.subscription(s) for s in STATE["subscriptions"]]
            return self.page("subscriptions", subs, query)
        if (len(parts) == 5 and parts[0] == "subscriptions" and parts[2:] ==
                ["providers", "Microsoft.ContainerService", "managedClusters"] and method == "GET"):
            sub = parts[1]
            with LOCK:
                clusters = [self.cluster(sub, c) for c in STATE["clusters"].get(sub, [])]
            return self.page("clusters", clusters, query)
        if (len(parts) == 9 and parts[0] == "subscriptions" and parts[2] == "resourceGroups" and
                parts[4:7] == ["providers", "Microsoft.ContainerService", "managedClusters"] and method == "POST" and
                parts[8] in ("listClusterAdminCredential", "listClusterUserCredential")):
            return self.credential(parts[1], parts[3], parts[7], "admin" if "Admin" in parts[8] else "user")
        return self.reply(404, arm_error("InvalidResourceType", f"no route for {method} {path}"))

    def token(self, form):
        with LOCK:
            state = dict(STATE)
        if state["token_answer"] is not None:
            return self.reply(200, state["token_answer"])
        if form.get("grant_type") != ["client_credentials"]:
            return self.reply(400, {"error": "unsupported_grant_type", "error_description": "AADSTS70003: grant"})
        if form.get("client_id") != [state["client_id"]] or form.get("client_secret") != [state["client_secret"]]:
            return self.reply(401, {"error": "invalid_client",
                                    "error_description": "AADSTS7000215: Invalid client secret provided.\nTrace ID: x"})
        return self.reply(200, {"token_type": "Bearer", "expires_in": state["expires_in"],
                                "ext_expires_in": state["expires_in"], "access_token": state["access_token"]})

    @staticmethod
    def subscription(s):
        out = {"id": "/subscriptions/" + s["subscriptionId"], "authorizationSource": "RoleBased",
               "managedByTenants": [], "subscriptionPolicies": {"locationPlacementId": "Public_2014-09-01",
                                                                "quotaId": "PayAsYouGo_2014-09-01",
                                                                "spendingLimit": "Off"}}
        out.update({k: v for k, v in s.items() if v is not None})
        return out

    @staticmethod
    def cluster(sub, c):
        rid = c.get("id", f"/subscriptions/{sub}/resourceGroups/{c.get('resourceGroup', 'rg')}"
                          f"/providers/Microsoft.ContainerService/managedClusters/{c['name']}")
        props = {"provisioningState": "Succeeded", "powerState": {"code": "Running"},
                 "kubernetesVersion": "1.30.3", "currentKubernetesVersion": "1.30.3",
                 "dnsPrefix": c["name"] + "-dns", "fqdn": f"{c['name']}-dns-abc.hcp.{c.get('location', 'westeurope')}.azmk8s.io",
                 "azurePortalFQDN": "portal.example", "enableRBAC": True, "nodeResourceGroup": "MC_" + c["name"],
                 "agentPoolProfiles": [{"name": "nodepool1", "count": 3, "vmSize": "Standard_DS2_v2",
                                        "osType": "Linux", "mode": "System"}]}
        for key in ("fqdn", "kubernetesVersion", "currentKubernetesVersion", "provisioningState"):
            if key in c:
                if c[key] is None:
                    props.pop(key, None)
                else:
                    props[key] = c[key]
        out = {"id": rid, "location": c.get("location", "westeurope"), "name": c["name"],
               "type": "Microsoft.ContainerService/ManagedClusters", "properties": props,
               "sku": {"name": "Base", "tier": "Free"}}
        if c.get("tags") is not None:
            out["tags"] = c["tags"]
        return out

    def page(self, kind, items, query):
        with LOCK:
            size = STATE["page_size"]
            fail = STATE["fail_pages"].get(kind)
            origin = STATE["next_link_origin"]
        skip = int(query.get("$skiptoken", ["0"])[0])
        number = skip // size + 1
        if fail == number:
            return self.reply(500, arm_error("InternalServerError", f"page {number} of {kind} failed"))
        out = {"value": items[skip:skip + size]}
        if skip + size < len(items):
            base = origin or f"https://127.0.0.1:{PORT}"
            api = query.get("api-version", [""])[0]
            out["nextLink"] = f"{base}{urlsplit(self.path).path}?api-version={api}&$skiptoken={skip + size}"
        return self.reply(200, out)

    def credential(self, sub, group, name, kind):
        with LOCK:
            configs = STATE["kubeconfigs"].get(name, {})
            clusters = [c for c in STATE["clusters"].get(sub, []) if c["name"] == name]
        if not clusters or clusters[0].get("resourceGroup", "rg") != group:
            return self.reply(404, arm_error("ResourceNotFound", f"The Resource 'Microsoft.ContainerService/managedClusters/{name}' under resource group '{group}' was not found."))
        if configs.get("empty_" + kind):
            return self.reply(200, {"kubeconfigs": []})
        if "raw_" + kind in configs:
            return self.reply(200, {"kubeconfigs": [{"name": "cluster" + kind.capitalize(), "value": configs["raw_" + kind]}]})
        if kind not in configs:
            return self.reply(403, arm_error("AuthorizationFailed", f"The client does not have authorization to perform action 'Microsoft.ContainerService/managedClusters/listCluster{kind.capitalize()}Credential/action'."))
        value = base64.b64encode(configs[kind].encode()).decode()
        return self.reply(200, {"kubeconfigs": [{"name": "cluster" + kind.capitalize(), "value": value}]})


def make_certificates(folder):
    ca_key, ca = os.path.join(folder, "ca.key"), os.path.join(folder, "ca.pem")
    key, csr, cert = os.path.join(folder, "tls.key"), os.path.join(folder, "tls.csr"), os.path.join(folder, "tls.pem")
    ext = os.path.join(folder, "ext.cnf")
    with open(ext, "w") as f:
        f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n"
                "keyUsage=digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n"
                "authorityKeyIdentifier=keyid\nsubjectKeyIdentifier=hash\n")
    quiet = {"stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL, "stdin": subprocess.DEVNULL, "check": True}
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca_key, "-out", ca,
                    "-days", "2", "-subj", "/CN=fake-arm-ca"], **quiet)
    subprocess.run(["openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr,
                    "-subj", "/CN=127.0.0.1"], **quiet)
    subprocess.run(["openssl", "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial",
                    "-out", cert, "-days", "2", "-extfile", ext], **quiet)
    return ca, cert, key


def main():
    global PORT
    folder = tempfile.mkdtemp(prefix="fake-arm-")
    ca, cert, key = make_certificates(folder)
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    PORT = server.server_address[1]
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print(f"HALCYRA_PORT={PORT}", flush=True)
    print(f"CA={ca}", flush=True)
    sys.stdin.read()
    server.shutdown()
    shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
