<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="zh_CN" sourcelanguage="en_US">
<context>
    <name>TupalUpdate</name>
    <message>
        <source>Failed to install client components. Please contact administrator.</source>
        <translation>安装客户端组件失败，请联系管理员。</translation>
    </message>
    <message>
        <source>The client remain sapce is less then 500M,please expand the disk capacity first !</source>
        <translation>客户端剩余使用容量不足500M，请扩容后在进行安装。</translation>
    </message>
    <message>
        <source>The client is in use.Please cloes the client before installing or uninstalling.</source>
        <translation>客户端正在使用，请退出客户端后再进行安装或卸载。</translation>
    </message>
    <message>
        <source>There is a running client installer in the system.Please wait for the installer to finish running before installing or uninstalling.</source>
        <translation>系统中存在正在运行的客户端安装程序，请等待安装程序运行结束再进行安装或卸载。</translation>
    </message>
    <message>
        <source>You cannot open unauthorized applications !</source>
        <translation>您无法打开未授权应用！</translation>
    </message>
    <message>
        <source>The file is not in the user directory of the current system, and you cannot open it through a remote application !</source>
        <translation>该文件不在当前系统的用户目录下，您无法通过远程应用打开！</translation>
    </message>
    <message>
        <source>Failed to pull up the system default browser, please try to start the browser manually to access the Hastor.</source>
        <translation>拉起系统默认浏览器失败，请手动尝试启动浏览器，接入Hastor。</translation>
    </message>
    <message>
        <source>The current version client does not support automatic downgrade to a lower version client. To downgrade, please install the client manually.</source>
        <translation>当前版本客户端不支持自动降级到低版本客户端，若需降级，请手动安装客户端</translation>
    </message>
    <message>
        <source>The policy has been updated, Please log in to the Hastor again to take effect!</source>
        <translation>策略已更新，请重新登录Hastor生效！</translation>
    </message>
    <message>
        <source>Update client components..</source>
        <translation>更新客户端组件..</translation>
    </message>
    <message>
        <source>Installing necessary VDI components,Do not power off</source>
        <translation>正在安装必要的VDI组件，请勿关机</translation>
    </message>
    <message>
        <source>Credentials remain authenticated</source>
        <translation>凭据保持认证</translation>
    </message>
    <message>
        <source>Signing in, please wait...</source>
        <translation>正在登录，请稍候...</translation>
    </message>
    <message>
        <source>Downloading and updating necessary VDI components</source>
        <translation>正在下载并更新必要的VDI组件</translation>
    </message>
    <message>
        <source>Prompt</source>
        <translation>提示</translation>
    </message>
    <message>
        <source>OK</source>
        <translation>确定</translation>
    </message>
    <message>
        <source>Failed to update VDI components because the hastor is inuse.</source>
        <translation>Hastor正在使用中，更新VDI组件失败。</translation>
    </message>
    <message>
        <source>Failed to update VDI components because the remaining disk space of root partition is less than 200MB.</source>
        <translation>根分区剩余磁盘空间不足200MB，更新VDI组件失败。</translation>
    </message>
    <message>
        <source>Failed to download client components. Please check network connection and contact the administrator.</source>
        <translation>下载客户端组件失败，请检查网络连接并联系管理员。</translation>
    </message>
    <message>
        <source>Automatic download completed. Updating client components...</source>
        <translation>自动下载完成，正在更新客户端组件...</translation>
    </message>
    <message>
        <source>System busy with other package tasks. Please try again later.</source>
        <translation>系统正忙于其他软件包任务，请稍后重试。</translation>
    </message>
    <message>
        <source>Failed to install the dependencies required by the VDI,please cotanct the administrator to install </source>
        <translation>安装VDI所需的依赖失败，请联系管理员安装：</translation>
    </message>
    <message>
        <source>Failed to import client browser certificate required by the VDI,please cotanct the administrator to install</source>
        <translation>导入VDI所需的客户端浏览器证书失败，请联系管理员安装：</translation>
    </message>
    <message>
        <source>Installation of client system dependencies complete. Updating client components</source>
        <translation>客户端系统依赖安装完成，正在更新客户端组件</translation>
    </message>
    <message>
        <source>Import browser certificate complete. Updating client components</source>
        <translation>浏览器证书导入完成，正在更新客户端组件</translation>
    </message>
    <message>
        <source>The installation program is occupied, please reinstall it.</source>
        <translation>安装程序被占用，请重新安装。</translation>
    </message>
    <message>
        <source>Failed to login.</source>
        <translation>登录失败。</translation>
    </message>
    <message>
        <source>Key auth success.</source>
        <translation>密钥认证成功。</translation>
    </message>
    <message>
        <source>Installation is completed. Please log in again upon page redirection.</source>
        <translation>安装完成，页面跳转后请重新登录。</translation>
    </message>
    <message>
        <source>The client installation is completed and takes effect after restarting the system</source>
        <translation>客户端安装完成，重启系统后生效</translation>
    </message>
    <message>
        <source>Installation is completed. It is recommended to restart the system to complete the update.</source>
        <translation>安装完成，建议重启系统以完成更新。</translation>
    </message>
    <message>
        <source>The updater cannot start now:</source>
        <translation>更新程序现在无法启动：</translation>
    </message>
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
</context>
</TS>
