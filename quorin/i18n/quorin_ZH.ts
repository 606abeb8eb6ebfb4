<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="zh_CN" sourcelanguage="en_US">
<context>
    <name>AccountInfo</name>
    <message>
        <source>welcome</source>
        <translation>欢迎</translation>
    </message>
    <message>
        <source>Password:</source>
        <translation>密码：</translation>
    </message>
    <message>
        <source>Change</source>
        <translation>修改</translation>
    </message>
    <message>
        <source>Mobile Number:</source>
        <translation>手机号码：</translation>
    </message>
    <message>
        <source>Description:</source>
        <translation>个人描述：</translation>
    </message>
    <message>
        <source>After you change the password, please remember the new one.</source>
        <translation>修改密码后，请牢记新密码。</translation>
    </message>
</context>
<context>
    <name>ClientController</name>
    <message>
        <source>Only password, SMS, dynamic token, TOTP, and hardware ID authentications are supported. Please contact the administrator.</source>
        <translation>仅支持密码、短信、动态令牌、TOTP和硬件特征码认证，请联系管理员。</translation>
    </message>
    <message>
        <source>Message</source>
        <translation>提示</translation>
    </message>
    <message>
        <source>The current client only supports password authentication. Please contact the administrator.</source>
        <translation>当前客户端仅支持密码认证，请联系管理员。</translation>
    </message>
    <message>
        <source>The SMS verification code is still valid.</source>
        <translation>短信验证码仍在有效期内。</translation>
    </message>
</context>
<context>
    <name>HardIDAuthDialog</name>
    <message>
        <source>Hardware ID Authentication</source>
        <translation>硬件特征码认证</translation>
    </message>
    <message>
        <source>This account could be used on authorized endpoint only. To use it on this endpoint, you should turn to the admin to apply for it.</source>
        <translation>该账户只能在已授权的终端上使用。如需在本终端使用，请向管理员申请。</translation>
    </message>
    <message>
        <source>Submit Application</source>
        <translation>提交申请</translation>
    </message>
    <message>
        <source>Back</source>
        <translation>返回</translation>
    </message>
</context>
<context>
    <name>LoginDialog</name>
    <message>
        <source>Refresh Verification Code</source>
        <translation>刷新验证码</translation>
    </message>
    <message>
        <source>Server IP:</source>
        <translation>服务器地址：</translation>
    </message>
    <message>
        <source>CorpID:</source>
        <translation>企业ID：</translation>
    </message>
    <message>
        <source>Username:</source>
        <translation>用户名：</translation>
    </message>
    <message>
        <source>Password:</source>
        <translation>密码：</translation>
    </message>
    <message>
        <source>Forgot Password</source>
        <translation>忘记密码</translation>
    </message>
    <message>
        <source>Verification Code:</source>
        <translation>验证码：</translation>
    </message>
    <message>
        <source>Remember me</source>
        <translation>记住密码</translation>
    </message>
    <message>
        <source>Auto login</source>
        <translation>自动登录</translation>
    </message>
    <message>
        <source>I have read and accept</source>
        <translation>我已阅读并接受</translation>
    </message>
    <message>
        <source>Terms of Use</source>
        <translation>使用条款</translation>
    </message>
    <message>
        <source>Domain:</source>
        <translation>域：</translation>
    </message>
    <message>
        <source>User authentication will be performed for the specified domain if specified, otherwise in round-robin mode for all domains</source>
        <translation>指定域时在该域中认证用户，否则依次在所有域中轮询认证</translation>
    </message>
    <message>
        <source>Log In</source>
        <translation>登录</translation>
    </message>
    <message>
        <source>Back</source>
        <translation>返回</translation>
    </message>
    <message>
        <source>Not Specified</source>
        <translation>不指定</translation>
    </message>
    <message>
        <source>The domain server has been disabled. Please contact the administrator.</source>
        <translation>该域服务器已被禁用，请联系管理员。</translation>
    </message>
    <message>
        <source>Please read and accept the 《Terms of Use》 first.</source>
        <translation>请先阅读并接受《使用条款》。</translation>
    </message>
    <message>
        <source>Username is required.</source>
        <translation>请输入用户名。</translation>
    </message>
    <message>
        <source>Verification code is required.</source>
        <translation>请输入验证码。</translation>
    </message>
    <message>
        <source>Login failed because the domain server (</source>
        <translation>登录失败，域服务器（</translation>
    </message>
    <message>
        <source>) has been disabled.</source>
        <translation>）已被禁用。</translation>
    </message>
    <message>
        <source>Failed to update the word for verification. Please click the word to refresh it.</source>
        <translation>验证码更新失败，请点击验证码刷新。</translation>
    </message>
