#!/usr/bin/python3
"""The other side of the encryption byte formats, built on python3-cryptography
(the Debian package), independent of the C++ code under test.

  crypto_peer.py generate > vectors.txt
      Writes the fixed vectors the C++ tests decrypt: fresh keys and nonces,
      ciphertexts made here.
  crypto_peer.py serve < requests
      One request per line, "<operation> <hex> <hex>"; answers one line each,
      "ok <hex>" or "error <text>". The tests hand their own output here to be
      decrypted (and public keys to encrypt for them).

Formats (all length fields little-endian):
  GCM/CCM/EAX: u32 nonce length, nonce, ciphertext, 16-byte tag
  CBC:         16-byte IV, AES-CBC ciphertext with PKCS #7 padding
  password:    u16 header length (8), u16 iterations, u16 key length,
               u16 salt length, salt, CBC format (PBKDF2-HMAC-SHA-512 key)
  packed key:  u16 header length (8), u16 data length, u16 flags
               (bit 1 private, bit 0 wrapping), u16 type (1 RSA, 2 AES), data
  RSA data:    u16 inner header (8), u16 len(n), u16 len(e), u16 len(d),
               n, e, d big-endian unsigned, shortest encoding
  RSA cipher:  RSAES-OAEP, SHA-1, MGF1-SHA-1, no label, in pieces of k - 42
"""

import os
import struct
import sys

from cryptography.hazmat.primitives import cmac, hashes, padding as sympadding
from cryptography.hazmat.primitives.asymmetric import padding, rsa
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.ciphers.aead import AESCCM, AESGCM
from cryptography.hazmat.primitives.kdf.pbkdf2 import PBKDF2HMAC

TAG = 16


# --- AEAD formats --------------------------------------------------------

def split_nonce(data):
    (length,) = struct.unpack_from("<I", data, 0)
    if 4 + length > len(data):
        raise ValueError("nonce length beyond data")
    return data[4:4 + length], data[4 + length:]


def with_nonce(nonce, body):
    return struct.pack("<I", len(nonce)) + nonce + body


def omac(key, tweak, data):
    mac = cmac.CMAC(algorithms.AES(key))
    mac.update(bytes(15) + bytes([tweak]) + data)
    return mac.finalize()


def ctr(key, counter, data):
    encryptor = Cipher(algorithms.AES(key), modes.CTR(counter)).encryptor()
    return encryptor.update(data) + encryptor.finalize()


# EAX (Bellare, Rogaway, Wagner) from CMAC and CTR: no library here has it.
def eax_encrypt(key, nonce, plain):
    n = omac(key, 0, nonce)
    h = omac(key, 1, b"")
    c = ctr(key, n, plain)
    tag = bytes(a ^ b ^ d for a, b, d in zip(n, omac(key, 2, c), h))
    return c + tag


def eax_decrypt(key, nonce, data):
    c, tag = data[:-TAG], data[-TAG:]
    n = omac(key, 0, nonce)
    h = omac(key, 1, b"")
    expected = bytes(a ^ b ^ d for a, b, d in zip(n, omac(key, 2, c), h))
    if len(data) < TAG or expected != tag:
        raise ValueError("EAX tag mismatch")
    return ctr(key, n, c)


def aead_encrypt(mode, key, plain, nonce=None):
    if mode == "gcm":
        nonce = nonce or os.urandom(12)
        return with_nonce(nonce, AESGCM(key).encrypt(nonce, plain, None))
    if mode == "ccm":
        nonce = nonce or os.urandom(13)
        return with_nonce(nonce, AESCCM(key, tag_length=TAG).encrypt(nonce, plain, None))
    nonce = nonce or os.urandom(16)
    return with_nonce(nonce, eax_encrypt(key, nonce, plain))


def aead_decrypt(mode, key, data):
    nonce, body = split_nonce(data)
    if mode == "gcm":
        return AESGCM(key).decrypt(nonce, body, None)
    if mode == "ccm":
        return AESCCM(key, tag_length=TAG).decrypt(nonce, body, None)
    return eax_decrypt(key, nonce, body)


