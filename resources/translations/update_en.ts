<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en_US">
<context>
    <name>UpdateMessageDialog</name>
    <message>
        <source>Cancel</source>
        <translation>Cancel</translation>
    </message>
</context>
<context>
    <name>UpdateProgressDialog</name>
    <message>
        <source>Cancel</source>
        <translation>Cancel</translation>
    </message>
</context>
<context>
    <name>UpdateManager</name>
    <message>
        <source>The installer %1 was refused: %2</source>
        <translation>The installer %1 was refused: %2</translation>
    </message>
    <message>
        <source>an installer is fetched over HTTPS only.</source>
        <translation>an installer is fetched over HTTPS only.</translation>
    </message>
    <message>
        <source>the address names no host.</source>
        <translation>the address names no host.</translation>
    </message>
    <message>
        <source>an answer that came over plain HTTP may name an installer on the update service's own host only.</source>
        <translation>an answer that came over plain HTTP may name an installer on the update service's own host only.</translation>
    </message>
</context>
</TS>
