#!/usr/bin/env python3
"""moto's server on 127.0.0.1, port 0, checking SigV4 signatures.

Its first calls (made here with boto3) create two IAM users with an access
key and an allow-all policy each ("halcyra", and "owner" for a user's own
default profile) and a role they may assume; after those, moto checks every
signature (INITIAL_NO_AUTH_ACTION_COUNT). Prints "HALCYRA_PORT=<port>", then
one JSON line {"access_key_id", "secret_access_key", "owner_access_key_id",
"owner_secret_access_key", "account", "role_arn"}, and serves until standard
input closes.

Three wrappers around moto, everything else stays moto's:
- an EKS cluster created with the tags "halcyra-test-endpoint" and
  "halcyra-test-ca" gets that endpoint and certificate-authority data (a
  fake API server on loopback) instead of moto's random ones;
- a presigned GET of STS GetCallerIdentity (what `aws eks get-token` puts in
  its token, and what EKS's authenticator fetches) is answered here: its
  query signature is checked against the two users' secrets and its expiry,
  then moto's own GetCallerIdentity for that key is returned as JSON; a bad
  signature answers 403 SignatureDoesNotMatch;
- HALCYRA_MOTO_DELAY_MS delays every answer (benchmarks: a distant region);
- POST /_halcyra/eks-clusters with [{"region", "name", "tags"}, ...] makes
  those clusters in moto's account at once (test set-up, unsigned).
"""
import datetime
import hashlib
import hmac
import json
import os
import sys
import time
import urllib.parse

SETUP_CALLS = 7
os.environ["INITIAL_NO_AUTH_ACTION_COUNT"] = str(SETUP_CALLS)
# botocore inside moto otherwise asks the instance metadata service
# (169.254.169.254) on the first EKS calls: a connection beyond loopback that
# held those calls for one to four seconds.
os.environ["AWS_EC2_METADATA_DISABLED"] = "true"

import boto3  # noqa: E402
from botocore.awsrequest import AWSRequest  # noqa: E402
from moto.eks import models as eks_models  # noqa: E402
from moto.iam import access_control  # noqa: E402
from moto.server import ThreadedMotoServer  # noqa: E402

ALLOW_ALL = json.dumps({"Version": "2012-10-17", "Statement": [{"Effect": "Allow", "Action": "*", "Resource": "*"}]})


def _signed_request(self):
    # moto checks a request without a body against its parsed parameters as
    # if they were a form body, so every signed REST GET (EKS ListClusters,
    # DescribeCluster) failed: an empty body is what was signed.
    signed = self._get_string_between("SignedHeaders=", ",", self._headers["Authorization"]).split(";")
    headers = self._create_headers_for_aws_request(signed, self._headers)
    request = AWSRequest(method=self._method, url=self._path, data=self._body or self._data if self._body or
                         self._method not in ("GET", "HEAD", "DELETE") else b"", headers=headers)
    request.context["timestamp"] = headers["X-Amz-Date"]
    return request


access_control.IAMRequestBase._create_aws_request = _signed_request

_cluster_init = eks_models.Cluster.__init__


def _test_cluster_init(self, *args, **kwargs):
    _cluster_init(self, *args, **kwargs)
    tags = self.tags or {}
    if "halcyra-test-endpoint" in tags and "halcyra-test-ca" in tags:
        self.endpoint = tags["halcyra-test-endpoint"]
        self.certificate_authority = {"data": tags["halcyra-test-ca"]}


eks_models.Cluster.__init__ = _test_cluster_init


def _quote(text):
    return urllib.parse.quote(text, safe="-_.~")


