"""TCP 53000: the permission link of moderated receivers. By default the
receiver answers nothing (its user has not decided yet); set replies
{"Connected": "allowed\r\n"} or push the decision with the "push" action."""

from receiver_services.textport import TextPortService


class PermissionService(TextPortService):
    NAME = "permission"
    PORT = 53000
    VERBS = {"Connected": 3, "allowed": 3, "Denyed": 3, "disConnected": 3}
    DEFAULTS = {"replies": {}}


SERVICES = [PermissionService]
