// The one queue type of the plug-in: a first-in first-out list of PDUs under
// a lock, with an event a consumer waits on. Any number of producers and
// consumers may share one queue.
#pragma once

#include <cstdint>

#include "zentak/os_event.h"
#include "zentak/os_mutex.h"

struct qiro_pdu;

// The links an element begins with, so that it is its own list node.
struct qiro_list_node {
    qiro_list_node* next;
    qiro_list_node* prev;
};

// The values an unlinked element's links carry, so that a stale link is seen.
constexpr uintptr_t QIRO_LIST_POISON_NEXT = 0x100100;
constexpr uintptr_t QIRO_LIST_POISON_PREV = 0x200200;

struct qiro_queue {
    qiro_list_node head;  // circular; head.next is the first element
    uint32_t count;
    uint64_t bytes;  // body bytes of the linked elements
    tos::Event* queue_events;
    tos::mutex* queue_mutex;
};

qiro_queue* qiro_queue_alloc();
// Frees what the queue still holds, then the queue.
void qiro_queue_destroy(qiro_queue* queue);
// Takes ownership of the element and signals the event after unlocking.
void qiro_enqueue(qiro_queue* queue, qiro_pdu* element);
// The first element, now owned by the caller (free it with free), or null.
qiro_pdu* qiro_dequeue(qiro_queue* queue);
bool qiro_in_queue_have(qiro_queue* queue);
uint32_t qiro_queue_get_elements(qiro_queue* queue);
// The body bytes held, for the cap on what a server may leave queued.
uint64_t qiro_queue_get_bytes(qiro_queue* queue);
// One signal wakes one wait however many appends it stands for: a consumer
// drains until qiro_dequeue answers null.
tos::Event* qiro_queue_get_readable_event(qiro_queue* queue);
void qiro_free_queue_elements(qiro_queue* queue);
