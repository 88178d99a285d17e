#!/usr/bin/python3
"""The remote side of managed-device encryption, on python3-cryptography
(the Debian package), independent of the C++ code under test.

  managed_device_peer.py account
      A new 2048-bit RSA key pair: prints "private <hex>" (the packed private
      key the account holds) and "public <hex>" (its packed public form).
  managed_device_peer.py packet <packed public key hex> <plaintext hex>
      A managed-device packet for the key's owner: a fresh AES-256 key,
      packed, wrapped with RSAES-OAEP (SHA-1, MGF1-SHA-1, no label); the
      plaintext under AES-GCM. Prints "key <hex>" and "cipher <hex>".
  managed_device_peer.py unwrap <packed private key hex> <wrapped hex> <cipher hex>
      The inverse: prints "plain <hex>" (for the service's notifications).

Formats (length fields little-endian):
  packed key:  u16 header length (8), u16 data length, u16 flags
               (bit 1 private, bit 0 wrapping), u16 type (1 RSA, 2 AES), data
  RSA data:    u16 inner header (8), u16 len(n), u16 len(e), u16 len(d),
               n, e, d big-endian unsigned, shortest encoding
  GCM:         u32 nonce length (12), nonce, ciphertext, 16-byte tag
"""

import os
import struct
import sys

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import padding, rsa
from cryptography.hazmat.primitives.ciphers.aead import AESGCM


def minimal(value):
    return value.to_bytes(max(1, (value.bit_length() + 7) // 8), "big")


def pack(key_type, flags, data):
    return struct.pack("<HHHH", 8, len(data), flags, key_type) + data


def unpack(packed):
    header, length, flags, key_type = struct.unpack_from("<HHHH", packed)
    return key_type, flags, packed[header:header + length]


def pack_rsa(key, private):
    numbers = key.private_numbers() if private else None
    public = key.public_key().public_numbers()
    n, e = minimal(public.n), minimal(public.e)
    d = minimal(numbers.d) if private else b""
    data = struct.pack("<HHHH", 8, len(n), len(e), len(d)) + n + e + d
    return pack(1, 2 | 1 if private else 1, data)


def rsa_numbers(packed):
    key_type, _flags, data = unpack(packed)
    assert key_type == 1
    inner, ln, le, ld = struct.unpack_from("<HHHH", data)
    pos = inner
    n = int.from_bytes(data[pos:pos + ln], "big"); pos += ln
    e = int.from_bytes(data[pos:pos + le], "big"); pos += le
    d = int.from_bytes(data[pos:pos + ld], "big") if ld else None
    return n, e, d


def oaep():
    return padding.OAEP(mgf=padding.MGF1(algorithm=hashes.SHA1()), algorithm=hashes.SHA1(), label=None)


def main(argv):
    if argv[0] == "account":
        key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
        print("private " + pack_rsa(key, True).hex())
        print("public " + pack_rsa(key, False).hex())
    elif argv[0] == "packet":
        n, e, _ = rsa_numbers(bytes.fromhex(argv[1]))
        public = rsa.RSAPublicNumbers(e, n).public_key()
        aes = os.urandom(32)
        nonce = os.urandom(12)
        cipher = struct.pack("<I", 12) + nonce + AESGCM(aes).encrypt(nonce, bytes.fromhex(argv[2]), None)
        print("key " + public.encrypt(pack(2, 0, aes), oaep()).hex())
        print("cipher " + cipher.hex())
    elif argv[0] == "unwrap":
        n, e, d = rsa_numbers(bytes.fromhex(argv[1]))
        p, q = rsa.rsa_recover_prime_factors(n, e, d)
        private = rsa.RSAPrivateNumbers(p, q, d, rsa.rsa_crt_dmp1(d, p), rsa.rsa_crt_dmq1(d, q),
                                        rsa.rsa_crt_iqmp(p, q), rsa.RSAPublicNumbers(e, n)).private_key()
        wrapped = bytes.fromhex(argv[2])
        k = (n.bit_length() + 7) // 8
        packed = b"".join(private.decrypt(wrapped[i:i + k], oaep()) for i in range(0, len(wrapped), k))
        key_type, _flags, aes = unpack(packed)
        assert key_type == 2
        data = bytes.fromhex(argv[3])
        (length,) = struct.unpack_from("<I", data)
        nonce = data[4:4 + length]
        print("plain " + AESGCM(aes).decrypt(nonce, data[4 + length:], None).hex())
    else:
        sys.exit("unknown operation")


if __name__ == "__main__":
    main(sys.argv[1:])
