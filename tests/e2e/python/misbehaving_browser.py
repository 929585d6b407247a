#!/usr/bin/env python3
"""A browser that gets the logon's redirect wrong, for the BROWSER logon tests.

    misbehaving_browser.py MODE ANSWER_FILE AUTHORIZATION_URL

It finds the listener through the redirect_uri of the authorization URL and then, by MODE:
  favicon      GET /favicon.ico first, as browsers do
  post         POST to the callback with a code
  no-question  GET /openid-callback without a query
  no-protocol  a request line without its protocol-version field
  silent       connects and sends nothing until the listener gives up
  wrong-state  follows the provider's redirect but replaces the state parameter
The listener's status line (or "closed") is appended to ANSWER_FILE."""
import socket
import sys
import urllib.error
import urllib.parse
import urllib.request


class NoRedirect(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, *args, **kwargs):
        return None


def provider_redirect(url):
    """The Location the provider answers the authorization URL with."""
    try:
        urllib.request.build_opener(NoRedirect).open(url, timeout=10)
    except urllib.error.HTTPError as e:
        if e.code == 302:
            return e.headers["Location"]
        raise
    raise SystemExit("the provider did not redirect")


def main():
    mode, answer_file, url = sys.argv[1:4]
    redirect = urllib.parse.parse_qs(urllib.parse.urlsplit(url).query)["redirect_uri"][0]
    target = urllib.parse.urlsplit(redirect)
    with socket.create_connection((target.hostname, target.port), timeout=30) as s:
        host = "Host: %s\r\n" % target.netloc
        if mode == "favicon":
            s.sendall(("GET /favicon.ico HTTP/1.1\r\n%s\r\n" % host).encode())
        elif mode == "post":
            s.sendall(("POST %s?code=abc HTTP/1.1\r\n%sContent-Length: 0\r\n\r\n" % (target.path, host)).encode())
        elif mode == "no-question":
            s.sendall(("GET %s HTTP/1.1\r\n%s\r\n" % (target.path, host)).encode())
        elif mode == "no-protocol":
            s.sendall(("GET %s?code=abc\r\n%s\r\n" % (target.path, host)).encode())
        elif mode == "wrong-state":
            location = urllib.parse.urlsplit(provider_redirect(url))
            query = urllib.parse.parse_qs(location.query)
            query["state"] = ["forged-by-another-process"]
            forged = location.path + "?" + urllib.parse.urlencode(query, doseq=True)
            s.sendall(("GET %s HTTP/1.1\r\n%s\r\n" % (forged, host)).encode())
        elif mode != "silent":
            raise SystemExit("unknown mode " + mode)
        answer = b""
        while True:
            chunk = s.recv(4096)
            if not chunk:
                break
            answer += chunk
    with open(answer_file, "a") as f:
        f.write((answer.split(b"\r\n")[0].decode() if answer else "closed") + "\n")


if __name__ == "__main__":
    main()
