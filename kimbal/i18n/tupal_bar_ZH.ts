<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="zh_CN" sourcelanguage="en_US">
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
    <name>TupalPopDialog</name>
    <message>
        <source>Cancel</source>
        <translation>取消</translation>
    </message>
    <message>
        <source>OK</source>
        <translation>确定</translation>
    </message>
    <message>
        <source>After recovery, local drive (C:) will be restored to the state when the&lt;br&gt;backup occurred, and all the changes made later than that time point will&lt;br&gt;get lost.</source>
        <translation>恢复后，本地磁盘（C:）将还原到备份时的状态，&lt;br&gt;该时间点之后的所有更改都将丢失。</translation>
    </message>
    <message>
        <source>Keep on top</source>
        <translation>始终置顶显示</translation>
    </message>
    <message>
        <source>Display on top only when the network connection is poor</source>
        <translation>仅在网络连接较差时置顶显示</translation>
    </message>
    <message>
        <source>Never display on top</source>
        <translation>从不置顶显示</translation>
    </message>
    <message>
        <source>Map</source>
        <translation>映射</translation>
    </message>
    <message>
        <source>Device Name</source>
        <translation>设备名称</translation>
    </message>
    <message>
        <source>VID:PID</source>
        <translation>VID:PID</translation>
    </message>
    <message>
        <source>Mapped To</source>
        <translation>映射到</translation>
    </message>
    <message>
        <source>Select</source>
        <translation>选择</translation>
    </message>
    <message>
        <source>Backup</source>
        <translation>备份</translation>
    </message>
    <message>
        <source>Time Backed Up</source>
        <translation>备份时间</translation>
    </message>
    <message>
        <source>Thin Client</source>
        <translation>瘦终端</translation>
    </message>
    <message>
        <source>Virtual Desktop</source>
        <translation>虚拟桌面</translation>
    </message>
    <message>
        <source>Disabled by admin</source>
        <translation>已被管理员禁用</translation>
    </message>
    <message>
        <source>Connecting...</source>
        <translation>正在连接...</translation>
    </message>