def presigned_key(environ, secrets):
    """The access key id of a valid presigned request, else None."""
    pairs = urllib.parse.parse_qsl(environ.get("QUERY_STRING", ""), keep_blank_values=True)
    q = dict(pairs)
    try:
        key_id, day, region, service, _ = q["X-Amz-Credential"].split("/")
        signed = q["X-Amz-SignedHeaders"].split(";")
        stamp = q["X-Amz-Date"]
        expires = int(q.get("X-Amz-Expires", "0"))
    except (KeyError, ValueError):
        return None
    secret = secrets.get(key_id)
    if secret is None:
        return None
    when = datetime.datetime.strptime(stamp, "%Y%m%dT%H%M%SZ").replace(tzinfo=datetime.timezone.utc)
    if time.time() > when.timestamp() + expires:
        return None
    query = "&".join(f"{_quote(k)}={_quote(v)}" for k, v in sorted(pairs) if k != "X-Amz-Signature")
    headers = ""
    for h in signed:
        value = environ.get("HTTP_HOST") if h == "host" else environ.get("HTTP_" + h.upper().replace("-", "_"))
        if value is None:
            return None
        headers += f"{h}:{' '.join(value.split())}\n"
    canonical = "\n".join(["GET", environ.get("PATH_INFO") or "/", query, headers, ";".join(signed),
                           hashlib.sha256(b"").hexdigest()])
    scope = f"{day}/{region}/{service}/aws4_request"
    to_sign = "\n".join(["AWS4-HMAC-SHA256", stamp, scope, hashlib.sha256(canonical.encode()).hexdigest()])
    key = ("AWS4" + secret).encode()
    for part in (day, region, service, "aws4_request"):
        key = hmac.new(key, part.encode(), hashlib.sha256).digest()
    expected = hmac.new(key, to_sign.encode(), hashlib.sha256).hexdigest()
    return key_id if hmac.compare_digest(expected, q.get("X-Amz-Signature", "")) else None


class TestWrappers:
    def __init__(self, app, endpoint, secrets, account, role_arn):
        self.app = app
        self.endpoint = endpoint
        self.secrets = secrets
        self.account = account
        self.role_arn = role_arn
        self.delay = int(os.environ.get("HALCYRA_MOTO_DELAY_MS", "0")) / 1000.0

    def __call__(self, environ, start_response):
        if self.delay:
            time.sleep(self.delay)
        if environ.get("PATH_INFO") == "/_halcyra/eks-clusters" and environ.get("REQUEST_METHOD") == "POST":
            return self.create_clusters(environ, start_response)
        query = environ.get("QUERY_STRING", "")
        if environ.get("REQUEST_METHOD") == "GET" and "Action=GetCallerIdentity" in query and \
                "X-Amz-Signature=" in query:
            return self.presigned_identity(environ, start_response)
        return self.app(environ, start_response)

    def create_clusters(self, environ, start_response):
        length = int(environ.get("CONTENT_LENGTH") or 0)
        for c in json.loads(environ["wsgi.input"].read(length)):
            eks_models.eks_backends[self.account][c["region"]].create_cluster(
                name=c["name"], role_arn=self.role_arn, resources_vpc_config={}, tags=c.get("tags") or {})
        start_response("200 OK", [("Content-Type", "application/json")])
        return [b"{}"]

    def presigned_identity(self, environ, start_response):
        key_id = presigned_key(environ, self.secrets)
        if key_id is None:
            body = json.dumps({"Error": {"Code": "SignatureDoesNotMatch", "Message": "The request signature we "
                               "calculated does not match the signature you provided."}}).encode()
            start_response("403 Forbidden", [("Content-Type", "application/json"), ("Content-Length", str(len(body)))])
            return [body]
        sts = boto3.client("sts", region_name="us-east-1", endpoint_url=self.endpoint, aws_access_key_id=key_id,
                           aws_secret_access_key=self.secrets[key_id])
        who = sts.get_caller_identity()
        body = json.dumps({"GetCallerIdentityResponse": {"GetCallerIdentityResult": {
            "Account": who["Account"], "Arn": who["Arn"], "UserId": who["UserId"]}}}).encode()
        start_response("200 OK", [("Content-Type", "application/json"), ("Content-Length", str(len(body)))])
        return [body]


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
    server._server.app = TestWrappers(server._server.app, endpoint, {
        key["AccessKeyId"]: key["SecretAccessKey"], owner["AccessKeyId"]: owner["SecretAccessKey"]},
        role["Arn"].split(":")[4], role["Arn"])
    print(f"HALCYRA_PORT={port}", flush=True)
    print(json.dumps({"access_key_id": key["AccessKeyId"], "secret_access_key": key["SecretAccessKey"],
                      "owner_access_key_id": owner["AccessKeyId"],
                      "owner_secret_access_key": owner["SecretAccessKey"],
                      "account": role["Arn"].split(":")[4], "role_arn": role["Arn"]}), flush=True)
    sys.stdin.read()
    server.stop()


if __name__ == "__main__":
    main()