# --- CBC and password formats ---------------------------------------------

def cbc_encrypt(key, plain):
    iv = os.urandom(16)
    padder = sympadding.PKCS7(128).padder()
    padded = padder.update(plain) + padder.finalize()
    encryptor = Cipher(algorithms.AES(key), modes.CBC(iv)).encryptor()
    return iv + encryptor.update(padded) + encryptor.finalize()


def cbc_decrypt(key, data):
    decryptor = Cipher(algorithms.AES(key), modes.CBC(data[:16])).decryptor()
    padded = decryptor.update(data[16:]) + decryptor.finalize()
    unpadder = sympadding.PKCS7(128).unpadder()
    return unpadder.update(padded) + unpadder.finalize()


def derive(password, salt, length, iterations):
    kdf = PBKDF2HMAC(algorithm=hashes.SHA512(), length=length, salt=salt, iterations=iterations)
    return kdf.derive(password)


def password_encrypt(password, plain, iterations=2048, key_length=16, salt_length=16):
    salt = os.urandom(salt_length)
    key = derive(password, salt, key_length, iterations)
    body = cbc_encrypt(key, plain) if plain else b""
    return struct.pack("<HHHH", 8, iterations, key_length, salt_length) + salt + body


def password_decrypt(password, data):
    header, iterations, key_length, salt_length = struct.unpack_from("<HHHH", data, 0)
    salt = data[header:header + salt_length]
    body = data[header + salt_length:]
    if not body:
        return b""
    return cbc_decrypt(derive(password, salt, key_length, iterations), body)


# --- packed keys and RSA ---------------------------------------------------

