/*
 * Runs posted callbacks one at a time on a single worker thread, in the order they were added.
 * vorn_workqueue_new builds a stopped queue, vorn_workqueue_start creates its thread, and
 * vorn_workqueue_add appends items under the mutex and signals fill. The worker counts pending
 * down after each item finishes and broadcasts empty when it reaches zero, which releases
 * vorn_workqueue_wait. Setting stop ends both the worker loop and any wait. Items still listed at
 * that point are run by vorn_workqueue_destroy on its caller's thread.
 */
#include "plz/common/vorn_workqueue.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "plz/common/mix264_log.h"

#define WQ_LOG(level, function, ...) MIX264_LOG(level, "vorn_workqueue", function, __VA_ARGS__)

namespace {

// Links work at the tail, so items are taken in the order they were added; the caller holds the
// queue's mutex.
void list_append(vorn_list& list, vorn_work* work) {
    work->next = nullptr;
    work->prev = list.tail;
    if (list.tail != nullptr) {
        list.tail->next = work;
    } else {
        list.head = work;
    }
    list.tail = work;
    ++list.count;
}

// Unlinks the oldest item, or returns null on an empty list. Tail is cleared when the list
// empties, so the next append sets head as well.
vorn_work* list_take_head(vorn_list& list) {
    vorn_work* work = list.head;
    if (work == nullptr) {
        return nullptr;
    }
    list.head = work->next;
    if (list.head != nullptr) {
        list.head->prev = nullptr;
    } else {
        list.tail = nullptr;
    }
    --list.count;
    return work;
}

void* vorn_workqueue_worker(void* arg) {
    auto* wq = static_cast<vorn_workqueue*>(arg);
    pthread_mutex_lock(&wq->mutex);
    while (wq->stop == 0) {
        // Sleeps until an item is pending or the queue stops; the loop checks again after a
        // spurious wakeup.
        while (wq->stop == 0 && wq->pending == 0) {
            pthread_cond_wait(&wq->fill, &wq->mutex);
        }
        vorn_work* work = list_take_head(wq->list);
        // After stop the worker may still take and run one listed item before it leaves; with
        // nothing listed it loops back and exits.
        if (work == nullptr) {
            continue;
        }
        // The mutex is released while the callback runs, so adds and waits on other threads go on.
        // Pending still counts this item, so a wait does not return until the item has finished,
        // not merely been taken.
        pthread_mutex_unlock(&wq->mutex);
        if (work->fn != nullptr) {
            work->fn(work->arg1, work->arg2);
        }
        std::free(work);
        pthread_mutex_lock(&wq->mutex);
        // Only the item that brings pending to zero wakes the waiters.
        if (--wq->pending == 0) {
            pthread_cond_broadcast(&wq->empty);
        }
    }
    pthread_mutex_unlock(&wq->mutex);
    return nullptr;
}

}  // namespace

