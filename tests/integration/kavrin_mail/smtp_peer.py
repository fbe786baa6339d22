"""A submission peer for the mail tests: aiosmtpd with PLAIN/LOGIN auth over TLS or STARTTLS.

Every accepted message is appended to the record file as one JSON line with its envelope and
content. Prints "ready" once it listens; runs until stdin closes, so it never outlives its test.

usage: smtp_peer.py PORT CERT KEY RECORD MODE USER PASSWORD
MODE: "tls" (implicit TLS), "starttls" (STARTTLS required), "nostarttls" (no STARTTLS offered),
      "refuse-data" (STARTTLS, but DATA is refused with 554), "noauth" (STARTTLS, but EHLO offers
      no AUTH and mail is taken without a login), "refuse-noop" (STARTTLS, NOOP answered 550),
      "auth-equals", "auth-lower", "auth-tab", "auth-cram", "auth-login" (STARTTLS; the EHLO reply's
      AUTH line becomes "AUTH=PLAIN LOGIN", "auth plain login", "AUTH PLAIN<tab>LOGIN",
      "AUTH CRAM-MD5" or "AUTH LOGIN";
      mail is taken without a login, so only the client stands between it and an unauthenticated
      send)
The commands that reach the peer after EHLO (AUTH with its outcome, MAIL, RCPT, DATA, NOOP) are
appended, one a line, to RECORD.commands.
"""

import json
import ssl
import sys

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult


AUTH_LINES = {
    "auth-equals": "AUTH=PLAIN LOGIN",
    "auth-lower": "auth plain login",
    "auth-tab": "AUTH PLAIN\tLOGIN",
    "auth-cram": "AUTH CRAM-MD5",
    "auth-login": "AUTH LOGIN",
}


def main():
    port, cert, key, record, mode, user, password = sys.argv[1:8]

    def log(command):
        with open(record + ".commands", "a", encoding="utf-8") as out:
            out.write(command + "\n")

    class Handler:
        async def handle_EHLO(self, server, session, envelope, hostname, responses):
            session.host_name = hostname
            if mode == "noauth":
                responses = [r for r in responses if not r[4:].upper().startswith("AUTH")]
            if mode in AUTH_LINES:
                responses = [r[:4] + AUTH_LINES[mode] if r[4:].upper().startswith("AUTH") else r for r in responses]
            return responses

        async def handle_NOOP(self, server, session, envelope, arg):
            log("NOOP")
            return "550 not now" if mode == "refuse-noop" else "250 OK"

        async def handle_MAIL(self, server, session, envelope, address, mail_options):
            log("MAIL")
            envelope.mail_from = address
            envelope.mail_options.extend(mail_options)
            return "250 OK"

        async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
            log("RCPT")
            envelope.rcpt_tos.append(address)
            envelope.rcpt_options.extend(rcpt_options)
            return "250 OK"

        async def handle_DATA(self, server, session, envelope):
            log("DATA")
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
        log("AUTH " + mechanism + (" accepted" if ok else " refused"))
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
