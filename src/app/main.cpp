#include <string>
#include <vector>

#include "app/startup.hpp"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    return tillpod::runTillpod(args);
}