extern "C" {

vorn_workqueue* vorn_workqueue_new(const char* name) {
    if (name == nullptr) {
        WQ_LOG(5, "vorn_workqueue_new", "[vorn wq]invalid params, name is NULL");
        return nullptr;
    }
    // calloc leaves stop, pending, the list and thread zero or null, and keeps the name
    // terminated, since strncpy writes at most 16 of its 17 bytes.
    auto* wq = static_cast<vorn_workqueue*>(std::calloc(1, sizeof(vorn_workqueue)));
    if (wq == nullptr) {
        WQ_LOG(5, "vorn_workqueue_new", "[vorn wq]wq:%s malloc failed, size:%d.", name,
               static_cast<int>(sizeof(vorn_workqueue)));
        return nullptr;
    }
    std::strncpy(wq->name, name, sizeof(wq->name) - 1);
    // Each failure undoes the parts made before it, in reverse order.
    if (pthread_mutex_init(&wq->mutex, nullptr) != 0) {
        WQ_LOG(5, "vorn_workqueue_new", "[vorn wq]wq:%s mutex init failed", wq->name);
        std::free(wq);
        return nullptr;
    }
    if (pthread_cond_init(&wq->fill, nullptr) != 0) {
        WQ_LOG(5, "vorn_workqueue_new", "[vorn wq]wq:%s fill cond init failed", wq->name);
        pthread_mutex_destroy(&wq->mutex);
        std::free(wq);
        return nullptr;
    }
    if (pthread_cond_init(&wq->empty, nullptr) != 0) {
        WQ_LOG(5, "vorn_workqueue_new", "[vorn wq]wq:%s empty cond init failed", wq->name);
        pthread_cond_destroy(&wq->fill);
        pthread_mutex_destroy(&wq->mutex);
        std::free(wq);
        return nullptr;
    }
    return wq;
}

int vorn_workqueue_start(vorn_workqueue* wq) {
    if (wq == nullptr) {
        return -1;
    }
    wq->thread = static_cast<pthread_t*>(std::malloc(sizeof(pthread_t)));
    if (wq->thread == nullptr) {
        WQ_LOG(5, "vorn_workqueue_start", "[vorn wq]wq:%s pthread malloc failed, size:%d.",
               wq->name, static_cast<int>(sizeof(pthread_t)));
        return -1;
    }
    const int error = pthread_create(wq->thread, nullptr, vorn_workqueue_worker, wq);
    if (error != 0) {
        WQ_LOG(5, "vorn_workqueue_start", "[vorn wq]thread create name:%s failed, error %d",
               wq->name, error);
        std::free(wq->thread);
        wq->thread = nullptr;
        pthread_mutex_lock(&wq->mutex);
        // Marking the queue stopped lets vorn_workqueue_wait return at once instead of waiting for
        // items that no thread will run.
        wq->stop = 1;
        pthread_mutex_unlock(&wq->mutex);
        return -1;
    }
    // The kernel keeps 15 characters of a thread's name.
    char thread_name[16];
    std::strncpy(thread_name, wq->name, sizeof(thread_name) - 1);
    thread_name[sizeof(thread_name) - 1] = '\0';
    // A name the system rejects is only logged; the queue still runs.
    if (pthread_setname_np(*wq->thread, thread_name) != 0) {
        WQ_LOG(4, "vorn_workqueue_start", "[vorn wq]wq:%s set thread name fail.", wq->name);
    }
    return 0;
}

int vorn_workqueue_add(vorn_workqueue* wq, vorn_work_fn fn, void* arg1, void* arg2) {
    if (wq == nullptr) {
        WQ_LOG(5, "vorn_workqueue_add", "[vorn wq]invalid params, wq is NULL.");
        return -1;
    }
    auto* work = static_cast<vorn_work*>(std::calloc(1, sizeof(vorn_work)));
    if (work == nullptr) {
        WQ_LOG(5, "vorn_workqueue_add", "[vorn wq]work alloc failed.");
        return -1;
    }
    work->fn = fn;
    work->arg1 = arg1;
    work->arg2 = arg2;
    pthread_mutex_lock(&wq->mutex);
    list_append(wq->list, work);
    ++wq->pending;
    // There is one worker, so a single signal is enough.
    pthread_cond_signal(&wq->fill);
    pthread_mutex_unlock(&wq->mutex);
    return 0;
}

void vorn_workqueue_wait(vorn_workqueue* wq) {
    if (wq == nullptr) {
        return;
    }
    pthread_mutex_lock(&wq->mutex);
    // On a stopped queue this returns at once, even if items remain listed.
    while (wq->stop == 0 && wq->pending > 0) {
        pthread_cond_wait(&wq->empty, &wq->mutex);
    }
    pthread_mutex_unlock(&wq->mutex);
}

void vorn_workqueue_stop(vorn_workqueue* wq) {
    if (wq == nullptr) {
        return;
    }
    pthread_mutex_lock(&wq->mutex);
    wq->stop = 1;
    // The worker finishes the item it is running before it sees stop, and join waits for that. A
    // second stop finds thread null and skips the join.
    pthread_cond_signal(&wq->fill);
    pthread_cond_broadcast(&wq->empty);
    pthread_mutex_unlock(&wq->mutex);
    if (wq->thread != nullptr) {
        pthread_join(*wq->thread, nullptr);
        std::free(wq->thread);
        wq->thread = nullptr;
    }
    WQ_LOG(2, "vorn_workqueue_stop", "[vorn wq]wq:%s finish exit.", wq->name);
}

void vorn_workqueue_destroy(vorn_workqueue* wq) {
    if (wq == nullptr) {
        return;
    }
    vorn_workqueue_stop(wq);
    // The worker has been joined, so only this thread touches the list; each remaining item is run
    // here and then freed.
    while (vorn_work* work = list_take_head(wq->list)) {
        if (work->fn != nullptr) {
            work->fn(work->arg1, work->arg2);
        }
        std::free(work);
    }
    pthread_cond_destroy(&wq->empty);
    pthread_cond_destroy(&wq->fill);
    pthread_mutex_destroy(&wq->mutex);
    std::free(wq);
}
}
