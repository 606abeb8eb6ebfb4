// One worker thread with a first-in first-out list of work items, and a wait
// until the list is drained. The decoder manager posts the jobs of an update
// to its queues and waits for all of them before the update call returns.
#pragma once

#include <pthread.h>

#include <cstdint>

extern "C" {

typedef void (*vorn_work_fn)(void* arg1, void* arg2);

struct vorn_work {
    vorn_work_fn fn;
    void* arg1;
    void* arg2;
    vorn_work* prev;
    vorn_work* next;
};

struct vorn_list {
    int count;
    vorn_work* head;
    vorn_work* tail;
};

struct vorn_workqueue {
    uint32_t stop;
    pthread_t* thread;
    char name[17];
    vorn_list list;
    int32_t pending;
    pthread_mutex_t mutex;
    pthread_cond_t fill;
    pthread_cond_t empty;
};

// A stopped queue without a thread; null when name is null or a part cannot
// be made.
vorn_workqueue* vorn_workqueue_new(const char* name);
int vorn_workqueue_start(vorn_workqueue* wq);
int vorn_workqueue_add(vorn_workqueue* wq, vorn_work_fn fn, void* arg1, void* arg2);
// Returns when every item added has finished, or the queue is stopping.
void vorn_workqueue_wait(vorn_workqueue* wq);
void vorn_workqueue_stop(vorn_workqueue* wq);
// Stops the queue and runs what is still listed on the calling thread.
void vorn_workqueue_destroy(vorn_workqueue* wq);
}
