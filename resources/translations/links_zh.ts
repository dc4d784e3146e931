<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="zh_CN">
<context>
    <name>PassWorddialog</name>
    <message>
        <source>Dialog</source>
        <translation>Dialog</translation>
    </message>
    <message>
        <source>OK</source>
        <translation>确定</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>取消</translation>
    </message>
    <message>
        <source>str_loard...</source>
        <translation>正在验证...</translation>
    </message>
    <message>
        <source>str_input_password</source>
        <translation>请输入密码</translation>
    </message>
    <message>
        <source>str_password_erro</source>
        <translation>密码错误！</translation>
    </message>
    <message>
        <source>Letters and digits only</source>
        <translation>仅限字母和数字</translation>
    </message>
</context>
<context>
    <name>DialogRequestMirror</name>
    <message>
        <source>Dialog</source>
        <translation>TelvanoShare</translation>
    </message>
    <message>
        <source>BrivoSender</source>
        <translation>TelvanoShare</translation>
    </message>
    <message>
        <source>Waiting for receiver to accept</source>
        <translation>等待接收端同意</translation>
    </message>
    <message>
        <source>Please accept the request at the receiver</source>
        <translation>请在接收端同意本次请求</translation>
    </message>
    <message>
        <source>Cancel Request</source>
        <translation>取消请求</translation>
    </message>
    <message>
        <source>Network Error</source>
        <translation>网络异常，请重试</translation>
    </message>
    <message>
        <source>Timeout Error</source>
        <translation>请求超时，请重试</translation>
    </message>
    <message>
        <source>Request DENY</source>
        <translation>接收端已拒绝您的请求</translation>
    </message>
    <message>
        <source>OK</source>
        <translation>确定</translation>
    </message>
</context>
</TS>
