// hastor.sock's request checks and dispatch over arbitrary texts, with the
// session state a running session has (a resource list, a configuration, a
// queried desktop, a running corvel), so that the handlers' own paths run too.
#include <cstddef>
#include <cstdint>
#include <string>

#include "AgentService.h"
#include "FuzzSupport.h"
#include "RcParser.h"
#include "ServiceManager.h"
#include "TupalClient.h"

namespace {

// corvel's pid in the seeded session: inputs that name it get "securestart".
constexpr int32_t kCorvelPid = 4242;

const char kRcList[] =
    "<Resource><Rcgs><Rcg id=\"1\" name=\"Desks\" rc_ids=\"101,102,201\"/></Rcgs><Rcs>"
    "<Rc id=\"101\" name=\"Finance Desktop\" rc_grp_id=\"1\" rc_logo=\"a.png\" rapps_path=\"\" "
    "attr=\"0\" svc=\"VIRTUALDESK\" rapps_type=\"0\" rapps_id=\"0\" rapps_param=\"\" "
    "app_path=\"\"/>"
    "<Rc id=\"102\" name=\"Dev Desktop\" rc_grp_id=\"1\" rc_logo=\"b.png\" rapps_path=\"\" "
    "attr=\"1024\" svc=\"VIRTUALDESK\" rapps_type=\"0\" rapps_id=\"0\" rapps_param=\"\" "
    "app_path=\"\"/>"
    "<Rc id=\"201\" name=\"Word\" rc_grp_id=\"1\" rc_logo=\"w.png\" rapps_path=\"C:\\w.exe\" "
    "attr=\"1025\" svc=\"REMOTEAPP\" rapps_type=\"2\" rapps_id=\"17\" rapps_param=\"/n\" "
    "app_path=\"C:\\\"/>"
    "</Rcs><Other defaultRcId=\"101\"/></Resource>";

const char kConf[] =
    "<Conf><Other login_name=\"alice\" enableresetpwd=\"1\"/>"
    "<SpiceConf NoInputTimeout=\"1800\"/><RemoteApp MapDisk=\"1\"/></Conf>";

const char kResourceInfo[] =
    "<ResourceInfo State=\"3\" ErrorCode=\"0\" VmId=\"4242\" vm_tag=\"7\" SafePwd=\"safe1\" "
    "SpiceIp=\"127.0.0.1\" SpicePort=\"5900\" Graphic=\"1\" OS=\"2\" LoginMode=\"0\" "
    "rc_mode=\"3\"><DomainUserAuth IsAddToUserGroup=\"1\"><AuthDomain>a.test</AuthDomain>"
    "</DomainUserAuth><User>alice</User><Domain>WORKGROUP</Domain><Pwd>secret</Pwd>"
    "</ResourceInfo>";

TupalClient& Server() {
    static TupalClient* server = [] {
        fuzzsupport::PrepareProcess("hastor-request-fuzz", "/home/fuzz\n");
        ServiceManager::GetInstance()->SetHost("127.0.0.1");
        RcParser::GetInstance()->ParseRcList(kRcList, false);
        RcParser::GetInstance()->ParseConfXml(kConf);
        AgentService* agent = AgentService::GetInstance();
        agent->SetSN("SN-FUZZ");
        agent->SetSessionPid(kCorvelPid);
        agent->SetCurrentRc(101, 4242, 0);
        // The handlers work on the process-wide state, as in hastor.
        TupalClient* client = TupalClient::GetInstance();
        client->SetTitle(101);
        client->ParseResourceInfo(kResourceInfo);
        client->Init();
        return client;
    }();
    return *server;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string request(reinterpret_cast<const char*>(data), size);
    std::string reply;
    Server().ProcessMsg(request, reply);
    return 0;
}
