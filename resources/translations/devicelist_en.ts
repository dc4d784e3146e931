<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en_US">
<context>
    <name>QuorilDeviceItemWidget</name>
    <message>
        <source>str_connect</source>
        <translation>Connect</translation>
    </message>
</context>
<context>
    <name>QuorilDeviceListView</name>
    <message>
        <source>Searching...</source>
        <translation>Searching devices...</translation>
    </message>
</context>
</TS>
