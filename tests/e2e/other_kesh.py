#!/usr/bin/env python3
"""A second kesh, written apart from the reference one and in another
language, to show that the suite checks the contract and nothing of the
reference tool's inner working: `kesh-e2e --kesh tests/e2e/other_kesh.py`
passes with it.

    other_kesh.py hook-check | hook-idle      (session from KESH_SESSION_ID or stdin)
    other_kesh.py deliver AGENT SENDER        (body on stdin)
"""
import json
import os
import sqlite3
import sys
from xml.sax.saxutils import escape

CREATE = """CREATE TABLE IF NOT EXISTS messages (
            id INTEGER PRIMARY KEY AUTOINCREMENT,
            from_id TEXT NOT NULL,
            body TEXT NOT NULL,
            created_at INTEGER NOT NULL,
            ttl_seconds INTEGER NOT NULL DEFAULT 0,
            delivered INTEGER NOT NULL DEFAULT 0
        )"""


def keshery():
    home = os.environ.get("QEN_HOME") or os.path.join(os.environ["HOME"], ".qen")
    return os.path.join(home, "keshery")


def session_id():
    payload = sys.stdin.read()
    if os.environ.get("KESH_SESSION_ID"):
        return os.environ["KESH_SESSION_ID"]
    return json.loads(payload)["session_id"]


def find_perch(session):
    root = keshery()
    for agent in sorted(os.listdir(root)):
        info = os.path.join(root, agent, "info.json")
        try:
            with open(info, encoding="utf-8") as record:
                if json.load(record).get("session_id") == session:
                    return agent, os.path.join(root, agent)
        except (OSError, ValueError):
            continue
    raise SystemExit("other-kesh: no perch names the session " + session)


def remember(session, agent):
    cache = os.path.join(keshery(), ".session-cache")
    entries = {}
    try:
        with open(cache, encoding="utf-8") as existing:
            entries = json.load(existing)
    except (OSError, ValueError):
        pass
    entries[session] = agent
    # A file of its own to write: hooks of other sessions update the cache at
    # the same time. (One of two such updates may be lost, which costs the
    # next lookup of that session a scan, and nothing more.)
    fresh_path = "%s.%d.new" % (cache, os.getpid())
    with open(fresh_path, "w", encoding="utf-8") as fresh:
        json.dump(entries, fresh)
    os.replace(fresh_path, cache)


def hook_check():
    session = session_id()
    agent, perch = find_perch(session)
    remember(session, agent)
    for sentinel in (".idle-ready",):
        try:
            os.remove(os.path.join(perch, sentinel))
        except FileNotFoundError:
            pass
    spool = os.path.join(perch, "spool.db")
    if not os.path.exists(spool):
        return
    db = sqlite3.connect(spool, isolation_level=None)
    db.execute("BEGIN IMMEDIATE")
    rows = db.execute("SELECT from_id, body FROM messages WHERE delivered = 0 ORDER BY id").fetchall()
    if rows:
        context = "<kesh_messages>\n" + "".join(
            '<message from="%s">%s</message>\n' % (escape(sender, {'"': "&quot;"}), escape(body))
            for sender, body in rows) + "</kesh_messages>"
        sys.stdout.write(json.dumps({"hookSpecificOutput": {"hookEventName": "UserPromptSubmit",
                                                            "additionalContext": context}}))
        sys.stdout.flush()
        db.execute("UPDATE messages SET delivered = 1 WHERE delivered = 0")
    # The sentinel goes while the write lock is held, as deliver sets it: gone
    # after the commit, it could take with it the signal of a message that a
    # deliver queued in between.
    try:
        os.remove(os.path.join(perch, ".has-messages"))
    except FileNotFoundError:
        pass
    db.execute("COMMIT")


def hook_idle():
    _, perch = find_perch(session_id())
    open(os.path.join(perch, ".idle-ready"), "a").close()


def deliver(agent, sender):
    body = sys.stdin.read()
    perch = os.path.join(keshery(), agent)
    db = sqlite3.connect(os.path.join(perch, "spool.db"), isolation_level=None)
    db.execute("BEGIN IMMEDIATE")
    db.execute(CREATE)
    db.execute("INSERT INTO messages (from_id, body, created_at) VALUES (?, ?, 0)", (sender, body.rstrip("\n")))
    open(os.path.join(perch, ".has-messages"), "a").close()
    db.execute("COMMIT")


def main(args):
    if args[:1] == ["hook-check"]:
        hook_check()
    elif args[:1] == ["hook-idle"]:
        hook_idle()
    elif len(args) == 3 and args[0] == "deliver":
        deliver(args[1], args[2])
    else:
        raise SystemExit("usage: other_kesh.py hook-check | hook-idle | deliver AGENT SENDER")


if __name__ == "__main__":
    main(sys.argv[1:])
