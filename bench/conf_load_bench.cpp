// How long a configuration file takes to load and to save as it grows. The
// files hold sections of ten keys and a comment each, every section in two
// blocks (the second block replaces some values and adds keys), as a file
// merged from several sources looks.
//
// Figures printed (nothing is asserted): for each size, the load and the save
// time and the time per line. The reference is the smallest file: with a
// load that grows linearly, the time per line stays about the same from
// 500 to 50,000 lines.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "garvo/ConfFile.h"

namespace {

using Clock = std::chrono::steady_clock;

// A file of about `lines` lines.
std::string MakeFile(int lines) {
    const int sections = lines / 24 + 1;
    std::string first;
    std::string second;
    for (int i = 0; i < sections; ++i) {
        const std::string name = "[section" + std::to_string(i) + "]\n";
        first += name + "; first block\n";
        second += name + "# second block\n";
        for (int k = 0; k < 10; ++k) {
            first += "key" + std::to_string(k) + "=value " + std::to_string(i) + "\n";
        }
        for (int k = 5; k < 15; ++k) {
            second += "key" + std::to_string(k) + " = later " + std::to_string(i) + "\n";
        }
    }
    return first + second;
}

double Milliseconds(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

}  // namespace

int main() {
    char folder[] = "/tmp/conf-load-bench.XXXXXX";
    if (mkdtemp(folder) == nullptr) {
        perror("mkdtemp");
        return 1;
    }
    const std::string path = std::string(folder) + "/bench.conf";
    const std::string saved = std::string(folder) + "/saved.conf";
    const int kSizes[] = {500, 5000, 50000};
    const int kRounds = 5;
    double referencePerLine = 0;
    printf("%8s %12s %12s %14s %10s\n", "lines", "load ms", "save ms", "load us/line", "vs 500");
    for (int size : kSizes) {
        const std::string text = MakeFile(size);
        FILE* out = fopen(path.c_str(), "we");
        if (out == nullptr || fwrite(text.data(), 1, text.size(), out) != text.size()) {
            perror("write");
            return 1;
        }
        fclose(out);
        int lines = 0;
        for (char c : text) {
            lines += c == '\n';
        }
        double best = 0;
        double bestSave = 0;
        for (int round = 0; round < kRounds; ++round) {
            pcxx::ConfFile conf;
            Clock::time_point start = Clock::now();
            if (!conf.loadFromFile(path)) {
                fprintf(stderr, "load failed\n");
                return 1;
            }
            double ms = Milliseconds(Clock::now() - start);
            start = Clock::now();
            if (!conf.saveToFile(saved)) {
                fprintf(stderr, "save failed\n");
                return 1;
            }
            double saveMs = Milliseconds(Clock::now() - start);
            best = round == 0 || ms < best ? ms : best;
            bestSave = round == 0 || saveMs < bestSave ? saveMs : bestSave;
        }
        double perLine = best * 1000 / lines;
        if (referencePerLine == 0) {
            referencePerLine = perLine;
        }
        printf("%8d %12.2f %12.2f %14.3f %9.1fx\n", lines, best, bestSave, perLine,
               perLine / referencePerLine);
    }
    unlink(path.c_str());
    unlink(saved.c_str());
    rmdir(folder);
    return 0;
}
