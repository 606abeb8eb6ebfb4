// pellowd: the USB redirection daemon. It reads no options.
#include "PellowdMain.h"

int main() {
    auto source = pellow::make_libusb_source();
    return pellow::pellowd_main(*source);
}
