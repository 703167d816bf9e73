#!/usr/bin/env python3
"""Writes sigv4_vectors.json: requests signed by botocore's SigV4Auth, the
reference our signer is checked against (tests/cloud/sigv4_test.cpp).

Run from this folder: python3 make_sigv4_vectors.py > sigv4_vectors.json
"""
import datetime
import json

from botocore.auth import SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials

CASES = [
    # name, method, url, headers, body, service, region, session token
    ("sts_get_caller_identity", "POST", "https://sts.us-east-1.amazonaws.com/",
     {"Content-Type": "application/x-www-form-urlencoded; charset=utf-8"},
     "Action=GetCallerIdentity&Version=2011-06-15", "sts", "us-east-1", None),
    ("session_token", "POST", "https://sts.eu-west-1.amazonaws.com/",
     {"Content-Type": "application/x-www-form-urlencoded; charset=utf-8"},
     "Action=AssumeRole&DurationSeconds=3600&RoleArn=arn%3Aaws%3Aiam%3A%3A123456789012%3Arole%2Fdev&RoleSessionName=s&Version=2011-06-15",
     "sts", "eu-west-1", "FwoGZXIvYXdzEBYaDH+/token=="),
    ("query_sorted_and_encoded", "GET", "https://eks.us-west-2.amazonaws.com/clusters?maxResults=10&nextToken=a%2Fb%3Dc&include=all",
     {}, "", "eks", "us-west-2", None),
    ("repeated_query_keys", "GET", "https://example.amazonaws.com/?b=2&a=2&a=1", {}, "", "service", "us-east-1", None),
    ("empty_query_value", "GET", "https://example.amazonaws.com/?flag=&x=1", {}, "", "service", "us-east-1", None),
    ("path_with_escapes", "GET", "https://eks.us-east-1.amazonaws.com/clusters/my%20cluster/node-groups",
     {}, "", "eks", "us-east-1", None),
    ("header_spaces_folded", "POST", "https://example.amazonaws.com/",
     {"X-Custom": "  a   b  c  ", "X-Other": "v"}, "{}", "service", "us-east-1", None),
    ("loopback_port", "POST", "http://127.0.0.1:5000/",
     {"Content-Type": "application/x-www-form-urlencoded; charset=utf-8"},
     "Action=GetCallerIdentity&Version=2011-06-15", "sts", "us-east-1", None),
    ("cn_region_json_body", "POST", "https://eks.cn-north-1.amazonaws.com.cn/clusters",
     {"Content-Type": "application/json"}, '{"name":"c1","version":"1.29"}', "eks", "cn-north-1", None),
    ("unicode_body", "POST", "https://example.amazonaws.com/items", {"Content-Type": "application/json"},
     '{"name":"caf\u00e9 \u2603"}', "service", "us-east-1", None),
]


def main():
    out = []
    creds_plain = ("AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY")
    for name, method, url, headers, body, service, region, token in CASES:
        creds = Credentials(creds_plain[0], creds_plain[1], token)
        req = AWSRequest(method=method, url=url, headers=dict(headers), data=body.encode("utf-8"))
        SigV4Auth(creds, service, region).add_auth(req)
        amz_date = req.headers["X-Amz-Date"]
        out.append({
            "name": name,
            "method": method,
            "url": url,
            "headers": headers,
            "body": body,
            "service": service,
            "region": region,
            "access_key_id": creds_plain[0],
            "secret_access_key": creds_plain[1],
            "session_token": token or "",
            # The signing time botocore took, as RFC 3339.
            "time": datetime.datetime.strptime(amz_date, "%Y%m%dT%H%M%SZ").strftime("%Y-%m-%dT%H:%M:%SZ"),
            "x_amz_date": amz_date,
            "authorization": req.headers["Authorization"],
        })
    print(json.dumps(out, indent=1, ensure_ascii=False))


if __name__ == "__main__":
    main()
