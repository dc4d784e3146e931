"""TCP 52040: the control link of the Windows receiver software."""

from receiver_services.textport import TextPortService

DEFAULT_PROPERTY = ("server_name=Simulated Room&server_feature=0&server_system_os=Windows 10"
                    "&server_verison_des=sim&server_version_num=1.0.0&server_activated=true"
                    "&server_resolution=1920x1080&server_broadcast=false")


class ControlService(TextPortService):
    NAME = "control"
    PORT = 52040
    VERBS = {"/Connected": 3, "/GetServerProperty": 2, "/HeartBeat": 2, "/disConnected": 2, "/auth": 3}
    DEFAULTS = {
        "replies": {
            "/Connected": "success\r\n",
            "/GetServerProperty": DEFAULT_PROPERTY,
            "/HeartBeat": "success\r\n",
            "/disConnected": "success\r\n",
            "/auth": "success\r\n",
        },
    }


SERVICES = [ControlService]
