#!/usr/bin/env python3
"""The anchor of bench_eks's scan: boto3 over the same regions with the same
concurrency (5 region workers), timed inside Python from the start of the
scan. A worker lists a region's clusters page by page, then describes each.

Usage: boto3_scan.py ENDPOINT ACCESS_KEY SECRET REGION,REGION,...
Prints one JSON line {"first_ms", "complete_ms", "clusters"}.
"""
import json
import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import boto3


def main():
    endpoint, key, secret, regions = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4].split(",")
    session = boto3.session.Session(aws_access_key_id=key, aws_secret_access_key=secret)
    clients = {r: session.client("eks", region_name=r, endpoint_url=endpoint) for r in regions}
    sts = session.client("sts", region_name="us-east-1", endpoint_url=endpoint)
    lock = threading.Lock()
    first = [None]
    found = [0]
    start = time.perf_counter()
    sts.get_caller_identity()

    def scan(region):
        eks = clients[region]
        names, token = [], None
        while True:
            page = eks.list_clusters(**({"nextToken": token} if token else {}))
            names += page.get("clusters", [])
            token = page.get("nextToken")
            if not token:
                break
        for name in names:
            eks.describe_cluster(name=name)
            with lock:
                found[0] += 1
                if first[0] is None:
                    first[0] = time.perf_counter() - start

    with ThreadPoolExecutor(max_workers=5) as pool:
        list(pool.map(scan, regions))
    done = time.perf_counter() - start
    print(json.dumps({"first_ms": (first[0] or 0) * 1000, "complete_ms": done * 1000, "clusters": found[0]}))


if __name__ == "__main__":
    main()
