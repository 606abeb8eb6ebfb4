<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="zh_CN" sourcelanguage="en_US">
<context>
    <name>ButtonBox</name>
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
    <name>QObject</name>
    <message>
        <source>Copy failed due to network connection error.</source>
        <translation>网络连接出错，复制失败。</translation>
    </message>
    <message>
        <source>Disk space is insufficient. Please free up local disk space before copying file (the copied file size cannot be greater than one third of remaining space of the home directory).</source>
        <translation>磁盘空间不足，请先清理本地磁盘空间再复制文件（复制的文件大小不能超过主目录剩余空间的三分之一）。</translation>
    </message>
    <message>
        <source>Error occurred when copying file across operating system. Please check whether file name, path length or file attribute is compatible with this operating system.</source>
        <translation>跨操作系统复制文件出错，请检查文件名、路径长度或文件属性是否与本操作系统兼容。</translation>
    </message>
    <message>
        <source>There are over %0100,00 files. Please compress these files first.</source>
        <translation>文件数量超过%0100,00个，请先压缩这些文件。</translation>
    </message>
    <message>
        <source>Size of the data or image being copied exceeds the upper limit (25 MB). Please save it as a file and then copy the file.</source>
        <translation>复制的数据或图片大小超过上限（25 MB），请将其保存为文件后再复制该文件。</translation>
    </message>
    <message>
        <source>%1 characters are being copied, exceeding the maximum (%2) specified by administrator and the extra characters will not be copied.</source>
        <translation>正在复制%1个字符，超过管理员设定的上限（%2），超出部分将不会被复制。</translation>
    </message>
    <message>
        <source>Failed to obtain data from clipboard, possibly because size of the copied data or image is too large or the clipboard at peer side has been cleaned up. Please copy less data.</source>
        <translation>从剪贴板获取数据失败，可能是复制的数据或图片过大，或对端剪贴板已被清空。请减少复制的数据量。</translation>
    </message>
    <message>
        <source>Failed to request file, possibly because the file is protected or a special directory file such as cloud storage network drive. Please remove protection from this file and then try again.</source>
        <translation>请求文件失败，可能是文件受保护，或是云存储网盘等特殊目录下的文件。请解除该文件的保护后重试。</translation>
    </message>
    <message>
        <source>Failed to copy file possibly due to permission restriction. Please copy the file to a local directory such as Downloads and then try again.</source>
        <translation>复制文件失败，可能是权限限制所致。请将文件复制到“下载”等本地目录后重试。</translation>
    </message>
    <message>
        <source>The length of the copied file name or path exceeds upper limit by Windows system. Therefore, the corresponding file and directory cannot be displayed properly.</source>
        <translation>复制的文件名或路径长度超过Windows系统的上限，相应的文件和目录无法正常显示。</translation>
    </message>
    <message>
        <source>Some files failed to be copied possibly due to file privilege restrictions. Please remove the restrictions and then try again.</source>
        <translation>部分文件复制失败，可能是文件权限限制所致。请解除限制后重试。</translation>
    </message>
    <message>
        <source>usb device:</source>
        <translation>USB设备：</translation>
    </message>
    <message>
        <source>it is detected of USB device </source>
        <translation>检测到USB设备</translation>
    </message>
    <message>
        <source>, which is connected to the local PC by default. If you need to change the access position, please adjust it in the USB device management of the tray.</source>
        <translation>，默认接入本地计算机。如需更改接入位置，请在托盘的USB设备管理中调整。</translation>
    </message>
    <message>
        <source>It is not supported to open and use peripherals at the same time for VDI and remote applications. Please close the corresponding resources and try again.</source>
        <translation>不支持在虚拟桌面和远程应用中同时打开并使用外设，请关闭相应资源后重试。</translation>
    </message>
    <message>
        <source>No printer or not set the default printer, cannot print</source>
        <translation>没有打印机或未设置默认打印机，无法打印</translation>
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
        <source>usb device manager</source>
        <translation>USB设备管理</translation>
    </message>
    <message>
        <source>please select app group to use usb device:</source>
        <translation>请选择使用USB设备的应用组：</translation>
    </message>
    <message>
        <source>no usb device</source>
        <translation>无USB设备</translation>
    </message>
    <message>
        <source>You are using multiple modes of remote applications and cannot support peripherals. Please consult technical support.</source>
        <translation>您正在使用多种模式的远程应用，无法支持外设，请咨询技术支持。</translation>
    </message>
    <message>
        <source>unkown usb management conflict</source>
        <translation>未知的USB管理冲突</translation>
    </message>
    <message>
        <source>Local PC</source>
        <translation>本地计算机</translation>
    </message>
    <message>
        <source>computer</source>
        <translation>计算机</translation>
    </message>
    <message>
        <source>remote app group %1</source>
        <translation>远程应用组%1</translation>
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
    <name>SystemTray</name>
    <message>
        <source>Transferring file(s)...
