"""Sealed boxes and key wraps for the stand-ins, written with python3-cryptography.

A second, independent implementation of the formats tarn uses between machines, so the stand-in
server can make real key wraps for a device and the tests can check that both sides agree.

    box  = 0x01 | nonce(12) | AES-256-GCM(key, nonce, plaintext, aad=0x01|context) (ciphertext|tag)
    wrap = 0x01 | ephemeral P-256 public key (uncompressed, 65) | box of the key under
           HKDF-SHA256(ikm=ECDH x-coordinate, salt=empty, info="tarnkit/e2ee/keywrap/v1:"+context)

Also a small command-line tool (hex in and out) so C++ tests can call it:

    e2e_box.py seal <key> <context> <plaintext>       -> box
    e2e_box.py open <key> <context> <box>             -> plaintext
    e2e_box.py wrap <public key> <context> <key>      -> wrapped key
    e2e_box.py unwrap <private scalar> <context> <wrapped key> -> key
    e2e_box.py public <private scalar>                -> public key
    e2e_box.py fingerprint <bytes>                    -> fingerprint text
    e2e_box.py keypair                                -> "<private scalar> <public key>"

A context argument is taken as given. On failure the tool prints the error text on stderr and
exits with 1.
"""

import hashlib
import os
import sys

from cryptography.exceptions import InvalidTag
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

VERSION = 1
NONCE = 12
TAG = 16
PUB = 65
CURVE = ec.SECP256R1()
# Order of the P-256 group.
ORDER = 0xFFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551


class BoxError(Exception):
    pass


def _aad(context: str) -> bytes:
    return bytes([VERSION]) + context.encode()


def seal(key: bytes, plaintext: bytes, context: str, nonce: bytes | None = None) -> bytes:
    if len(key) != 32:
        raise BoxError(f"key must be 32 bytes (AES-256), got {len(key)}")
    nonce = os.urandom(NONCE) if nonce is None else nonce
    return bytes([VERSION]) + nonce + AESGCM(key).encrypt(nonce, plaintext, _aad(context))


def open_box(key: bytes, box: bytes, context: str) -> bytes:
    if len(box) < 1 + NONCE + TAG:
        raise BoxError(f"envelope too short ({len(box)} bytes)")
    if box[0] != VERSION:
        raise BoxError(f"unsupported e2e envelope version 0x{box[0]:02x}")
    if len(key) != 32:
        raise BoxError(f"key must be 32 bytes (AES-256), got {len(key)}")
    try:
        return AESGCM(key).decrypt(box[1:1 + NONCE], box[1 + NONCE:], _aad(context))
    except InvalidTag:
        raise BoxError("e2e decryption failed (wrong key, wrong context, or tampered payload)") from None


def _wrapping_key(private: ec.EllipticCurvePrivateKey, peer: ec.EllipticCurvePublicKey, context: str) -> bytes:
    shared = private.exchange(ec.ECDH(), peer)
    info = b"tarnkit/e2ee/keywrap/v1:" + context.encode()
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=None, info=info).derive(shared)


def _public_from_bytes(raw: bytes) -> ec.EllipticCurvePublicKey:
    if len(raw) != PUB or raw[0] != 0x04:
        raise BoxError("device public key must be 65 uncompressed bytes (0x04-prefixed)")
    try:
        return ec.EllipticCurvePublicKey.from_encoded_point(CURVE, raw)
    except ValueError:
        raise BoxError("device public key must be 65 uncompressed bytes (0x04-prefixed)") from None


def public_bytes(private: ec.EllipticCurvePrivateKey) -> bytes:
    return private.public_key().public_bytes(Encoding.X962, PublicFormat.UncompressedPoint)


def private_from_scalar(raw: bytes) -> ec.EllipticCurvePrivateKey:
    value = int.from_bytes(raw, "big")
    if not 24 <= len(raw) <= 32 or not 0 < value < ORDER:
        raise BoxError("invalid P-256 private key")
    return ec.derive_private_key(value, CURVE)


def scalar_bytes(private: ec.EllipticCurvePrivateKey) -> bytes:
    return private.private_numbers().private_value.to_bytes(32, "big")


def wrap(recipient_public: bytes, key: bytes, context: str) -> bytes:
    if not context:
        raise BoxError("context is required (it binds the wrap to its purpose)")
    peer = _public_from_bytes(recipient_public)
    if len(key) != 32:
        raise BoxError(f"DEK must be 32 bytes, got {len(key)}")
    ephemeral = ec.generate_private_key(CURVE)
    sealed = seal(_wrapping_key(ephemeral, peer, context), key, context)
    return bytes([VERSION]) + public_bytes(ephemeral) + sealed


def unwrap(private: ec.EllipticCurvePrivateKey, wrapped: bytes, context: str) -> bytes:
    if len(wrapped) <= 1 + PUB:
        raise BoxError(f"wrapped key too short ({len(wrapped)} bytes)")
    if wrapped[0] != VERSION:
        raise BoxError(f"unsupported wrapped-key version 0x{wrapped[0]:02x}")
    peer = _public_from_bytes(wrapped[1:1 + PUB])
    try:
        return open_box(_wrapping_key(private, peer, context), wrapped[1 + PUB:], context)
    except BoxError:
        raise BoxError("unwrap failed (wrong device, wrong context, or tampered blob)") from None


def fingerprint(raw: bytes) -> str:
    digest = hashlib.sha256(raw).hexdigest()[:32]
    return "-".join(digest[i:i + 4] for i in range(0, 32, 4))


def workspace_key_context(workspace: str, epoch: int) -> str:
    return f"tarnkit/e2ee/workspace-key/v1:{workspace}:{epoch}"


def _main(argv: list[str]) -> int:
    h = bytes.fromhex
    try:
        match argv:
            case ["seal", key, context, plain]:
                out = seal(h(key), h(plain), context).hex()
            case ["open", key, context, box]:
                out = open_box(h(key), h(box), context).hex()
            case ["wrap", pub, context, key]:
                out = wrap(h(pub), h(key), context).hex()
            case ["unwrap", scalar, context, wrapped]:
                out = unwrap(private_from_scalar(h(scalar)), h(wrapped), context).hex()
            case ["public", scalar]:
                out = public_bytes(private_from_scalar(h(scalar))).hex()
            case ["fingerprint", raw]:
                out = fingerprint(h(raw))
            case ["keypair"]:
                k = ec.generate_private_key(CURVE)
                out = f"{scalar_bytes(k).hex()} {public_bytes(k).hex()}"
            case _:
                print(__doc__, file=sys.stderr)
                return 2
    except BoxError as e:
        print(e, file=sys.stderr)
        return 1
    print(out)
    return 0


if __name__ == "__main__":
    sys.exit(_main(sys.argv[1:]))
