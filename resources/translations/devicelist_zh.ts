<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="zh_CN">
<context>
    <name>QuorilDeviceItemWidget</name>
    <message>
        <source>str_connect</source>
        <translation>连接</translation>
    </message>
</context>
<context>
    <name>QuorilDeviceListView</name>
    <message>
        <source>Searching...</source>
        <translation>正在搜索设备...</translation>
    </message>
</context>
</TS>
