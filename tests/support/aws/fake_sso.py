#!/usr/bin/env python3
"""A fake of AWS SSO OIDC and the SSO portal on 127.0.0.1, port 0.

Prints "HALCYRA_PORT=<port>" once it listens and serves until its standard
input closes. The wire shapes are those of AWS (REST-JSON; errors carry
x-amzn-ErrorType and a JSON body), checked by driving the fake with boto3's
"sso-oidc" and "sso" clients (check_fake_sso.py).

The test sets the state through POST /admin/state (a JSON object merged
into the state below) and reads what was asked through GET /admin/log.
"""
import json
import sys
import threading
import time
import uuid
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

STATE = {
    "access_token": "fake-access-token",
    "refresh_token": "",
    "expires_in": 28800,
    "interval": 1,
    "device_expires_in": 600,
    "verification_uri": "https://device.sso.example.com/",
    "verification_uri_complete": None,  # None: verification_uri + "?user_code=..."
    # Outcomes of CreateToken, used in order; when used up: "ok".
    "token_outcomes": [],
    "accounts": [{"accountId": "111111111111", "accountName": "dev", "emailAddress": "dev@example.com"}],
    "roles": {"111111111111": ["ReadOnly"]},
    "page_size": 1,
    "role_credentials": {"accessKeyId": "ASIAFAKE", "secretAccessKey": "fakesecret", "sessionToken": "faketoken",
                         "expiration": 1893456000000},
    "client_secret_expires_at": 1893456000,
    # Failures on purpose: the account listing, and the role listing of these accounts (500).
    "fail_accounts": False,
    "fail_roles": [],
}
LOG = []
LOCK = threading.Lock()

OUTCOMES = {
    "pending": (400, "AuthorizationPendingException", {"error": "authorization_pending",
                                                       "error_description": "Authorization is still pending"}),
    "slow_down": (400, "SlowDownException", {"error": "slow_down", "error_description": "Client is polling too fast"}),
    "expired": (400, "ExpiredTokenException", {"error": "expired_token", "error_description": "Device code expired"}),
    "denied": (400, "AccessDeniedException", {"error": "access_denied", "error_description": "Denied"}),
}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, status, body, error_type=None):
        data = json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.send_header("x-amzn-RequestId", str(uuid.uuid4()))
        if error_type:
            self.send_header("x-amzn-ErrorType", error_type + ":http://internal.amazon.com/coral/com.amazonaws.fake/")
        self.end_headers()
        self.wfile.write(data)

    def body(self):
        n = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(n) if n else b""
        return json.loads(raw) if raw else {}

    def record(self, op, **fields):
        with LOCK:
            LOG.append(dict(op=op, time=time.time(), **fields))

    def unauthorized(self):
        self.reply(401, {"message": "Session token not found or invalid"}, "UnauthorizedException")

    def bearer_ok(self):
        return self.headers.get("x-amz-sso_bearer_token") == STATE["access_token"]

    def do_POST(self):
        url = urlsplit(self.path)
        if url.path == "/admin/state":
            with LOCK:
                STATE.update(self.body())
            return self.reply(200, {})
        if url.path == "/admin/reset-log":
            with LOCK:
                LOG.clear()
            return self.reply(200, {})
        body = self.body()
        if url.path == "/client/register":
            self.record("RegisterClient", body=body)
            return self.reply(200, {"clientId": "client-" + uuid.uuid4().hex[:8], "clientSecret": "secret-xyz",
                                    "clientIdIssuedAt": int(time.time()),
                                    "clientSecretExpiresAt": STATE["client_secret_expires_at"]})
        if url.path == "/device_authorization":
            self.record("StartDeviceAuthorization", body=body)
            complete = STATE["verification_uri_complete"]
            if complete is None:
                complete = STATE["verification_uri"] + "?user_code=ABCD-EFGH"
            return self.reply(200, {"deviceCode": "device-123", "userCode": "ABCD-EFGH",
                                    "verificationUri": STATE["verification_uri"],
                                    "verificationUriComplete": complete,
                                    "expiresIn": STATE["device_expires_in"], "interval": STATE["interval"]})
        if url.path == "/token":
            self.record("CreateToken", body=body)
            with LOCK:
                outcome = STATE["token_outcomes"].pop(0) if STATE["token_outcomes"] else "ok"
            if outcome != "ok":
                status, code, payload = OUTCOMES[outcome]
                return self.reply(status, payload, code)
            answer = {"accessToken": STATE["access_token"], "tokenType": "Bearer", "expiresIn": STATE["expires_in"]}
            if STATE["refresh_token"]:
                answer["refreshToken"] = STATE["refresh_token"]
            return self.reply(200, answer)
        self.reply(404, {"message": "no such operation"}, "ResourceNotFoundException")

    def page(self, items, query):
        start = int(query.get("next_token", ["0"])[0] or 0)
        size = int(query.get("max_result", [str(STATE["page_size"])])[0])
        chunk = items[start:start + size]
        nxt = str(start + size) if start + size < len(items) else None
        return chunk, nxt

    def do_GET(self):
        url = urlsplit(self.path)
        query = parse_qs(url.query, keep_blank_values=True)
        if url.path == "/admin/log":
            with LOCK:
                return self.reply(200, {"log": LOG})
        if url.path == "/assignment/accounts":
            self.record("ListAccounts", query=query)
            if not self.bearer_ok():
                return self.unauthorized()
            if STATE["fail_accounts"]:
                return self.reply(500, {"message": "accounts unavailable"}, "InternalServerException")
            chunk, nxt = self.page(STATE["accounts"], query)
            answer = {"accountList": chunk}
            if nxt:
                answer["nextToken"] = nxt
            return self.reply(200, answer)
        if url.path == "/assignment/roles":
            self.record("ListAccountRoles", query=query)
            if not self.bearer_ok():
                return self.unauthorized()
            account = query.get("account_id", [""])[0]
            if account in STATE["fail_roles"]:
                return self.reply(500, {"message": "roles unavailable"}, "InternalServerException")
            roles = [{"roleName": r, "accountId": account} for r in STATE["roles"].get(account, [])]
            chunk, nxt = self.page(roles, query)
            answer = {"roleList": chunk}
            if nxt:
                answer["nextToken"] = nxt
            return self.reply(200, answer)
        if url.path == "/federation/credentials":
            self.record("GetRoleCredentials", query=query)
            if not self.bearer_ok():
                return self.unauthorized()
            account = query.get("account_id", [""])[0]
            role = query.get("role_name", [""])[0]
            if role not in STATE["roles"].get(account, []):
                return self.reply(403, {"message": "No access"}, "ForbiddenException")
            return self.reply(200, {"roleCredentials": STATE["role_credentials"]})
        self.reply(404, {"message": "no such operation"}, "ResourceNotFoundException")


def main():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print(f"HALCYRA_PORT={server.server_address[1]}", flush=True)
    sys.stdin.read()
    server.shutdown()


if __name__ == "__main__":
    main()
