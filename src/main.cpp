// Process entry of the station: the command-line rescue when asked for in
// first place, otherwise the graphical application.
#include <cstring>

#include "emergency.hpp"
#include "startup.hpp"

int main(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], "--emergency-extract") == 0) {
        return mx::run_emergency_extract(argc, argv);
    }
    mx::run();
    return 0;
}
