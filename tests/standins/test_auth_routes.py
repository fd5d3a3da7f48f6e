"""The credential endpoints of the stand-in: a one-use refresh chain and real key wraps."""

import base64
import e2e_box
from cryptography.hazmat.primitives.asymmetric import ec
from harness import post_json as post
from routes_auth import workspace_key


def test_refresh_tokens_are_spent_on_first_use(standin):
    refresh = standin.url + "/auth/device/refresh"
    status, body = post(refresh, {"refresh_token": "rt-0"})
    assert status == 200
    assert body == {"access_token": "at-1", "refresh_token": "rt-1", "device_id": "dev-1", "expires_in": 3600}
    status, body = post(refresh, {"refresh_token": "rt-0"})
    assert (status, body["error"]) == (401, "invalid_grant")
    assert post(refresh, {"refresh_token": "made-up"})[0] == 401
    assert post(refresh, {"refresh_token": "rt-1"})[1]["refresh_token"] == "rt-2"

    standin.switch(auth_refresh_mode="fork", auth_fork_count=2, auth_expires_in=None)
    status, body = post(refresh, {"refresh_token": "rt-2"})
    assert body["refresh_forked"] is True and body["fork_count"] == 2 and "expires_in" not in body


def test_workspace_keys_are_real_wraps_for_each_device(standin):
    device = ec.generate_private_key(e2e_box.CURVE)
    pub = e2e_box.public_bytes(device)
    # The refresh request registers the device's public key.
    post(standin.url + "/auth/device/refresh", {"refresh_token": "rt-0", "device_pubkey": pub.hex()})
    standin.switch(wk_epoch=3, wk_epochs=[2, 3])

    assert post(standin.url + "/auth/workspace-keys/get", {"workspace_id": "w"})[0] == 401
    status, body = post(standin.url + "/auth/workspace-keys/get", {"workspace_id": "w"}, token="at-1")
    assert status == 200 and body["epoch"] == 3
    for epoch in (2, 3):
        wrap = base64.b64decode(body["epochs"][str(epoch)][e2e_box.fingerprint(pub)])
        context = e2e_box.workspace_key_context("w", epoch)
        assert e2e_box.unwrap(device, wrap, context) == workspace_key("w", epoch)

    # A device admitted later: the first N keyrings wrap only for a bystander.
    standin.switch(wk_admit_after=1)
    fp = e2e_box.fingerprint(pub)
    first = post(standin.url + "/auth/workspace-keys/get", {"workspace_id": "w"}, token="at-1")[1]
    assert all(fp not in wraps and len(wraps) == 1 for wraps in first["epochs"].values())
    second = post(standin.url + "/auth/workspace-keys/get", {"workspace_id": "w"}, token="at-1")[1]
    assert all(list(wraps) == [fp] for wraps in second["epochs"].values())
