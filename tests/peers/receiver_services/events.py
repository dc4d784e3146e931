"""The preview's input on TCP 8121: the event lines the sender writes on a
connection of its own ("MIRRORTOUCHEVENT" + action + points, "KEYEVENT" + code).
They share the port with the keep-alive service, which reads them with these
line counts and records each as a "request" (the receiver never answers them)."""

EVENT_VERBS = {"MIRRORTOUCHEVENT": 3, "KEYEVENT": 2}

SERVICES = []
