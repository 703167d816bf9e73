#!/usr/bin/env python3
"""moto's server on 127.0.0.1, port 0, checking SigV4 signatures.

Its first calls (made here with boto3) create two IAM users with an access
key and an allow-all policy each ("halcyra", and "owner" for a user's own
default profile) and a role they may assume; after those, moto checks every
signature (INITIAL_NO_AUTH_ACTION_COUNT). Prints "HALCYRA_PORT=<port>", then
one JSON line {"access_key_id", "secret_access_key", "owner_access_key_id",
"owner_secret_access_key", "account", "role_arn"}, and serves until standard
input closes.
"""
import json
import os
import sys

SETUP_CALLS = 7
os.environ["INITIAL_NO_AUTH_ACTION_COUNT"] = str(SETUP_CALLS)

import boto3  # noqa: E402
from moto.server import ThreadedMotoServer  # noqa: E402

ALLOW_ALL = json.dumps({"Version": "2012-10-17", "Statement": [{"Effect": "Allow", "Action": "*", "Resource": "*"}]})


def main():
    server = ThreadedMotoServer(ip_address="127.0.0.1", port=0, verbose=False)
    server.start()
    port = server._server.port
    endpoint = f"http://127.0.0.1:{port}"
    iam = boto3.client("iam", region_name="us-east-1", endpoint_url=endpoint, aws_access_key_id="setup",
                       aws_secret_access_key="setup")
    iam.create_user(UserName="halcyra")
    key = iam.create_access_key(UserName="halcyra")["AccessKey"]
    iam.put_user_policy(UserName="halcyra", PolicyName="all", PolicyDocument=ALLOW_ALL)
    iam.create_user(UserName="owner")
    owner = iam.create_access_key(UserName="owner")["AccessKey"]
    iam.put_user_policy(UserName="owner", PolicyName="all", PolicyDocument=ALLOW_ALL)
    trust = json.dumps({"Version": "2012-10-17", "Statement": [
        {"Effect": "Allow", "Principal": {"AWS": "*"}, "Action": "sts:AssumeRole"}]})
    role = iam.create_role(RoleName="dev", AssumeRolePolicyDocument=trust)["Role"]
    print(f"HALCYRA_PORT={port}", flush=True)
    print(json.dumps({"access_key_id": key["AccessKeyId"], "secret_access_key": key["SecretAccessKey"],
                      "owner_access_key_id": owner["AccessKeyId"],
                      "owner_secret_access_key": owner["SecretAccessKey"],
                      "account": role["Arn"].split(":")[4], "role_arn": role["Arn"]}), flush=True)
    sys.stdin.read()
    server.stop()


if __name__ == "__main__":
    main()