def minimal(value):
    return value.to_bytes(max(1, (value.bit_length() + 7) // 8), "big")


def pack(key_type, flags, data):
    return struct.pack("<HHHH", 8, len(data), flags, key_type) + data


def unpack(packed):
    header, length, flags, key_type = struct.unpack_from("<HHHH", packed, 0)
    if header + length != len(packed):
        raise ValueError("packed key length mismatch")
    return key_type, flags, packed[header:header + length]


def pack_rsa(numbers, flags, private):
    n = minimal(numbers.public_numbers.n if private else numbers.n)
    e = minimal(numbers.public_numbers.e if private else numbers.e)
    d = minimal(numbers.d) if private else b""
    return pack(1, flags, struct.pack("<HHHH", 8, len(n), len(e), len(d)) + n + e + d)


def unpack_rsa(packed):
    key_type, flags, data = unpack(packed)
    if key_type != 1:
        raise ValueError("not an RSA key")
    h, a, b, c = struct.unpack_from("<HHHH", data, 0)
    n = int.from_bytes(data[h:h + a], "big")
    e = int.from_bytes(data[h + a:h + a + b], "big")
    d = int.from_bytes(data[h + a + b:h + a + b + c], "big") if c else None
    return flags, n, e, d


OAEP = padding.OAEP(mgf=padding.MGF1(algorithm=hashes.SHA1()), algorithm=hashes.SHA1(), label=None)


def oaep_encrypt(public_key, plain):
    k = (public_key.key_size + 7) // 8
    piece = k - 42
    return b"".join(public_key.encrypt(plain[i:i + piece], OAEP) for i in range(0, len(plain), piece))


def oaep_decrypt(private_key, data):
    k = (private_key.key_size + 7) // 8
    return b"".join(private_key.decrypt(data[i:i + k], OAEP) for i in range(0, len(data), k))


def private_from_packed(packed):
    _, n, e, d = unpack_rsa(packed)
    p, q = rsa.rsa_recover_prime_factors(n, e, d)
    numbers = rsa.RSAPrivateNumbers(p, q, d, rsa.rsa_crt_dmp1(d, p), rsa.rsa_crt_dmq1(d, q),
                                    rsa.rsa_crt_iqmp(p, q), rsa.RSAPublicNumbers(e, n))
    return numbers.private_key()


def public_from_packed(packed):
    _, n, e, _ = unpack_rsa(packed)
    return rsa.RSAPublicNumbers(e, n).public_key()


# --- modes -----------------------------------------------------------------

def generate():
    out = []

    def put(name, value):
        out.append("%s %s" % (name, value.hex()))

    key = os.urandom(32)
    put("aes256-key", key)
    put("aes256-packed", pack(2, 2, key))
    for mode in ("gcm", "ccm", "eax"):
        for size in (5, 300):
            plain = os.urandom(size)
            put("%s-%d-plain" % (mode, size), plain)
            put("%s-%d-cipher" % (mode, size), aead_encrypt(mode, key, plain))
    # A 16-byte nonce under GCM: the length field, not the mode, sets it.
    plain = b"sixteen byte nonce"
    put("gcm-nonce16-plain", plain)
    put("gcm-nonce16-cipher", aead_encrypt("gcm", key, plain, os.urandom(16)))
    key128 = os.urandom(16)
    put("aes128-key", key128)
    for size in (1, 15, 16, 100):
        plain = os.urandom(size)
        put("cbc-%d-plain" % size, plain)
        put("cbc-%d-cipher" % size, cbc_encrypt(key, plain))
    put("cbc128-33-plain", plain[:33])
    put("cbc128-33-cipher", cbc_encrypt(key128, plain[:33]))
    password = "pässwörd 1".encode("utf-8")
    put("password", password)
    for size in (0, 5, 40):
        plain = os.urandom(size)
        put("password-%d-plain" % size, plain)
        put("password-%d-cipher" % size, password_encrypt(password, plain))
    plain = b"derived as AES-256 with 1000 rounds"
    put("password-aes256-plain", plain)
    put("password-aes256-cipher", password_encrypt(password, plain, iterations=1000, key_length=32, salt_length=24))

    private_key = rsa.generate_private_key(public_exponent=65537, key_size=4096)
    numbers = private_key.private_numbers()
    put("rsa-private-packed", pack_rsa(numbers, 3, True))
    put("rsa-public-packed", pack_rsa(numbers.public_numbers, 1, False))
    put("rsa-public-packed-unmarked", pack_rsa(numbers.public_numbers, 0, False))
    public_key = private_key.public_key()
    for size in (40, 470, 471):
        plain = os.urandom(size)
        put("oaep-%d-plain" % size, plain)
        put("oaep-%d-cipher" % size, oaep_encrypt(public_key, plain))
    print("\n".join(out))


def serve():
    operations = {
        "gcm-decrypt": lambda key, data: aead_decrypt("gcm", key, data),
        "ccm-decrypt": lambda key, data: aead_decrypt("ccm", key, data),
        "eax-decrypt": lambda key, data: aead_decrypt("eax", key, data),
        "cbc-decrypt": cbc_decrypt,
        "password-decrypt": password_decrypt,
        "oaep-encrypt": lambda packed, plain: oaep_encrypt(public_from_packed(packed), plain),
        "oaep-decrypt": lambda packed, data: oaep_decrypt(private_from_packed(packed), data),
        # The AES key inside a packed AES key, its header checked here.
        "aes-unpack": lambda packed, _: unpack_aes(packed),
    }
    for line in sys.stdin:
        fields = line.split()
        if not fields:
            continue
        try:
            args = [bytes.fromhex(field) for field in fields[1:]] + [b"", b""]
            result = operations[fields[0]](args[0], args[1])
            print("ok " + result.hex(), flush=True)
        except Exception as error:  # the answer names any failure
            print("error %s %s" % (type(error).__name__, str(error).replace("\n", " ")), flush=True)


def unpack_aes(packed):
    key_type, flags, data = unpack(packed)
    if key_type != 2 or len(data) not in (16, 24, 32):
        raise ValueError("not an AES key")
    return bytes([flags]) + data


if __name__ == "__main__":
    if sys.argv[1:] == ["generate"]:
        generate()
    elif sys.argv[1:] == ["serve"]:
        serve()
    else:
        sys.exit("usage: crypto_peer.py generate|serve")