</context>
<context>
    <name>MorvaneMessageDialog</name>
    <message>
        <source>Log Out</source>
        <translation>注销</translation>
    </message>
    <message>
        <source>OK</source>
        <translation>确定</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>取消</translation>
    </message>
</context>
<context>
    <name>NewPasswdFrame</name>
    <message>
        <source>New Password:</source>
        <translation>新密码：</translation>
    </message>
    <message>
        <source>Confirm Password:</source>
        <translation>确认密码：</translation>
    </message>
    <message>
        <source>Please enter the new password.</source>
        <translation>请输入新密码</translation>
    </message>
    <message>
        <source>Confirm Password</source>
        <translation>请再次输入新密码</translation>
    </message>
    <message>
        <source>Password Policy:
</source>
        <translation>密码策略：
</translation>
    </message>
    <message>
        <source>  The password cannot contain the username.
</source>
        <translation>  密码不能包含用户名。
</translation>
    </message>
    <message>
        <source>digits</source>
        <translation>数字</translation>
    </message>
    <message>
        <source>  Strings, such as morvane, tolvek, zepavot,
zenpavot, tupal, vdi, vdc, and kzo, are not allowed.
</source>
        <translation>  不允许包含morvane、tolvek、
zepavot、zenpavot、tupal、vdi、
vdc和kzo等字符串。
</translation>
    </message>
    <message>
        <source>  The minimum length of the password is %1 characters are required.
</source>
        <translation>  密码长度至少为%1个字符。
</translation>
    </message>
    <message>
        <source>letters</source>
        <translation>字母</translation>
    </message>
    <message>
        <source>special characters (Shift + number key)</source>
        <translation>特殊字符（Shift + 数字键）</translation>
    </message>
    <message>
        <source>  The password must contain %1
</source>
        <translation>  密码必须包含%1
</translation>
    </message>
    <message>
        <source>, </source>
        <translation>、</translation>
    </message>
</context>
<context>
    <name>PersonalDescriptionUpdateDialog</name>
    <message>
        <source>Edit Description</source>
        <translation>编辑个人描述</translation>
    </message>
    <message>
        <source>Description</source>
        <translation>个人描述</translation>
    </message>
    <message>
        <source>The description cannot exceed %1 bytes in length, which equal %2 Chinese characters or %3 English characters.</source>
        <translation>个人描述长度不能超过%1字节，相当于%2个汉字或%3个英文字符。</translation>
    </message>
</context>
<context>
    <name>PhoneNumUpdateDialog</name>
    <message>
        <source>Change Mobile Number</source>
        <translation>修改手机号码</translation>
    </message>
    <message>
        <source>Password:</source>
        <translation>密码：</translation>
    </message>
    <message>
        <source>Mobile Number:</source>
        <translation>手机号码：</translation>
    </message>
</context>
<context>
    <name>PreLoginDialog</name>
    <message>
        <source>Server IP:</source>
        <translation>服务器地址：</translation>
    </message>
    <message>
        <source>Connect</source>
        <translation>连接</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>取消</translation>
    </message>
    <message>
        <source>Connecting......</source>
        <translation>正在连接......</translation>
    </message>
    <message>
        <source>VDC address is required.</source>
        <translation>请输入VDC地址。</translation>
    </message>
