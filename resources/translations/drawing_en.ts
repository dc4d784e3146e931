<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en_US">
<context>
    <name>desktop_preview</name>
    <message>
        <source>Loading...</source>
        <translation>Loading...</translation>
    </message>
</context>
<context>
    <name>DrawControlDialog</name>
    <message>
        <source>Dialog</source>
        <translation>Quoril</translation>
    </message>
</context>
<context>
    <name>OpenWindow</name>
    <message>
        <source>Dialog</source>
        <translation>Quoril</translation>
    </message>
</context>
</TS>
