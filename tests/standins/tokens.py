"""Unsigned test JWTs: the claims tarn reads (`sub`, `exp`, `typ`, `workspace`) in the middle part of
a three-part token. Nothing checks the signature, so the third part is a placeholder."""

import base64
import json
import time


def _part(obj) -> str:
    raw = json.dumps(obj, separators=(",", ":")).encode()
    return base64.urlsafe_b64encode(raw).decode().rstrip("=")


def unsigned_jwt(sub="user-1", exp=None, typ="session", workspace="ws-1", **extra) -> str:
    """A token with the given claims; a claim passed as None is left out. `exp` defaults to an hour
    from now."""
    claims = {"sub": sub, "exp": int(time.time()) + 3600 if exp is None else exp, "typ": typ,
              "workspace": workspace, **extra}
    claims = {k: v for k, v in claims.items() if v is not None}
    return f"{_part({'alg': 'none', 'typ': 'JWT'})}.{_part(claims)}.unsigned"