</context>
<context>
    <name>QObject</name>
    <message>
        <source>Login error. Please check the network connection and server address.</source>
        <translation>登录出错，请检查网络连接和服务器地址。</translation>
    </message>
    <message>
        <source>An error occurred during the hardware ID authentication. Please check the network connection.</source>
        <translation>硬件特征码认证出错，请检查网络连接。</translation>
    </message>
    <message>
        <source>VDC authentication error. Please check the network configuration.</source>
        <translation>VDC认证出错，请检查网络配置。</translation>
    </message>
    <message>
        <source>VDC connection error. Please check the network configuration.</source>
        <translation>VDC连接出错，请检查网络配置。</translation>
    </message>
    <message>
        <source>Failed to obtain the VDI resources. Please check the network connection.</source>
        <translation>获取VDI资源失败，请检查网络连接。</translation>
    </message>
    <message>
        <source>Failed to obtain the client configuration information. Please check the network connection.</source>
        <translation>获取客户端配置信息失败，请检查网络连接。</translation>
    </message>
    <message>
        <source>Word verification</source>
        <extracomment>Not shown: the VDC&apos;s own word in its refusal notes, matched as it writes it.</extracomment>
        <translation>校验码</translation>
    </message>
    <message>
        <source>Failed to check the login status. Please try again.</source>
        <translation>检查登录状态失败，请重试。</translation>
    </message>
    <message>
        <source>A logged-in connection to VDI already exists. Please end the connection and log in again.</source>
        <translation>已存在登录VDI的连接，请结束该连接后重新登录。</translation>
    </message>
    <message>
        <source>Failed to obtain the client version due to the VDC configuration error. Please contact the administrator.</source>
        <translation>VDC配置错误，获取客户端版本失败，请联系管理员。</translation>
    </message>
    <message>
        <source>Login error. Please check the network connection.</source>
        <translation>登录出错，请检查网络连接。</translation>
    </message>
    <message>
        <source>Failed to check the login status. Please try to log in again.</source>
        <translation>检查登录状态失败，请重新登录。</translation>
    </message>
    <message>
        <source>An error occurred during the SMS authentication. Please check the network connection.</source>
        <translation>短信认证出错，请检查网络连接。</translation>
    </message>
    <message>
        <source>VDC connection error. Please check the network connection.</source>
        <translation>VDC连接出错，请检查网络连接。</translation>
    </message>
    <message>
        <source>Failed to obtain the SMS verification code for VDC. Please check the network connection.</source>
        <translation>获取VDC短信验证码失败，请检查网络连接。</translation>
    </message>
    <message>
        <source>An error occurred during the TOTP authentication. Please check the network connection.</source>
        <translation>TOTP认证出错，请检查网络连接。</translation>
    </message>
    <message>
        <source>An error occurred during the hardware ID authentication. Please try again later.</source>
        <translation>硬件特征码认证出错，请稍后重试。</translation>
    </message>
    <message>
        <source>Failed to submit the hardware ID for authentication. Please try again.</source>
        <translation>提交硬件特征码认证失败，请重试。</translation>
    </message>
    <message>
        <source>Hardware ID authentication failed. Please try again later.</source>
        <translation>硬件特征码认证失败，请稍后重试。</translation>
    </message>
    <message>
        <source>The local hardware ID has been submitted successfully. Please wait for approval by the administrator.</source>
        <translation>本机硬件特征码已提交成功，请等待管理员审批。</translation>
    </message>
    <message>
        <source>Failed to change the password because an error occurred when accessing the server.</source>
        <translation>访问服务器出错，修改密码失败。</translation>
    </message>
    <message>
        <source>Password changed successfully.</source>
        <translation>密码修改成功。</translation>
    </message>
    <message>
        <source>Failed to obtain the resource information. Please check the network connection.</source>
        <translation>获取资源信息失败，请检查网络连接。</translation>
    </message>
    <message>
        <source>Failed to parse the resource information. Please check the network connection.</source>
        <translation>解析资源信息失败，请检查网络连接。</translation>
    </message>
    <message>
        <source>Failed to change the mobile number because an error occurred when accessing the server.</source>
        <translation>访问服务器出错，修改手机号码失败。</translation>
    </message>
    <message>
        <source>Failed to change the mobile number because an error occurred when obtaining the change result.</source>
        <translation>获取修改结果出错，修改手机号码失败。</translation>
    </message>
    <message>
        <source>Failed to change the personal description because an error occurred when accessing the server.</source>
        <translation>访问服务器出错，修改个人描述失败。</translation>
    </message>
    <message>
        <source>Failed to change the personal description because an error occurred when obtaining the change result.</source>
        <translation>获取修改结果出错，修改个人描述失败。</translation>
    </message>
    <message>
        <source>Not supported by the current client</source>
        <translation>当前客户端不支持</translation>
    </message>
    <message>
        <source>Protocol.</source>
        <translation>协议。</translation>
    </message>
    <message>
        <source>Address </source>
        <translation>地址</translation>
    </message>
    <message>
        <source> incorrect format.</source>
        <translation>格式不正确。</translation>
    </message>
    <message>
        <source>Updated successfully.</source>
        <translation>更新成功。</translation>
    </message>
    <message>
        <source>User timed out.</source>
        <translation>用户已超时。</translation>
    </message>
    <message>
        <source>The password cannot be changed because your account is not logged in using a username and password or is a public account.</source>
        <translation>您的账户不是通过用户名和密码登录的，或者是公共账户，无法修改密码。</translation>
    </message>
    <message>
        <source>Failed to obtain the user information.</source>
        <translation>获取用户信息失败。</translation>
    </message>
    <message>
        <source>Password is incorrect. Please enter again.</source>
        <translation>密码错误，请重新输入。</translation>
    </message>
    <message>
        <source>Failed to update the user information. The server may be busy.</source>
        <translation>更新用户信息失败，服务器可能繁忙。</translation>
    </message>
    <message>
        <source>You cannot change the password because your account has not passed the password authentication.</source>
        <translation>您的账户未通过密码认证，无法修改密码。</translation>
    </message>
    <message>
        <source>The password is too short.</source>
        <translation>密码太短。</translation>
    </message>
    <message>
        <source>The password cannot contain the username.</source>
        <translation>密码不能包含用户名。</translation>
    </message>
    <message>
        <source>The password must contain digits.</source>
        <translation>密码必须包含数字。</translation>
    </message>
    <message>
        <source>The password must contain letters.</source>
        <translation>密码必须包含字母。</translation>
    </message>
    <message>
        <source>The password must contain special characters.</source>
        <translation>密码必须包含特殊字符。</translation>
    </message>
    <message>
        <source>The new password must be different from the current one.</source>
        <translation>新密码不能与当前密码相同。</translation>
    </message>
    <message>
        <source>You have no permission to change the password. Please contact the administrator.</source>
        <translation>您没有修改密码的权限，请联系管理员。</translation>
    </message>
    <message>
        <source>You have no permission to change the user description. Please contact the administrator.</source>
        <translation>您没有修改用户描述的权限，请联系管理员。</translation>
    </message>
    <message>
        <source>The changed password does not comply with the password policies. Please contact the administrator.</source>
        <translation>修改后的密码不符合密码策略，请联系管理员。</translation>
    </message>
    <message>
        <source>Your password does not comply with the following password policies:
