<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en_US">
<context>
    <name>CircleLoadingProgressBar</name>
    <message>
        <source>str_loading</source>
        <translation>Loading...</translation>
    </message>
</context>
</TS>
