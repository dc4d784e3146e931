"""TCP 8121: keep-alive requests and the password check of receivers that do not
run the Windows receiver software.

Options besides the text-port ones: "password" (the receiver's password; a
CHECKPASSWORD with it is answered "success", any other with "failed"),
"config_reply" (the answer to GETPASSWORDCONFIG)."""

from receiver_services.events import EVENT_VERBS
from receiver_services.textport import TextPortService


class KeepAliveService(TextPortService):
    NAME = "keepalive"
    PORT = 8121
    VERBS = {"GETPASSWORDCONFIG": 2, "CHECKPASSWORD": 3, **EVENT_VERBS}
    DEFAULTS = {
        "password": "secret",
        "config_reply": "password=1\r\n",
        "replies": {},
    }

    def answer(self, conn, verb, lines):
        replies = self.opt("replies") or {}
        if verb in replies:
            return replies[verb]
        if verb == "GETPASSWORDCONFIG":
            return self.opt("config_reply")
        if verb == "CHECKPASSWORD":
            given = lines[1] if len(lines) > 1 else ""
            return "success\r\n" if given == self.opt("password") else "failed\r\n"
        return None


SERVICES = [KeepAliveService]
