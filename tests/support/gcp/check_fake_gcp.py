#!/usr/bin/env python3
"""Drives fake_gcp.py with Google's own Python clients, so that the fake's
wire shapes are what they expect: google-auth's service-account and
authorized-user token exchanges, google-cloud-resource-manager's project
search (pages, states) and google-cloud-container's cluster list and get
(fields, "-" for every location, a refused location), all over REST.

Usage: check_fake_gcp.py PORT KEY_PEM PUBLIC_PEM  (exit status 0 when every check holds)
"""
import json
import sys
import urllib.request

import google.api_core.exceptions
import google.auth.transport.requests
import google.oauth2.credentials
import google.oauth2.service_account
from google.api_core.client_options import ClientOptions
from google.cloud import container_v1, resourcemanager_v3


def admin(port, state):
    req = urllib.request.Request(f"http://127.0.0.1:{port}/admin/state", data=json.dumps(state).encode(),
                                 method="POST", headers={"Content-Type": "application/json"})
    urllib.request.urlopen(req).read()


def main():
    port, key_pem_path, public_pem_path = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    base = f"http://127.0.0.1:{port}"
    key_pem = open(key_pem_path).read()
    public_pem = open(public_pem_path).read()
    admin(port, {
        "service_accounts": {"sa@p1.iam.gserviceaccount.com": public_pem},
        "authorized_user": {"client_id": "cid", "client_secret": "csecret", "refresh_token": "rtoken"},
        "projects": [
            {"name": "projects/1", "projectId": "p1", "state": "ACTIVE", "displayName": "One"},
            {"name": "projects/2", "projectId": "p2", "state": "DELETE_REQUESTED", "displayName": "Two"},
            {"name": "projects/3", "projectId": "p3", "state": "ACTIVE"},
        ],
        "page_size": 2,
        "clusters": {"p1": [
            {"name": "c1", "location": "europe-west1", "endpoint": "10.0.0.1", "currentMasterVersion": "1.30.1",
             "status": "RUNNING", "currentNodeCount": 3, "resourceLabels": {"team": "a"},
             "masterAuth": {"clusterCaCertificate": "Q0E="}},
            {"name": "c2", "location": "us-central1-a", "status": "PROVISIONING"},
        ]},
        "deny_locations": ["asia-east1"],
    })
    request = google.auth.transport.requests.Request()

    sa = google.oauth2.service_account.Credentials.from_service_account_info(
        {"type": "service_account", "client_email": "sa@p1.iam.gserviceaccount.com", "private_key": key_pem,
         "private_key_id": "kid1", "token_uri": base + "/token", "project_id": "p1"},
        scopes=["https://www.googleapis.com/auth/cloud-platform"])
    sa.refresh(request)
    assert sa.token.startswith("ya29."), sa.token

    user = google.oauth2.credentials.Credentials(None, refresh_token="rtoken", client_id="cid",
                                                 client_secret="csecret", token_uri=base + "/token")
    user.refresh(request)
    assert user.token.startswith("ya29."), user.token
    bad = google.oauth2.credentials.Credentials(None, refresh_token="other", client_id="cid",
                                                client_secret="csecret", token_uri=base + "/token")
    try:
        bad.refresh(request)
        raise AssertionError("a wrong refresh token was accepted")
    except google.auth.exceptions.RefreshError:
        pass

    options = ClientOptions(api_endpoint=base)
    # The exchanged token, not the service account itself: the clients would
    # send it a self-signed JWT in place of an access token.
    sa_token = google.oauth2.credentials.Credentials(sa.token)
    projects = resourcemanager_v3.ProjectsClient(credentials=sa_token, transport="rest", client_options=options)
    found = [(p.project_id, p.display_name, p.state.name) for p in projects.search_projects(request={})]
    assert found == [("p1", "One", "ACTIVE"), ("p2", "Two", "DELETE_REQUESTED"), ("p3", "", "ACTIVE")], found

    gke = container_v1.ClusterManagerClient(credentials=user, transport="rest", client_options=options)
    every = gke.list_clusters(parent="projects/p1/locations/-")
    by_name = {c.name: c for c in every.clusters}
    assert set(by_name) == {"c1", "c2"}, by_name
    c1 = by_name["c1"]
    assert c1.endpoint == "10.0.0.1" and c1.current_master_version == "1.30.1", c1
    assert c1.status == container_v1.Cluster.Status.RUNNING and c1.current_node_count == 3, c1
    assert dict(c1.resource_labels) == {"team": "a"} and c1.master_auth.cluster_ca_certificate == "Q0E=", c1
    assert c1.self_link.endswith("/projects/p1/locations/europe-west1/clusters/c1"), c1.self_link
    assert by_name["c2"].status == container_v1.Cluster.Status.PROVISIONING, by_name["c2"]
    one = gke.list_clusters(parent="projects/p1/locations/europe-west1")
    assert [c.name for c in one.clusters] == ["c1"], one
    none = gke.list_clusters(parent="projects/p1/locations/us-east1")
    assert list(none.clusters) == [], none
    got = gke.get_cluster(name="projects/p1/locations/europe-west1/clusters/c1")
    assert got.name == "c1", got
    try:
        gke.list_clusters(parent="projects/p1/locations/asia-east1")
        raise AssertionError("a refused location was listed")
    except google.api_core.exceptions.Forbidden:
        pass
    try:
        gke.get_cluster(name="projects/p1/locations/europe-west1/clusters/nope")
        raise AssertionError("a missing cluster was found")
    except google.api_core.exceptions.NotFound:
        pass
    admin(port, {"fail_pages": [1]})
    try:
        list(projects.search_projects(request={}))
        raise AssertionError("a failed second page went unnoticed")
    except google.api_core.exceptions.InternalServerError:
        pass
    admin(port, {"fail_pages": []})
    print("ok")


if __name__ == "__main__":
    main()
