// Runs a fuzz target without libFuzzer: over every file of the directories
// (or the single files) named on the command line, in name order, and then
// over a fixed number of pseudo-random inputs from a fixed seed.
//
//   fuzz_<target>_regress [--random N] PATH...
//
// A failed check aborts with the name of the input. The corpus thus runs as
// an ordinary test of every build, the sanitizer build included.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

void run(const std::string& name, const std::vector<std::uint8_t>& bytes) {
    quelmo_fuzz::current_input() = name.c_str();
    LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
}

}  // namespace

int main(int argc, char** argv) {
    namespace fs = std::filesystem;
    long random_inputs = 0;
    std::vector<fs::path> files;
    for (int a = 1; a < argc; ++a) {
        if (std::strcmp(argv[a], "--random") == 0 && a + 1 < argc) {
            random_inputs = std::strtol(argv[++a], nullptr, 10);
            continue;
        }
        const fs::path p(argv[a]);
        if (fs::is_directory(p)) {
            std::vector<fs::path> in_dir;
            for (const auto& e : fs::directory_iterator(p))
                if (e.is_regular_file()) in_dir.push_back(e.path());
            std::sort(in_dir.begin(), in_dir.end());
            if (in_dir.empty()) {
                std::fprintf(stderr, "no inputs in %s\n", p.c_str());
                return 1;
            }
            files.insert(files.end(), in_dir.begin(), in_dir.end());
        } else if (fs::is_regular_file(p)) {
            files.push_back(p);
        } else {
            std::fprintf(stderr, "no such input: %s\n", p.c_str());
            return 1;
        }
    }

    for (const auto& f : files) {
        std::ifstream s(f, std::ios::binary);
        const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(s)), std::istreambuf_iterator<char>());
        run(f.string(), bytes);
    }

    // Random bytes reach the decoders' every branch with little effort; the
    // seed is fixed so that a failure repeats.
    std::mt19937 rng(20240611u);
    std::uniform_int_distribution<int> len(0, 300), byte(0, 255);
    std::vector<std::uint8_t> bytes;
    for (long r = 0; r < random_inputs; ++r) {
        bytes.resize(static_cast<std::size_t>(len(rng)));
        for (auto& b : bytes) b = static_cast<std::uint8_t>(byte(rng));
        run("random input " + std::to_string(r) + " (fixed seed)", bytes);
    }
    std::printf("%zu corpus inputs and %ld random inputs: all checks held\n", files.size(), random_inputs);
    return 0;
}
