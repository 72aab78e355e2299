// Runs one fuzz target without libFuzzer, so that every build (g++ included) exercises it: each
// input of the corpus directories or files named on the command line first, then a fixed number
// of mutations of them drawn from a fixed seed. The same arguments give the same inputs on every
// run, so a failure found here is repeated by running the same command again.
//
//   fuzz_<target> [-runs=N] [-seed=S] [-max_len=N] [-last=FILE] <corpus dir or file>...
//
// With -last, each input is written to FILE before it runs, so that after a crash FILE holds the
// input that caused it.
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

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {

using Bytes = std::vector<uint8_t>;

bool read_file(const std::filesystem::path& path, Bytes& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

// The values a length, count or offset field is most likely to go wrong at.
constexpr uint64_t kInteresting[] = {0,          1,          2,          0x7F,       0x80,
                                     0xFF,       0x100,      0x7FFF,     0x8000,     0xFFFF,
                                     0x10000,    0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0x100000000,
                                     UINT64_MAX, 16,         20,         64,         4096};

class Mutator {
public:
    Mutator(uint32_t seed, size_t max_len) : m_rng(seed), m_max_len(max_len) {}

    Bytes mutate(const std::vector<Bytes>& corpus) {
        Bytes b = corpus[pick(corpus.size())];
        const size_t steps = 1 + pick(4);
        for (size_t i = 0; i < steps; ++i)
            step(b, corpus);
        if (b.size() > m_max_len)
            b.resize(m_max_len);
        return b;
    }

private:
    size_t pick(size_t n) {
        return n == 0 ? 0 : std::uniform_int_distribution<size_t>(0, n - 1)(m_rng);
    }
    uint8_t byte() { return static_cast<uint8_t>(m_rng()); }

    void step(Bytes& b, const std::vector<Bytes>& corpus) {
        switch (pick(9)) {
            case 0:  // flip a bit
                if (!b.empty())
                    b[pick(b.size())] ^= static_cast<uint8_t>(1u << pick(8));
                break;
            case 1:  // set a byte
                if (!b.empty())
                    b[pick(b.size())] = byte();
                break;
            case 2: {  // erase a run
                if (b.empty())
                    break;
                const size_t at = pick(b.size());
                const size_t n = 1 + pick(std::min<size_t>(16, b.size() - at));
                b.erase(b.begin() + at, b.begin() + at + n);
                break;
            }
            case 3: {  // insert random bytes
                const size_t at = pick(b.size() + 1);
                const size_t n = 1 + pick(8);
                Bytes extra(n);
                for (uint8_t& v : extra)
                    v = byte();
                b.insert(b.begin() + at, extra.begin(), extra.end());
                break;
            }
            case 4: {  // overwrite with a little-endian integer of 1, 2, 4 or 8 bytes
                const size_t width = size_t{1} << pick(4);
                if (b.size() < width)
                    break;
                uint64_t v = kInteresting[pick(std::size(kInteresting))];
                if (pick(4) == 0)
                    v = b.size() + pick(3) - 1;
                const size_t at = pick(b.size() - width + 1);
                for (size_t i = 0; i < width; ++i)
                    b[at + i] = static_cast<uint8_t>(v >> (8 * i));
                break;
            }
            case 5:  // cut the tail
                if (!b.empty())
                    b.resize(pick(b.size()));
                break;
            case 6: {  // repeat a run
                if (b.empty())
                    break;
                const size_t at = pick(b.size());
                const size_t n = 1 + pick(std::min<size_t>(64, b.size() - at));
                const Bytes run(b.begin() + at, b.begin() + at + n);
                const size_t to = pick(b.size() + 1);
                b.insert(b.begin() + to, run.begin(), run.end());
                break;
            }
            case 7: {  // splice in the tail of another input
                const Bytes& other = corpus[pick(corpus.size())];
                const size_t keep = pick(b.size() + 1);
                const size_t from = pick(other.size() + 1);
                b.resize(keep);
                b.insert(b.end(), other.begin() + from, other.end());
                break;
            }
            default:  // swap two bytes
                if (b.size() >= 2)
                    std::swap(b[pick(b.size())], b[pick(b.size())]);
                break;
        }
    }

    std::mt19937 m_rng;
    size_t m_max_len;
};

}  // namespace

int main(int argc, char** argv) {
    if (LLVMFuzzerInitialize)
        LLVMFuzzerInitialize(&argc, &argv);
    unsigned long runs = 2000;
    unsigned long seed = 1;
    size_t max_len = 4096;
    std::string last;
    std::vector<Bytes> corpus;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("-runs=", 0) == 0) {
            runs = std::strtoul(arg.c_str() + 6, nullptr, 10);
        } else if (arg.rfind("-seed=", 0) == 0) {
            seed = std::strtoul(arg.c_str() + 6, nullptr, 10);
        } else if (arg.rfind("-max_len=", 0) == 0) {
            max_len = std::strtoul(arg.c_str() + 9, nullptr, 10);
        } else if (arg.rfind("-last=", 0) == 0) {
            last = arg.substr(6);
        } else if (std::filesystem::is_directory(arg)) {
            std::vector<std::filesystem::path> files;
            for (const auto& e : std::filesystem::directory_iterator(arg))
                if (e.is_regular_file())
                    files.push_back(e.path());
            // Directory order differs between file systems; the run must not.
            std::sort(files.begin(), files.end());
            for (const auto& f : files) {
                Bytes b;
                if (read_file(f, b))
                    corpus.push_back(std::move(b));
            }
        } else {
            Bytes b;
            if (!read_file(arg, b)) {
                std::fprintf(stderr, "cannot read %s\n", arg.c_str());
                return 2;
            }
            corpus.push_back(std::move(b));
        }
    }
    if (corpus.empty()) {
        std::fprintf(stderr, "no inputs\n");
        return 2;
    }
    const auto run = [&last](const Bytes& b) {
        if (!last.empty())
            std::ofstream(last, std::ios::binary | std::ios::trunc)
                .write(reinterpret_cast<const char*>(b.data()),
                       static_cast<std::streamsize>(b.size()));
        LLVMFuzzerTestOneInput(b.data(), b.size());
    };
    for (const Bytes& b : corpus)
        run(b);
    Mutator mutator(static_cast<uint32_t>(seed), max_len);
    for (unsigned long i = 0; i < runs; ++i)
        run(mutator.mutate(corpus));
    std::printf("%zu inputs and %lu mutations (seed %lu) ran clean\n", corpus.size(), runs, seed);
    return 0;
}