</context>
<context>
    <name>Tupalbar</name>
    <message>
        <source>Confirm</source>
        <translation>确认</translation>
    </message>
    <message>
        <source>&lt;font size=&apos;4&apos;&gt;Are you sure that you want to restart the virtual desktop &quot;%1&quot;?&lt;/font&gt;&lt;br&gt;&lt;br&gt;</source>
        <translation>&lt;font size=&apos;4&apos;&gt;确定要重启虚拟桌面“%1”吗？&lt;/font&gt;&lt;br&gt;&lt;br&gt;</translation>
    </message>
    <message>
        <source>&lt;font color=&quot;#535353&quot;&gt;Restart operation may result in loss of unsaved data. Please operate with caution. &lt;/font&gt;</source>
        <translation>&lt;font color=&quot;#535353&quot;&gt;重启可能导致未保存的数据丢失，请谨慎操作。&lt;/font&gt;</translation>
    </message>
    <message>
        <source>&lt;font size=&apos;4&apos;&gt;Are you sure that you want to power off the virtual desktop &quot;%1&quot;?&lt;/font&gt; &lt;br&gt; &lt;br&gt;</source>
        <translation>&lt;font size=&apos;4&apos;&gt;确定要关闭虚拟桌面“%1”吗？&lt;/font&gt; &lt;br&gt; &lt;br&gt;</translation>
    </message>
    <message>
        <source>&lt;font color=&quot;#535353&quot;&gt;Power-off operation may result in loss of unsaved data. Please operate with caution. &lt;/font&gt;</source>
        <translation>&lt;font color=&quot;#535353&quot;&gt;关机可能导致未保存的数据丢失，请谨慎操作。&lt;/font&gt;</translation>
    </message>
    <message>
        <source>Reconnecting</source>
        <translation>正在重新连接</translation>
    </message>
    <message>
        <source>Connection is dropped due to IP address conflict. Reconnecting...</source>
        <translation>IP地址冲突，连接已断开，正在重新连接...</translation>
    </message>
    <message>
        <source>Connection is dropped. Reconnecting...</source>
        <translation>连接已断开，正在重新连接...</translation>
    </message>
    <message>
        <source>Network cable unplugged</source>
        <translation>网线已拔出</translation>
    </message>
    <message>
        <source>Dropping connection...</source>
        <translation>正在断开连接...</translation>
    </message>
    <message>
        <source>&lt;font size=&apos;4&apos;&gt;Restarting, please wait...&lt;/font&gt;&lt;br&gt;</source>
        <translation>&lt;font size=&apos;4&apos;&gt;正在重启，请稍候...&lt;/font&gt;&lt;br&gt;</translation>
    </message>
    <message>
        <source>&lt;font color=&quot;#535353&quot;&gt;It is being restarted. You will be redirected to virtual &lt;br&gt; desktop upon completion of reboot.&lt;/font&gt;</source>
        <translation>&lt;font color=&quot;#535353&quot;&gt;正在重启，&lt;br&gt;重启完成后将自动进入虚拟桌面。&lt;/font&gt;</translation>
    </message>
    <message>
        <source>Please enter password</source>
        <translation>请输入密码</translation>
    </message>
    <message>
        <source>Enter password to confirm exit</source>
        <translation>输入密码以确认退出</translation>
    </message>
    <message>
        <source>OK</source>
        <translation>确定</translation>
    </message>
    <message>
        <source>IP address conflict exists on client.</source>
        <translation>客户端存在IP地址冲突。</translation>
    </message>
    <message>
        <source>Select Backup</source>
        <translation>选择备份</translation>
    </message>
    <message>
        <source>Message</source>
        <translation>提示</translation>
    </message>
    <message>
        <source>Loading</source>
        <translation>正在加载</translation>
    </message>
    <message>
        <source>Restore Desktop</source>
        <translation>恢复桌面</translation>
    </message>
    <message>
        <source>&lt;font size=&apos;4&apos;&gt;Loading backup information, please wait...&lt;/font&gt;</source>
        <translation>&lt;font size=&apos;4&apos;&gt;正在加载备份信息，请稍候...&lt;/font&gt;</translation>
    </message>
    <message>
        <source>&lt;font size=&apos;4&apos;&gt;Please wait for restoration to complete&lt;/font&gt; &lt;br&gt;&lt;font color=&quot;#535353&quot;&gt;and then enter the virtual desktop.&lt;/font&gt;</source>
        <translation>&lt;font size=&apos;4&apos;&gt;请等待恢复完成&lt;/font&gt; &lt;br&gt;&lt;font color=&quot;#535353&quot;&gt;后再进入虚拟桌面。&lt;/font&gt;</translation>
    </message>
    <message>
        <source>Status</source>
        <translation>状态</translation>
    </message>
    <message>
        <source>USB Devices</source>
        <translation>USB设备</translation>
    </message>
    <message>
        <source>Check Map to redirect USB device</source>
        <translation>勾选“映射”以重定向USB设备</translation>
    </message>
    <message>
        <source>Network Status</source>
        <translation>网络状态</translation>
    </message>
    <message>
        <source>Network Status Display Method: </source>
        <translation>网络状态显示方式：</translation>
    </message>
    <message>
        <source>&lt;font size=&apos;4&apos;&gt; you want&lt;/font&gt;&lt;br&gt;</source>
        <translation>&lt;font size=&apos;4&apos;&gt;您想要&lt;/font&gt;&lt;br&gt;</translation>
    </message>
    <message>
        <source>&lt;font size=&apos;4&apos;&gt;to set dpi.&lt;/font&gt;</source>
        <translation>&lt;font size=&apos;4&apos;&gt;设置DPI。&lt;/font&gt;</translation>
    </message>
    <message>
        <source>&lt;font size=&apos;4&apos;&gt;current vm is locked&lt;/font&gt;&lt;br&gt;</source>
        <translation>&lt;font size=&apos;4&apos;&gt;当前虚拟机已锁定&lt;/font&gt;&lt;br&gt;</translation>
    </message>
    <message>
        <source>&lt;font size=&apos;4&apos;&gt;please contact administrator to close lock screen.&lt;/font&gt;</source>
        <translation>&lt;font size=&apos;4&apos;&gt;请联系管理员解除锁屏。&lt;/font&gt;</translation>
    </message>
    <message>
        <source>&lt;font size=&apos;4&apos;&gt;current desktop is open, if you want to open new desktop&lt;/font&gt;&lt;br&gt;</source>
        <translation>&lt;font size=&apos;4&apos;&gt;当前桌面已打开，如需打开新的桌面，&lt;/font&gt;&lt;br&gt;</translation>
    </message>
    <message>
        <source>&lt;font size=&apos;4&apos;&gt;current desktop is open, if you want to open this remote app&lt;/font&gt;&lt;br&gt;</source>
        <translation>&lt;font size=&apos;4&apos;&gt;当前桌面已打开，如需打开该远程应用，&lt;/font&gt;&lt;br&gt;</translation>
    </message>
    <message>
        <source>&lt;font size=&apos;4&apos;&gt;please close the current desktop first&lt;/font&gt;</source>
        <translation>&lt;font size=&apos;4&apos;&gt;请先关闭当前桌面&lt;/font&gt;</translation>
    </message>
    <message>
        <source>Switch</source>
        <translation>切换</translation>
    </message>
    <message>
        <source>&lt;font size=&apos;4&apos;&gt;Are you sure to close current remoteapp, and switch to new desktop?&lt;/font&gt;&lt;br&gt;&lt;br&gt;</source>
        <translation>&lt;font size=&apos;4&apos;&gt;确定要关闭当前远程应用并切换到新的桌面吗？&lt;/font&gt;&lt;br&gt;&lt;br&gt;</translation>
    </message>
    <message>
        <source>&lt;font size=&apos;4&apos;&gt;Are you sure to close current remoteapp, and switch to new remote app?&lt;/font&gt;&lt;br&gt;&lt;br&gt;</source>
        <translation>&lt;font size=&apos;4&apos;&gt;确定要关闭当前远程应用并切换到新的远程应用吗？&lt;/font&gt;&lt;br&gt;&lt;br&gt;</translation>
    </message>
    <message>
        <source>&lt;font color=&quot;#535353&quot;&gt;please save your application data before you switch! &lt;/font&gt;</source>
        <translation>&lt;font color=&quot;#535353&quot;&gt;切换前请保存应用数据！&lt;/font&gt;</translation>
    </message>
    <message>
        <source>The password is incorrect.</source>
        <translation>密码不正确。</translation>
    </message>
    <message>
        <source>    Ctrl+Alt+Del</source>
        <translation>    Ctrl+Alt+Del</translation>
    </message>
    <message>
        <source>    USB Devices</source>
        <translation>    USB设备</translation>
    </message>
    <message>
        <source>    Switch Single Screen</source>
        <translation>    切换单屏</translation>
    </message>
    <message>
        <source>    Switch Dual Screen</source>
        <translation>    切换双屏</translation>
    </message>
    <message>
        <source>    Restore</source>
        <translation>    恢复</translation>
    </message>
    <message>
        <source>    Network Status</source>
        <translation>    网络状态</translation>
    </message>
    <message>
        <source>    Self Service</source>
        <translation>    自助服务</translation>
    </message>
    <message>
        <source>    Power Off</source>
        <translation>    关机</translation>
    </message>
    <message>
        <source>    Reset</source>
        <translation>    重启</translation>
    </message>
    <message>
        <source>Disabled</source>
        <translation>已禁用</translation>
    </message>
    <message>
        <source> day(s) </source>
        <translation>天 </translation>
    </message>
    <message>
        <source>The network has been disconnected.</source>
        <translation>网络已断开。</translation>
    </message>
    <message>
        <source> The network connection is </source>
        <translation> 网络连接</translation>
    </message>
    <message>
        <source>, Latency: </source>
        <translation>，延迟：</translation>
    </message>
    <message>
        <source>Duration</source>
        <translation>持续时间</translation>
    </message>
    <message>
        <source>Connection</source>
        <translation>连接</translation>
    </message>
    <message>
        <source>Connection Quality:</source>
        <translation>连接质量：</translation>
    </message>
    <message>
        <source>Latency: </source>
        <translation>延迟：</translation>
    </message>
    <message>
        <source>User:</source>
        <translation>用户：</translation>
    </message>
    <message>
        <source>Activity</source>
        <translation>活动</translation>
    </message>
    <message>
        <source>Sent</source>
        <translation>已发送</translation>
    </message>
    <message>
        <source>Rcvd</source>
        <translation>已接收</translation>
    </message>
    <message>
        <source>Heartbeat Packet:</source>
        <translation>心跳包：</translation>
    </message>
    <message>
        <source>Data parsing timed out. Please contact the network administrator.</source>
        <translation>数据解析超时，请联系网络管理员。</translation>
    </message>
    <message>
        <source>Data loading timeout. Please contact the network administrator.</source>
        <translation>数据加载超时，请联系网络管理员。</translation>
    </message>
    <message>
        <source>The restoration operation has not been performed. Please contact the network administrator.</source>
        <translation>未执行恢复操作，请联系网络管理员。</translation>
    </message>
    <message>
        <source>Restoration operation cannot be performed due to connection timeout. Please contact the network administrator.</source>
        <translation>连接超时，无法执行恢复操作，请联系网络管理员。</translation>
    </message>
    <message>
        <source>The restoration operation is not performed due to network connection error. Please contact the network administrator.</source>
        <translation>网络连接出错，未执行恢复操作，请联系网络管理员。</translation>
    </message>
    <message>
        <source>Failed to get restoration status due to network connection timeout. Please contact the network administrator.</source>
        <translation>网络连接超时，获取恢复状态失败，请联系网络管理员。</translation>
    </message>
    <message>
        <source>Failed to get restoration status due to network connection error. Please contact the network administrator.</source>
        <translation>网络连接出错，获取恢复状态失败，请联系网络管理员。</translation>
    </message>
    <message>
        <source> Close </source>
        <translation> 关闭 </translation>
    </message>
    <message>
        <source> Navigation Menu </source>
        <translation> 导航菜单 </translation>
    </message>
    <message>
        <source> Lock </source>
        <translation> 锁定 </translation>
    </message>
    <message>
        <source> Minimize </source>
        <translation> 最小化 </translation>
    </message>
    <message>
        <source> Switch Session </source>
        <translation> 切换会话 </translation>
    </message>
    <message>
        <source> Network connection is good </source>
        <translation> 网络连接良好 </translation>
    </message>
    <message>
        <source> Unlock </source>
        <translation> 解锁 </translation>
    </message>
    <message>
        <source> Maximize </source>
        <translation> 最大化 </translation>
    </message>
    <message>
        <source> Windowed Mode </source>
        <translation> 窗口模式 </translation>
    </message>
    <message>
        <source>Disconnected</source>
        <translation>已断开</translation>
    </message>
    <message>
        <source>Very poor</source>
        <translation>很差</translation>
    </message>
    <message>
        <source>Poor</source>
        <translation>较差</translation>
    </message>
    <message>
        <source>Fair</source>
        <translation>一般</translation>
    </message>
    <message>
        <source>Good</source>
        <translation>良好</translation>
    </message>
    <message>
        <source>Excellent</source>
        <translation>优秀</translation>
    </message>
    <message>
        <source>Another device on this LAN is using the thin client IP address
