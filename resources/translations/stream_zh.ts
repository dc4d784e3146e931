<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="zh_CN">
<context>
    <name>ConnectingDialog</name>
    <message>
        <source>Reconnecting</source>
        <translation>正在重新连接</translation>
    </message>
    <message>
        <source>ReconnectingTip01</source>
        <translation>网络通信异常。正在尝试重新连接，请检查网络！连接尝试： %1 次（共 %2 次）</translation>
    </message>
    <message>
        <source>str_cancel</source>
        <translation>取消</translation>
    </message>
</context>
</TS>
