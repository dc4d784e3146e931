// Runs a fuzz target over files without libFuzzer: every file named, and every
// file in every folder named. The regression run of the seed corpus and of the
// saved reproducers uses it in the ordinary (and the sanitized) build.
#include <cstdint>
#include <cstdio>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) __attribute__((weak));

namespace {

int runFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", path.c_str());
        return 1;
    }
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (LLVMFuzzerInitialize)
        LLVMFuzzerInitialize(&argc, &argv);
    int inputs = 0;
    int failures = 0;
    for (int i = 1; i < argc; ++i) {
        struct stat info = {};
        if (stat(argv[i], &info) != 0) {
            std::fprintf(stderr, "missing %s\n", argv[i]);
            ++failures;
            continue;
        }
        if (!S_ISDIR(info.st_mode)) {
            failures += runFile(argv[i]);
            ++inputs;
            continue;
        }
        DIR *dir = opendir(argv[i]);
        while (dirent *entry = dir ? readdir(dir) : nullptr) {
            const std::string name = entry->d_name;
            if (name.empty() || name[0] == '.')
                continue;
            failures += runFile(std::string(argv[i]) + "/" + name);
            ++inputs;
        }
        if (dir)
            closedir(dir);
    }
    std::printf("%d inputs replayed, %d unreadable\n", inputs, failures);
    return failures == 0 ? 0 : 1;
}
