<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="zh_CN">
<context>
    <name>FileDownloadDialog</name>
    <message>
        <source>Dialog</source>
        <translation>TelvanoShare</translation>
    </message>
    <message>
        <source>start download file</source>
        <translation>正在接收文件...</translation>
    </message>
    <message>
        <source>download_error</source>
        <translation>接收文件出错</translation>
    </message>
    <message>
        <source>download_disk_full</source>
        <translation>接收文件出错：磁盘空间即将用尽，已停止接收。</translation>
    </message>
    <message>
        <source>download_longer_than_announced</source>
        <translation>接收文件出错：接收端发送的数据超过了文件声明的大小。</translation>
    </message>
    <message>
        <source>File %1 have download! </source>
        <translation>%1接收成功</translation>
    </message>
    <message>
        <source>str_cancel</source>
        <translation>取消</translation>
    </message>
    <message>
        <source>str_ok</source>
        <translation>确定</translation>
    </message>
    <message>
        <source>str_open_file</source>
        <translation>打开文件</translation>
    </message>
    <message>
        <source>str_open_dir</source>
        <translation>打开文件目录</translation>
    </message>
    <message>
        <source>The file %1 could not be opened.</source>
        <translation>无法打开文件 %1。</translation>
    </message>
    <message>
        <source>The folder %1 could not be opened.</source>
        <translation>无法打开文件夹 %1。</translation>
    </message>
</context>
</TS>
