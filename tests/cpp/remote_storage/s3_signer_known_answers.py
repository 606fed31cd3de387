#!/usr/bin/env python3
"""Prints the known answers of s3_request_signer_test.cpp, computed by botocore's S3 signer.

Run once by hand (pip install botocore) when the table of requests changes; the C++ test
keeps the printed values as constants and needs no Python.
"""
import datetime
import hashlib
from unittest import mock
from urllib.parse import quote

from botocore import auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials

WHEN = datetime.datetime(2026, 12, 12, 21, 30, 5)
KEYS = ("AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY")

CASES = [
    # name, method, host, path, query, headers, body, session token
    ("odd_key", "GET", "127.0.0.1:9000", "/bucket/dir/my key?+&=\u00e9/../x~y", [], [], b"", None),
    ("listing", "GET", "127.0.0.1:9000", "/bucket",
     [("list-type", "2"), ("prefix", "p/x y"), ("continuation-token", "1/ab+cd=/ef=="), ("max-keys", "1000")],
     [], b"", None),
    ("multi_delete", "POST", "bucket.s3.eu-west-1.amazonaws.com", "/", [("delete", "")],
     [("Content-Type", "application/xml")], b"<Delete><Object><Key>a</Key></Object></Delete>", None),
    ("conditional_put_with_token", "PUT", "127.0.0.1:9000", "/bucket/maps/7",
     [], [("If-None-Match", "*"), ("Content-Type", "  binary/octet-stream  ")], b"\x00\x01payload", "SESSION/TOKEN+=="),
    ("head_bucket", "HEAD", "127.0.0.1:9000", "/bucket", [], [], b"", None),
]


def main():
    for name, method, host, path, query, headers, body, token in CASES:
        url = "http://" + host + quote(path.encode("utf-8"), safe="/~")
        request = AWSRequest(method=method, url=url, data=body, headers=dict(headers), params=query)
        region = "eu-west-1"
        signer = auth.S3SigV4Auth(Credentials(*KEYS, token=token), "s3", region)
        seen = {}
        string_to_sign = signer.string_to_sign

        def record(req, canonical):
            seen["canonical"] = canonical
            seen["string_to_sign"] = string_to_sign(req, canonical)
            return seen["string_to_sign"]

        with mock.patch.object(auth, "get_current_datetime", return_value=WHEN), \
                mock.patch.object(signer, "string_to_sign", record):
            signer.add_auth(request)
        print(f"// {name}: payload {hashlib.sha256(body).hexdigest()}")
        print("canonical:", repr(seen["canonical"]))
        print("string_to_sign:", repr(seen["string_to_sign"]))
        print("authorization:", request.headers["Authorization"])
        print()


if __name__ == "__main__":
    main()
