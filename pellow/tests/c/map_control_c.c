/* A fennig stand-in in plain C: opens and starts a map-control client, waits
 * for the first map information, asks to map the device named on the command
 * line into the session named there, waits for the information to show it,
 * then stops and closes. Prints every report; exit status 0 on success. */
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "libpellow.h"

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static int reports = 0;
static int mapped_seen = 0;

static void on_map_info(void* ctx, const char* json, size_t len) {
    (void)ctx;
    pthread_mutex_lock(&lock);
    ++reports;
    if (strlen(json) == len && strstr(json, "\"map_status\":1") != NULL) {
        mapped_seen = 1;
    }
    printf("%s\n", json);
    fflush(stdout);
    pthread_mutex_unlock(&lock);
}

static int wait_for(int* flag, int at_least, int seconds) {
    for (int i = 0; i < seconds * 50; ++i) {
        pthread_mutex_lock(&lock);
        int value = *flag;
        pthread_mutex_unlock(&lock);
        if (value >= at_least) {
            return 1;
        }
        usleep(20000);
    }
    return 0;
}

int main(int argc, char** argv) {
    if (argc != 3) {
        return 2;
    }
    char* busid = usbpath_num2_str_linux_fmt(0x020301ull);
    if (busid == NULL || strcmp(busid, "1-3.2") != 0) {
        return 9;
    }
    usbpath_free_str_buf(busid);
    usbpath_free_str_buf(NULL);
    if (libpellow_map_control_open(NULL, on_map_info, NULL) != NULL ||
        libpellow_map_device(NULL, 1, "x", 1) != -999) {
        return 3;
    }
    void* client = libpellow_map_control_open("fennig_mapping_controller", on_map_info, NULL);
    if (client == NULL || libpellow_map_control_start(client) != 0) {
        return 4;
    }
    if (!wait_for(&reports, 1, 30)) {
        return 5;
    }
    if (libpellow_map_device(client, strtoull(argv[1], NULL, 10), NULL, 1) != -999 ||
        libpellow_map_device(client, strtoull(argv[1], NULL, 10), argv[2], 1) != 0) {
        return 6;
    }
    if (!wait_for(&mapped_seen, 1, 30)) {
        return 7;
    }
    libpellow_map_control_stop(client);
    libpellow_map_control_stop(client);
    if (libpellow_map_device(client, 1, argv[2], 0) != -1000) {
        return 8;
    }
    libpellow_map_control_close(client);
    return 0;
}
