<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en_US">
<context>
    <name>ConnectingDialog</name>
    <message>
        <source>Reconnecting</source>
        <translation>Reconnecting</translation>
    </message>
    <message>
        <source>ReconnectingTip01</source>
        <translation>Lost connection, trying to reconnect!Connecting: %1 (Total : %2)</translation>
    </message>
    <message>
        <source>str_cancel</source>
        <translation>Cancel</translation>
    </message>
</context>
</TS>
