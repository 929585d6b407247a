#!/usr/bin/env python3
"""Writes the encrypted-password fixture pairs of this folder: <name>.key.properties (password
encryption key file) and <name>.password.properties (encrypted password file).

The driver's code takes no part: AES comes from the `openssl enc` command and the hash from
Python's hmac module, so a misreading in the driver cannot be mirrored here. Keys are throwaway
values derived from the fixture's name, so running the script again gives the same files.

    python3 tests/data/encrypted_password/make_fixtures.py
"""
import hashlib
import hmac
import os
import subprocess

HERE = os.path.dirname(os.path.abspath(__file__))


def throwaway(name, what, size):
    return hashlib.sha512(f"vellamar throwaway {what} {name}".encode()).digest()[:size]


def pkcs5(data):
    n = 16 - len(data) % 16
    return data + bytes([n]) * n


def zero_fill(data):
    return data + bytes(-len(data) % 16)


def openssl_encrypt(mode, key, iv, plaintext):
    cipher = f"-aes-{len(key) * 8}-{mode.lower()}"
    out = subprocess.run(["openssl", "enc", "-e", cipher, "-K", key.hex(), "-iv", iv.hex(), "-nopad", "-nosalt"],
                         input=plaintext, capture_output=True, check=True)
    return out.stdout


def octet_string(content):
    assert len(content) < 128
    return bytes([0x04, len(content)]) + content


def write_pair(name, *, key_lines, password_lines, crlf=False):
    newline = "\r\n" if crlf else "\n"
    for suffix, lines in (("key", key_lines), ("password", password_lines)):
        with open(os.path.join(HERE, f"{name}.{suffix}.properties"), "w", newline="") as f:
            f.write(newline.join(lines) + newline)


def fixture(name, *, mode="CBC", padding="PKCS5Padding", mac="HmacSHA256", key_size=16, plaintext=None,
            ciphertext=None, params=None, mac_key=None, key_hex_upper=False, crlf=False, comment=None):
    """One pair. Either `plaintext` (already padded as the fixture wants) is encrypted with the
    openssl command, or `ciphertext` is used as it is (for keys and IVs openssl refuses)."""
    key = throwaway(name, "aes key", key_size)
    iv = throwaway(name, "iv", 16)
    mac_key = throwaway(name, "mac key", 32) if mac_key is None else mac_key
    if ciphertext is None:
        ciphertext = openssl_encrypt(mode, key, iv, plaintext)
    params = octet_string(iv) if params is None else params
    transformation = f"AES/{mode}/{padding}"
    digest = hashlib.sha1 if mac == "HmacSHA1" else hashlib.sha256
    tag = hmac.new(mac_key, ciphertext + transformation.encode() + params, digest).hexdigest()
    key_hex = key.hex().upper() if key_hex_upper else key.hex()
    match = f"vellamar-fixture-{name}"
    head = [f"# {comment}"] if comment else []
    write_pair(name, crlf=crlf, key_lines=head + [
        "# password encryption key file (throwaway test key)",
        "version=1",
        f"match={match}",
        "algorithm=AES",
        f"transformation={transformation}",
        f"key={key_hex}",
        f"mac={mac}",
        f"mackey={mac_key.hex()}",
    ], password_lines=head + [
        "# encrypted password file",
        "version = 1",
        f"match = {match}",
        f"password = {ciphertext.hex()}",
        f"params = {params.hex()}",
        f"hash = {tag}",
    ])


def main():
    password = b"please"  # the emulator's VX2 user "guest"
    ldap_password = b"ldap-pa$$word"  # the emulator's LDAP user "ldapuser"

    fixture("cbc", mode="CBC", padding="PKCS5Padding", key_size=16, key_hex_upper=True,
            plaintext=pkcs5(password + b"\0"), comment="password, a zero byte and PKCS#5 padding")
    fixture("cfb", mode="CFB", padding="NoPadding", mac="HmacSHA1", key_size=24, plaintext=password, crlf=True,
            comment="no zero byte and no padding: every byte is the password")
    fixture("ofb", mode="OFB", padding="PKCS5Padding", key_size=32, plaintext=pkcs5(password),
            comment="PKCS#5 padding right after the password, no zero byte")
    fixture("ldap", mode="CBC", padding="NoPadding", key_size=32, plaintext=zero_fill(ldap_password + b"\0"),
            comment="the LDAP user's password")
    fixture("nul_first", mode="CBC", padding="NoPadding", plaintext=zero_fill(b"\0" + password),
            comment="a zero byte first: the password is empty")
    fixture("params_trailing", mode="CFB", padding="NoPadding", plaintext=password + b"\0",
            params=octet_string(throwaway("params_trailing", "iv", 16)) + b"\x05\x00",
            comment="bytes after the OCTET STRING of the params")
    fixture("bad_padding", mode="CBC", padding="PKCS5Padding", plaintext=zero_fill(password + b"\0"),
            comment="named PKCS5Padding, but the last block ends in zero bytes")
    fixture("key20", key_size=20, ciphertext=throwaway("key20", "ciphertext", 32),
            comment="a 20-byte AES key with a matching hash")
    fixture("iv8", ciphertext=throwaway("iv8", "ciphertext", 32), params=octet_string(throwaway("iv8", "iv", 8)),
            comment="an 8-byte IV with a matching hash")
    fixture("cbc_partial", ciphertext=throwaway("cbc_partial", "ciphertext", 20),
            comment="CBC ciphertext that is not a whole number of blocks")
    fixture("empty_mackey", mode="CBC", padding="PKCS5Padding", plaintext=pkcs5(password + b"\0"), mac_key=b"",
            comment="hash made with an empty HMAC key")


if __name__ == "__main__":
    main()
