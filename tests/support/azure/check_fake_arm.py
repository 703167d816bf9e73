#!/usr/bin/env python3
"""Drives the fake ARM (fake_arm.py) with Azure's own Python SDK, so that the
fake's wire shapes are those the SDK reads: the client-secret grant of
azure-identity at the fake's authority, the subscription list
(azure-mgmt-resource) and the managed clusters with their admin and user
credentials (azure-mgmt-containerservice), over TLS with the fake's CA,
paged one entry per page so that every nextLink is followed.

Usage: check_fake_arm.py PORT CA_FILE. Exits 0 when every check holds.
"""
import base64
import json
import os
import sys
import urllib.request
import ssl


def main():
    port, ca = sys.argv[1], sys.argv[2]
    base = f"https://127.0.0.1:{port}"
    os.environ["REQUESTS_CA_BUNDLE"] = ca
    context = ssl.create_default_context(cafile=ca)

    def admin(state):
        req = urllib.request.Request(base + "/_admin/state", data=json.dumps(state).encode(), method="POST")
        urllib.request.urlopen(req, context=context).read()

    admin({
        "page_size": 1,
        "subscriptions": [
            {"subscriptionId": "00000000-0000-0000-0000-000000000001", "displayName": "Dev", "tenantId": "tenant-1",
             "state": "Enabled"},
            {"subscriptionId": "00000000-0000-0000-0000-000000000002", "displayName": "Old", "tenantId": "tenant-1",
             "state": "Disabled"},
        ],
        "clusters": {"00000000-0000-0000-0000-000000000001": [
            {"name": "aks1", "resourceGroup": "rg1", "location": "westeurope", "tags": {"team": "core"}},
            {"name": "aks2", "resourceGroup": "rg2", "location": "northeurope", "fqdn": None},
        ]},
        "kubeconfigs": {"aks1": {"admin": "apiVersion: v1\nkind: Config\n"}, "aks2": {"user": "kind: Config\n"}},
    })

    from azure.identity import ClientSecretCredential
    from azure.core.exceptions import HttpResponseError
    from azure.mgmt.resource import SubscriptionClient
    from azure.mgmt.containerservice import ContainerServiceClient

    cred = ClientSecretCredential("tenant-1", "client-1", "secret-1", authority=base, disable_instance_discovery=True)
    token = cred.get_token("https://management.core.windows.net//.default")
    assert token.token == "arm-token", token

    subs = list(SubscriptionClient(cred, base_url=base).subscriptions.list())
    got = [(s.subscription_id, s.display_name, s.tenant_id, s.state) for s in subs]
    assert got == [("00000000-0000-0000-0000-000000000001", "Dev", "tenant-1", "Enabled"),
                   ("00000000-0000-0000-0000-000000000002", "Old", "tenant-1", "Disabled")], got

    aks = ContainerServiceClient(cred, "00000000-0000-0000-0000-000000000001", base_url=base)
    clusters = list(aks.managed_clusters.list())
    got = [(c.name, c.location, c.fqdn, c.kubernetes_version, c.provisioning_state, c.tags) for c in clusters]
    assert got[0][0] == "aks1" and got[0][2].startswith("aks1-dns") and got[0][5] == {"team": "core"}, got
    assert got[1][0] == "aks2" and got[1][2] is None and got[1][5] is None, got
    assert clusters[0].id.split("/")[3:5] == ["resourceGroups", "rg1"], clusters[0].id

    creds = aks.managed_clusters.list_cluster_admin_credentials("rg1", "aks1")
    assert creds.kubeconfigs[0].value == b"apiVersion: v1\nkind: Config\n", creds.kubeconfigs[0].value
    try:
        aks.managed_clusters.list_cluster_admin_credentials("rg2", "aks2")
        raise AssertionError("admin credentials of aks2 were not refused")
    except HttpResponseError as e:
        assert e.status_code == 403 and e.error.code == "AuthorizationFailed", e
    user = aks.managed_clusters.list_cluster_user_credentials("rg2", "aks2")
    assert base64.b64encode(user.kubeconfigs[0].value) == base64.b64encode(b"kind: Config\n")

    # A second page that fails reaches the SDK as the page's error.
    admin({"fail_pages": {"subscriptions": 2}})
    try:
        list(SubscriptionClient(cred, base_url=base).subscriptions.list())
        raise AssertionError("the failing second page was not reported")
    except HttpResponseError as e:
        assert e.status_code == 500 and e.error.code == "InternalServerError", e
    admin({"fail_pages": {}})
    print("ok")


if __name__ == "__main__":
    main()
