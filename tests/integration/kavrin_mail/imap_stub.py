"""A scripted IMAP server for the mail tests' time limits: it answers the few commands the mail
connector sends, except one, which it reads and never answers (the connection stays open).

No real server can be told to stall on a chosen command; everything else here is as plain as a
server can be: any login is accepted, INBOX holds one message.

usage: imap_stub.py PORT CERT KEY SECURITY STALL [UIDS RECORD]
SECURITY: "tls" (TLS from the first byte) or "start_tls"
STALL: the command left unanswered: STARTTLS, LOGIN, NOOP, LIST, SELECT, SEARCH, FETCH, LOGOUT,
       or "none"
UIDS: the mailbox holds UIDs 1 to UIDS, all of which SEARCH matches, in one response line as real
      servers send it; every FETCH command line is appended to RECORD and each UID it names gets
      the stub message. Without UIDS the mailbox holds UID 1 only.
Prints "ready" once it listens; runs until stdin closes, so it never outlives its test.
"""

import socket
import ssl
import sys
import threading

MESSAGE = (b"From: a@example.com\r\nTo: b@example.com\r\nSubject: stub\r\n"
           b"Date: Thu, 05 Mar 2026 10:00:00 +0000\r\n\r\nhello\r\n")


def fetch_reply(uid, item):
    return (b'* %d FETCH (UID %d FLAGS () RFC822.SIZE %d INTERNALDATE "05-Mar-2026 10:00:00 +0000" '
            % (uid, uid, len(MESSAGE)) + item + b" {%d}\r\n" % len(MESSAGE) + MESSAGE + b")\r\n")


def uid_set(text):
    """The UIDs of a set like 7,3:5 in the order named; ranges are kept short by the client."""
    uids = []
    for part in text.split(","):
        low, _, high = part.partition(":")
        uids.extend(range(int(low), int(high or low) + 1))
    return uids


def serve(conn, context, security, stall, search_line, record):
    try:
        if security == "tls":
            conn = context.wrap_socket(conn, server_side=True)
        reader = conn.makefile("rb")
        conn.sendall(b"* OK stub ready\r\n")
        while True:
            line = reader.readline()
            if not line:
                return
            words = line.decode("utf-8", "replace").rstrip("\r\n").split(" ")
            tag, name = words[0], " ".join(words[1:3]).upper() if len(words) > 2 else words[-1].upper()
            command = name.split(" ")[0]
            if command == "UID":
                command = name.split(" ")[1]
            if command == stall:
                while reader.readline():
                    pass
                return
            if command == "STARTTLS":
                conn.sendall(tag.encode() + b" OK begin TLS\r\n")
                conn = context.wrap_socket(conn, server_side=True)
                reader = conn.makefile("rb")
            elif command == "LIST":
                conn.sendall(b'* LIST () "/" INBOX\r\n' + tag.encode() + b" OK done\r\n")
            elif command == "SELECT":
                conn.sendall(b"* 1 EXISTS\r\n" + tag.encode() + b" OK [READ-WRITE] selected\r\n")
            elif command == "SEARCH":
                conn.sendall(search_line + tag.encode() + b" OK done\r\n")
            elif command == "FETCH":
                item = b"BODY[HEADER]" if b"HEADER" in line.upper() else b"BODY[]<0>"
                uids = [1]
                if record:
                    with open(record, "ab") as out:
                        out.write(line.rstrip(b"\r\n") + b"\n")
                    uids = uid_set(words[3])
                conn.sendall(b"".join(fetch_reply(uid, item) for uid in uids) + tag.encode() + b" OK done\r\n")
            elif command == "LOGOUT":
                conn.sendall(b"* BYE bye\r\n" + tag.encode() + b" OK done\r\n")
                return
            else:
                conn.sendall(tag.encode() + b" OK done\r\n")
    except (OSError, ssl.SSLError):
        return
    finally:
        conn.close()


def main():
    port, cert, key, security, stall = sys.argv[1:6]
    count = int(sys.argv[6]) if len(sys.argv) > 6 else 1
    record = sys.argv[7] if len(sys.argv) > 7 else None
    search_line = b"* SEARCH " + b" ".join(b"%d" % uid for uid in range(1, count + 1)) + b"\r\n"
    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.load_cert_chain(cert, key)
    listener = socket.create_server(("127.0.0.1", int(port)))

    def accept():
        while True:
            conn, _ = listener.accept()
            threading.Thread(target=serve, args=(conn, context, security, stall, search_line, record), daemon=True).start()

    threading.Thread(target=accept, daemon=True).start()
    print("ready", flush=True)
    sys.stdin.read()


if __name__ == "__main__":
    main()
