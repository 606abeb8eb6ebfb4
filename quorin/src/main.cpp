/*
 * Program entry that passes the arguments to quorin's start-up routine and returns its exit code.
 */
#include "StartUp.h"

int main(int argc, char** argv) {
    return quorin::QuorinMain(argc, argv);
}
