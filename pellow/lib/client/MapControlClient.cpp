/*
 * Runs the map-control session on top of BaseClient. Once connected, it sends the session connect
 * and then starts a query timer; each firing of that timer writes an empty map info query. Each
 * query result is serialized to compact JSON text, and that text reaches the registered callback
 * only when it differs from the last text kept. Map and unmap orders are built as JSON objects and
 * sent with write_msg from the calling thread. The query timer lives on BaseClient's event base:
 * it is created on connect, dropped on each disconnect, and dropped again in stop() once the loop
 * thread has ended.
 */
#include "MapControlClient.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cassert>

#include "PellowLog.h"

namespace pellow {

MapControlClient::MapControlClient(const std::string& session_id)
    : BaseClient(PELLOW_SESSION_MAP_CONTROL, session_id) {}

// Inside a destructor this stop() resolves to MapControlClient::stop, so the loop thread ends
// before the timer and callback fields it uses are destroyed. When the client is already stopped,
// the call returns at once.
MapControlClient::~MapControlClient() {
    stop();
}

// The loop thread reads m_callback and m_callback_ctx in handle_map_info with no lock, so they may
// only change while the client is not running. A null callback is always refused.
bool MapControlClient::set_map_info_cb(void* ctx, libpellow_map_info_fn callback) {
    if (callback == nullptr) {
        PELLOW_LOGE("param invalid, cb can't be null");
        return false;
    }
    if (is_running()) {
        PELLOW_LOGE("map control client is running, callback not changed");
        return false;
    }
    m_callback_ctx = ctx;
    m_callback = callback;
    return true;
}

// Sends {"device_id", "session_id", "map"} as a map control message. session_id names the session
// given by the caller, not this client's own id. Returns false on a null session_id or when
// write_msg fails. pellowd's map control result is accepted in on_msg and not looked at.
bool MapControlClient::map_device_control(uint64_t device_id, const char* session_id, bool map) {
    if (session_id == nullptr) {
        PELLOW_LOGE("param invalid, session_id can't be null");
        return false;
    }
    rapidjson::Document document(rapidjson::kObjectType);
    auto& allocator = document.GetAllocator();
    document.AddMember("device_id", device_id, allocator);
    // This Value constructor copies the string into the document's allocator, so the caller's
    // buffer only has to last for the call.
    document.AddMember("session_id", rapidjson::Value(session_id, allocator), allocator);
    document.AddMember("map", map, allocator);
    if (write_msg(PELLOW_MSG_MAP_CONTROL, document) != 0) {
        PELLOW_LOGE("write msg failed, opcode=%d, session_id=%s", PELLOW_MSG_MAP_CONTROL,
                    get_session_id().c_str());
        return false;
    }
    return true;
}

// A second start is refused with PELLOW_ERR_STATE before BaseClient::start can bring up another
// loop thread. Query polling does not begin here; it begins in on_connected.
int MapControlClient::start() {
    PELLOW_LOGI("starting map control client");
    if (is_running()) {
        PELLOW_LOGE("map control client already running");
        return PELLOW_ERR_STATE;
    }
    PELLOW_LOGI("start base client");
    int ret = BaseClient::start();
    if (ret != 0) {
        PELLOW_LOGE("start base client failed, ret=%d", ret);
        return ret;
    }
    PELLOW_LOGI("started map control client");
    return 0;
}

void MapControlClient::stop() {
    PELLOW_LOGI("stopping map control client");
    // Returning early makes a stop() followed by the destructor's own stop() harmless.
    if (!is_running()) {
        PELLOW_LOGW("map control client was not running, do not stop");
        return;
    }
    PELLOW_LOGI("stop base client");
    BaseClient::stop();
    // The loop thread is gone: the timer can go without a race.
    if (m_query_timer) {
        m_query_timer->stop();
        m_query_timer.reset();
    }
    PELLOW_LOGI("stopped map control client");
}

// Runs on the loop thread when the socket connects. pellowd drops a connection whose first message
// is anything else, so the session connect (this client's id and type) goes out first, and polling
// starts only after that write succeeded.
void MapControlClient::on_connected() {
    rapidjson::Document connect(rapidjson::kObjectType);
    auto& allocator = connect.GetAllocator();
    connect.AddMember("id", rapidjson::Value(get_session_id().c_str(), allocator), allocator);
    connect.AddMember("type", PELLOW_SESSION_MAP_CONTROL, allocator);
    if (write_msg(PELLOW_MSG_SESSION_CONNECT, connect) != 0) {
        PELLOW_LOGE("write msg failed, opcode=%d, session_id=%s", PELLOW_MSG_SESSION_CONNECT,
                    get_session_id().c_str());
        PELLOW_LOGE("send session connect msg failed");
        return;
    }
    // A failed timer start is only logged: the session stays up but sends no queries until
    // on_connected runs again.
    int ret = start_query_map_info_timer();
    if (ret != 0) {
        PELLOW_LOGE("start timer failed (query map info timer), ret=%d", ret);
    }
}

// Clears the session flag and drops the query timer, so no query is written for a connection that
// is gone. The next on_connected makes a new timer.
void MapControlClient::on_disconnected() {
    m_session_connected = false;
    if (m_query_timer) {
        m_query_timer->stop();
        m_query_timer.reset();
    }
}

// Needs the event base, so it only works after BaseClient::start. It reuses a timer that is still
// held, otherwise it makes one that hands this object to the callback. Allocation failure maps to
// PELLOW_ERR_NO_MEMORY; a failed start maps to PELLOW_ERR_FAILED.
int MapControlClient::start_query_map_info_timer() {
    assert(get_evbase() != nullptr);
    if (!m_query_timer) {
        try {
            m_query_timer = std::make_shared<libevent_util::Timer>(get_evbase(), false,
                                                                   map_info_query_timer_cb, this);
        } catch (const std::exception&) {
            PELLOW_LOGE("create timer failed");
            return PELLOW_ERR_NO_MEMORY;
        }
    }
    // Splits milliseconds into seconds and microseconds: the default 2000 gives {2, 0}, and 1500
    // would give {1, 500000}.
    timeval interval{m_query_interval_ms / 1000, (m_query_interval_ms % 1000) * 1000};
    int ret = m_query_timer->start(&interval);
    if (ret < 0) {
        PELLOW_LOGE("timer start failed, ret=%d", ret);
        return PELLOW_ERR_FAILED;
    }
    return 0;
}

// Runs on the loop thread; arg is the client given when the timer was made. The query is an empty
// object, and its answer comes back through on_msg as a query result. A failed write is only
// logged.
void MapControlClient::map_info_query_timer_cb(evutil_socket_t, short, void* arg) {
    if (arg == nullptr) {
        PELLOW_LOGE("param invalid, arg can't be null");
        return;
    }
    auto* self = static_cast<MapControlClient*>(arg);
    PELLOW_LOGT("start map info query timer cb");
    rapidjson::Document query(rapidjson::kObjectType);
    if (self->write_msg(PELLOW_MSG_MAP_INFO_QUERY, query) != 0) {
        PELLOW_LOGE("write msg failed, opcode=%d, session_id=%s", PELLOW_MSG_MAP_INFO_QUERY,
                    self->get_session_id().c_str());
        PELLOW_LOGE("send map info query msg failed");
    }
    PELLOW_LOGT("end map info query timer cb");
}

// Dispatches on the loop thread by opcode. Query results go to handle_map_info, and the session
// connect result goes to BaseClient. Map control results are taken and dropped; any other opcode
// is logged.
void MapControlClient::on_msg(pellow_json_msg_header* header, rapidjson::Document& document) {
    if (header == nullptr) {
        PELLOW_LOGE("param invalid, hdr can't be null");
        return;
    }
    switch (header->opcode) {
        case PELLOW_MSG_MAP_INFO_QUERY_RESULT:
            handle_map_info(document);
            break;
        case PELLOW_MSG_MAP_CONTROL_RESULT:
            break;
        case PELLOW_MSG_SESSION_CONNECT_RESULT:
            handle_session_connect_result(document);
            break;
        default:
            PELLOW_LOGE("unkown msg, session_id=%s, opcode=%u", get_session_id().c_str(),
                        header->opcode);
            break;
    }
}

// Results are compared by their compact serialization, so an equal table with the same member
// order counts as unchanged. For example: a first result writing text A is stored and passed on, a
// later A returns early, and a B replaces it and is passed on. The pointer the callback gets
// points into m_saved_info and stays valid only until the next change.
void MapControlClient::handle_map_info(rapidjson::Document& document) {
    rapidjson::StringBuffer text;
    rapidjson::Writer<rapidjson::StringBuffer> writer(text);
    document.Accept(writer);
    std::string info(text.GetString(), text.GetSize());
    // m_saved_info is empty only before the first result, because any serialized document has at
    // least one character.
    if (!m_saved_info.empty() && info == m_saved_info) {
        PELLOW_LOGT("map info was not change");
        return;
    }
    PELLOW_LOGD("map info was changed, %s", info.c_str());
    m_saved_info = info;
    if (m_callback != nullptr) {
        m_callback(m_callback_ctx, m_saved_info.c_str(), m_saved_info.size());
    }
}

}  // namespace pellow