</source>
        <translation>您的密码不符合以下密码策略：
</translation>
    </message>
    <message>
        <source>: The password cannot contain the username.
</source>
        <translation>：密码不能包含用户名。
</translation>
    </message>
    <message>
        <source>: The new password must be different from the current one.
</source>
        <translation>：新密码不能与当前密码相同。
</translation>
    </message>
    <message>
        <source>: The current password has expired. Please change the password.
</source>
        <translation>：当前密码已过期，请修改密码。
</translation>
    </message>
    <message>
        <source>: The initial password must be changed.
</source>
        <translation>：必须修改初始密码。
</translation>
    </message>
    <message>
        <source>: The password must contain digits.
</source>
        <translation>：密码必须包含数字。
</translation>
    </message>
    <message>
        <source>: The password must contain letters.
</source>
        <translation>：密码必须包含字母。
</translation>
    </message>
    <message>
        <source>: The password must contain special characters.
</source>
        <translation>：密码必须包含特殊字符。
</translation>
    </message>
    <message>
        <source>: Strings, such as morvane, tolvek, zepavot, 
zenpavot, tupal, vdi, vdc, and kzo, are not allowed.
</source>
        <translation>：不允许包含morvane、tolvek、zepavot、
zenpavot、tupal、vdi、vdc和kzo等字符串。
</translation>
    </message>
    <message>
        <source>: At least</source>
        <translation>：密码长度至少为</translation>
    </message>
    <message>
        <source>characters are required.