(%1) Please contact the network administrator!</source>
        <translation>局域网内另一台设备正在使用本瘦终端的IP地址
（%1），请联系网络管理员！</translation>
    </message>
    <message>
        <source>&lt;font size=&apos;4&apos;&gt;Are you sure that you want to restore the system to the state at the time point &lt;br&gt; (%1)?&lt;/font&gt;&lt;br&gt;&lt;br&gt;&lt;font color=&quot;#535353&quot;&gt;After restoration operation, all the changes to local drive (C:) made after that time point will get lost.&lt;/font&gt;&lt;br&gt;&lt;br&gt;&lt;font size=&apos;4&apos;&gt;Enter &quot;&lt;font color = red&gt;OK&lt;/font&gt;&quot; to confirm operation&lt;/font&gt;&lt;br&gt;</source>
        <translation>&lt;font size=&apos;4&apos;&gt;确定要将系统恢复到以下时间点的状态吗？&lt;br&gt;（%1）&lt;/font&gt;&lt;br&gt;&lt;br&gt;&lt;font color=&quot;#535353&quot;&gt;恢复后，该时间点之后对本地磁盘（C:）所做的所有更改都将丢失。&lt;/font&gt;&lt;br&gt;&lt;br&gt;&lt;font size=&apos;4&apos;&gt;输入“&lt;font color = red&gt;OK&lt;/font&gt;”确认操作&lt;/font&gt;&lt;br&gt;</translation>
    </message>
    <message>
        <source>The session bar cannot start now:</source>
        <translation>会话栏现在无法启动：</translation>
    </message>
