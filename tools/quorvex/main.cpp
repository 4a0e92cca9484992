// quorvex: the command-line tool.
#include <cstdio>
#include <cstring>

int main(int argc, char** argv)
{
    if (argc >= 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("quorvex %s\n", QUORVEX_VERSION);
        return 0;
    }
    std::fprintf(stderr, "usage: quorvex --version | quorvex SUBCOMMAND --help\n");
    return 64;
}
