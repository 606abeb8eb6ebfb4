/* A lomacy stand-in in plain C: opens a redirection client with the policy
 * XML of argv[1], adds its twelve device channels, starts it, hands it the
 * remote host's ready frame, and stops and closes it once the file argv[2]
 * exists. Every refusal of the interface is checked on the way; the exit
 * status names the first check that failed (0: all held). */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "libpellow.h"

static int write_frame(void* ctx, uint8_t* data, int len) {
    (void)ctx;
    (void)data;
    (void)len;
    return 0;
}

int main(int argc, char** argv) {
    if (argc != 3) {
        return 2;
    }
    char malformed[] = "<Conf><RemoteApp><USBDeviceMap><WhiteList>";
    if (libpellow_redir_open("s", 1, NULL) != NULL || libpellow_redir_start(NULL) != -999) {
        return 3;
    }
    /* A policy that is not XML gives a client that allows no device. */
    void* lax = libpellow_redir_open("s", 1, malformed);
    if (lax == NULL) {
        return 4;
    }
    libpellow_redir_close(lax);

    void* client = libpellow_redir_open("lomacy-c", 1, argv[1]);
    if (client == NULL) {
        return 5;
    }
    for (uint64_t id = 0; id < 12; ++id) {
        if (libpellow_redir_add_channel(client, id, 1, 1, 30, NULL, write_frame) != 0) {
            return 6;
        }
    }
    if (libpellow_redir_add_channel(client, 3, 1, 1, 30, NULL, write_frame) != -999 ||
        libpellow_redir_add_channel(client, 20, 2, 1, 30, NULL, write_frame) != -999 ||
        libpellow_redir_add_channel(client, 21, 1, 0, 30, NULL, write_frame) != -999 ||
        libpellow_redir_add_channel(client, 22, 1, 1, 30, NULL, NULL) != -999) {
        return 7;
    }
    if (libpellow_redir_start(client) != 0 || libpellow_redir_start(client) != -987 ||
        libpellow_redir_add_channel(client, 23, 1, 1, 30, NULL, write_frame) != -987) {
        return 8;
    }
    if (libpellow_redir_set_channel_connect(client, 99, 1) != -998 ||
        libpellow_redir_set_channel_connect(client, 0, 1) != 0) {
        return 9;
    }
    const char ready[16] = {0x01, 0x11, 0x00, (char)0x85};
    libpellow_redir_distribute_server_data(client, ready, 16);
    libpellow_redir_distribute_server_data(client, ready, -1);
    libpellow_redir_distribute_server_data(client, "short", 5);
    for (int i = 0; i < 3000 && access(argv[2], F_OK) != 0; ++i) {
        usleep(10000);
    }
    libpellow_redir_stop(client);
    libpellow_redir_stop(client);
    libpellow_redir_close(client);
    return 0;
}
