// The status codes both control links report to the main window's page logic.
#pragma once

enum ConnectStatus : int {
    CONNECT_STATUS_CONNECTING = 1,      // the TCP connect has been issued
    CONNECT_STATUS_CONNECT_FAILED = 2,  // no link: no connection in time, or the receiver refused us
    CONNECT_STATUS_CONNECTED = 3,       // the link is up
    CONNECT_STATUS_DISCONNECTED = 4,    // silence, the receiver said goodbye, or (keep-alive) stopped
    CONNECT_STATUS_PASSWORD_ERROR = 5,  // no link emits it; the page logic handles it
    CONNECT_STATUS_START_MIRROR = 6,    // the receiver asks us to start mirroring
    CONNECT_STATUS_STOP_MIRROR = 7,     // the receiver asks us to stop mirroring
    CONNECT_STATUS_PROPERTY_FAILED = 8, // the receiver did not tell its properties
};