Time Remaining: %1 min(s) %2 sec(s)
The Remain Size: %3M</source>
        <translation>正在传输文件...
剩余时间：%1分%2秒
剩余大小：%3M</translation>
    </message>
    <message>
        <source>Failed to load virtual machine configuration. Please try again later.</source>
        <translation>加载虚拟机配置失败，请稍后重试。</translation>
    </message>
    <message>
        <source>The virtual machine is being powered on. Please try again later.</source>
        <translation>虚拟机正在开机，请稍后重试。</translation>
    </message>
    <message>
        <source>The virtual machine is preparing for deployment. Please try again later.</source>
        <translation>虚拟机正在准备部署，请稍后重试。</translation>
    </message>
    <message>
        <source>The virtual machine is normal. Please try again later.</source>
        <translation>虚拟机状态正常，请稍后重试。</translation>
    </message>
    <message>
        <source>The virtual machine is normal and reverse connection is being searched for. Please try again later.</source>
        <translation>虚拟机状态正常，正在查找反向连接，请稍后重试。</translation>
    </message>
    <message>
        <source>The virtual machine is offline. Please try again later.</source>
        <translation>虚拟机已离线，请稍后重试。</translation>
    </message>
    <message>
        <source>The virtual machine is rebooting. Please try again later.</source>
        <translation>虚拟机正在重启，请稍后重试。</translation>
    </message>
    <message>
        <source>The virtual machine is unavailable. Please try again later.</source>
        <translation>虚拟机不可用，请稍后重试。</translation>
    </message>
    <message>
        <source>Status of the virtual machine is unknown. Please try again later.</source>
        <translation>虚拟机状态未知，请稍后重试。</translation>
    </message>
    <message>
        <source>Load virtual machine configuration successfully. Please try again later.</source>
        <translation>虚拟机配置加载成功，请稍后重试。</translation>
    </message>
    <message>
        <source>Network connection error occurred when obtaining virtual machine configuration. Please try again later.</source>
        <translation>获取虚拟机配置时网络连接出错，请稍后重试。</translation>
    </message>
    <message>
        <source>Unknown error occurred when obtaining virtual machine configuration. Please try again later.</source>
        <translation>获取虚拟机配置时发生未知错误，请稍后重试。</translation>
    </message>
    <message>
        <source>The virtual machine is being powered off. Please try again later.</source>
        <translation>虚拟机正在关机，请稍后重试。</translation>
    </message>
    <message>
        <source>The virtual machine is being upgraded. Please try again later.</source>
        <translation>虚拟机正在升级，请稍后重试。</translation>
    </message>
    <message>
        <source>Unable to upgrade the virtual machine automatically for it is in restored mode. Please contact the administrator.</source>
        <translation>虚拟机处于还原模式，无法自动升级，请联系管理员。</translation>
    </message>
    <message>
        <source>Failed to allocate a virtual machine or there is no virtual machine available. Please contact the administrator.</source>
        <translation>分配虚拟机失败或没有可用的虚拟机，请联系管理员。</translation>
    </message>
    <message>
        <source>The virtual machine is unavailable. Please contact the administrator.</source>
        <translation>虚拟机不可用，请联系管理员。</translation>
    </message>
    <message>
        <source>User has not logged in. Please try again later.</source>
        <translation>用户未登录，请稍后重试。</translation>
    </message>
    <message>
        <source>Failed to find the virtual machine. Please try again later.</source>
        <translation>找不到虚拟机，请稍后重试。</translation>
    </message>
    <message>
        <source>Protocol is invalid. Please try again later.</source>
        <translation>协议无效，请稍后重试。</translation>
    </message>
    <message>
        <source>Error logging in to the virtual machine. Please try again later.</source>
        <translation>登录虚拟机出错，请稍后重试。</translation>
    </message>
    <message>
        <source>The virtual machine is being added to the domain. Please try again later.</source>
        <translation>虚拟机正在加入域，请稍后重试。</translation>
    </message>
    <message>
        <source>Failed to obtain IP address of the Dranvel. Please try again later.</source>
        <translation>获取Dranvel的IP地址失败，请稍后重试。</translation>
    </message>
    <message>
        <source>Failed to connect to KZO. Please try again.</source>
        <translation>连接KZO失败，请重试。</translation>
    </message>
    <message>
        <source>Failed to obtain parameters to power on virtual machine.</source>
        <translation>获取虚拟机开机参数失败。</translation>
    </message>
    <message>
        <source>Other unknown error occurred when obtaining virtual machine configuration. Please try again later.</source>
        <translation>获取虚拟机配置时发生其他未知错误，请稍后重试。</translation>
    </message>
    <message>
        <source>Morvane Dranvel (KZO) is in maintenance mode. Please try again later.</source>
        <translation>Morvane Dranvel（KZO）处于维护模式，请稍后重试。</translation>
    </message>
    <message>
        <source>The system is heavy loaded. Please try again later.</source>
        <translation>系统负载过高，请稍后重试。</translation>
    </message>
    <message>
        <source>Failed to load exclusive desktop configuration. Please try again later.</source>
        <translation>加载专属桌面配置失败，请稍后重试。</translation>
    </message>
    <message>
        <source>get rc successfull</source>
        <translation>获取资源成功</translation>
    </message>
    <message>
        <source>Auth Failed</source>
        <translation>认证失败</translation>
    </message>
    <message>
        <source>no usefull app server connect for this resource</source>
        <translation>该资源没有可连接的应用服务器</translation>
    </message>
    <message>
        <source>unused app server for this resource or server is overload</source>
        <translation>该资源没有可用的应用服务器或服务器过载</translation>
    </message>
    <message>
        <source>invalid parameter</source>
        <translation>参数无效</translation>
    </message>
    <message>
        <source>IO error</source>
        <translation>IO错误</translation>
    </message>
    <message>
        <source>access dened, current user may has logoff, please relogin VDI</source>
        <translation>访问被拒绝，当前用户可能已注销，请重新登录VDI</translation>
    </message>
    <message>
        <source>mismatch server version</source>
        <translation>服务器版本不匹配</translation>
    </message>
    <message>
        <source>resource is not exist, may be delete or forbidened</source>
        <translation>资源不存在，可能已被删除或禁用</translation>
    </message>
    <message>
        <source>logoff failed</source>
        <translation>注销失败</translation>
    </message>
    <message>
        <source>server user check error, please contact administrator to check agent log</source>
        <translation>服务器用户校验出错，请联系管理员检查代理日志</translation>
    </message>
    <message>
        <source>server CPU overload</source>
        <translation>服务器CPU过载</translation>
    </message>
    <message>
        <source>server memory overload</source>
        <translation>服务器内存过载</translation>
    </message>
    <message>
        <source>server IO overload</source>
        <translation>服务器IO过载</translation>
    </message>
    <message>
        <source>Failed to get virtual machine configuration. It may be network error or central manager failure. Please try again later or contact the administrator.</source>
        <translation>获取虚拟机配置失败，可能是网络错误或集中管理器故障。请稍后重试或联系管理员。</translation>
    </message>
    <message>
        <source>Failed to load virtual machine configuration, possibly because network connection error or controller failure. Please try again later or contact the administrator.</source>
        <translation>加载虚拟机配置失败，可能是网络连接出错或控制器故障。请稍后重试或联系管理员。</translation>
    </message>
    <message>
        <source>Please try again later.</source>
        <translation>请稍后重试。</translation>
    </message>
    <message>
        <source>Failed to power on the virtual machine, for host memory is insufficient.</source>
        <translation>主机内存不足，虚拟机开机失败。</translation>
    </message>
    <message>
        <source>Failed to power on the virtual machine, for physical memory is insufficient.</source>
        <translation>物理内存不足，虚拟机开机失败。</translation>
    </message>
    <message>
        <source>The virtual machine cannot be powered on currently.</source>
        <translation>虚拟机当前无法开机。</translation>
    </message>
    <message>
        <source>Failed to get remoteapp server or there is no remoteapp server available. Please contact the administrator.</source>
        <translation>获取远程应用服务器失败或没有可用的远程应用服务器，请联系管理员。</translation>
    </message>
    <message>
        <source>Failed to load remoteapp server configuration, possibly because network connection error or controller failure. Please try again later or contact the administrator.</source>
        <translation>加载远程应用服务器配置失败，可能是网络连接出错或控制器故障。请稍后重试或联系管理员。</translation>
    </message>
    <message>
        <source>Failed to query resouce internal, possibly because network connection error or controller failure. Please try again later or contact the administrator.</source>
        <translation>查询资源内部信息失败，可能是网络连接出错或控制器故障。请稍后重试或联系管理员。</translation>
    </message>
    <message>
        <source>Failed to open resource due to exceeded max lomacy. Please try again later or contact the administrator.</source>
        <translation>远程应用会话数超过上限，打开资源失败。请稍后重试或联系管理员。</translation>
    </message>
    <message>
        <source>Failed to open resource due to process exception. Please try again later or contact the administrator.</source>
        <translation>进程异常，打开资源失败。请稍后重试或联系管理员。</translation>
    </message>
    <message>
        <source>unknown error!</source>
        <translation>未知错误！</translation>
    </message>
    <message>
        <source>open remote app failed due to virtual machine error, please contact administrator...</source>
        <translation>虚拟机出错，打开远程应用失败，请联系管理员...</translation>
    </message>
    <message>
        <source>disk map error,please contact administrator...</source>
        <translation>磁盘映射出错，请联系管理员...</translation>
    </message>
    <message>
        <source>The correct resolution is not obtained, please plug in the monitor and try again</source>
        <translation>未获取到正确的分辨率，请插好显示器后重试</translation>
    </message>
    <message>
        <source>this resolution is unspport, please use supported resolution</source>
        <translation>不支持该分辨率，请使用支持的分辨率</translation>
    </message>
    <message>
        <source>you can&apos;t use remote app to open file, please contact administrator to open share forder policy...</source>
        <translation>您无法使用远程应用打开文件，请联系管理员开启共享文件夹策略...</translation>
    </message>
    <message>
        <source>don&apos;t support multi monitor, please user only one monitor...</source>
        <translation>不支持多显示器，请只使用一台显示器...</translation>
    </message>
    <message>
        <source>open remote app failed due to server config failed, please contact administrator...</source>
        <translation>服务器配置失败，打开远程应用失败，请联系管理员...</translation>
    </message>
    <message>
        <source>open remote app failed due to unknown error code %1, please contact administrator...</source>
        <translation>打开远程应用失败，未知错误码%1，请联系管理员...</translation>
    </message>
    <message>
        <source>The VDC network is unreachable. Please check whether the network configuration is normal or contact the administrator to confirm whether the VDC access address is configured correctly!</source>
        <translation>VDC网络不可达。请检查网络配置是否正常，或联系管理员确认VDC接入地址是否配置正确！</translation>
    </message>
    <message>
        <source>Network may be disconnected.</source>
        <translation>网络可能已断开。</translation>
    </message>
    <message>
        <source>only one VDC can be opened at a time. Please close the current session before connect another VDC.</source>
        <translation>同一时间只能打开一个VDC，请关闭当前会话后再连接其他VDC。</translation>
    </message>
    <message>
        <source>Unknown error occurred. Please try again later.</source>
        <translation>发生未知错误，请稍后重试。</translation>
    </message>
    <message>
        <source>Reconnect</source>
        <translation>重新连接</translation>
    </message>
    <message>
        <source>Network disconnected, try to reconnect ...</source>
        <translation>网络已断开，正在尝试重新连接...</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>取消</translation>
    </message>
    <message>
        <source>Requesting private desktop resource...			 </source>
        <translation>正在请求私有桌面资源...			 </translation>
    </message>
    <message>
        <source>Requesting remote application resource...			 </source>
        <translation>正在请求远程应用资源...			 </translation>
    </message>
    <message>
        <source>  System Message</source>
        <translation>  系统消息</translation>
    </message>
    <message>
        <source>Private Desktop</source>
        <translation>私有桌面</translation>
    </message>
    <message>
        <source>File Transfer</source>
        <translation>文件传输</translation>
    </message>
    <message>
        <source>Transferring file(s)...
