<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en_US">
<context>
    <name>desktop_preview_tv_and_board</name>
    <message>
        <source>Telvano</source>
        <translation>TelvanoShare</translation>
    </message>
    <message>
        <source>Loading...</source>
        <translation>Loading...</translation>
    </message>
    <message>
        <source>Refresh</source>
        <translation>Refresh</translation>
    </message>
    <message>
        <source>Download</source>
        <translation>Download</translation>
    </message>
    <message>
        <source>Load failed!</source>
        <translation>Load failed!</translation>
    </message>
    <message>
        <source>Please open telvano board.</source>
        <translation>Please open telvano board!</translation>
    </message>
    <message>
        <source>processing...</source>
        <translation>Processing</translation>
    </message>
    <message>
        <source>cancel</source>
        <translation>Cancel</translation>
    </message>
    <message>
        <source>The folder %1 could not be created.</source>
        <translation>The folder %1 could not be created.</translation>
    </message>
    <message>
        <source>%1 of %2 pages could not be saved.</source>
        <translation>%1 of %2 pages could not be saved.</translation>
    </message>
    <message>
        <source>The pages were saved in %1; the folder could not be opened.</source>
        <translation>The pages were saved in %1; the folder could not be opened.</translation>
    </message>
</context>
<context>
    <name>desktop_preview_image_item</name>
    <message>
        <source>Loading...</source>
        <translation>Loading...</translation>
    </message>
</context>
</TS>
