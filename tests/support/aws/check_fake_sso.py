#!/usr/bin/env python3
"""Drives fake_sso.py with boto3's "sso-oidc" and "sso" clients, so that the
fake's wire shapes are what the AWS SDKs expect: paging tokens, the
AuthorizationPendingException, SlowDownException and UnauthorizedException
errors, the device authorisation and the role credentials.

Usage: check_fake_sso.py PORT  (exit status 0 when every check holds)
"""
import json
import sys
import urllib.request

import boto3
import botocore.exceptions


def admin(port, state):
    req = urllib.request.Request(f"http://127.0.0.1:{port}/admin/state", data=json.dumps(state).encode(),
                                 method="POST", headers={"Content-Type": "application/json"})
    urllib.request.urlopen(req).read()


def main():
    port = int(sys.argv[1])
    endpoint = f"http://127.0.0.1:{port}"
    kw = dict(region_name="us-east-1", endpoint_url=endpoint, aws_access_key_id="x", aws_secret_access_key="y")
    oidc = boto3.client("sso-oidc", **kw)
    sso = boto3.client("sso", **kw)

    admin(port, {"token_outcomes": ["pending", "slow_down"],
                 "accounts": [{"accountId": f"{i:012d}", "accountName": f"a{i}", "emailAddress": f"a{i}@x"}
                              for i in range(1, 4)],
                 "roles": {"000000000001": ["Admin", "ReadOnly", "Dev"]}, "page_size": 2})
    client = oidc.register_client(clientName="halcyra", clientType="public", scopes=["sso:account:access"])
    assert client["clientId"] and client["clientSecret"], client
    auth = oidc.start_device_authorization(clientId=client["clientId"], clientSecret=client["clientSecret"],
                                           startUrl="https://corp.awsapps.com/start")
    assert auth["verificationUriComplete"].startswith("https://"), auth
    assert auth["interval"] == 1 and auth["expiresIn"] == 600, auth
    grant = "urn:ietf:params:oauth:grant-type:device_code"
    for expected in ("AuthorizationPendingException", "SlowDownException"):
        try:
            oidc.create_token(clientId=client["clientId"], clientSecret=client["clientSecret"], grantType=grant,
                              deviceCode=auth["deviceCode"])
            raise AssertionError("expected " + expected)
        except botocore.exceptions.ClientError as e:
            assert e.response["Error"]["Code"] == expected, e.response
            assert type(e).__name__ == expected, type(e).__name__
    token = oidc.create_token(clientId=client["clientId"], clientSecret=client["clientSecret"], grantType=grant,
                              deviceCode=auth["deviceCode"])
    assert token["accessToken"] == "fake-access-token" and token["expiresIn"] == 28800, token

    accounts = [a for page in sso.get_paginator("list_accounts").paginate(accessToken=token["accessToken"])
                for a in page["accountList"]]
    assert [a["accountId"] for a in accounts] == ["000000000001", "000000000002", "000000000003"], accounts
    first = sso.list_accounts(accessToken=token["accessToken"])
    assert first["nextToken"] and len(first["accountList"]) == 2, first
    roles = [r["roleName"] for page in sso.get_paginator("list_account_roles").paginate(
        accessToken=token["accessToken"], accountId="000000000001") for r in page["roleList"]]
    assert roles == ["Admin", "ReadOnly", "Dev"], roles
    creds = sso.get_role_credentials(accessToken=token["accessToken"], accountId="000000000001", roleName="Admin")
    rc = creds["roleCredentials"]
    assert rc["accessKeyId"] and rc["secretAccessKey"] and rc["sessionToken"] and rc["expiration"] > 0, rc
    try:
        sso.list_accounts(accessToken="wrong")
        raise AssertionError("expected UnauthorizedException")
    except botocore.exceptions.ClientError as e:
        assert e.response["Error"]["Code"] == "UnauthorizedException", e.response
        assert type(e).__name__ == "UnauthorizedException", type(e).__name__
    print("fake SSO matches boto3")


if __name__ == "__main__":
    main()
