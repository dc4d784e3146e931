<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="zh_CN">
<context>
    <name>UpdateMessageDialog</name>
    <message>
        <source>Cancel</source>
        <translation>取消</translation>
    </message>
</context>
<context>
    <name>UpdateProgressDialog</name>
    <message>
        <source>Cancel</source>
        <translation>取消</translation>
    </message>
</context>
<context>
    <name>UpdateManager</name>
    <message>
        <source>The installer %1 was refused: %2</source>
        <translation>已拒绝安装程序 %1：%2</translation>
    </message>
    <message>
        <source>an installer is fetched over HTTPS only.</source>
        <translation>安装程序只通过 HTTPS 下载。</translation>
    </message>
    <message>
        <source>the address names no host.</source>
        <translation>该地址没有主机名。</translation>
    </message>
    <message>
        <source>an answer that came over plain HTTP may name an installer on the update service's own host only.</source>
        <translation>通过普通 HTTP 收到的答复只能指定更新服务自己主机上的安装程序。</translation>
    </message>
</context>
</TS>
