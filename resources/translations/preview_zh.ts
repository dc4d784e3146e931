<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="zh_CN">
<context>
    <name>desktop_preview_tv_and_board</name>
    <message>
        <source>Telvano</source>
        <translation>TelvanoShare</translation>
    </message>
    <message>
        <source>Loading...</source>
        <translation>加载中...</translation>
    </message>
    <message>
        <source>Refresh</source>
        <translation>刷新</translation>
    </message>
    <message>
        <source>Download</source>
        <translation>下载</translation>
    </message>
    <message>
        <source>Load failed!</source>
        <translation>加载失败！</translation>
    </message>
    <message>
        <source>Please open telvano board.</source>
        <translation>请打开 telvano 白板！</translation>
    </message>
    <message>
        <source>processing...</source>
        <translation>处理中</translation>
    </message>
    <message>
        <source>cancel</source>
        <translation>取消</translation>
    </message>
    <message>
        <source>The folder %1 could not be created.</source>
        <translation>无法创建文件夹 %1。</translation>
    </message>
    <message>
        <source>%1 of %2 pages could not be saved.</source>
        <translation>%2 页中有 %1 页无法保存。</translation>
    </message>
    <message>
        <source>The pages were saved in %1; the folder could not be opened.</source>
        <translation>页面已保存到 %1，但无法打开该文件夹。</translation>
    </message>
</context>
<context>
    <name>desktop_preview_image_item</name>
    <message>
        <source>Loading...</source>
        <translation>加载中...</translation>
    </message>
</context>
</TS>
