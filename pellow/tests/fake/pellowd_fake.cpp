// pellowd on a scripted bus: the devices come from the file named by
// PELLOWD_FAKE_DEVICES, one a line (see ParseFakeDevice).
#include <cstdlib>
#include <fstream>
#include <string>

#include "FakeUsbSource.h"
#include "PellowdMain.h"

int main() {
    pellowtest::FakeUsbSource source;
    const char* list = getenv("PELLOWD_FAKE_DEVICES");
    if (list != nullptr) {
        std::ifstream in(list);
        std::string line;
        while (std::getline(in, line)) {
            pellowtest::FakeDevice device;
            if (pellowtest::ParseFakeDevice(line, device)) {
                source.Plug(device);
            }
        }
    }
    return pellow::pellowd_main(source);
}
