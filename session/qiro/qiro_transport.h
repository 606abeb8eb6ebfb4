// The plug-in's one connection to the stream server and the thread
// "qiro_main" that moves PDUs between it and the queues: one out queue that
// both presentations fill, one in queue per display.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "qiro_pdu.h"
#include "qiro_profile.h"
#include "qiro_queue.h"
#include "vorn/vorn_transport.h"

constexpr uint32_t QIRO_STREAM_PORT = 8888;
constexpr int QIRO_DISPLAY_COUNT = 2;
// Body bytes one display's in queue may hold: the video drop rule's own
// bound plus room for the other PDUs, so that a server that is never drained
// cannot grow memory without end.
constexpr uint64_t QIRO_IN_QUEUE_MAX_BYTES =
    uint64_t{QIRO_IN_QUEUE_MAX_VIDEO} * QIRO_PDU_MAX_LENGTH + 16 * 1024 * 1024;

// What the manager hands the transport when it creates it.
struct qiro_transport_settings {
    uint32_t qiro_link_mode;
    uint32_t ad_dir_dect_time;
    char host[100];
    uint32_t qiro_server_ip;
    VornVdcProxyCfg vdc_proxy;
    VornAdProxyCfg ad_proxy;
    uint32_t is_print_fps;
    uint32_t is_print_fps_in_files;
    uint32_t is_print_between_fps;
    void* manager;
    // Called once from the transport thread when the link ends on an error.
    void (*report_link_error)(void* manager, int code);
};

struct qiro_transport {
    pthread_t thread;
    bool thread_started;
    std::atomic<uint8_t> is_running;
    std::atomic<uint8_t> is_exited;
    int fd;
    // The link mode, address, proxy configurations and report of the manager.
    qiro_transport_settings settings;
    VornTransport* sock;
    int32_t timeout_time;
    profile_data* network_profile;
    qiro_queue* in[QIRO_DISPLAY_COUNT];
    qiro_queue* out;
    reassembly_processor reassembly;
    deliever_processor deliever;
    uint64_t in_queue_max_bytes;
    int join_timeout_ms;  // 3000; tests shorten it
};

qiro_transport* qiro_transport_init(const qiro_transport_settings* settings);
void qiro_transport_uninit(qiro_transport* transport);
// Connects and starts the thread; a failed start releases the transport.
int qiro_transport_start(qiro_transport* transport);
// The same for a transport whose queues presentations still hold: a failed
// start leaves it stopped and whole, for a later start.
int qiro_transport_restart(qiro_transport* transport);
int qiro_transport_stop(qiro_transport* transport);
int qiro_transport_send_data(qiro_transport* transport);
int qiro_transport_recv_data(qiro_transport* transport);
// Both processors take the descriptor and the reader expects a header.
void qiro_transport_reset_processors(qiro_transport* transport);