Time Remaining: ...
Remaining Data: ...</source>
        <translation>正在传输文件...
剩余时间：...
剩余数据：...</translation>
    </message>
    <message>
        <source>Remote Application</source>
        <translation>远程应用</translation>
    </message>
    <message>
        <source>Obtain remote application resources successfully. It is creating sessions...	 </source>
        <translation>获取远程应用资源成功，正在创建会话...	 </translation>
    </message>
    <message>
        <source>Obtain desktop resources successfully. It is creating sessions...	 </source>
        <translation>获取桌面资源成功，正在创建会话...	 </translation>
    </message>
    <message>
        <source>Request private desktop resource successfully...			 </source>
        <translation>请求私有桌面资源成功...			 </translation>
    </message>
    <message>
        <source>Request remote application resource successfully...			 </source>
        <translation>请求远程应用资源成功...			 </translation>
    </message>
    <message>
        <source>Remote Application is ready ...			 </source>
        <translation>远程应用已就绪...			 </translation>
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
        <source>Failed to enter remoteapp due to client component error. Please check components or reinstall Hastor.</source>
        <translation>客户端组件出错，进入远程应用失败。请检查组件或重新安装Hastor。</translation>
    </message>
    <message>
        <source>Failed to enter virtual desktop due to client component error. Please check components or reinstall Hastor.</source>
        <translation>客户端组件出错，进入虚拟桌面失败。请检查组件或重新安装Hastor。</translation>
    </message>
    <message>
        <source>Client connection timed out, temporarily unable to access this resource.</source>
        <translation>客户端连接超时，暂时无法访问该资源。</translation>
    </message>
    <message>
        <source>Failed to start win sbc due to windows component error. please contact administrator</source>
        <translation>Windows组件出错，启动远程应用会话失败，请联系管理员</translation>
    </message>
    <message>
        <source>Transferring files...			 </source>
        <translation>正在传输文件...			 </translation>
    </message>
    <message>
        <source>System Messages</source>
        <translation>系统消息</translation>
    </message>
    <message>
        <source>Prompt:</source>
        <translation>提示：</translation>
    </message>
    <message>
        <source>  Total：</source>
        <translation>  共：</translation>
    </message>
    <message>
        <source>Please click on the upper-right corner and go to Personal Settings &gt; Mobile Number to bind a mobile number. You can use it to reset a forgotten password.</source>
        <translation>请点击右上角，进入“个人设置 &gt; 手机号码”绑定手机号码。忘记密码时可用它重置密码。</translation>
    </message>
    <message>
        <source>Do not show this again</source>
        <translation>不再显示</translation>
    </message>
    <message>
        <source>Continue to open this resource?</source>
        <translation>是否继续打开该资源？</translation>
    </message>
    <message>
        <source>If the client is not updated immediately, full functionality will not be available.</source>
        <translation>如果不立即更新客户端，将无法使用全部功能。</translation>
    </message>
    <message>
        <source>Upgrade now</source>
        <translation>立即升级</translation>
    </message>
    <message>
        <source>Open directly</source>
        <translation>直接打开</translation>
    </message>
    <message>
        <source>Messages</source>
        <translation>消息</translation>
    </message>
    <message>
        <source>Personal Settings</source>
        <translation>个人设置</translation>
    </message>
    <message>
        <source>System Settings</source>
        <translation>系统设置</translation>
    </message>
    <message>
        <source>Create Shortcut on Desktop</source>
        <translation>创建桌面快捷方式</translation>
    </message>
    <message>
        <source>Client Name</source>
        <translation>客户端名称</translation>
    </message>
    <message>
        <source>Reset Remote App Shortcut on Desktop</source>
        <translation>重置远程应用桌面快捷方式</translation>
    </message>
    <message>
        <source>USB Device Manage</source>
        <translation>USB设备管理</translation>
    </message>
    <message>
        <source>Reboot</source>
        <translation>重启</translation>
    </message>
    <message>
        <source>Display Resources</source>
        <translation>显示资源</translation>
    </message>
    <message>
        <source>Export Logs</source>
        <translation>导出日志</translation>
    </message>
    <message>
        <source>Private Path</source>
        <translation>私有路径</translation>
    </message>
    <message>
        <source>Public Path</source>
        <translation>公共路径</translation>
    </message>
    <message>
        <source>Log Out</source>
        <translation>注销</translation>
    </message>
    <message>
        <source>Basics</source>
        <translation>基本设置</translation>
    </message>
    <message>
        <source>Client Name:</source>
        <translation>客户端名称：</translation>
    </message>
    <message>
        <source>save</source>
        <translation>保存</translation>
    </message>
    <message>
        <source>cancel</source>
        <translation>取消</translation>
    </message>
    <message>
        <source>Message box</source>
        <translation>提示</translation>
    </message>
    <message>
        <source>Name is required and cannot exceed 48 characters. It can only contain letters, digits, Chinese characters, hyphens (-), and underscores (_).</source>
        <translation>名称不能为空，且不能超过48个字符，只能包含字母、数字、汉字、连字符（-）和下划线（_）。</translation>
    </message>
    <message>
        <source>Save Log</source>
        <translation>保存日志</translation>
    </message>
    <message>
        <source>If there are open remote applications or shared desktop resources, please save the data before logging off the user to avoid losing data!</source>
        <translation>如果已打开远程应用或共享桌面资源，请在注销用户前保存数据，以免数据丢失！</translation>
    </message>
    <message>
        <source>The remote application cannot start now:</source>
        <translation>远程应用现在无法启动：</translation>
    </message>
    <message>
        <source>The tray agent cannot start now:</source>
        <translation>托盘程序现在无法启动：</translation>
    </message>
</context>
<context>
    <name>TitleBar</name>
    <message>
        <source>Prompt</source>
        <translation>提示</translation>
    </message>
</context>
</TS>