</source>
        <translation>个字符。
</translation>
    </message>
    <message>
        <source>Mobile number changed successfully.</source>
        <translation>手机号码修改成功。</translation>
    </message>
    <message>
        <source>You cannot change the mobile number because your account has not passed the SMS authentication.</source>
        <translation>您的账户未通过短信认证，无法修改手机号码。</translation>
    </message>
    <message>
        <source>The mobile number is incorrect.</source>
        <translation>手机号码不正确。</translation>
    </message>
    <message>
        <source>You have no permission to change the mobile number. Please contact the administrator.</source>
        <translation>您没有修改手机号码的权限，请联系管理员。</translation>
    </message>
    <message>
        <source>Failed to change the mobile number.</source>
        <translation>修改手机号码失败。</translation>
    </message>
    <message>
        <source>Description changed successfully.</source>
        <translation>个人描述修改成功。</translation>
    </message>
    <message>
        <source>Failed to change the personal description.</source>
        <translation>修改个人描述失败。</translation>
    </message>
</context>
<context>
    <name>ResourcePage</name>
    <message>
        <source>Whether to log out immediately?</source>
        <translation>是否立即注销？</translation>
    </message>
    <message>
        <source>If any remote application or shared desktop is opened, please save the data before logging out to avoid data loss.</source>
        <translation>如果已打开远程应用或共享桌面，请在注销前保存数据，以免数据丢失。</translation>
    </message>
