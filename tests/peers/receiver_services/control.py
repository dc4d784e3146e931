"""TCP 52040: the control link of the Windows receiver software.

Options, beside those of every text port:
  name        the receiver's name in its property text (/GetServerProperty), unless
              replies gives another answer for that verb
"""

from receiver_services.textport import TextPortService

# The receiver's name in it is the option "name".
PROPERTY = ("server_name={name}&server_feature=0&server_system_os=Windows 10"
            "&server_verison_des=sim&server_version_num=1.0.0&server_activated=true"
            "&server_resolution=1920x1080&server_broadcast=false")


class ControlService(TextPortService):
    NAME = "control"
    PORT = 52040
    VERBS = {"/Connected": 3, "/GetServerProperty": 2, "/HeartBeat": 2, "/disConnected": 2, "/auth": 3}
    DEFAULTS = {
        "name": "Simulated Room",
        "replies": {
            "/Connected": "success\r\n",
            "/GetServerProperty": PROPERTY,
            "/HeartBeat": "success\r\n",
            "/disConnected": "success\r\n",
            "/auth": "success\r\n",
        },
    }

    def answer(self, conn, verb, lines):
        text = super().answer(conn, verb, lines)
        if verb == "/GetServerProperty" and text == PROPERTY:
            text = PROPERTY.format(name=self.opt("name"))
        return text


SERVICES = [ControlService]
