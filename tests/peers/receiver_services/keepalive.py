"""TCP 8121: keep-alive requests and the password check of receivers that do not
run the Windows receiver software.

Options besides the text-port ones: "password" (the receiver's password; a
CHECKPASSWORD with it is answered "success", any other with "failed"),
"config_reply" (the answer to GETPASSWORDCONFIG). The push-file command and
its options, records and action are in pushfile.py."""

from receiver_services import pushfile
from receiver_services.events import EVENT_VERBS
from receiver_services.textport import TextPortService


class KeepAliveService(TextPortService):
    NAME = "keepalive"
    PORT = 8121
    VERBS = {"GETPASSWORDCONFIG": 2, "CHECKPASSWORD": 3, **EVENT_VERBS, **pushfile.VERBS}
    DEFAULTS = {
        "password": "secret",
        "config_reply": "password=1\r\n",
        "replies": {},
        "push_fetch": True,
    }

    def answer(self, conn, verb, lines):
        if verb == "auth":
            pushfile.read_auth(conn, lines)
        elif verb == "Openfile":
            pushfile.read_openfile(self, conn, lines)
        replies = self.opt("replies") or {}
        if verb in replies:
            return replies[verb]
        if verb == "GETPASSWORDCONFIG":
            return self.opt("config_reply")
        if verb == "CHECKPASSWORD":
            given = lines[1] if len(lines) > 1 else ""
            return "success\r\n" if given == self.opt("password") else "failed\r\n"
        return None

    def call(self, action, args):
        if action == "fetch":
            return pushfile.fetch_action(self, args)
        return super().call(action, args)


SERVICES = [KeepAliveService]
