"""TCP 52030: the receiver's state channel. The sender only listens; the
receiver writes (the "push" action) when its user ends the mirroring."""

from receiver_services.textport import TextPortService


class StateService(TextPortService):
    NAME = "state"
    PORT = 52030
    VERBS = {}
    DEFAULTS = {}


SERVICES = [StateService]
