<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en_US">
<context>
    <name>Dialog_change_name</name>
    <message>
        <source>Dialog</source>
        <translation>Tevane</translation>
    </message>
    <message>
        <source>str_input_client_name</source>
        <translation>Please input client name</translation>
    </message>
    <message>
        <source>str_ok</source>
        <translation>OK</translation>
    </message>
    <message>
        <source>str_cancel</source>
        <translation>Cancel</translation>
    </message>
</context>
<context>
    <name>ConfirmMessagebox</name>
    <message>
        <source>str_ok</source>
        <translation>OK</translation>
    </message>
    <message>
        <source>str_cancel</source>
        <translation>Cancel</translation>
    </message>
</context>
<context>
    <name>QuorilWindowCient</name>
    <message>
        <source>str_video_encoder_missing</source>
        <translation>The video encoder (H.264, libx264) is missing: the screen cannot be shared.</translation>
    </message>
    <message>
        <source>str_screen_refused</source>
        <translation>Sharing the screen was refused on this computer: the screen cannot be mirrored until the program is started again.</translation>
    </message>
    <message>
        <source>BrivoSender</source>
        <translation>TelvanoShare</translation>
    </message>
    <message>
        <source>Quoril</source>
        <translation>TelvanoShare</translation>
    </message>
    <message>
        <source>Device list</source>
        <translation>Device list</translation>
    </message>
    <message>
        <source>str_connected_name:</source>
        <translation>Connected to:</translation>
    </message>
    <message>
        <source>str_disconnect</source>
        <translation>Disconnect</translation>
    </message>
    <message>
        <source>str_preview</source>
        <translation>Screen Mirror</translation>
    </message>
    <message>
        <source>Push File</source>
        <translation>Push File</translation>
    </message>
    <message>
        <source>str_sound</source>
        <translation>Push Sound</translation>
    </message>
    <message>
        <source>str_loading</source>
        <translation>Loading...</translation>
    </message>
    <message>
        <source>str_startmirror</source>
        <translation>Share Screen</translation>
    </message>
    <message>
        <source>str_stopmirror</source>
        <translation>Stop Sharing</translation>
    </message>
    <message>
        <source>str_requsetmirror</source>
        <translation>Request Sharing</translation>
    </message>
    <message>
        <source>(Moderator)</source>
        <translation>(Moderator mode)</translation>
    </message>
    <message>
        <source>openfile</source>
        <translation>Push File</translation>
    </message>
    <message>
        <source>Allow download file</source>
        <translation>Whether receive the file</translation>
    </message>
</context>
</TS>
