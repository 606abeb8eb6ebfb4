// Keeps PDUs in a circular doubly linked list headed by a sentinel node inside the queue, with a
// count and a running sum of header lengths that change with every link and unlink. Each operation
// takes the queue's mutex. Enqueue appends before the sentinel and signals the event once
// unlocked, while dequeue and the drain both go through unlink_first. Elements are finally
// released with free, so they must come from a malloc-style allocation.
#define QIRO_LOG_MODULE "qiro_queue"
#include "qiro_queue.h"

#include <cstdlib>
#include <new>

#include "qiro_check.h"
#include "qiro_log.h"
#include "qiro_pdu.h"

namespace {

qiro_list_node* node_of(qiro_pdu* element) {
    return &element->node;
}

qiro_pdu* element_of(qiro_list_node* node) {
    // Valid only because the node is the first member of qiro_pdu, so the node's address is the
    // element's address.
    return reinterpret_cast<qiro_pdu*>(node);
}

// Under the lock.
qiro_pdu* unlink_first(qiro_queue* queue) {
    // An empty list has the sentinel pointing at itself, and the count is what decides emptiness
    // here.
    if (queue->count == 0) {
        return nullptr;
    }
    qiro_list_node* first = queue->head.next;
    queue->head.next = first->next;
    first->next->prev = &queue->head;
    // The unlinked element's links get fixed poison values, so a later use through a stale pointer
    // shows up as them.
    first->next = reinterpret_cast<qiro_list_node*>(QIRO_LIST_POISON_NEXT);
    first->prev = reinterpret_cast<qiro_list_node*>(QIRO_LIST_POISON_PREV);
    queue->count -= 1;
    qiro_pdu* element = element_of(first);
    // Subtracts the same header length that enqueue added, so bytes is back at zero once the last
    // element leaves.
    queue->bytes -= element->header.length;
    return element;
}

}  // namespace

qiro_queue* qiro_queue_alloc() {
    auto* queue = static_cast<qiro_queue*>(calloc(1, sizeof(qiro_queue)));
    QIRO_CHECK(queue);
    // The empty list is the sentinel pointing at itself both ways, which both enqueue and
    // unlink_first rely on.
    queue->head.next = &queue->head;
    queue->head.prev = &queue->head;
    queue->queue_events = new (std::nothrow) tos::Event();
    QIRO_CHECK(queue->queue_events);
    queue->queue_mutex = new (std::nothrow) tos::mutex();
    QIRO_CHECK(queue->queue_mutex);
    return queue;
}

void qiro_queue_destroy(qiro_queue* queue) {
    if (queue == nullptr) {
        QIRO_LOG(QIRO_LOG_WARN, "NULL == queue");
        return;
    }
    if (qiro_queue_get_elements(queue) != 0) {
        QIRO_LOG(QIRO_LOG_WARN, "element_in_queue[%5d], qiro_free_queue_elements",
                 static_cast<int>(qiro_queue_get_elements(queue)));
        qiro_free_queue_elements(queue);
    }
    delete queue->queue_mutex;
    delete queue->queue_events;
    free(queue);
}

void qiro_enqueue(qiro_queue* queue, qiro_pdu* element) {
    QIRO_CHECK(queue);
    QIRO_CHECK(element);
    {
        tos::unique_lock<tos::mutex> lock(*queue->queue_mutex);
        qiro_list_node* node = node_of(element);
        node->next = &queue->head;
        node->prev = queue->head.prev;
        queue->head.prev->next = node;
        queue->head.prev = node;
        queue->count += 1;
        queue->bytes += element->header.length;
    }
    queue->queue_events->signal();
}

qiro_pdu* qiro_dequeue(qiro_queue* queue) {
    QIRO_CHECK(queue);
    tos::unique_lock<tos::mutex> lock(*queue->queue_mutex);
    return unlink_first(queue);
}

bool qiro_in_queue_have(qiro_queue* queue) {
    return qiro_queue_get_elements(queue) != 0;
}

uint32_t qiro_queue_get_elements(qiro_queue* queue) {
    QIRO_CHECK(queue);
    tos::unique_lock<tos::mutex> lock(*queue->queue_mutex);
    return queue->count;
}

uint64_t qiro_queue_get_bytes(qiro_queue* queue) {
    QIRO_CHECK(queue);
    tos::unique_lock<tos::mutex> lock(*queue->queue_mutex);
    return queue->bytes;
}

tos::Event* qiro_queue_get_readable_event(qiro_queue* queue) {
    QIRO_CHECK(queue);
    return queue->queue_events;
}

void qiro_free_queue_elements(qiro_queue* queue) {
    QIRO_CHECK(queue);
    tos::unique_lock<tos::mutex> lock(*queue->queue_mutex);
    while (qiro_pdu* element = unlink_first(queue)) {
        free(element);
    }
}
