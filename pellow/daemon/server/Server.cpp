/*
 * Joins the connection layer and the hot-plug device table into the daemon's protocol. A
 * connection first declares a session: a redir session brings channels that can carry devices and
 * may name devices it still holds, while a map-control session queries the device list and gives
 * map orders. Orders move a device through local, mapping, mapped and unmapping.
 * device_map_records says which redir session holds each device, unmapped_dev_map_dsts says where
 * a moved device goes once released, and m_answer_waits bounds a client's answer time. Hot-plug
 * events reach this state only as 16-byte records through a bufferevent pair, so it is all touched
 * on the event-loop thread.
 */
#include "Server.h"

#include <event2/buffer.h>

#include <cstring>
#include <functional>
#include <list>

#include "FrameIO.h"
#include "PellowLog.h"
#include "PellowProtocol.h"

namespace pellow {

namespace {

// Only widens the id for the %lx and %lu formats of the logs.
unsigned long hex(uint64_t value) {
    return static_cast<unsigned long>(value);
}

int fd_of(bufferevent* bev) {
    return static_cast<int>(bufferevent_getfd(bev));
}

// Logs the first missing or mistyped member (bounded by the sender's uid);
// `where` ends each text.
bool check_members(const rapidjson::Value& body,
                   const std::vector<std::pair<const char*, JsonType>>& members,
                   const std::string& where, uid_t uid) {
    // Members are checked in the order given and the first failure ends the check: a connect
    // message lacking both id and type logs only id.
    for (const auto& member : members) {
        FieldCheck check = check_field(body, member.first, member.second);
        if (check == FieldCheck::kMissing) {
            PELLOW_LOGE_BOUNDED(uid, "invalid msg, the field(%s) was not found, %s", member.first,
                                where.c_str());
            return false;
        }
        if (check == FieldCheck::kWrongType) {
            PELLOW_LOGE_BOUNDED(uid, "invalid msg, the field(%s) is not %s type, %s", member.first,
                                json_type_name(member.second), where.c_str());
            return false;
        }
    }
    return true;
}

}  // namespace

// One deadline per device that waits for its client's answer; the wait owns its timer, so erasing
// it from m_answer_waits also cancels a timer that has not fired.
struct Server::AnswerWait {
    Server* server = nullptr;
    uint64_t device_id = 0;
    event* timer = nullptr;
    ~AnswerWait() {
        if (timer != nullptr) {
            event_free(timer);
        }
    }
};

Server::Server(event_base* base, UsbSource& source, ServerOptions options)
    : BaseServer(base, options.limits), UsbDeviceManager(source), m_options(options) {}

// BaseServer is built first and destroyed last; Server::stop here shuts both parts down, so the
// stop calls in the base destructors find nothing left to do.
Server::~Server() {
    stop();
    // Answer waits go first, so no deadline timer remains for the records cleared below.
    m_answer_waits.clear();
    unmapped_dev_map_dsts.clear();
    device_map_records.clear();
    sessions_by_id.clear();
    sessions_by_fd.clear();
}

// The event pipe must exist before UsbDeviceManager::start, because register_hotplug reports
// present devices at once and each report writes to event_pipe[0]. The listener comes last, so
// clients connect only once those devices are in the table.
int Server::start() {
    if (init_event_pipe() < 0) {
        PELLOW_LOGE("init event pair failed");
        return PELLOW_ERR_FAILED;
    }
    int ret = UsbDeviceManager::start();
    if (ret < 0) {
        PELLOW_LOGE("UsbDeviceManager start failed, ret=%d", ret);
        // Each stop returns at once for a part that was not started.
        UsbDeviceManager::stop();
        uninit_event_pipe();
        return ret;
    }
    ret = BaseServer::start();
    if (ret < 0) {
        PELLOW_LOGE("BaseServer start failed, ret=%d", ret);
        BaseServer::stop();
        UsbDeviceManager::stop();
        uninit_event_pipe();
        return ret;
    }
    return 0;
}

// The listener goes first. The hot-plug thread is then joined before the pipe is freed, since that
// thread writes to event_pipe[0].
void Server::stop() {
    BaseServer::stop();
    UsbDeviceManager::stop();
    uninit_event_pipe();
}

// ---- sessions -------------------------------------------------------------

std::shared_ptr<Session> Server::get_session(int fd) {
    // Only connections that declared a session are in sessions_by_fd; an undeclared one gives
    // null, which on_msg uses to tell the two apart.
    auto it = sessions_by_fd.find(fd);
    return it == sessions_by_fd.end() ? nullptr : it->second;
}

// Mixes the uid into the id's hash, so the same id of two users usually lands in different
// buckets; the key's equality still decides a match.
size_t SessionKeyHash::operator()(const SessionKey& key) const {
    return std::hash<std::string>()(key.id) * 31 + key.uid;
}

// Session ids are scoped by user: the same id under another uid is a different session.
std::shared_ptr<Session> Server::get_session(uid_t uid, const std::string& id) {
    auto it = sessions_by_id.find(SessionKey{uid, id});
    return it == sessions_by_id.end() ? nullptr : it->second;
}

// Both indexes point at the same object: sessions_by_fd for messages on the connection,
// sessions_by_id for orders and queries naming the session.
void Server::add_session(int fd, std::shared_ptr<Session> session) {
    sessions_by_fd[fd] = session;
    sessions_by_id[SessionKey{session->get_uid(), session->get_id()}] = session;
}

// Takes the key from the session itself, so both indexes lose it together; an fd without a session
// is ignored.
void Server::del_session(int fd) {
    auto it = sessions_by_fd.find(fd);
    if (it == sessions_by_fd.end()) {
        return;
    }
    sessions_by_id.erase(SessionKey{it->second->get_uid(), it->second->get_id()});
    sessions_by_fd.erase(it);
}

// Only logs: nothing exists for the connection until its connect message is handled.
void Server::on_connected(bufferevent* bev) {
    if (bev == nullptr) {
        PELLOW_LOGE("param invalid, bev can't be null");
        return;
    }
    PELLOW_LOGI_BOUNDED(peer_uid(bev), "session connectd, fd=%d", fd_of(bev));
}

void Server::on_disconnected(bufferevent* bev) {
    if (bev == nullptr) {
        PELLOW_LOGE("param invalid, bev can't be null");
        return;
    }
    int fd = fd_of(bev);
    auto session = get_session(fd);
    if (!session) {
        return;
    }
    // A leaving redir session gives back every device it held (status local, channel emptied,
    // answer wait cancelled) and stops being the destination of any pending move.
    if (session->get_type() == PELLOW_SESSION_REDIR) {
        auto redir = std::static_pointer_cast<RedirSession>(session);
        del_device_map_record(redir);
        del_unmapped_dev_map_dst(redir);
    }
    // The first ignored frame was logged when it came, so only the rest are reported: with five
    // ignored, this says four more.
    if (session->ignored_frames() > 1) {
        PELLOW_LOGE_BOUNDED(session->get_uid(),
                            "%lu more msgs of unkown opcodes were ignored, fd=%d",
                            session->ignored_frames() - 1, fd);
    }
    del_session(fd);
    PELLOW_LOGI_BOUNDED(session->get_uid(), "session disconnect, fd=%d", fd);
}

// Returns false only after close_connection, telling the frame reader that bev is gone; a null
// argument is logged and treated as handled.
bool Server::on_msg(bufferevent* bev, pellow_json_msg_header* header,
                    rapidjson::Document& document) {
    if (bev == nullptr || header == nullptr) {
        PELLOW_LOGE("param invalid, bev=%p, hdr=%p", static_cast<void*>(bev),
                    static_cast<void*>(header));
        return true;
    }
    int fd = fd_of(bev);
    auto session = get_session(fd);
    if (!session) {
        // An undeclared connection may send only the connect message; anything else, or a connect
        // that fails, closes the connection.
        if (!msg_dispatch_not_connect(bev, header, document)) {
            // Its refusal is logged where it was refused, once.
            close_connection(bev);
            return false;
        }
        return true;
    }
    // Opcodes this kind of session does not take are ignored rather than answered, and the
    // connection stays.
    if (!takes_opcode(*session, header->opcode)) {
        ignore_frame(*session, header, document);
        return true;
    }
    // A declared session that sends a bad message is only logged; its connection is not closed.
    if (!msg_dispatch_connected(session, header, document)) {
        PELLOW_LOGE_BOUNDED(session->get_uid(), "msg dispatch failed, fd=%d, opcode=%u, length=%u",
                            fd, header->opcode, header->length);
    }
    return true;
}

bool Server::takes_opcode(const Session& session, uint32_t opcode) {
    if (session.get_type() == PELLOW_SESSION_REDIR) {
        return opcode == PELLOW_MSG_REDIR_CONTROL_RESULT;
    }
    return opcode == PELLOW_MSG_MAP_INFO_QUERY || opcode == PELLOW_MSG_MAP_CONTROL;
}

// A peer may send such frames without end: the first is logged, shortened,
// and the rest only counted, the count logged when the connection ends.
void Server::ignore_frame(Session& session, const pellow_json_msg_header* header,
                          const rapidjson::Value& body) {
    // Only the frame the counter reports as the first reaches the log.
    if (session.count_ignored_frame() > 1) {
        return;
    }
    PELLOW_LOGE_BOUNDED(
        session.get_uid(),
        "unkown msg, fd=%d, opcode=%u, length=%u, body=%s, ignore this msg and count the "
        "next ones of this connection",
        fd_of(session.get_bev()), header->opcode, header->length, body_excerpt(body).c_str());
}

bool Server::msg_dispatch_not_connect(bufferevent* bev, pellow_json_msg_header* header,
                                      rapidjson::Document& document) {
    if (header->opcode != PELLOW_MSG_SESSION_CONNECT) {
        PELLOW_LOGE_BOUNDED(peer_uid(bev), "unkown msg, fd=%d, opcode=%u", fd_of(bev),
                            header->opcode);
        return false;
    }
    return msg_handle_session_connect(bev, document);
}

// takes_opcode lets a redir session through only with its control result, so the opcode need not
// be checked again here.
bool Server::msg_dispatch_connected(std::shared_ptr<Session>& session,
                                    pellow_json_msg_header* header, rapidjson::Document& document) {
    int fd = fd_of(session->get_bev());
    if (session->get_type() == PELLOW_SESSION_REDIR) {
        return msg_handle_redir_control_result(session, document);
    }
    if (header->opcode == PELLOW_MSG_MAP_INFO_QUERY) {
        return msg_handle_map_info_query(session, document);
    }
    // With the map service off, a control order gets no answer at all, yet counts as handled.
    if (!map_service_enabled) {
        PELLOW_LOGE_BOUNDED(
            session->get_uid(),
            "map service not enabled, ignore this map control msg, fd=%d, session_id=%s", fd,
            session->get_id().c_str());
        return true;
    }
    return msg_handle_device_map_control(session, document);
}

bool Server::msg_handle_session_connect(bufferevent* bev, rapidjson::Document& document) {
    int fd = fd_of(bev);
    std::string where = "fd=" + std::to_string(fd);
    if (!check_members(document, {{"id", JsonType::kString}, {"type", JsonType::kInt}}, where,
                       peer_uid(bev))) {
        return false;
    }
    // The length is checked before the id is copied, so an oversized id is refused without ever
    // being stored.
    if (document["id"].GetStringLength() > kMaxSessionIdLength) {
        PELLOW_LOGE_BOUNDED(peer_uid(bev),
                            "invalid msg, the field(id) is longer than %u bytes, length=%u, fd=%d",
                            kMaxSessionIdLength, document["id"].GetStringLength(), fd);
        return false;
    }
    std::string id(document["id"].GetString(), document["id"].GetStringLength());
    int type = document["type"].GetInt();
    bool ok = false;
    // An unknown type leaves ok false, so the connection is closed as for a failed connect.
    if (type == PELLOW_SESSION_REDIR) {
        ok = msg_handle_session_connect_redir(bev, id, document);
        if (!ok) {
            PELLOW_LOGE_BOUNDED(peer_uid(bev), "redir_session_connect failed, id=%s, fd=%d",
                                id.c_str(), fd);
        }
    } else if (type == PELLOW_SESSION_MAP_CONTROL) {
        ok = msg_handle_session_connect_map_control(bev, id);
        if (!ok) {
            PELLOW_LOGE_BOUNDED(peer_uid(bev), "map_control_session_connect failed, id=%s, fd=%d",
                                id.c_str(), fd);
        }
    } else {
        PELLOW_LOGE_BOUNDED(peer_uid(bev),
                            "invalid session connect msg, unkown session type=%d, fd=%d", type, fd);
    }
    // Only an accepted session stops its idle time-out; a failed one is closed by on_msg right
    // after.
    if (ok) {
        mark_declared(bev);
    }
    return ok;
}

// Checks every channel before any is created, so one malformed entry refuses the whole connect
// with nothing half made. id, redir_protocol_type and usb_speed_support are required unsigned
// 64-bit numbers; mapped_device_id may be absent, but must be one when present.
bool Server::check_connect_msg_channels_field(rapidjson::Document& document, int fd,
                                              const std::string& id, uid_t uid) {
    auto it = document.FindMember("channels");
    if (it == document.MemberEnd()) {
        PELLOW_LOGE_BOUNDED(uid, "invalid msg, the field(%s) was not found, fd=%d", "channels", fd);
        return false;
    }
    if (!it->value.IsArray()) {
        PELLOW_LOGE_BOUNDED(uid, "invalid msg, this field(%s) was not array type, fd=%d",
                            "channels", fd);
        return false;
    }
    const auto& channels = it->value;
    // Bounds the work one connect message can cause; an array of exactly max_channels is still
    // taken.
    if (channels.Size() > m_options.max_channels) {
        PELLOW_LOGE_BOUNDED(uid, "too many channels, count=%u, session_id=%s, fd=%d",
                            channels.Size(), id.c_str(), fd);
        return false;
    }
    for (rapidjson::SizeType i = 0; i < channels.Size(); ++i) {
        const auto& element = channels[i];
        if (!element.IsObject()) {
            PELLOW_LOGE_BOUNDED(uid, "channels should be object type, index=%u", i);
            return false;
        }
        for (const char* name : {"id", "redir_protocol_type", "usb_speed_support"}) {
            FieldCheck check = check_field(element, name, JsonType::kUint64);
            if (check == FieldCheck::kMissing) {
                PELLOW_LOGE_BOUNDED(
                    uid, "invalid msg, the field(%s) was not found, at channels[%u], fd=%d", name,
                    i, fd);
                return false;
            }
            if (check == FieldCheck::kWrongType) {
                PELLOW_LOGE_BOUNDED(
                    uid, "invalid msg, the field(%s) is not %s type, at channels[%u], fd=%d", name,
                    "uint64", i, fd);
                return false;
            }
        }
        if (check_field(element, "mapped_device_id", JsonType::kUint64) == FieldCheck::kWrongType) {
            PELLOW_LOGE_BOUNDED(uid, "%s type is invalid, at channels[%u], fd=%d",
                                "mapped_device_id", i, fd);
            return false;
        }
    }
    return true;
}

bool Server::msg_handle_session_connect_redir(bufferevent* bev, const std::string& id,
                                              rapidjson::Document& document) {
    int fd = fd_of(bev);
    if (!check_connect_msg_channels_field(document, fd, id, peer_uid(bev))) {
        PELLOW_LOGE_BOUNDED(peer_uid(bev),
                            "check channels field failed, session_id=%s, fd=%d, ignore connect msg",
                            id.c_str(), fd);
        return false;
    }
    // policies must be an object; its content is passed on unchecked here.
    FieldCheck policies_check = check_field(document, "policies", JsonType::kObject);
    if (policies_check != FieldCheck::kOk) {
        if (policies_check == FieldCheck::kMissing) {
            PELLOW_LOGE_BOUNDED(peer_uid(bev), "invalid msg, the field(%s) was not found, fd=%d",
                                "policies", fd);
        } else {
            PELLOW_LOGE_BOUNDED(peer_uid(bev), "invalid msg, the field(%s) is not %s type, fd=%d",
                                "policies", "obecjt", fd);
        }
        PELLOW_LOGE_BOUNDED(
            peer_uid(bev),
            "check policies failed, failed, session_id=%s, fd=%d, ignore connect msg", id.c_str(),
            fd);
        return false;
    }
    std::shared_ptr<RedirSession> session;
    try {
        // Copied into a document of its own, so the session keeps its policies after the message's
        // document is gone.
        rapidjson::Document policies;
        policies.CopyFrom(document["policies"], policies.GetAllocator());
        session = std::make_shared<RedirSession>(id, bev, peer_uid(bev), policies);
    } catch (const std::exception& e) {
        PELLOW_LOGE_BOUNDED(peer_uid(bev), "allocate RedirSession failed, %s, session_id=%s",
                            e.what(), id.c_str());
        return false;
    }
    // The session is registered before its channels are filled, so a device it declares can be
    // recorded against it. If the result cannot be sent, the false return closes the connection
    // and on_disconnected clears what was recorded.
    add_session(fd, session);
    auto releases = add_channels_to_redir_session(session, document, fd);
    if (!send_session_connect_result(bev, 0)) {
        PELLOW_LOGE_BOUNDED(peer_uid(bev), "send sesison connect result failed, fd=%d", fd);
        return false;
    }
    // Release orders go only after the connect result, so the client has its session before it is
    // told to let a device go.
    for (const auto& [device_id, channel_id] : releases) {
        if (!send_device_redir_control(bev, device_id, channel_id, false)) {
            PELLOW_LOGE_BOUNDED(peer_uid(bev),
                                "release order not sent, device_id=0x%lx, session_id=%s",
                                hex(device_id), id.c_str());
        }
    }
    PELLOW_LOGI_BOUNDED(peer_uid(bev),
                        "redir session was connected successfully, session_id=%s, fd=%d",
                        id.c_str(), fd);
    return true;
}

// Builds one UsbipChannel per acceptable channel entry. It returns (device id, channel id) pairs
// of the declared devices the daemon would not record, which the caller orders released.
std::vector<std::pair<uint64_t, uint64_t>> Server::add_channels_to_redir_session(
    std::shared_ptr<RedirSession>& session, rapidjson::Document& document, int fd) {
    std::vector<std::pair<uint64_t, uint64_t>> releases;
    const auto& channels = document["channels"];
    const char* sid = session->get_id().c_str();
    for (rapidjson::SizeType i = 0; i < channels.Size(); ++i) {
        const auto& element = channels[i];
        uint64_t channel_id = element["id"].GetUint64();
        uint32_t protocol = static_cast<uint32_t>(element["redir_protocol_type"].GetUint64());
        // Only the low 32 bits are kept: 0x1_0000_000F becomes 0xF.
        uint64_t speed = element["usb_speed_support"].GetUint64() & 0xffffffffu;
        std::shared_ptr<UsbDevice> mapped;
        auto declared = element.FindMember("mapped_device_id");
        if (declared != element.MemberEnd()) {
            // The declared device is looked up before the protocol check, so its recovery is
            // logged even for a channel skipped below.
            mapped = find_device(declared->value.GetUint64());
            if (mapped) {
                PELLOW_LOGE_BOUNDED(
                    session->get_uid(),
                    "has mapped device, pellowd was recover from an exception, will stop map "
                    "control few second, devid=0x%lx, session_id=%s, chanel_id=%lu",
                    hex(mapped->get_id()), sid, hex(channel_id));
            } else {
                PELLOW_LOGE_BOUNDED(
                    session->get_uid(),
                    "has mapped device, but device not found, maybe removedpellowd was recover "
                    "from an exception, will stop map control few second");
            }
        }
        // Channels of other protocols are skipped, and a device declared on one is neither
        // recorded nor ordered released.
        if (protocol != PELLOW_REDIR_PROTOCOL_USBIP) {
            PELLOW_LOGE_BOUNDED(
                session->get_uid(),
                "ignore unkown redir_protocol_type, value=%u, channel_id=%lu, session_id=%s, "
                "fd=%d",
                protocol, hex(channel_id), sid, fd);
            continue;
        }
        std::shared_ptr<Channel> channel;
        try {
            channel = std::make_shared<UsbipChannel>(channel_id, speed);
        } catch (const std::exception& e) {
            PELLOW_LOGE_BOUNDED(
                session->get_uid(),
                "allocate UsbipChannel failed, %s, session_id=%s, channel_id=%lu, ignore this",
                e.what(), sid, hex(channel_id));
            continue;
        }
        // A repeated channel id keeps the first channel; the one just made is dropped, and a
        // device declared on the repeat is neither recorded nor released.
        if (session->find_channel(channel_id)) {
            PELLOW_LOGE_BOUNDED(
                session->get_uid(),
                "duplicate channel id, the first stays, channel_id=%lu, session_id=%s",
                hex(channel_id), sid);
            continue;
        }
        if (mapped) {
            // A client that comes back still holding a device gets it
            // recorded again (whatever its white list says now), so that the
            // device is not offered to another session while it is in use.
            // One that another session holds, or that this channel cannot
            // carry, is not recorded: the client is told to let it go.
            bool recorded = false;
            // Only a device that no session holds can be recorded again for this one.
            if (get_device_mapped_session(mapped->get_id())) {
                PELLOW_LOGE_BOUNDED(
                    session->get_uid(),
                    "declared device is mapped to another session, device_id=0x%lx, "
                    "session_id=%s",
                    hex(mapped->get_id()), sid);
            } else if (add_device_map_record(mapped, session, channel)) {
                // Straight to mapped, with no answer wait, since the client already holds the
                // device.
                set_status(mapped, kMapMapped);
                recorded = true;
            } else {
                PELLOW_LOGE_BOUNDED(session->get_uid(),
                                    "declared device does not fit its channel, device_id=0x%lx, "
                                    "session_id=%s, channel_id=%lu",
                                    hex(mapped->get_id()), sid, hex(channel_id));
            }
            if (!recorded) {
                releases.emplace_back(mapped->get_id(), channel_id);
            }
        }
        // The channel is added even when its declared device was not recorded, so it stays
        // available for later map orders.
        session->add_channel(channel);
        PELLOW_LOGI_BOUNDED(
            session->get_uid(),
            "add channel to session(id=%s, fd=%d), channel_id=%lu, redir_protocol_type=%u, "
            "usb_speed_support=0x%lx",
            sid, fd, hex(channel_id), protocol, hex(speed));
    }
    return releases;
}

// A map-control session needs no fields beyond id and type, and it is answered at once with status
// 0.
bool Server::msg_handle_session_connect_map_control(bufferevent* bev, const std::string& id) {
    std::shared_ptr<Session> session;
    try {
        session = std::make_shared<MapControlSession>(id, bev, peer_uid(bev));
    } catch (const std::exception& e) {
        PELLOW_LOGE_BOUNDED(peer_uid(bev), "allocate MapControlSession failed, %s, session_id=%s",
                            e.what(), id.c_str());
        return false;
    }
    add_session(fd_of(bev), session);
    if (!send_session_connect_result(bev, 0)) {
        PELLOW_LOGE_BOUNDED(peer_uid(bev), "send sesison connect result failed, fd=%d", fd_of(bev));
        return false;
    }
    return true;
}

// write_msg frames the document for the peer; any non-zero return counts as failure.
bool Server::send_document(bufferevent* bev, int opcode, rapidjson::Document& document) {
    if (write_msg(bev, opcode, document) != 0) {
        PELLOW_LOGE("write msg failed, opcode=%d", opcode);
        return false;
    }
    return true;
}

// Builds a body holding only status, for example {"status": 0}.
bool Server::send_status(bufferevent* bev, int opcode, int status) {
    rapidjson::Document document(rapidjson::kObjectType);
    document.AddMember("status", status, document.GetAllocator());
    return send_document(bev, opcode, document);
}

bool Server::send_session_connect_result(bufferevent* bev, int status) {
    return send_status(bev, PELLOW_MSG_SESSION_CONNECT_RESULT, status);
}

// ---- senders --------------------------------------------------------------

bool Server::send_device_redir_control(bufferevent* bev, uint64_t device_id, uint64_t channel_id,
                                       bool redir) {
    // Orders the client to attach (redir true) or release (false) the device on the named channel;
    // its answer comes back as a redir control result.
    rapidjson::Document document(rapidjson::kObjectType);
    auto& allocator = document.GetAllocator();
    document.AddMember("device_id", device_id, allocator);
    document.AddMember("channel_id", channel_id, allocator);
    document.AddMember("redir", redir, allocator);
    return send_document(bev, PELLOW_MSG_REDIR_CONTROL, document);
}

bool Server::send_device_map_control_result(bufferevent* bev, int status) {
    return send_status(bev, PELLOW_MSG_MAP_CONTROL_RESULT, status);
}

// Root sees every session; any other user sees only its own.
bool Server::visible_to(const Session& session, uid_t viewer) {
    return viewer == 0 || session.get_uid() == viewer;
}

// Lists only the redir sessions the viewer may see whose policies allow this device.
std::vector<std::string> Server::get_device_map_allowed_session_ids(
    std::shared_ptr<UsbDevice>& device, uid_t viewer) {
    std::vector<std::string> ids;
    for (auto& entry : sessions_by_id) {
        if (entry.second->get_type() != PELLOW_SESSION_REDIR ||
            !visible_to(*entry.second, viewer)) {
            continue;
        }
        auto redir = std::static_pointer_cast<RedirSession>(entry.second);
        if (redir->device_map_allowed(device)) {
            ids.push_back(entry.first.id);
        }
    }
    return ids;
}

// The daemon serves every local user: a client learns only of its own user's
// sessions and of the devices that are free or in those sessions (root of all).
bool Server::send_map_info_query_result(bufferevent* bev, uid_t viewer) {
    rapidjson::Document document(rapidjson::kObjectType);
    auto& allocator = document.GetAllocator();
    rapidjson::Value sessions(rapidjson::kArrayType);
    // Sessions of other users are left out, so their ids are never disclosed.
    for (auto& entry : sessions_by_id) {
        if (entry.second->get_type() != PELLOW_SESSION_REDIR ||
            !visible_to(*entry.second, viewer)) {
            continue;
        }
        rapidjson::Value item(rapidjson::kObjectType);
        item.AddMember("id", rapidjson::Value(entry.first.id.c_str(), allocator), allocator);
        sessions.PushBack(item, allocator);
    }
    document.AddMember("sessions", sessions, allocator);
    std::list<std::shared_ptr<UsbDevice>> list;
    get_devices(list);
    rapidjson::Value devices(rapidjson::kArrayType);
    int listed = 0;
    for (auto& device : list) {
        auto mapped = get_device_mapped_session(device->get_id());
        auto pending = get_unmapped_dev_map_dst(device->get_id());
        // A device held by, or waiting to move to, another user's session is left out entirely;
        // free devices are listed to everyone.
        if ((mapped && !visible_to(*mapped, viewer)) ||
            (pending && !visible_to(*pending, viewer))) {
            continue;
        }
        ++listed;
        rapidjson::Value item(rapidjson::kObjectType);
        item.AddMember("id", static_cast<uint64_t>(device->get_id()), allocator);
        item.AddMember("vid", static_cast<unsigned>(device->get_dev_desc().idVendor), allocator);
        item.AddMember("pid", static_cast<unsigned>(device->get_dev_desc().idProduct), allocator);
        // The UsbMapStatus value as a number.
        item.AddMember("map_status", device->get_map_status(), allocator);
        if (mapped) {
            // Only a recorded holder is named; a pending move's destination is not.
            item.AddMember("mapped_session_id",
                           rapidjson::Value(mapped->get_id().c_str(), allocator), allocator);
        }
        item.AddMember("name", rapidjson::Value(device->get_product_name().c_str(), allocator),
                       allocator);
        auto allowed = get_device_map_allowed_session_ids(device, viewer);
        // The member is left out when no visible session may take the device.
        if (!allowed.empty()) {
            rapidjson::Value ids(rapidjson::kArrayType);
            for (auto& id : allowed) {
                ids.PushBack(rapidjson::Value(id.c_str(), allocator), allocator);
            }
            item.AddMember("map_allowed_session_ids", ids, allocator);
        }
        devices.PushBack(item, allocator);
    }
    document.AddMember("devices", devices, allocator);
    PELLOW_LOGT_BOUNDED(viewer, "map info -> devices, count=%d", listed);
    if (!send_document(bev, PELLOW_MSG_MAP_INFO_QUERY_RESULT, document)) {
        PELLOW_LOGE("send map info query result faield, fd=%d", fd_of(bev));
        return false;
    }
    return true;
}

bool Server::msg_handle_map_info_query(std::shared_ptr<Session>& session, rapidjson::Document&) {
    return send_map_info_query_result(session->get_bev(), session->get_uid());
}

// ---- mapping --------------------------------------------------------------

bool Server::msg_handle_device_map_control(std::shared_ptr<Session>& session,
                                           rapidjson::Document& document) {
    bufferevent* bev = session->get_bev();
    std::string where = "device map control, session_id=" + session->get_id();
    // A malformed order gets a result with status 0, and the false return logs a dispatch failure;
    // the connection stays open.
    if (!check_members(document,
                       {{"device_id", JsonType::kUint64},
                        {"session_id", JsonType::kString},
                        {"map", JsonType::kBool}},
                       where, session->get_uid())) {
        send_device_map_control_result(bev, 0);
        return false;
    }
    uint64_t device_id = document["device_id"].GetUint64();
    std::string target_id(document["session_id"].GetString(),
                          document["session_id"].GetStringLength());
    bool map = document["map"].GetBool();
    int status = 0;
    auto device = find_device(device_id);
    // Only the sender's own user's sessions are there for it.
    auto target = get_session(session->get_uid(), target_id);
    if (!device) {
        PELLOW_LOGE_BOUNDED(session->get_uid(), "device not found, id=0x%lx", hex(device_id));
        status = PELLOW_ERR_NOT_FOUND;
    } else if (!target) {
        PELLOW_LOGE_BOUNDED(session->get_uid(),
                            "map destination session was not found, dst_session_id=%s",
                            target_id.c_str());
        status = PELLOW_ERR_NOT_FOUND;
    } else {
        status = map ? device_map(device, target) : device_unmap(device, target);
        // A started map or unmap sends no result here; the device's map_status in later queries
        // shows the outcome.
        if (status >= 0) {
            return true;
        }
        PELLOW_LOGE_BOUNDED(session->get_uid(),
                            "device(id=%lx) %s control failed, dst_session_id=%s ret=%d",
                            hex(device_id), map ? "map" : "unmap", target_id.c_str(), status);
    }
    // Failures are answered with the negative status, including not found for an unknown device or
    // a session of another user.
    if (!send_device_map_control_result(bev, status)) {
        PELLOW_LOGE_BOUNDED(session->get_uid(),
                            "send device map control result failed, session_id=%s, status=%d",
                            session->get_id().c_str(), status);
    }
    return false;
}

// Accepts a device that is local or mapped; one in the middle of mapping or unmapping is refused
// until its client answers or its deadline passes. The target must be a redir session whose
// policies allow the device and that has a channel able to take it.
int Server::device_map(std::shared_ptr<UsbDevice>& device, std::shared_ptr<Session>& session) {
    int status = device->get_map_status();
    if (status != kMapLocal && status != kMapMapped) {
        PELLOW_LOGE_BOUNDED(session->get_uid(),
                            "device current status, can't be map. device_id=0x%lx status=%d",
                            hex(device->get_id()), status);
        return PELLOW_ERR_STATE;
    }
    if (session->get_type() != PELLOW_SESSION_REDIR) {
        PELLOW_LOGE_BOUNDED(session->get_uid(),
                            "map destination session was not redir type, session_id=%s, type=%d",
                            session->get_id().c_str(), session->get_type());
        // Naming a map-control session as the target is reported as not found.
        return PELLOW_ERR_NOT_FOUND;
    }
    auto redir = std::static_pointer_cast<RedirSession>(session);
    if (!redir->device_map_allowed(device)) {
        PELLOW_LOGE_BOUNDED(session->get_uid(),
                            "device map not allowed to session, device_id=0x%lx, session_id=%s",
                            hex(device->get_id()), redir->get_id().c_str());
        return PELLOW_ERR_NOT_ALLOWED;
    }
    auto channel = redir->find_support_channel(device);
    if (!channel) {
        PELLOW_LOGE_BOUNDED(session->get_uid(),
                            "not channel support this device, in this session, device_id=0x%lx, "
                            "session_id=%s",
                            hex(device->get_id()), redir->get_id().c_str());
        return PELLOW_ERR_NOT_FOUND;
    }
    PELLOW_LOGI_BOUNDED(session->get_uid(),
                        "find channel(id=%lu) in session(id=%s) for map device(id=0x%lx)",
                        hex(channel->get_id()), redir->get_id().c_str(), hex(device->get_id()));
    // A local device is attached directly; a mapped one is moved, which first releases it from its
    // holder.
    int ret = status == kMapLocal ? device_map_from_local(redir, channel, device)
                                  : device_map_from_mapped(redir, device);
    if (ret < 0) {
        PELLOW_LOGE_BOUNDED(session->get_uid(), "map device failed, device_id=0x%lx",
                            hex(device->get_id()));
    }
    return ret;
}

int Server::device_map_from_local(std::shared_ptr<RedirSession>& session,
                                  std::shared_ptr<Channel>& channel,
                                  std::shared_ptr<UsbDevice>& device) {
    // The order is sent before anything is recorded, so a failed send leaves the device local and
    // untouched.
    if (!send_device_redir_control(session->get_bev(), device->get_id(), channel->get_id(), true)) {
        PELLOW_LOGE_BOUNDED(
            session->get_uid(),
            "map, send device redir control failed, dst_session_id=%s, device_id=0x%lx, "
            "channel_id=%lu",
            session->get_id().c_str(), hex(device->get_id()), hex(channel->get_id()));
        return PELLOW_ERR_FAILED;
    }
    if (!add_device_map_record(device, session, channel)) {
        return PELLOW_ERR_FAILED;
    }
    // Mapping starts the answer deadline, which handle_device_map_result or answer_timed_out ends.
    set_status(device, kMapMapping);
    return 0;
}

int Server::device_map_from_mapped(std::shared_ptr<RedirSession>& session,
                                   std::shared_ptr<UsbDevice>& device) {
    auto current = get_device_mapped_session(device->get_id());
    // Mapping a device to its current holder does nothing and succeeds.
    if (current == session) {
        PELLOW_LOGW_BOUNDED(session->get_uid(),
                            "device(id=0x%lx) already mapped to session(id=%s), ignore map action",
                            hex(device->get_id()), session->get_id().c_str());
        return 0;
    }
    // A holder of another user gives not found, the same answer as a session that does not exist
    // for the sender.
    if (current && current->get_uid() != session->get_uid()) {
        // A device in use by another user's session stays there.
        PELLOW_LOGE_BOUNDED(session->get_uid(),
                            "device(id=0x%lx) is mapped to a session of another user",
                            hex(device->get_id()));
        return PELLOW_ERR_NOT_FOUND;
    }
    std::shared_ptr<Session> from = current;
    // A mapped device with no record cannot be released, so the move fails with not found.
    int ret = from ? device_unmap(device, from) : PELLOW_ERR_NOT_FOUND;
    if (ret < 0) {
        PELLOW_LOGE_BOUNDED(session->get_uid(),
                            "unmap device(id=0x%lx) from session(id=%s) failed, ret=%d",
                            hex(device->get_id()), from ? from->get_id().c_str() : "", ret);
        return ret;
    }
    // The target waits in unmapped_dev_map_dsts, and handle_device_unmap_result maps the device
    // there once the holder confirms. Example, device on A, ordered to B: A gets a release, status
    // unmapping; A answers 0, status local, then B gets an attach, status mapping; B answers 0,
    // status mapped.
    add_unmapped_dev_map_dst(device->get_id(), session);
    return 0;
}

// Only a mapped device can be released, and only through the channel of the named session holding
// it. The record stays until the client answers, so the device cannot be given to anyone
// meanwhile; unmapping starts the answer deadline.
int Server::device_unmap(std::shared_ptr<UsbDevice>& device, std::shared_ptr<Session>& session) {
    if (device->get_map_status() != kMapMapped) {
        PELLOW_LOGW_BOUNDED(session->get_uid(),
                            "invalid operation, can't unmap, device status= %d, id=0x%lx",
                            device->get_map_status(), hex(device->get_id()));
        return PELLOW_ERR_STATE;
    }
    if (session->get_type() != PELLOW_SESSION_REDIR) {
        PELLOW_LOGE_BOUNDED(session->get_uid(),
                            "unmap destination session was not redir type, session_id=%s, type=%d",
                            session->get_id().c_str(), session->get_type());
        return PELLOW_ERR_NOT_FOUND;
    }
    auto redir = std::static_pointer_cast<RedirSession>(session);
    auto channel = redir->find_mapped_channel(device);
    if (!channel) {
        PELLOW_LOGE_BOUNDED(session->get_uid(), "can't find mapped channel(device_id=0x%lx)",
                            hex(device->get_id()));
        return PELLOW_ERR_NOT_FOUND;
    }
    if (!send_device_redir_control(redir->get_bev(), device->get_id(), channel->get_id(), false)) {
        PELLOW_LOGE_BOUNDED(session->get_uid(),
                            "unmap send device redir control failed, dst_session_id=%s, "
                            "device_id=0x%lx, channel_id=%lu",
                            redir->get_id().c_str(), hex(device->get_id()), hex(channel->get_id()));
        return PELLOW_ERR_FAILED;
    }
    set_status(device, kMapUnmapping);
    return 0;
}

// The result must name a device carried by one of this session's channels; anything else is
// refused without touching state. A status of 0 means the client did what it was told.
bool Server::msg_handle_redir_control_result(std::shared_ptr<Session>& session,
                                             rapidjson::Document& document) {
    std::string where = "redir control result, session_id=" + session->get_id();
    if (!check_members(document, {{"device_id", JsonType::kUint64}, {"status", JsonType::kInt}},
                       where, session->get_uid())) {
        return false;
    }
    uint64_t device_id = document["device_id"].GetUint64();
    int status = document["status"].GetInt();
    auto device = find_device(device_id);
    if (!device) {
        PELLOW_LOGE_BOUNDED(session->get_uid(), "device was not found, id=0x%lx", hex(device_id));
        return false;
    }
    // This handler is reached only for redir sessions, so the cast matches the session's type.
    auto redir = std::static_pointer_cast<RedirSession>(session);
    auto channel = redir->find_mapped_channel(device);
    if (!channel || channel->get_device() != device) {
        PELLOW_LOGE_BOUNDED(
            session->get_uid(),
            "this device is not mapped on this session, device_id=0x%lx, session_id=%s",
            hex(device_id), session->get_id().c_str());
        return false;
    }
    switch (device->get_map_status()) {
        case kMapMapping:
            handle_device_map_result(device, status);
            break;
        case kMapUnmapping:
            handle_device_unmap_result(device, status);
            break;
        case kMapMapped:
            // The client let the device go on its own.
            del_device_map_record(device_id);
            del_unmapped_dev_map_dst(device_id);
            set_status(device, kMapLocal);
            break;
        default:
            PELLOW_LOGW_BOUNDED(
                session->get_uid(),
                "unexpect case, map_status=%d, map_result_status=%d, device_id=0x%lx",
                device->get_map_status(), status, hex(device_id));
            break;
    }
    return true;
}

// A failed attach frees the channel and the record, and the device is local again.
void Server::handle_device_map_result(std::shared_ptr<UsbDevice>& device, int status) {
    if (status == 0) {
        PELLOW_LOGI("device_id=0x%lx, map success", hex(device->get_id()));
        set_status(device, kMapMapped);
        return;
    }
    PELLOW_LOGI("device_id=0x%lx, map failed result=%d", hex(device->get_id()), status);
    del_device_map_record(device->get_id());
    set_status(device, kMapLocal);
}

void Server::handle_device_unmap_result(std::shared_ptr<UsbDevice>& device, int status) {
    uint64_t id = device->get_id();
    // A failed release keeps the device with its holder and drops any pending move.
    if (status != 0) {
        PELLOW_LOGI("device_id=0x%lx, unmap failed", hex(id));
        set_status(device, kMapMapped);
        del_unmapped_dev_map_dst(id);
        return;
    }
    PELLOW_LOGI("device_id=0x%lx, unmap success", hex(id));
    // The record is dropped and the device made local before the pending map, so device_map takes
    // the direct path from local.
    del_device_map_record(id);
    set_status(device, kMapLocal);
    auto destination = get_unmapped_dev_map_dst(id);
    if (destination) {
        std::shared_ptr<Session> target = destination;
        int ret = device_map(device, target);
        if (ret < 0) {
            PELLOW_LOGE("map device failed, deivce_id=0x%lx, session_id=%s", hex(id),
                        destination->get_id().c_str());
        }
    } else {
        PELLOW_LOGT("unmapped device(id=0x%lx) don't need map to other session", hex(id));
    }
    // The pending destination is dropped whatever the outcome; a failed map leaves the device
    // local.
    del_unmapped_dev_map_dst(id);
}

// The channel decides first: when it refuses the device, nothing is recorded and false is
// returned.
bool Server::add_device_map_record(std::shared_ptr<UsbDevice>& device,
                                   std::shared_ptr<RedirSession>& session,
                                   std::shared_ptr<Channel>& channel) {
    if (!channel->set_device(device)) {
        return false;
    }
    // A device has at most one holder; recording it again replaces the old one.
    device_map_records[device->get_id()] = session;
    return true;
}

// Frees the channel and cancels the answer wait, but leaves the device's status to the caller.
void Server::del_device_map_record(uint64_t device_id) {
    auto it = device_map_records.find(device_id);
    if (it == device_map_records.end()) {
        return;
    }
    auto channel = it->second->find_mapped_channel(device_id);
    if (channel) {
        channel->set_device(nullptr);
    }
    device_map_records.erase(it);
    m_answer_waits.erase(device_id);
}

// Unlike the by-id form, also makes each released device local, since its session is gone and no
// answer will come.
void Server::del_device_map_record(std::shared_ptr<RedirSession>& session) {
    for (auto it = device_map_records.begin(); it != device_map_records.end();) {
        if (it->second != session) {
            ++it;
            continue;
        }
        uint64_t id = it->first;
        PELLOW_LOGI("session left, clear device map record, session_id=%s, device_id=0x%lx",
                    session->get_id().c_str(), hex(id));
        auto channel = session->find_mapped_channel(id);
        if (channel) {
            channel->set_device(nullptr);
        }
        // erase returns the next iterator, which keeps the loop valid while entries go.
        it = device_map_records.erase(it);
        m_answer_waits.erase(id);
        auto device = find_device(id);
        if (device) {
            set_status(device, kMapLocal);
        }
    }
}

// One pending destination per device; a later move order replaces the earlier one.
void Server::add_unmapped_dev_map_dst(uint64_t device_id, std::shared_ptr<RedirSession> session) {
    unmapped_dev_map_dsts[device_id] = session;
}

void Server::del_unmapped_dev_map_dst(uint64_t device_id) {
    unmapped_dev_map_dsts.erase(device_id);
}

void Server::del_unmapped_dev_map_dst(std::shared_ptr<RedirSession>& session) {
    for (auto it = unmapped_dev_map_dsts.begin(); it != unmapped_dev_map_dsts.end();) {
        if (it->second == session) {
            PELLOW_LOGI("del unmapped dev map dst, session_id=%s, device_id=0x%lx",
                        session->get_id().c_str(), hex(it->first));
            it = unmapped_dev_map_dsts.erase(it);
        } else {
            ++it;
        }
    }
}

std::shared_ptr<RedirSession> Server::get_device_mapped_session(uint64_t device_id) {
    auto it = device_map_records.find(device_id);
    return it == device_map_records.end() ? nullptr : it->second;
}

std::shared_ptr<RedirSession> Server::get_unmapped_dev_map_dst(uint64_t device_id) {
    auto it = unmapped_dev_map_dsts.find(device_id);
    return it == unmapped_dev_map_dsts.end() ? nullptr : it->second;
}

// A device waiting for its client's result gets a deadline, so that a client
// that never answers cannot hold it in that state.
void Server::set_status(std::shared_ptr<UsbDevice>& device, int status) {
    // Every status change passes here, so the deadlines follow the status. Mapping or unmapping
    // gets a new wait, and its assignment into the map frees any older wait and its timer; every
    // other status cancels the wait.
    device->set_map_status(status);
    uint64_t id = device->get_id();
    if (status != kMapMapping && status != kMapUnmapping) {
        m_answer_waits.erase(id);
        return;
    }
    auto wait = std::make_unique<AnswerWait>();
    wait->server = this;
    wait->device_id = id;
    wait->timer = evtimer_new(get_evbase(), answer_timeout_cb, wait.get());
    // Without a timer the status is still set, but no deadline is kept for it.
    if (wait->timer == nullptr) {
        PELLOW_LOGE("answer timer not made, device_id=0x%lx", hex(id));
        return;
    }
    // Milliseconds are split into seconds and microseconds: 2500 gives {2, 500000}.
    timeval tv{m_options.answer_timeout_ms / 1000, (m_options.answer_timeout_ms % 1000) * 1000};
    evtimer_add(wait->timer, &tv);
    m_answer_waits[id] = std::move(wait);
}

// arg is the AnswerWait still owned by m_answer_waits, since erasing it would have freed and so
// cancelled the timer.
void Server::answer_timeout_cb(evutil_socket_t, short, void* arg) {
    auto* wait = static_cast<AnswerWait*>(arg);
    wait->server->answer_timed_out(wait->device_id);
}

// A device or record that is gone only drops the wait. A late attach goes back to local with a
// release order; a late release leaves the device mapped with its holder and drops any pending
// move; other statuses stay as they are.
void Server::answer_timed_out(uint64_t device_id) {
    auto device = find_device(device_id);
    auto session = get_device_mapped_session(device_id);
    if (!device || !session) {
        m_answer_waits.erase(device_id);
        return;
    }
    if (device->get_map_status() == kMapMapping) {
        PELLOW_LOGE("no map result in time, device back to local, device_id=0x%lx, session_id=%s",
                    hex(device_id), session->get_id().c_str());
        // The client may still attach it late: tell it to let go.
        auto channel = session->find_mapped_channel(device_id);
        if (channel) {
            send_device_redir_control(session->get_bev(), device_id, channel->get_id(), false);
        }
        del_device_map_record(device_id);
        del_unmapped_dev_map_dst(device_id);
        set_status(device, kMapLocal);
    } else if (device->get_map_status() == kMapUnmapping) {
        PELLOW_LOGE("no unmap result in time, device stays mapped, device_id=0x%lx, session_id=%s",
                    hex(device_id), session->get_id().c_str());
        del_unmapped_dev_map_dst(device_id);
        set_status(device, kMapMapped);
    }
}

// ---- hot-plug records -------------------------------------------------------

int Server::init_event_pipe() {
    // BEV_OPT_THREADSAFE lets the hot-plug thread write end 0 while the loop reads end 1;
    // BEV_OPT_DEFER_CALLBACKS makes the read callback run from the event loop, not inside the
    // writer's call on the hot-plug thread.
    int ret = bufferevent_pair_new(get_evbase(), BEV_OPT_THREADSAFE | BEV_OPT_DEFER_CALLBACKS,
                                   event_pipe);
    if (ret != 0) {
        PELLOW_LOGE("bufferevent_pair_new failed, ret=%d", ret);
        return PELLOW_ERR_FAILED;
    }
    bufferevent_setcb(event_pipe[1], event_pipe_read_callback, nullptr, nullptr, this);
    bufferevent_enable(event_pipe[1], EV_READ);
    bufferevent_enable(event_pipe[0], EV_WRITE);
    // A fresh pipe starts with no partial record.
    m_record_fill = 0;
    return 0;
}

// Ends are set to null after freeing, so a repeated stop does nothing and write_event_record sees
// that the pipe is gone.
void Server::uninit_event_pipe() {
    for (auto& end : event_pipe) {
        if (end != nullptr) {
            bufferevent_free(end);
            end = nullptr;
        }
    }
}

// The record holds the event in bytes 0-3, zeros in 4-7 and the id in 8-15, in host byte order;
// only this process reads it back.
void Server::write_event_record(uint32_t event, uint64_t id) {
    uint8_t record[16] = {0};
    memcpy(record, &event, sizeof(event));
    memcpy(record + 8, &id, sizeof(id));
    if (event_pipe[0] == nullptr || bufferevent_write(event_pipe[0], record, sizeof(record)) != 0) {
        PELLOW_LOGE("bufferevent write failed, usb device %s msg, device_id=0x%lx",
                    event == kUsbDeviceArrived ? "arrived" : "left", hex(id));
    }
}

// Runs on the hot-plug thread, or on the thread calling start for devices already present, so it
// only queues a record for the event loop.
void Server::on_device_arrived(std::shared_ptr<UsbDevice> device) {
    if (!device) {
        PELLOW_LOGE("param invalid, device can't be null");
        return;
    }
    write_event_record(kUsbDeviceArrived, device->get_id());
}

void Server::on_device_left(std::shared_ptr<UsbDevice> device) {
    if (!device) {
        PELLOW_LOGE("param invalid, device can't be null");
        return;
    }
    write_event_record(kUsbDeviceLeft, device->get_id());
}

// Records may arrive split across reads, so m_record and m_record_fill carry a partial one between
// callbacks. Example: 10 bytes arrive, fill becomes 10 and the loop ends; when 22 more arrive, 6
// complete the first record, which is handled, and 16 make the second.
void Server::event_pipe_read_callback(bufferevent* bev, void* arg) {
    if (bev == nullptr || arg == nullptr) {
        PELLOW_LOGE("param invalid, bev=%p, data=%p", static_cast<void*>(bev), arg);
        return;
    }
    auto* server = static_cast<Server*>(arg);
    evbuffer* input = bufferevent_get_input(bev);
    while (evbuffer_get_length(input) > 0) {
        size_t missing = sizeof(server->m_record) - server->m_record_fill;
        int got = evbuffer_remove(input, server->m_record + server->m_record_fill, missing);
        if (got <= 0) {
            return;
        }
        server->m_record_fill += static_cast<size_t>(got);
        if (server->m_record_fill < sizeof(server->m_record)) {
            continue;
        }
        server->m_record_fill = 0;
        uint32_t event = 0;
        uint64_t id = 0;
        memcpy(&event, server->m_record, sizeof(event));
        memcpy(&id, server->m_record + 8, sizeof(id));
        // Unknown event values are dropped.
        if (event == kUsbDeviceArrived) {
            server->device_arrived(id);
        } else if (event == kUsbDeviceLeft) {
            server->device_left(id);
        }
    }
}

// Only logs: a new device shows up in the next map info query.
void Server::device_arrived(uint64_t device_id) {
    PELLOW_LOGT("device arrived, device_id=0x%lx", hex(device_id));
}

// Tells the holder to let go of a device that left, then drops the record, channel and answer wait
// by id. The device may already be out of the table, so its status is not changed here.
void Server::device_left(uint64_t device_id) {
    PELLOW_LOGT("device left, device_id=0x%lx", hex(device_id));
    auto session = get_device_mapped_session(device_id);
    if (session) {
        auto channel = session->find_mapped_channel(device_id);
        if (channel &&
            !send_device_redir_control(session->get_bev(), device_id, channel->get_id(), false)) {
            PELLOW_LOGE(
                "send device redir control failed, device left, fd=%d, device_id=0x%lx, "
                "channel_id=%lu",
                fd_of(session->get_bev()), hex(device_id), hex(channel->get_id()));
        }
        del_device_map_record(device_id);
    }
    PELLOW_LOGT("end device left, device_id=0x%lx", hex(device_id));
}

}  // namespace pellow
