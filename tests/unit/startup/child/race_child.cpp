// Loads the library named by its argument and calls libParseParams with a TLS protocol name the
// moment the load returns, while the library's start-up thread may still be running. Exit status
// 0 when the call succeeds; otherwise the error text goes to standard output.
#include <dlfcn.h>

#include <cstdint>
#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    void* lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        std::printf("%s\n", dlerror());
        return 2;
    }
    using ParseParams = void (*)(char*, char**, uint64_t*);
    auto parse = reinterpret_cast<ParseParams>(dlsym(lib, "libParseParams"));
    if (!parse) return 2;
    char params[] = R"({"host":"127.0.0.1","sslprotocol":"TLSv1.2"})";
    char* error = nullptr;
    uint64_t log = 0;
    parse(params, &error, &log);
    if (error) {
        std::printf("%.300s\n", error);
        return 1;
    }
    return 0;
}
