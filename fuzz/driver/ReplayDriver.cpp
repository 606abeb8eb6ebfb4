// Replays a fuzz target without libFuzzer: every file of the seed corpus
// folder given as argument, then a fixed series of pseudo-random inputs.
#include <dirent.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

// Calls the fuzz target's entry point once for each corpus file, read whole as binary, and then
// once for each of 2000 generated inputs, printing how many calls were made. A missing or
// unopenable folder just skips the corpus step, so the generated inputs still run.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

int main(int argc, char** argv) {
    size_t count = 0;
    if (argc > 1) {
        if (DIR* dir = opendir(argv[1])) {
            while (dirent* entry = readdir(dir)) {
                // Skips ".", ".." and hidden files alike.
                if (entry->d_name[0] == '.') {
                    continue;
                }
                std::ifstream in(std::string(argv[1]) + "/" + entry->d_name, std::ios::binary);
                std::stringstream all;
                all << in.rdbuf();
                std::string bytes = all.str();
                LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()),
                                       bytes.size());
                ++count;
            }
            closedir(dir);
        }
    }
    // A fixed seed makes every run send the same inputs, each 0 to 511 bytes long, so a failure
    // repeats.
    std::mt19937 random(12345);
    for (int i = 0; i < 2000; ++i) {
        std::vector<uint8_t> input(random() % 512);
        for (auto& byte : input) {
            byte = static_cast<uint8_t>(random());
        }
        LLVMFuzzerTestOneInput(input.data(), input.size());
        ++count;
    }
    printf("replayed %zu inputs\n", count);
    return 0;
}
