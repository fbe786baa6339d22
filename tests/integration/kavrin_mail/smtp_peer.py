"""A submission peer for the mail tests: aiosmtpd with PLAIN/LOGIN auth over TLS or STARTTLS.

Every accepted message is appended to the record file as one JSON line with its envelope and
content. Prints "ready" once it listens; runs until stdin closes, so it never outlives its test.

usage: smtp_peer.py PORT CERT KEY RECORD MODE USER PASSWORD
MODE: "tls" (implicit TLS), "starttls" (STARTTLS required), "nostarttls" (no STARTTLS offered),
      "refuse-data" (STARTTLS, but DATA is refused with 554), "noauth" (STARTTLS, but EHLO offers
      no AUTH and mail is taken without a login), "refuse-noop" (STARTTLS, NOOP answered 550)
"""

import json
import ssl
import sys

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult


def main():
    port, cert, key, record, mode, user, password = sys.argv[1:8]

    class Handler:
        async def handle_EHLO(self, server, session, envelope, hostname, responses):
            session.host_name = hostname
            if mode == "noauth":
                responses = [r for r in responses if not r[4:].upper().startswith("AUTH")]
            return responses

        async def handle_NOOP(self, server, session, envelope, arg):
            return "550 not now" if mode == "refuse-noop" else "250 OK"

        async def handle_DATA(self, server, session, envelope):
            if mode == "refuse-data":
                return "554 Transaction failed: refused by the test"
            with open(record, "a", encoding="utf-8") as out:
                out.write(json.dumps({
                    "mail_from": envelope.mail_from,
                    "rcpt_tos": envelope.rcpt_tos,
                    "ehlo": session.host_name,
                    "authenticated": session.authenticated,
                    "content": envelope.original_content.decode("utf-8", "replace"),
                }) + "\n")
            return "250 Message accepted"

    def authenticate(server, session, envelope, mechanism, auth_data):
        ok = (auth_data.login.decode() == user and auth_data.password.decode() == password)
        # handled=False lets aiosmtpd answer a refusal itself; otherwise the client waits.
        return AuthResult(success=ok, handled=False)

    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.load_cert_chain(cert, key)
    options = dict(hostname="127.0.0.1", port=int(port), authenticator=authenticate,
                   # A connection in TLS from the first byte is never upgraded, and the peer would not
                   # offer AUTH on it while it waits for STARTTLS.
                   auth_require_tls=mode not in ("nostarttls", "tls"))
    if mode == "tls":
        controller = Controller(Handler(), ssl_context=context, **options)
    elif mode == "nostarttls":
        controller = Controller(Handler(), **options)
    else:
        controller = Controller(Handler(), tls_context=context, require_starttls=True, **options)
    controller.start()
    print("ready", flush=True)
    sys.stdin.read()
    controller.stop()


if __name__ == "__main__":
    main()