</context>
<context>
    <name>kimbal::SelfServicePage</name>
    <message>
        <source>tUpal Self-Service</source>
        <translation>tUpal 自助服务</translation>
    </message>
    <message>
        <source>en_US</source>
        <translation>zh_CN</translation>
    </message>
    <message>
        <source>The VDC address is not valid</source>
        <translation>VDC地址无效</translation>
    </message>
    <message>
        <source>The page could not be loaded</source>
        <translation>无法加载页面</translation>
    </message>
    <message>
        <source>The current page cannot be accessed.</source>
        <translation>无法访问当前页面。</translation>
    </message>
    <message>
        <source>The page cannot be accessed probably due to network connection error. Please try again later.</source>
        <translation>可能是网络连接出错，无法访问该页面，请稍后重试。</translation>
    </message>
    <message>
        <source>Reload</source>
        <translation>重新加载</translation>
    </message>
    <message>
        <source>Error code: %1</source>
        <translation>错误码：%1</translation>
    </message>
</context>
<context>
    <name>kimbal::TupalWebPage</name>
    <message>
        <source>The server&apos;s certificate is not trusted</source>
        <translation>服务器证书不受信任</translation>
    </message>
    <message>
        <source>The server&apos;s certificate has changed since it was trusted</source>
        <translation>服务器证书自受信任以来已更改</translation>
    </message>
    <message>
        <source>The trusted certificates could not be read</source>
        <translation>无法读取受信任的证书</translation>
    </message>
</context>
</TS>