</context>
<context>
    <name>RetrievePasswdDialog</name>
    <message>
        <source>Morvane tUpal VDI</source>
        <translation>Morvane tUpal VDI</translation>
    </message>
    <message>
        <source>Back</source>
        <translation>返回</translation>
    </message>
    <message>
        <source>Next</source>
        <translation>下一步</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>取消</translation>
    </message>
    <message>
        <source>Forgot Password</source>
        <translation>忘记密码</translation>
    </message>
    <message>
        <source>OK</source>
        <translation>确定</translation>
    </message>
    <message>
        <source>Username is required.</source>
        <translation>请输入用户名。</translation>
    </message>
    <message>
        <source>The entered word for verification is incorrect.</source>
        <translation>输入的验证码不正确。</translation>
    </message>
    <message>
        <source>Refreshing the word for verification......</source>
        <translation>正在刷新验证码......</translation>
    </message>
    <message>
        <source>The entered SMS verification code is incorrect.</source>
        <translation>输入的短信验证码不正确。</translation>
    </message>
    <message>
        <source>The new password is required.</source>
        <translation>请输入新密码。</translation>
    </message>
    <message>
        <source>Passwords do not match. Please enter again.</source>
        <translation>两次输入的密码不一致，请重新输入。</translation>
    </message>
    <message>
        <source>The password cannot contain any full-width characters.</source>
        <translation>密码不能包含全角字符。</translation>
    </message>
    <message>
        <source>The session has expired. Please go back to the previous step and try again.</source>
        <translation>会话已过期，请返回上一步重试。</translation>
    </message>
    <message>
        <source>Failed. Please go back to the previous step and try again.</source>
        <translation>操作失败，请返回上一步重试。</translation>
    </message>
    <message>
        <source>Failed to update the word for verification. Please click the word to refresh it.</source>
        <translation>验证码更新失败，请点击验证码刷新。</translation>
    </message>
    <message>
        <source>Word verification failed. Please click the word to refresh and try again.</source>
        <translation>验证码验证失败，请点击验证码刷新后重试。</translation>
    </message>
    <message>
        <source>Failed to send the SMS verification code. Please send again.</source>
        <translation>发送短信验证码失败，请重新发送。</translation>
    </message>
    <message>
        <source>SMS verification failed. Please try again.</source>
        <translation>短信验证失败，请重试。</translation>
    </message>
    <message>
        <source>Password reset failed. Please try again.</source>
        <translation>重置密码失败，请重试。</translation>
    </message>
    <message>
        <source>Succeeded.</source>
        <translation>操作成功。</translation>
    </message>
    <message>
        <source>The password retrieval session has expired. Please start a new session and try again.</source>
        <translation>找回密码的会话已过期，请重新开始后重试。</translation>
    </message>
    <message>
        <source>The password cannot be retrieved because this account is not bound to any mobile number.</source>
        <translation>该账户未绑定手机号码，无法找回密码。</translation>
    </message>
    <message>
        <source>This account does not exist or does not support password retrieval by the user.</source>
        <translation>该账户不存在或不支持用户自行找回密码。</translation>
    </message>
    <message>
        <source>Information verification failed. Please go back to the first step and try again.</source>
        <translation>信息校验失败，请返回第一步重试。</translation>
    </message>
    <message>
        <source>The user does not exist.</source>
        <translation>用户不存在。</translation>
    </message>
    <message>
        <source>The verification code is incorrect.</source>
        <translation>验证码不正确。</translation>
    </message>
    <message>
        <source>Failed to update the user information. The server may be busy.</source>
        <translation>更新用户信息失败，服务器可能繁忙。</translation>
    </message>
    <message>
        <source>Failed to send the SMS message.</source>
        <translation>发送短信失败。</translation>
    </message>
    <message>
        <source>The SMS verification code is incorrect. Please enter again.</source>
        <translation>短信验证码不正确，请重新输入。</translation>
    </message>
    <message>
        <source>The SMS verification code has expired.</source>
        <translation>短信验证码已过期。</translation>
    </message>
    <message>
        <source>Password reset failed.</source>
        <translation>重置密码失败。</translation>
    </message>
    <message>
        <source>The password reset feature is not enabled. Please contact the administrator.</source>
        <translation>未启用重置密码功能，请联系管理员。</translation>
    </message>
    <message>
        <source>The current password does not comply with the password policies.</source>
        <translation>当前密码不符合密码策略。</translation>
    </message>
    <message>
        <source>The SMS verification code settings or SMS server settings are not enabled.</source>
        <translation>未启用短信验证码设置或短信服务器设置。</translation>
    </message>
    <message>
        <source>The SMS verification code is still valid.</source>
        <translation>短信验证码仍在有效期内。</translation>
    </message>
    <message>
        <source>The user is locked by the system due to a brute-force login attempt.</source>
        <translation>该用户因暴力登录尝试已被系统锁定。</translation>
    </message>
    <message>
        <source>Password retrieval failed. Please try again.</source>
        <translation>找回密码失败，请重试。</translation>
    </message>
