<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en_US">
<context>
    <name>QObject</name>
    <message>
        <source>str_already_running</source>
        <translation>Application is running!</translation>
    </message>
    <message>
        <source>str_device</source>
        <translation>Device</translation>
    </message>
    <message>
        <source>str_ipaddress</source>
        <translation>IPAddress</translation>
    </message>
    <message>
        <source>str_password_erro</source>
        <translation>Password error!</translation>
    </message>
</context>
<context>
    <name>QCommonWindow</name>
    <message>
        <source>str_open</source>
        <translation>Open</translation>
    </message>
    <message>
        <source>str_exit</source>
        <translation>Exit</translation>
    </message>
    <message>
        <source>str_about</source>
        <translation>About</translation>
    </message>
    <message>
        <source>str_update</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Quoril</source>
        <translation>TelvanoShare</translation>
    </message>
</context>
<context>
    <name>messageBox</name>
    <message>
        <source>Quoril</source>
        <translation>TelvanoShare</translation>
    </message>
    <message>
        <source>str_ok</source>
        <translation>OK</translation>
    </message>
    <message>
        <source>str_version</source>
        <translation>Version:</translation>
    </message>
    <message>
        <source>str_copyright</source>
        <translation>Copyright © 2024 Telvano Labs. All rights reserved.</translation>
    </message>
    <message>
        <source>str_company_website</source>
        <translation>Website: </translation>
    </message>
</context>
</TS>
