"""What every simulated receiver port shares."""

import threading


class Service:
    """Base of one simulated port. Subclasses set NAME and DEFAULTS and implement
    start() and stop(); they read options with self.opt(key) and record with
    self.record(kind, data)."""

    NAME = ""
    DEFAULTS = {}

    def __init__(self, core):
        self.core = core
        self.options = dict(self.DEFAULTS)
        self.lock = threading.Lock()

    def opt(self, key):
        with self.lock:
            return self.options.get(key)

    def set(self, key, value):
        with self.lock:
            self.options[key] = value

    def record(self, kind, data=None):
        self.core.record(self.NAME, kind, data)

    def call(self, action, args):
        raise ValueError("%s has no action %r" % (self.NAME, action))

    def start(self):
        pass

    def stop(self):
        pass


def hexdata(data):
    return {"hex": bytes(data).hex(), "len": len(data)}
