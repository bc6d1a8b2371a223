/*
 * Names the main thread and passes all of argv to run.
 */
#include <pthread.h>

#include <string>
#include <vector>

#include "lib/lib.hpp"

int main(int argc, char** argv) {
    pthread_setname_np(pthread_self(), "main");
    nalvo::run(std::vector<std::string>(argv, argv + argc));
}
