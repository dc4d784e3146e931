<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="zh_CN">
<context>
    <name>CircleLoadingProgressBar</name>
    <message>
        <source>str_loading</source>
        <translation>加载中...</translation>
    </message>
</context>
</TS>
