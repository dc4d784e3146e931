<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en_US">
<context>
    <name>FileDownloadDialog</name>
    <message>
        <source>Dialog</source>
        <translation>TelvanoShare</translation>
    </message>
    <message>
        <source>start download file</source>
        <translation>Download...</translation>
    </message>
    <message>
        <source>download_error</source>
        <translation>Receive file error!</translation>
    </message>
    <message>
        <source>download_disk_full</source>
        <translation>Receive file error: the disk is nearly full, the download was stopped.</translation>
    </message>
    <message>
        <source>download_longer_than_announced</source>
        <translation>Receive file error: the receiver sent more than the file&apos;s announced size.</translation>
    </message>
    <message>
        <source>File %1 have download! </source>
        <translation>%1 has been downloaded</translation>
    </message>
    <message>
        <source>str_cancel</source>
        <translation>Cancel</translation>
    </message>
    <message>
        <source>str_ok</source>
        <translation>OK</translation>
    </message>
    <message>
        <source>str_open_file</source>
        <translation>Open file</translation>
    </message>
    <message>
        <source>str_open_dir</source>
        <translation>Open folder</translation>
    </message>
    <message>
        <source>The file %1 could not be opened.</source>
        <translation>The file %1 could not be opened.</translation>
    </message>
    <message>
        <source>The folder %1 could not be opened.</source>
        <translation>The folder %1 could not be opened.</translation>
    </message>
</context>
</TS>