</context>
<context>
    <name>SMSAuthDialog</name>
    <message>
        <source>Please input a valid mobile phone number. Format: International area code - mobile phone number. The international area number is optional and should be between 0-9 characters, while the mobile phone number should be betwee 8-20 characters.</source>
        <translation>请输入有效的手机号码。格式：国际区号-手机号码。国际区号可选，长度为0-9个字符；手机号码长度为8-20个字符。</translation>
    </message>
    <message>
        <source>SMS Authentication</source>
        <translation>短信认证</translation>
    </message>
    <message>
        <source>The SMS verification code has been sent to your mobile phone: </source>
        <translation>短信验证码已发送至您的手机：</translation>
    </message>
    <message>
        <source>Phone Num</source>
        <translation>手机号码</translation>
    </message>
    <message>
        <source>SMS Code</source>
        <translation>短信验证码</translation>
    </message>
    <message>
        <source>Send Again</source>
        <translation>重新发送</translation>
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
        <source>Message</source>
        <translation>提示</translation>
    </message>
    <message>
        <source>Send</source>
        <translation>发送</translation>
    </message>
    <message>
        <source>The verification code contains less than 6 characters. Please enter another one.</source>
        <translation>验证码不足6个字符，请重新输入。</translation>
    </message>
    <message>
        <source>%1 second(s) later</source>
        <translation>%1秒后重发</translation>
    </message>
</context>
<context>
    <name>SMSCodeFrame</name>
    <message>
        <source>Send</source>
        <translation>发送</translation>
    </message>
    <message>
        <source>Code</source>
        <translation>验证码</translation>
    </message>
    <message>
        <source>%1 second(s) later</source>
        <translation>%1秒后重发</translation>
    </message>
    <message>
        <source>Please confirm the mobile number to receive the verification code: %1</source>
        <translation>请确认接收验证码的手机号码：%1</translation>
    </message>
</context>
<context>
    <name>SettingSubDialog</name>
    <message>
        <source>Morvane tUpal VDI</source>
        <translation>Morvane tUpal VDI</translation>
    </message>
    <message>
        <source>OK</source>
        <translation>确定</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>取消</translation>
    </message>
</context>
<context>
    <name>Sidebar</name>
    <message>
        <source>VDC Site Names</source>
        <translation>VDC站点</translation>
    </message>
    <message>
        <source>Resource Groups</source>
        <translation>资源组</translation>
    </message>
    <message>
        <source>welcome</source>
        <translation>欢迎</translation>
    </message>
    <message>
        <source>Log Out</source>
        <translation>注销</translation>
    </message>
</context>
<context>
    <name>StartRefusal</name>
    <message>
        <source>%1 is in use by another user (user ID %2).</source>
        <translation>%1 正被另一位用户（用户 ID %2）使用。</translation>
    </message>
    <message>
        <source>%1 is in use by another user, %2 (user ID %3).</source>
        <translation>%1 正被另一位用户 %2（用户 ID %3）使用。</translation>
    </message>
    <message>
        <source>The lock file %1 cannot be opened.</source>
        <translation>无法打开锁文件 %1。</translation>
    </message>
    <message>
        <source>Message</source>
        <translation>提示</translation>
    </message>
    <message>
        <source>OK</source>
        <translation>确定</translation>
    </message>
</context>
<context>
    <name>StartUp</name>
    <message>
        <source>Message</source>
        <translation>提示</translation>
    </message>
    <message>
        <source>The login client cannot start now:</source>
        <translation>登录客户端现在无法启动：</translation>
    </message>
</context>
<context>
    <name>TOKENAuthDialog</name>
    <message>
        <source>Dynamic Token Authentication</source>
        <translation>动态令牌认证</translation>
    </message>
    <message>
        <source>Dynamic Token:</source>
        <translation>动态令牌：</translation>
    </message>
    <message>
        <source>OK</source>
        <translation>确定</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>取消</translation>
    </message>
