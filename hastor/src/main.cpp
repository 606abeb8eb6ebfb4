/*
 * Entry point: hands the arguments to HastorMain and returns its status.
 */
#include "HastorProcess.h"

int main(int argc, char** argv) {
    return HastorMain(argc, argv);
}
