/*
 * Hands the arguments to PelgrimMain and exits with its status.
 */
#include "PelgrimMain.h"

int main(int argc, char** argv) {
    return pelgrim::PelgrimMain(argc, argv);
}