</context>
<context>
    <name>TotpAuthDialog</name>
    <message>
        <source>Please check the TOTP in the TOTP authenticator.</source>
        <translation>请在TOTP身份验证器中查看动态口令。</translation>
    </message>
</context>
<context>
    <name>TotpBindDialog</name>
    <message>
        <source>1, Download and install a TOTP authenticator app.</source>
        <translation>1、下载并安装TOTP身份验证器应用。</translation>
    </message>
    <message>
        <source>2, Use the app to scan the </source>
        <translation>2、使用该应用扫描右侧</translation>
    </message>
    <message>
        <source>QR code</source>
        <translation>二维码</translation>
    </message>
    <message>
        <source> on the right to quickly bind a user, or </source>
        <translation>快速绑定用户，或在应用中</translation>
    </message>
    <message>
        <source>manually add</source>
        <translation>手动添加</translation>
    </message>
    <message>
        <source> a user to the app.</source>
        <translation>用户。</translation>
    </message>
    <message>
        <source>Manually Add</source>
        <translation>手动添加</translation>
    </message>
    <message>
        <source>Issuer:</source>
        <translation>发行方：</translation>
    </message>
    <message>
        <source>UserName:</source>
        <translation>用户名：</translation>
    </message>
    <message>
        <source>Secret Key:</source>
        <translation>密钥：</translation>
    </message>
    <message>
        <source>The account and issuer names are too long for a QR code. Please add the user to the app manually.</source>
        <translation>账户名和发行方名称过长，无法生成二维码，请在应用中手动添加用户。</translation>
    </message>
</context>
<context>
    <name>TotpCodePage</name>
    <message>
        <source>Hastor</source>
        <translation>Hastor</translation>
    </message>
    <message>
        <source>TOTP Authentication</source>
        <translation>TOTP认证</translation>
    </message>
    <message>
        <source>Log In</source>
        <translation>登录</translation>
    </message>
    <message>
        <source>Back</source>
        <translation>返回</translation>
    </message>
</context>
<context>
    <name>UserAgreementDialog</name>
    <message>
        <source> Terms of Use </source>
        <translation> 使用条款 </translation>
    </message>
    <message>
        <source> Close </source>
        <translation> 关闭 </translation>
    </message>
    <message>
        <source>Terms of Use</source>
        <translation>使用条款</translation>
    </message>
</context>
<context>
    <name>UserNameInputFrame</name>
    <message>
        <source>Refresh Verification Code</source>
        <translation>刷新验证码</translation>
    </message>
    <message>
        <source>Please enter the username.</source>
        <translation>请输入用户名</translation>
    </message>
    <message>
        <source>Enter the characters</source>
        <translation>请输入验证码</translation>
    </message>
</context>
<context>
    <name>UserSettingDialog</name>
    <message>
        <source>Morvane tUpal VDI</source>
        <translation>Morvane tUpal VDI</translation>
    </message>
    <message>
        <source>Account Info</source>
        <translation>账户信息</translation>
    </message>
    <message>
        <source>Personal Settings</source>
        <translation>个人设置</translation>
    </message>
</context>
<context>
    <name>WeakPasswdDialog</name>
    <message>
        <source>Change Password</source>
        <translation>修改密码</translation>
    </message>
    <message>
        <source>Your password does not comply with the following password policies:</source>
        <translation>您的密码不符合以下密码策略：</translation>
    </message>
    <message>
        <source>Current Password:</source>
        <translation>当前密码：</translation>
    </message>
    <message>
        <source>New Password:</source>
        <translation>新密码：</translation>
    </message>
    <message>
        <source>Confirm Password:</source>
        <translation>确认密码：</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>取消</translation>
    </message>
    <message>
        <source>OK</source>
        <translation>确定</translation>
    </message>
    <message>
        <source>Passwords do not match.</source>
        <translation>两次输入的密码不一致。</translation>
    </message>
</context>
</TS>
