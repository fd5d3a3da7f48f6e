"""Calls of the machine's configuration methods as the owner of its own workspace, injected through
the mesh stand-in, and the two ways a reply is read."""

from test_machine import client_of, inject, wait_for

MACHINE = "tarnkit-machine-m-1"
OWNER = {"user": "o@x", "ws": "ws-1", "roles": ["ws-role:owner"]}


def call(standin, method, args, service=MACHINE, who=OWNER):
    client = wait_for(lambda: client_of(standin, "ws-1"))
    status, reply = inject(standin, service=service, method=method, args=args, client=client, **who)
    assert status == 200, reply
    return reply


def ok(reply):
    assert reply["ok"] is True, reply
    return reply["result"]


def error_of(reply):
    assert reply["ok"] is False, reply
    return reply["error"]["message"]
