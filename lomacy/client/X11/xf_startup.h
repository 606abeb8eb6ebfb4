// What lomacy's main fetches from hastor before it connects (the session's
// configuration document, the VDC address, the RDP server with the first
// application), and the two system questions the client context asks: which
// system this is and where the hot-plug disks are mounted.
#pragma once

#include <memory>
#include <string>

#include "rapidjson/fwd.h"

struct xf_context;
struct rapp_start_req;

// "lomacy_get_conf": the XML document, kept whole in appPolcies, with the
// RemoteApp, Other and TcConf values read into the context.
bool get_conf_from_client(xf_context* xfc);
// "lomacy_get_vdcinfo": the VDC address, which replaces TcConf's.
bool get_vdcinfo_from_client(xf_context* xfc);
// "lomacy_get_rcinfo": the RDP server and user, and the first application,
// which is handed to the controller.
bool get_rapp_info(xf_context* xfc);
// The readers of the three replies, as the fetches use them.
bool xf_read_conf_document(xf_context* xfc, const std::string& reply);
bool xf_read_vdcinfo(xf_context* xfc, const std::string& reply);
// The resource data's server part into the context, and the application.
std::shared_ptr<rapp_start_req> xf_read_rapp_info(xf_context* xfc, const std::string& reply);
// The five members that describe an application to start.
bool parse_res_info_from_json(rapp_start_req& request, const rapidjson::Value& object);

// 1 for Deepin and UOS, 2 for Kylin, 0 for any other system.
int get_os_type();
// The mount points of the mounted hot-plug disks, each followed by ";".
void get_udisk_mount_paths(char* paths, int size);
// The mount points in lsblk's "HOTPLUG MOUNTPOINT" listing.
std::string xf_hotplug_mount_paths(const std::string& lsblkOutput);
