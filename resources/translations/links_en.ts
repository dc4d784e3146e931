<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en_US">
<context>
    <name>PassWorddialog</name>
    <message>
        <source>Dialog</source>
        <translation>Dialog</translation>
    </message>
    <message>
        <source>OK</source>
        <translation>OK</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>Cancel</translation>
    </message>
    <message>
        <source>str_loard...</source>
        <translation>Verifying...</translation>
    </message>
    <message>
        <source>str_input_password</source>
        <translation>Input Password</translation>
    </message>
    <message>
        <source>str_password_erro</source>
        <translation>Password error!</translation>
    </message>
    <message>
        <source>Letters and digits only</source>
        <translation>Letters and digits only</translation>
    </message>
</context>
<context>
    <name>DialogRequestMirror</name>
    <message>
        <source>Dialog</source>
        <translation>TelvanoShare</translation>
    </message>
    <message>
        <source>BrivoSender</source>
        <translation>TelvanoShare</translation>
    </message>
    <message>
        <source>Waiting for receiver to accept</source>
        <translation>Waiting for receiver to accept</translation>
    </message>
    <message>
        <source>Please accept the request at the receiver</source>
        <translation>Please accept the request at the receiver</translation>
    </message>
    <message>
        <source>Cancel Request</source>
        <translation>Cancel request</translation>
    </message>
    <message>
        <source>Network Error</source>
        <translation>Network anomaly, please try again</translation>
    </message>
    <message>
        <source>Timeout Error</source>
        <translation>Request timeout, please try again</translation>
    </message>
    <message>
        <source>Request DENY</source>
        <translation>The receiver has rejected your request</translation>
    </message>
    <message>
        <source>OK</source>
        <translation>OK</translation>
    </message>
</context>
</TS>
